"""Large regexes: long literals and deep nesting translate exactly, and a regex whose automata
would outgrow the translation limit ends at once with a ValueError naming the limit."""
import unittest

from tests.regex.quelmor_native import accepts, parse
from vantrel.automaton.automaton import _digest_counters
from vantrel.regex.engine import RegexEngine

LIMIT = "exceed the limit of 32000000 states and moves a translation may build"


def literal(n):
    return "".join("abc"[i % 3] for i in range(n))


class LongAndDeepTest(unittest.TestCase):
    def test_long_literal(self):
        word = literal(400)
        dfa = RegexEngine.Parse(word)
        self.assertEqual(len(dfa.states), 402)  # with the fault state
        for text, expected in [(word, True), (word[:-1], False), (word + "a", False), ("", False)]:
            with self.subTest(length=len(text)):
                self.assertEqual(accepts(dfa, text), expected)

    def test_deep_groups(self):
        dfa = RegexEngine.Parse("(" * 5000 + "ab" + ")" * 5000)
        self.assertEqual([accepts(dfa, w) for w in ["ab", "a", "abb"]], [True, False, False])

    def test_nested_closures(self):
        for regex, words in [("(" * 40 + "a" + ")*" * 40, {"": True, "aaa": True, "b": False}),
                             ("(" * 40 + "ab" + ")+" * 40, {"": False, "abab": True, "aba": False}),
                             ("(" * 40 + "a" + ")?" * 40, {"": True, "a": True, "aa": False})]:
            dfa = RegexEngine.Parse(regex)
            for word, expected in words.items():
                with self.subTest(regex=regex[38:46], word=word):
                    self.assertEqual(accepts(dfa, word), expected)


class LimitTest(unittest.TestCase):
    def test_long_literal_is_refused_before_building(self):
        # the fold of 5000 characters would hash billions of bytes of intermediate content
        with self.assertRaises(ValueError) as cm:
            RegexEngine.Parse(literal(5000))
        self.assertIn(LIMIT, str(cm.exception))
        with self.assertRaises(ValueError):
            parse(literal(5000)).automaton
        # the shared objects are left usable
        self.assertTrue(accepts(RegexEngine.Parse("ab*"), "abb"))

    def test_long_alternation_is_refused_before_building(self):
        # 2,000 ten-letter words: the union fold's least size alone passes the limit, so no
        # automaton of it is built or hashed; a pair of equal words is copied once and fits
        words = ["".join("abcdefghij"[(i // 10 ** k) % 10] for k in range(10)) for i in range(2000)]
        before = _digest_counters()[0]
        with self.assertRaises(ValueError) as cm:
            RegexEngine.Parse("|".join(words))
        self.assertIn(LIMIT, str(cm.exception))
        self.assertLess(_digest_counters()[0] - before, 100)
        with self.assertRaises(ValueError):
            parse("|".join(words)).automaton
        self.assertTrue(accepts(RegexEngine.Parse("|".join(words[:3])), words[2]))
        self.assertTrue(accepts(RegexEngine.Parse("abc|abc"), "abc"))

    def test_nested_repetitions_are_stopped_by_what_they_built(self):
        # each repetition copies its operand's whole automaton, here over a million states and moves
        with self.assertRaises(ValueError) as cm:
            RegexEngine.Parse("(" * 40 + "[a-z]{1,40000}" + "){1,1}" * 40)
        self.assertIn(LIMIT, str(cm.exception))
        self.assertTrue(accepts(RegexEngine.Parse("(a)*"), "aa"))

    def test_one_huge_automaton_is_refused_before_its_identifier(self):
        # `.` has 100 moves, so each operand holds some 3 million and their concatenation more
        # than one automaton may
        with self.assertRaises(ValueError) as cm:
            RegexEngine.Parse(".{1,30000}.{1,30000}")
        self.assertIn("one of its automata exceeds the limit of 4000000 states and moves", str(cm.exception))
        self.assertTrue(accepts(RegexEngine.Parse("(a)*"), "aa"))


if __name__ == "__main__":
    unittest.main()
