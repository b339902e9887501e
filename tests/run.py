"""Runs every test under tests/ (or under each folder or file given) and ends with the line
`N passed, N failed`."""
import os
import sys
import unittest


class _Result(unittest.TextTestResult):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    suite = unittest.TestSuite()
    for path in sys.argv[1:] or [here]:
        start, pattern = os.path.abspath(path), "test*.py"
        if os.path.isfile(start):
            start, pattern = os.path.split(start)
        suite.addTest(unittest.defaultTestLoader.discover(start, pattern=pattern, top_level_dir=os.path.dirname(here)))
    runner = unittest.TextTestRunner(resultclass=_Result, verbosity=1)
    result = runner.run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    line = f"{result.passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    print(line)
    sys.exit(0 if failed == 0 and result.testsRun > 0 else 1)


if __name__ == "__main__":
    main()
