"""The interpreter exits while another thread is inside a library call.

From the moment exit begins, the interpreter ends any other thread that wants the interpreter
lock back, by unwinding its stack; a library call that runs script code (a symbol's
`__hash__`, the formatting of a refusal) is where that happens. The process must end with
Python's own exit status. Each script runs several times in child processes.
"""
import subprocess
import sys
import textwrap
import unittest

BUILDS = """
import signal, threading, time
from vantrel.common.types import Symbol
from vantrel.grammar.grammar import AttributedGrammar
from vantrel.parser.stelmark import ParserBuilder
from vantrel.parser.trevash import ParserType

class S(Symbol):
    def __hash__(self):
        return super().__hash__()

def work():
    E, T, a, p = S("E"), S("T"), S("a", True), S("+", True)
    g = AttributedGrammar(E)
    g._add_attributed_production(E, [E, p, T], lambda v: v[0])
    g._add_attributed_production(E, [T], lambda v: v[0])
    g._add_attributed_production(T, [a], lambda v: v[0])
    while True:
        ParserBuilder.build_parser_from_attributed(g, ParserType.LALR1)
"""

COMPILES = """
import threading, time
from vantrel.regex.engine import RegexEngine

def work():
    while True:
        try:
            RegexEngine.Parse("(ab")
        except ValueError:
            pass
"""

# The finaliser of a symbol the library drops last gives up the interpreter lock: the thread
# can be ended inside the release.
SCANS = """
import threading, time
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.lexer import Lexer

class Kind(TokenType):
    NUM = "NUM"; BLANKS = "BLANKS"; END = "END"; INVALID_TOKEN = "INVALID_TOKEN"

class Slow(Symbol):
    def __del__(self):
        time.sleep(0.001)

def symbol(kind: Kind, text: str) -> Symbol:
    return Slow(kind.value, True)

def work():
    lexer = Lexer(symbol, " +")
    lexer.add_token_regex(1, Kind.NUM, "[0-9]+")
    lexer.add_token_regex(2, Kind.BLANKS, " +")
    lexer.set_eof_token("\\0", Kind.END)
    while True:
        lexer.load_text("1 22 333 " * 50)
        for token in lexer.tokens:
            pass
"""

# A join cut by Ctrl-C (here a timer's KeyboardInterrupt) leaves the thread running.
CUT_JOIN = """
def alarm(*_):
    raise KeyboardInterrupt
t = threading.Thread(target=work)
t.start()
signal.signal(signal.SIGALRM, alarm)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    t.join()
except KeyboardInterrupt:
    pass
"""

# Once a sub-interpreter has existed, CPython's own check of the interpreter lock answers yes
# on every thread.
try:
    import _interpreters as _subinterpreters
except ImportError:
    try:
        import _xxsubinterpreters as _subinterpreters
    except ImportError:
        _subinterpreters = None
SUBINTERPRETER = """
try:
    import _interpreters as I
except ImportError:
    import _xxsubinterpreters as I
I.destroy(I.create())
"""

DAEMON = """
threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""

RUNS = 4


class ExitTest(unittest.TestCase):
    def run_cases(self, prefix=""):
        cases = [("daemon thread building", BUILDS + DAEMON), ("daemon thread compiling", COMPILES + DAEMON),
                 ("daemon thread scanning", SCANS + DAEMON)]
        # From 3.13 on the interpreter waits at exit for a thread whose join was cut, as for
        # any non-daemon thread.
        if sys.version_info < (3, 13):
            cases.append(("builder left by a cut join", BUILDS + CUT_JOIN))
        for name, script in cases:
            with self.subTest(name):
                children = [subprocess.Popen([sys.executable, "-c", prefix + textwrap.dedent(script)],
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                            for _ in range(RUNS)]
                for child in children:
                    out, _ = child.communicate(timeout=60)
                    self.assertEqual(child.returncode, 0, out)

    def test_exit_with_a_thread_inside_the_library(self):
        self.run_cases()

    @unittest.skipIf(_subinterpreters is None, "no sub-interpreters")
    def test_exit_after_a_subinterpreter_existed(self):
        self.run_cases(SUBINTERPRETER)

if __name__ == "__main__":
    unittest.main()
