"""Regexes whose determinisation would exhaust memory end with ValueError naming the limit,
within seconds; every road that compiles regex text leaves the shared objects fit for the
next compilation."""
import time
import unittest

from tests.automaton.test_subset_limits import REFUSED
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.lexer import Lexer
from vantrel.regex import engine
from vantrel.regex.engine import RegexEngine

SHARED = ("lexer", "parser", "regex_walker", "regex_context")

# Short texts with huge minimal DFAs: many states with small subsets, few states with huge
# subsets, many transitions over a large alphabet, and closures that overlap.
BLOW_UPS = [
    "[ab]*a[ab]{20,20}",
    "((\\)\\s|[\x0c-x]{6,6}){6,6}x)*",
    ".*a.{18,18}",
    "[ab]*a[ab]{16,16}|.",
    "(a?){10000,10000}",
]


class Kind(TokenType):
    WORD = "WORD"
    OTHER = "OTHER"
    MORE = "MORE"
    INVALID_TOKEN = "INVALID_TOKEN"


def symbol(kind: Kind, text: str) -> Symbol:
    return Symbol(kind.name, True)


class DeterminisationLimitTest(unittest.TestCase):
    def setUp(self):
        self.shared = [getattr(engine, k) for k in SHARED]

    def assert_clean_and_working(self):
        self.assertEqual([getattr(engine, k) for k in SHARED], self.shared)
        parser = engine.parser
        self.assertFalse(parser._parsed)
        self.assertIsNone(parser._ast)
        self.assertEqual(engine.regex_context.get_runtime_errors(), [])
        dfa = RegexEngine.Parse("(a|b)*c")
        self.assertEqual([dfa.accept(list(w)) for w in ["c", "abc", "ab", "ca"]], [True, True, False, False])

    def test_blow_ups_are_refused_quickly(self):
        for text in BLOW_UPS:
            with self.subTest(text):
                started = time.process_time()
                with self.assertRaisesRegex(ValueError, REFUSED):
                    RegexEngine.Parse(text)
                # Processor time, which a loaded machine does not stretch as it does the
                # clock: under a second here, while without the guard these run for minutes.
                self.assertLess(time.process_time() - started, 30)
                self.assert_clean_and_working()

    def test_ordinary_regexes_pass(self):
        for text, states in [("(a|b)*a(a|b){12,12}", 2 ** 13), (".*a.{10,10}", 2 ** 11)]:
            with self.subTest(text):
                self.assertEqual(len(RegexEngine.Parse(text).states), states)

    def test_lexer_roads(self):
        blow_up = BLOW_UPS[3]
        roads = [
            ("add_token_regex", lambda lx: lx.add_token_regex(1, Kind.OTHER, blow_up)),
            ("item assignment", lambda lx: lx.__setitem__((1, Kind.OTHER), blow_up)),
        ]
        for name, road in roads:
            with self.subTest(name):
                lx = Lexer(symbol, " ")
                lx.add_token_regex(0, Kind.WORD, "[a-z]+")
                with self.assertRaisesRegex(ValueError, REFUSED):
                    road(lx)
                self.assert_clean_and_working()
                lx.load_text("ab cd")
                self.assertEqual([t.text for t in lx.tokens], ["ab", "cd"])
        # The ignore pattern's refusals all read the same.
        with self.assertRaisesRegex(ValueError, "invalid regex provided"):
            Lexer(symbol, blow_up)
        self.assert_clean_and_working()

    def test_initialize_refuses_kinds_whose_union_is_too_large(self):
        # Each kind alone has 2^8 states; together they follow three letters at once.
        lx = Lexer(symbol, " ")
        lx.add_token_regex(0, Kind.WORD, ".*a.{7,7}")
        lx.add_token_regex(1, Kind.OTHER, ".*b.{7,7}")
        lx.add_token_regex(2, Kind.MORE, ".*c.{7,7}")
        with self.assertRaisesRegex(ValueError, REFUSED):
            lx.initialize()
        self.assert_clean_and_working()


if __name__ == "__main__":
    unittest.main()
