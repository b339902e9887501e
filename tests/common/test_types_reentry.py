"""The record classes against script code that re-initialises the record they are reading.

A record's text form calls the kind's own text form, which is script code once the namespace's
`ErrorType` is rebound; that code may re-initialise the record and drop the message the text
form is about to write. Each case runs in a child process under the debugging allocator, so
reading a freed object crashes the child instead of passing unnoticed.
"""
import os
import subprocess
import sys
import unittest

PRELUDE = """if True:
    import vantrel.common.types as T

    class Text(str):
        victim = None

        def __str__(self):
            victim, Text.victim = Text.victim, None
            if victim is not None:
                T.Error.__init__(victim, Kind(), 0, 0, 0, 1, "other")
            return "RUNTIME"

    class Kind:
        def __format__(self, spec):
            return Text("RUNTIME")

    T.ErrorType = Kind
"""


def run_child(body):
    import vantrel
    src = os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__)))
    path = os.pathsep.join(p for p in (src, os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, PYTHONPATH=path, PYTHONMALLOC="debug")
    code = PRELUDE + "\n".join(line[4:] for line in body.splitlines())
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


class TextFormTest(unittest.TestCase):
    def test_record_reinitialised_by_its_kind_text(self):
        # The message is read before the kind's text runs: it is written as it was.
        run = run_child("""
    e = T.Error(Kind(), 3, 0, 3, 1, " ".join(["message"] * 8))
    Text.victim = e
    print(str(e))
    print(str(e))
    """)
        message = " ".join(["message"] * 8)
        self.assertEqual((run.returncode, run.stdout.splitlines()),
                         (0, [f"RUNTIME ERROR at line 3: {message}", "RUNTIME ERROR at line 0: other"]),
                         run.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()
