"""Lexers re-initialised by script code in the middle of their own work, shared between
threads, or reached while their modules load: they may raise, but never bring the process
down, and what they leave is usable. Each case runs in a child process, so that a crash
fails its case instead of ending the run."""
import subprocess
import sys
import textwrap
import unittest

PRELUDE = '''
import sys, threading
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.lexer import Lexer

SHORT = ["one", "two", "three", "four", "five", "six", "seven", "eight"]
LONG = ["alphabet", "betamax", "gammaray", "deltawing", "epsilonic", "zetajones", "etaoinshrdlu", "thetawave"]

# Runs the hook set for this thread (once) when a kind is compared: script code in the
# middle of the lexer's own work.
hooks = threading.local()

class Kind(TokenType):
    A = "A"; B = "B"; C = "C"; D = "D"; E = "E"; F = "F"; G = "G"; H = "H"
    INVALID_TOKEN = "INVALID_TOKEN"

    def __eq__(self, other):
        hook = getattr(hooks, "hook", None)
        if hook:
            hooks.hook = None
            hook()
        return TokenType.__eq__(self, other)

    __hash__ = TokenType.__hash__

def symbol(kind: Kind, text: str) -> Symbol:
    return Symbol(text, True)

def fill(lexer, words, callback=symbol):
    lexer.__init__(callback, " ")
    for i, (kind, word) in enumerate(zip(list(Kind), words)):
        lexer.add_token_regex(i + 1, kind, word)

def scan(lexer, text):
    lexer.load_text(text)
    return [(t.text, t.type.name) for t in lexer.tokens]
'''


def with_lexers(code):
    return PRELUDE + textwrap.dedent(code)


CASES = {
    # The scan tables are compiled at the end of `initialize` and compare kinds there; a kind
    # that initialises its lexer anew at that moment replaced the tables under the compilation.
    "initialised again while its scan tables are compiled": (with_lexers('''
        lexer = Lexer(symbol, " ")
        fill(lexer, SHORT)
        hooks.hook = lambda: (fill(lexer, LONG), lexer.initialize())
        lexer.initialize()
        assert hooks.hook is None
        print(scan(lexer, "alphabet betamax zetajones"))
        '''), "[('alphabet', 'A'), ('betamax', 'B'), ('zetajones', 'F')]"),
    # A scan compiles the kinds again when a module it reads changed; the same kind then
    # initialises the lexer anew under the scan.
    "initialised again while its scan compiles its tables again": (with_lexers('''
        import vantrel.lexer.dravel as dravel
        lexer = Lexer(symbol, " ")
        fill(lexer, SHORT)
        lexer.initialize()
        dravel.touched = True
        hooks.hook = lambda: (fill(lexer, LONG), lexer.initialize())
        scan(lexer, "one two")
        assert hooks.hook is None
        print(scan(lexer, "alphabet betamax"))
        '''), "[('alphabet', 'A'), ('betamax', 'B')]"),
    # The same from another thread: two threads take turns building and scanning one lexer.
    "two threads initialising and scanning one lexer": (with_lexers('''
        sys.setswitchinterval(1e-6)
        lexer = Lexer(symbol, " ")
        def work(words, text):
            for _ in range(100):
                try:
                    fill(lexer, words)
                    lexer.initialize()
                    scan(lexer, text)
                except Exception:
                    pass  # sharing a lexer may fail, as documented
        threads = [threading.Thread(target=work, args=(SHORT, "one two three")),
                   threading.Thread(target=work, args=(LONG, "alphabet betamax"))]
        for t in threads: t.start()
        for t in threads: t.join()
        fill(lexer, SHORT)
        print(scan(lexer, "one two"))
        '''), "[('one', 'A'), ('two', 'B')]"),
    # The symbol callback initialises the lexer anew, and a kind compared by that
    # initialisation does so once more: the plan the scan held across its callback was
    # compiled again and then freed under it.
    "initialised twice by its own symbol callback": (with_lexers('''
        from vantrel.lexer.lexer import IdentedLexer
        for cls in (Lexer, IdentedLexer):
            lexer = cls(symbol, " ")
            def again():
                fill(lexer, SHORT)
                hooks.hook = lambda: (fill(lexer, LONG), lexer.initialize())
                lexer.initialize()
            def symbol_again(kind: Kind, text: str) -> Symbol:
                global again
                if again:
                    run, again = again, None
                    run()
                return Symbol(text, True)
            fill(lexer, SHORT, symbol_again)
            try:
                scan(lexer, "one two three")
            except Exception:
                pass
            assert hooks.hook is None and again is None
            print(scan(lexer, "alphabet betamax"))
        '''), "[('alphabet', 'A'), ('betamax', 'B')]\n[('alphabet', 'A'), ('betamax', 'B')]"),
    # The same from another thread, ordered by events: one thread's scan waits in its symbol
    # callback while another initialises the lexer twice over.
    "initialised twice by another thread during a symbol callback": (with_lexers('''
        from vantrel.lexer.lexer import IdentedLexer
        for cls in (Lexer, IdentedLexer):
            lexer = cls(symbol, " ")
            inside, done = threading.Event(), threading.Event()
            def waiting(kind: Kind, text: str) -> Symbol:
                if not inside.is_set():
                    inside.set()
                    done.wait(30)
                return Symbol(text, True)
            fill(lexer, SHORT, waiting)
            def scanning():
                try:
                    scan(lexer, "one two three")
                except Exception:
                    pass
            t = threading.Thread(target=scanning)
            t.start()
            assert inside.wait(30), "the scan never reached its symbol callback"
            try:
                fill(lexer, SHORT)
                hooks.hook = lambda: (fill(lexer, LONG), lexer.initialize())
                lexer.initialize()
            finally:
                done.set()
            t.join()
            assert hooks.hook is None
            print(scan(lexer, "alphabet betamax"))
        '''), "[('alphabet', 'A'), ('betamax', 'B')]\n[('alphabet', 'A'), ('betamax', 'B')]"),
    # The lexer modules import other modules while they load, which runs script code (an
    # import hook here; another thread could look in sys.modules alike): a lexer class found
    # then had module-wide state not set yet.
    "lexer classes looked up while their modules load": (textwrap.dedent('''
        import sys
        class Spy:
            def find_spec(self, name, path, target=None):
                for module, cls, ignore in (("vantrel.lexer.dravel", "BaseLexer", 1),
                                            ("vantrel.lexer.lexer", "Lexer", " ")):
                    found = getattr(sys.modules.get(module), cls, None)
                    if found is not None:
                        try:
                            found(lambda kind, text: None, ignore, False)
                        except Exception:
                            pass
        sys.meta_path.insert(0, Spy())
        from vantrel.lexer.lexer import Lexer
        print(Lexer.__name__)
        '''), "Lexer"),
}


class SharedLexerTest(unittest.TestCase):
    def test_reentered_and_shared_lexers_stay_sound(self):
        for name, (code, expected) in CASES.items():
            with self.subTest(name):
                run = subprocess.run([sys.executable, "-c", code],
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr[-2000:])
                self.assertEqual(run.stdout.strip(), expected)


if __name__ == "__main__":
    unittest.main()
