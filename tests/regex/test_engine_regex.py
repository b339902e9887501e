import hashlib
import re
import unittest

from tests.regex.test_engine_grammar import automaton
from tests.regex.test_engine_support import entry_point, language, words
from vantrel.automaton.automaton import DFA, NFA, Automaton, State, create_nfa
from vantrel.common.table import Table
from vantrel.regex.engine import RegexEngine

is_normalized = entry_point("_is_normalized")
normalize = entry_point("_normalize")


def table(entries):
    t = Table()
    t.from_dict(entries)
    return t


def digest(*ids):
    return hashlib.sha256("".join(sorted(ids)).encode()).hexdigest()


class NormalFormTest(unittest.TestCase):
    def test_is_normalized(self):
        cases = [
            ("one accepting start, no edges", automaton(DFA, "s", {"s"}, []), False),
            ("accepting start with a loop", automaton(DFA, "s", {"s"}, [("s", "a", "s")]), False),
            ("single word", automaton(DFA, "s", {"q"}, [("s", "a", "q")]), True),
            ("edge into the start", automaton(DFA, "s", {"q"}, [("s", "a", "q"), ("q", "b", "s")]), False),
            ("epsilon out of a final", automaton(NFA, "s", {"q"}, [("s", "a", "q"), ("q", None, "r")]), False),
            ("two finals", automaton(DFA, "s", {"q", "r"}, [("s", "a", "q"), ("s", "b", "r")]), False),
            ("no final", automaton(DFA, "s", set(), [("s", "a", "q")]), False),
            ("final reached by epsilon", automaton(NFA, "s", {"q"}, [("s", None, "q")]), True),
        ]
        for name, a, expected in cases:
            with self.subTest(name):
                self.assertIs(is_normalized(a), expected)

    def test_empty_epsilon_set_of_a_final_breaks_the_form(self):
        s, q = State("s", "s"), State("q", "q", True)
        a = create_nfa({s, q}, table({("s", "a"): "q"}), {"q": set()}, "s", {"a"})
        self.assertIs(is_normalized(a), False)
        self.assertIs(is_normalized(create_nfa({s, q}, table({("s", "a"): "q"}), {}, "s", {"a"})), True)

    def test_unreachable_state_is_refused_first(self):
        a = automaton(DFA, "s", {"s"}, [("s", "a", "s"), ("x", "a", "s")])
        for call in (is_normalized, RegexEngine.GetRegex):
            with self.subTest(call=call):
                with self.assertRaises(ValueError) as cm:
                    call(a)
                self.assertEqual(str(cm.exception), "unreachables states detected")

    def test_normalize(self):
        a = automaton(DFA, "s", {"s"}, [])
        n = normalize(a)
        self.assertIsInstance(n, NFA)
        f = digest("s")
        self.assertEqual(n.start_state.id, "normalized-start-s")
        self.assertEqual(n.epsilon_transitions, {"normalized-start-s": {"s"}, "s": {f}})
        self.assertEqual({s.id: s.is_accept for s in n.states}, {"normalized-start-s": False, "s": False, f: True})
        self.assertTrue(is_normalized(n))

        two = automaton(DFA, "s", {"q", "r"}, [("s", "b", "r"), ("s", "a", "q"), ("q", "c", "q")])
        n = normalize(two)
        f = digest("q", "r")
        self.assertEqual(n.transition_function, two.transition_function)
        self.assertEqual(n.epsilon_transitions, {"normalized-start-s": {"s"}, "q": {f}, "r": {f}})
        self.assertEqual([s.id for s in n.states if s.is_accept], [f])
        self.assertEqual(language(n, "abc"), language(two, "abc"))
        self.assertEqual({s.id for s in two.states if s.is_accept}, {"q", "r"})  # argument unchanged

    def test_normalize_refuses_an_automaton_without_final(self):
        with self.assertRaises(ValueError) as cm:
            normalize(automaton(DFA, "s", set(), [("s", "a", "q")]))
        self.assertEqual(str(cm.exception), "Automaton must have at least one final state")


class GetRegexTest(unittest.TestCase):
    def test_texts_of_small_automata(self):
        cases = [
            (automaton(DFA, "start", {"q"}, [("start", "a", "q")]), "a"),
            (automaton(DFA, "s0", {"s2"}, [("s0", "a", "s1"), ("s1", "b", "s2")]), "ab"),
            (automaton(DFA, "s0", {"s1"}, [("s0", "a", "s1"), ("s0", "b", "s1")]), "(a|b)"),
            (automaton(DFA, "s0", {"s1"}, [("s0", "a", "s1"), ("s0", "b", "s1"), ("s0", "c", "s1")]), "((a|b)|c)"),
            (automaton(DFA, "s0", {"s1"}, [("s0", x, "s1") for x in "abcd"], "abcd"), "(((a|b)|c)|d)"),
            (automaton(DFA, "s0", {"s0"}, [("s0", "a", "s0")]), "a*"),
            (automaton(DFA, "s0", {"s0"}, []), "a{0,0}"),
            (automaton(DFA, "s0", {"s1"}, [("s0", "a", "s1"), ("s1", "b", "s1")]), "ab*"),
            (automaton(DFA, "s0", {"s3"}, [("s0", "a", "s1"), ("s1", "b", "s3"), ("s0", "c", "s2"),
                                           ("s2", "d", "s3")], "abcd"), "(cd|ab)"),
            (automaton(NFA, "s", {"f"}, [("s", "a", "f"), ("s", None, "f")]), "a?"),
            (automaton(NFA, "s", {"f"}, [("s", "a", "m"), ("m", "b", "m"), ("m", "c", "m"), ("m", None, "f")]),
             "a((b|c))*"),
            (automaton(DFA, "s", {"f"}, [("s", "a", "m"), ("m", "b", "n"), ("n", "c", "m"), ("m", "d", "f")], "abcd"),
             "a(bc)*d"),
            # A dead end adds nothing.
            (automaton(DFA, "s", {"f"}, [("s", "a", "f"), ("s", "b", "d")]), "a"),
            # Symbols go into the text as they are.
            (automaton(DFA, "s", {"f"}, [("s", "(", "f"), ("s", "|", "f")], "(|"), "((||)"),
            # A path label that spells "()" is made optional where it is used.
            (automaton(NFA, "s", {"f"}, [("y", None, "f"), ("s", "a", "x"), ("x", "(", "c"), ("c", ")", "y")],
                       "a()"), "a(())?"),
        ]
        for a, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(RegexEngine.GetRegex(a), expected)
                self.assertEqual(RegexEngine.GetRegex(automaton=a), expected)

    def test_epsilon_paths_become_optional(self):
        a = automaton(NFA, "s", {"f"}, [("s", "a", "m"), ("s", None, "m"), ("m", "b", "f")])
        self.assertEqual(RegexEngine.GetRegex(a), "a?b")
        a = automaton(NFA, "s", {"f"}, [("s", "a", "m"), ("m", "b", "f"), ("s", None, "f")])
        self.assertEqual(RegexEngine.GetRegex(a), "(ab)?")
        # Epsilon paths alone: the empty word and nothing else (see EmptyWordTest).
        a = automaton(NFA, "s", {"f"}, [("s", None, "m"), ("m", None, "f")])
        self.assertEqual(RegexEngine.GetRegex(a), "a{0,0}")
        a = automaton(NFA, "s", {"f"}, [("s", None, "m"), ("m", None, "f"), ("s", None, "f")])
        self.assertEqual(RegexEngine.GetRegex(a), "a{0,0}")

    def test_regex_of_a_compiled_regex_describes_the_same_language(self):
        for regex, alphabet in [("a(b|c)*", "abc"), ("(a|b)*a(a|b)", "ab"), ("a{2,3}|b?", "ab"),
                                ("[ab]c+|d", "abcd"), ("(ab|a)*b?", "ab"), ("\\d\\d?", "12a"),
                                ("(a|b)*a(a|b){2,2}", "ab")]:
            with self.subTest(regex=regex):
                text = RegexEngine.GetRegex(RegexEngine.Parse(regex))
                back = re.compile(text)
                python = re.compile(regex)
                self.assertEqual({w for w in words(alphabet, 5) if back.fullmatch(w)},
                                 {w for w in words(alphabet, 5) if python.fullmatch(w)})
                self.assertEqual(language(RegexEngine.Parse(text), alphabet), language(RegexEngine.Parse(regex),
                                                                                       alphabet))

    def test_epsilon_moves_read_back(self):
        # An empty alternative comes from a path of epsilon moves; the dialect has none, so it
        # is spelt as the empty word is.
        P = RegexEngine.Parse

        def ab_or_empty():
            return automaton(NFA, "s", {"f"}, [("s", "a", "m"), ("m", "b", "f"), ("s", None, "f")], "ab")

        def a_then_bs():
            return automaton(NFA, "s", {"f"}, [("s", "a", "m"), ("m", "b", "m"), ("m", None, "f")], "ab")

        cases = [
            ("union with the empty word", lambda: Automaton.Union({P("b"), P("b{0,0}")})),
            ("union, the empty word first", lambda: Automaton.Union({P("b{0,0}"), P("ab")})),
            ("union of two with the empty word", lambda: Automaton.Union({P("a*"), P("(ab)?")})),
            ("nested unions", lambda: Automaton.Union({Automaton.Union({P("a"), P("b{0,0}")}), P("ba")})),
            ("empty word on both sides", lambda: Automaton.Union({Automaton.Union({P("a"), P("b{0,0}")}),
                                                                  Automaton.Union({P("b"), P("a{0,0}")})})),
            ("concatenation", lambda: Automaton.Concat(P("a?"), Automaton.Union({P("b"), P("a{0,0}")}))),
            ("concatenation of closures", lambda: Automaton.Concat(Automaton.KleeneStar(P("ab")), P("b*"))),
            # compiled DFAs keep a dead state, which a reversal could not reach
            ("reversal", lambda: Automaton.Reverse(ab_or_empty())),
            ("reversal of a union", lambda: Automaton.Reverse(Automaton.Union({ab_or_empty(), a_then_bs()}))),
            ("reversal of a concatenation", lambda: Automaton.Reverse(Automaton.Concat(a_then_bs(), ab_or_empty()))),
            ("optional of a union", lambda: Automaton.Optional(Automaton.Union({P("a"), P("bb")}))),
        ]
        for name, make in cases:
            with self.subTest(name):
                a = make()
                text = RegexEngine.GetRegex(a)
                back = RegexEngine.Parse(text)
                self.assertEqual(language(back, "ab", 4), language(a.to_deterministic(), "ab", 4), text)

    def test_unreachable_states_note_names_a_cure_that_works(self):
        # A compiled DFA keeps a dead state, which its reversal cannot reach; an automaton
        # without epsilon moves is determinised from a new start instead.
        reversal = Automaton.Reverse(RegexEngine.Parse("ab|c*"))
        stray = automaton(DFA, "s", {"f"}, [("s", "a", "f"), ("x", "b", "f")], "ab")
        for a, cure, fixed in [
            (reversal, "GetRegex(a.to_deterministic())", lambda: reversal.to_deterministic()),
            (stray, "GetRegex(Automaton.Union({a}).to_deterministic())",
             lambda: Automaton.Union({stray}).to_deterministic()),
        ]:
            with self.subTest(cure):
                with self.assertRaises(ValueError) as cm:
                    RegexEngine.GetRegex(a)
                self.assertIs(type(cm.exception), ValueError)
                self.assertEqual(cm.exception.args, ("unreachables states detected",))
                self.assertEqual(len(cm.exception.__notes__), 1)
                self.assertIn(cure, cm.exception.__notes__[0])
                text = RegexEngine.GetRegex(fixed())
                self.assertEqual(language(RegexEngine.Parse(text), "abc"), language(fixed(), "abc"))

    def test_refusals(self):
        with self.assertRaises(ValueError) as cm:
            RegexEngine.GetRegex(automaton(DFA, "s", set(), [("s", "a", "q")]))
        self.assertEqual(str(cm.exception), "Automaton must have at least one final state")
        with self.assertRaises(TypeError) as cm:
            RegexEngine.GetRegex(None)
        self.assertEqual(str(cm.exception), "Argument 'automaton' has incorrect type (expected "
                                            "vantrel.automaton.automaton.Automaton, got NoneType)")
        with self.assertRaises(TypeError):
            RegexEngine.GetRegex(State("s", "s"))

    def test_argument_left_unchanged(self):
        a = automaton(DFA, "s", {"s"}, [("s", "a", "s")])
        before = (a.transition_function, a.epsilon_transitions, {(s.id, s.is_accept) for s in a.states})
        self.assertEqual(RegexEngine.GetRegex(a), "a*")
        self.assertEqual((a.transition_function, a.epsilon_transitions, {(s.id, s.is_accept) for s in a.states}),
                         before)


class EmptyWordTest(unittest.TestCase):
    """The language of the empty word alone has no empty regex text in the dialect: GetRegex
    writes it as a {0,0} repetition that Parse reads back to the same language."""

    def test_every_road_reads_back(self):
        d = digest("s")  # the id completion gives the dead state of a one-state automaton "s"
        cases = [
            ("compiled, accepting start and a dead state", RegexEngine.Parse("a{0,0}"), "a{0,0}"),
            ("compiled, empty bounds made optional", RegexEngine.Parse("x{3,0}?"), "x{0,0}"),
            ("compiled, two symbols", RegexEngine.Parse("b{0,0}a{0,0}"), "a{0,0}"),
            ("accepting start, no edges, no alphabet", automaton(DFA, "s", {"s"}, [], ""), "a{0,0}"),
            ("dead state named as the normal form's final state",
             automaton(DFA, "s", {"s"}, [("s", "b", d), (d, "b", d)], "b"), "b{0,0}"),
            ("several dead states", automaton(DFA, "s", {"s"}, [("s", "a", "d1"), ("d1", "b", "d2"), ("d2", "a", "d1")],
                                              "ab"), "a{0,0}"),
            ("parallel epsilon paths", automaton(NFA, "s", {"f"}, [("s", None, "m"), ("s", None, "n"), ("m", None, "f"),
                                                                   ("n", None, "f"), ("m", "a", "x")]), "a{0,0}"),
            ("special symbol escaped", automaton(DFA, "s", {"s"}, [("s", "*", "d")], "*\\"), "\\*{0,0}"),
            ("letters before punctuation and blanks", automaton(DFA, "s", {"s"}, [], " .Z\t"), "Z{0,0}"),
            ("punctuation before blanks", automaton(DFA, "s", {"s"}, [], " .\t"), "\\.{0,0}"),
            ("only a blank", automaton(DFA, "s", {"s"}, [], "\t"), "\t{0,0}"),
            ("nothing the dialect writes alone", automaton(DFA, "s", {"s"}, [("s", "ab", "d")], ["\\", "\u00e9", "ab"]), "a{0,0}"),
        ]
        for name, a, expected in cases:
            with self.subTest(name):
                text = RegexEngine.GetRegex(a)
                self.assertEqual(text, expected)
                back = RegexEngine.Parse(text)
                self.assertEqual(language(back, "ab*.\\ \t", 2), {""})

    def test_state_named_as_a_normal_form_state(self):
        # The dead state that completion names by the digest of the one accepting id, and a
        # state named as the new start, must not merge with the states normalisation adds.
        d = digest("s")
        cases = [
            ("a*|b{0,0}", RegexEngine.Parse("a*|b{0,0}"), "a*", "ab"),
            ("final id taken", automaton(DFA, "s", {"s"}, [("s", "a", "s"), ("s", "b", d), (d, "b", d)], "ab"), "a*",
             "ab"),
            ("start id taken", automaton(DFA, "s", {"normalized-start-s"}, [("s", "a", "normalized-start-s")], "a"),
             "a", "a"),
        ]
        for name, a, expected, alphabet in cases:
            with self.subTest(name):
                self.assertEqual(RegexEngine.GetRegex(a), expected)
                n = normalize(a)
                self.assertEqual(len(n.states), len(a.states) + 2)
                self.assertEqual(language(n, alphabet), language(a, alphabet))
        n = normalize(cases[1][1])
        self.assertEqual([s.id for s in n.states if s.is_accept], [d + "'"])
        n = normalize(cases[2][1])
        self.assertEqual(n.start_state.id, "normalized-start-s'")


class EliminationPiecesTest(unittest.TestCase):
    def test_tags_and_neighbours(self):
        a = automaton(NFA, "s", {"f"}, [("s", "a", "m"), ("s", "b", "m"), ("m", "c", "m"), ("m", None, "f"),
                                         ("s", None, "m")])
        tags, epsilons = entry_point("_build_tags_for_regex_reduction")(a)
        self.assertEqual(tags, {("s", "m"): "(a|b)", ("m", "m"): "c"})
        self.assertEqual(list(tags), [("s", "m"), ("m", "m")])
        self.assertEqual(epsilons, [("m", "f"), ("s", "m")])
        predecessors, successors = entry_point("_get_predecessors_and_successors")(a)
        self.assertEqual(predecessors, {"m": {"s", "m"}, "f": {"m"}})
        self.assertEqual(successors, {"s": {"m"}, "m": {"m", "f"}})
        self.assertEqual(entry_point("_get_regex")(a), "((a|b))?c*")

    def test_text_with_characters_beyond_ascii(self):
        a = automaton(DFA, "s", {"f"}, [("s", "\u00e9", "m"), ("m", "\U0001F600", "m"), ("m", "\ud800", "f")],
                      "\u00e9\U0001F600\ud800")
        self.assertEqual(RegexEngine.GetRegex(a), "\u00e9\U0001F600*\ud800")


if __name__ == "__main__":
    unittest.main()
