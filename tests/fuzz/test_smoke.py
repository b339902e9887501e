"""A few fixed cases of every fuzz driver, so that the drivers keep working with the library
(the long runs are `make fuzz` and `make check`)."""
import unittest

from tests.fuzz import drivers  # noqa: F401 - registers the drivers
from tests.fuzz.harness import DRIVERS, available, loop


class DriversTest(unittest.TestCase):
    def test_each_driver_runs_a_few_cases(self):
        for name in DRIVERS:
            with self.subTest(name):
                if available(name):
                    continue  # a module it needs is not built yet
                # A case is a hang past two minutes: the threads driver's cases take about a
                # second, yet tens of seconds on a loaded machine.
                cases, known, failure = loop(name, seed=7, seconds=5, case_timeout=120, max_cases=25)
                self.assertIsNone(failure, failure and f"{name} case {failure[0]}:\n{failure[1]}")
                self.assertGreater(cases, 0)


if __name__ == "__main__":
    unittest.main()
