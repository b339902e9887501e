import string
import unittest

from tests.regex.quelmor_native import accepts, parse
from vantrel.automaton.automaton import DFA, NFA
from vantrel.regex.quelmor import (CharAST, CharRangeAST, ConcatenationAST, KleeneStarAST, RegexAST, RegexBinaryAST, RegexUnaryAST,
                                   RepeatPatternAST, StringAST)


def states(automaton):
    return {(s.id, s.value, s.is_accept) for s in automaton.states}


def ch(c, col=1):
    return CharAST(c, 1, col, 1, col + 1)


def repeat(node, lo, hi):
    return RepeatPatternAST(node, StringAST(lo, 1, 3), StringAST(hi, 1, 5), 1, 1, 1, 7)


def accepted(automaton, alphabet):
    return {c for c in alphabet if accepts(automaton, c)}


PRINTABLE = set(string.printable)


class LeafTest(unittest.TestCase):
    def test_single_character(self):
        a = parse("a").automaton
        self.assertIsInstance(a, DFA)
        self.assertEqual(states(a), {("start", "start", False), ("0-a", "0-a", True)})
        self.assertEqual(a.transition_function, {("start", "a"): "0-a"})

    def test_character_sets(self):
        d = parse("\\d").automaton
        self.assertEqual(states(d), {("start", "start", False), ("final", "final", True)})
        self.assertEqual(d.transition_function, {("start", c): "final" for c in string.digits})
        sizes = {"\\d": 10, "\\D": 90, "\\s": 6, "\\S": 94, "\\w": 63, ".": 99, "\\W": 37}
        for text, size in sizes.items():
            with self.subTest(regex=text):
                self.assertEqual(len(accepted(parse(text).automaton, PRINTABLE)), size)
                self.assertFalse(accepts(parse(text).automaton, "\u00e9"))
                self.assertFalse(accepts(parse(text).automaton, "\x00"))
        dot = parse(".").automaton
        self.assertEqual((accepts(dot, "\n"), accepts(dot, "\r")), (False, True))
        self.assertTrue(accepts(parse("\\D").automaton, "!"))
        self.assertTrue(accepts(parse("\\S").automaton, "!"))
        w = parse("\\W").automaton
        self.assertEqual((accepts(w, " "), accepts(w, "-"), accepts(w, "_")), (True, True, False))

    def test_ranges_and_complements(self):
        empty = parse("[b-a]").automaton
        self.assertEqual((states(empty), empty.alphabet), ({("start", "start", False)}, set()))
        self.assertEqual(accepted(parse("[^b-a]").automaton, PRINTABLE | {"\u00e9"}), PRINTABLE)
        self.assertEqual(accepted(parse("[^a]").automaton, PRINTABLE | {"\u00e9"}), PRINTABLE - {"a"})
        everything = "[^" + "".join("\\" + c if c in "()[]{}-*+?^|.," else c for c in string.printable) + "]"
        self.assertEqual(accepted(parse(everything).automaton, PRINTABLE), set())
        self.assertEqual(accepted(parse("[ -~]").automaton, {chr(i) for i in range(128)}),
                         {chr(i) for i in range(32, 127)})
        wide = CharRangeAST(ch("\u00e0"), ch("\u00e9", 3)).automaton
        self.assertEqual(wide.alphabet, {chr(i) for i in range(0xE0, 0xEA)})

    def test_range_ends_must_be_single_characters(self):
        with self.assertRaisesRegex(ValueError, "string of length 2"):
            CharRangeAST(ch("a"), ch("bc", 3)).automaton
        with self.assertRaisesRegex(TypeError, "NoneType"):
            CharRangeAST(ch("ab"), CharAST(None, 1, 3, 1, 4)).automaton  # the right end first


class CompositeTest(unittest.TestCase):
    def test_kinds_of_results(self):
        for text in ["a|a", "ab", "a*", "a+", "a?", "[a-cx]", "a{1,1}"]:
            with self.subTest(regex=text):
                self.assertIsInstance(parse(text).automaton, NFA)
        one = ConcatenationAST([ch("a")], None, 1, 1, 1, 2).automaton
        self.assertIsInstance(one, DFA)
        self.assertEqual(states(one), states(parse("a").automaton))

    def test_each_translation_builds_new_automata_of_the_same_content(self):
        root = parse("(a|b)*c")
        first, second = root.automaton, root.automaton
        self.assertIsNot(first, second)
        self.assertEqual(states(first), states(second))

    def test_abstract_and_broken_nodes(self):
        a = ch("a")
        for node in (RegexAST(None, 1, 1, 1, 2), RegexBinaryAST(a, ch("b", 2), None),
                     RegexUnaryAST(a, None, 1, 1, 1, 2)):
            with self.subTest(cls=type(node).__name__):
                with self.assertRaises(NotImplementedError):
                    node.automaton
        with self.assertRaisesRegex(IndexError, "^list index out of range$"):
            ConcatenationAST([], None, 1, 1, 1, 2).automaton
        with self.assertRaises(TypeError):
            ConcatenationAST(None, None, 1, 1, 1, 2).automaton
        with self.assertRaisesRegex(TypeError, "^Cannot convert vantrel.regex.quelmor.StringAST to "
                                               "vantrel.regex.quelmor.RegexAST$"):
            ConcatenationAST([a, StringAST("1", 1, 1)], None, 1, 1, 1, 2).automaton

    def test_deep_trees_translate_and_release_without_deep_recursion(self):
        node = ch("a")
        for _ in range(100000):
            node = KleeneStarAST(node, 1, 1, 1, 2)
        del node
        # Each closure copies its operand's automaton, so the depth here stays modest.
        deep = parse("(" * 3000 + "a" + ")" * 3000 + "?" * 300)
        self.assertTrue(accepts(deep.automaton, "a"))


class RepetitionTest(unittest.TestCase):
    def test_worked_example(self):
        r = parse("a{1,2}").automaton
        self.assertIsInstance(r, NFA)
        self.assertEqual(states(r), {("start", "start", False), ("0-start", "start", False), ("0-0-a", "0-a", True),
                                     ("1-start", "start", False), ("1-0-a", "0-a", True)})
        self.assertEqual(r.start_state.id, "0-start")
        self.assertEqual(r.transition_function, {("0-start", "a"): "0-0-a", ("1-start", "a"): "1-0-a"})
        self.assertEqual(r.epsilon_transitions, {"0-0-a": {"1-start"}})

    def test_one_copy_and_nested_prefixes(self):
        one = parse("a{1,1}").automaton
        self.assertIsInstance(one, NFA)
        self.assertEqual(one.epsilon_transitions, {})
        nested = parse("(a{1,1}){1,1}").automaton
        self.assertIn("0-0-start", {s.id for s in nested.states})
        self.assertEqual(nested.start_state.id, "0-0-start")

    def test_languages(self):
        cases = [("a{0,2}", ["", "a", "aa"]), ("a{2,3}", ["aa", "aaa"]), ("a{3,2}", []), ("a{007,7}", ["a" * 7]),
                 ("a{0,0}", [""]), ("a{3,0}", []), ("(ab){0,1}", ["", "ab"])]
        for text, words in cases:
            with self.subTest(regex=text):
                a = parse(text).automaton
                got = [w for w in ("a" * n for n in range(9))] + ["ab"]
                self.assertEqual([w for w in got if accepts(a, w)], words)

    def test_upper_bound_zero_builds_no_copy(self):
        zero = parse("a{0,0}").automaton
        self.assertIsInstance(zero, NFA)
        self.assertEqual(states(zero), {("start", "start", True)})
        none = parse("(ab){3,0}").automaton
        self.assertEqual(states(none), {("start", "start", False)})
        self.assertEqual(none.alphabet, {"a", "b"})

    def test_a_repeated_empty_word_accepts_the_empty_word(self):
        # x{0,0} has no move to link its copies by; the copies are linked at their starts.
        for text, empty in [("(a{0,0}){2,2}", True), ("(a{0,0}){2,3}", True), ("(a{0,0}){3,3}", True),
                            ("(a{0,0}){0,2}", True), ("(a{0,0}){1,1}", True), ("(a{3,0}){2,2}", False)]:
            with self.subTest(regex=text):
                dfa = parse(text).automaton.to_deterministic()
                self.assertEqual(dfa.accept([]), empty)
                self.assertFalse(dfa.accept(["a"]))

    def test_bounds(self):
        with self.assertRaisesRegex(OverflowError, "^value too large to convert to int$"):
            parse("a{1,2147483648}").automaton
        with self.assertRaisesRegex(OverflowError, "^value too large to convert to int$"):
            parse("a{2147483648,1}").automaton
        with self.assertRaisesRegex(ValueError, "invalid literal for int"):
            parse("a{1,x}").automaton
        with self.assertRaisesRegex(ValueError, "invalid literal for int"):
            repeat(ch("a"), "x", "1").automaton  # the upper bound is read first, and is fine here

    def test_a_repetition_too_large_to_build_is_refused(self):
        for text in ["a{1,2000000000}", "a{0,2147483647}", "(ab){1,50000}"]:
            with self.subTest(regex=text):
                with self.assertRaises(ValueError) as cm:
                    parse(text).automaton
                self.assertIn("exceed the limit of 100000 states a repetition may build", str(cm.exception))
        self.assertEqual(len(parse("a{1,50000}").automaton.states), 2 * 50000 + 1)  # at the limit


if __name__ == "__main__":
    unittest.main()
