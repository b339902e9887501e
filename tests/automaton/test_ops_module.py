import inspect
import unittest

from vantrel.automaton import automaton as m
from vantrel.automaton.automaton import DFA, NFA, Automaton
from tests.automaton.test_ops_reference import entry, ids, language, states_of


class ModuleSurfaceTest(unittest.TestCase):
    def test_entry_point_table(self):
        names = ["_automaton_intersection", "get_word_automaton_with_value", "get_word_automaton", "create_dfa",
                 "_automaton_complement", "_copy_dfa", "_dfa_complement", "_nfa_complement", "_automaton_union",
                 "get_words_automaton_with_value", "get_words_automaton", "create_nfa", "_automaton_reverse",
                 "_automaton_closure", "_automaton_concatenation", "_copy_nfa"]
        self.assertEqual(list(m.__entry_points__), names)
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(hasattr(m, name), not name.startswith("_"))

    def test_word_entry_points(self):
        word = entry("get_word_automaton", "DFA (str word)")
        with_value = entry("get_word_automaton_with_value", "DFA (str word, object value, int only_finals)")
        words = entry("get_words_automaton_with_value", "NFA (list words, object value, int only_finals)")
        union = entry("_automaton_union", "NFA (object automatons)")
        concat = entry("_automaton_concatenation", "NFA (Automaton first, Automaton second)")
        reverse = entry("_automaton_reverse", "NFA (Automaton automaton)")
        self.assertEqual(language(word("ab"), "ab", 3), {"ab"})
        self.assertEqual(states_of(with_value("ab", 7, 1))["1-b"].value, 7)
        self.assertEqual(language(words(["a", "bb"], 7, 0), "ab", 3), {"a", "bb"})
        self.assertEqual(language(union({word("a"), word("b")}), "ab", 2), {"a", "b"})
        self.assertEqual(language(concat(word("a"), word("b")), "ab", 3), {"ab"})
        self.assertEqual(language(reverse(word("ab")), "ab", 3), {"ba"})

    def test_static_methods(self):
        expected = [
            ("Union", {"automatons": "Set[Automaton]", "return": "NFA"}),
            ("Complement", {"automaton": "Automaton", "return": "DFA"}),
            ("Intersection", {"automatons": "Set[Automaton]", "return": "DFA"}),
            ("Concat", {"first": "Automaton", "second": "Automaton", "return": "NFA"}),
            ("KleeneStar", {"automaton": "Automaton", "return": "NFA"}),
            ("PositiveClosure", {"automaton": "Automaton", "return": "NFA"}),
            ("Optional", {"automaton": "Automaton", "return": "NFA"}),
            ("Reverse", {"automaton": "Automaton", "return": "NFA"}),
        ]
        statics = [k for k in vars(Automaton) if k[:1].isupper()]
        self.assertEqual(statics, [name for name, _ in expected])
        a = m.get_word_automaton("a")
        for name, annotations in expected:
            with self.subTest(name=name):
                fn = getattr(Automaton, name)
                self.assertEqual(fn.__annotations__, annotations)
                self.assertIs(getattr(a, name), fn)  # no receiver is bound
                self.assertIs(getattr(DFA, name), fn)
                params = list(inspect.signature(fn).parameters)
                self.assertEqual(params, [p for p in annotations if p != "return"])
        self.assertEqual(language(a.KleeneStar(a), "a", 2), {"", "a", "aa"})

    def test_word_function_signatures(self):
        sig = inspect.signature(m.get_words_automaton_with_value)
        self.assertEqual(list(sig.parameters), ["words", "value", "only_finals"])
        self.assertIs(sig.parameters["only_finals"].default, False)
        self.assertEqual(list(inspect.signature(m.get_word_automaton).parameters), ["word"])

    def test_operators_on_subclasses(self):
        class D(DFA):
            pass

        d = D("s", None, {"a"}, True)
        n = NFA("t", None, {"a"}, True)
        self.assertIs(type(d | n), NFA)
        self.assertIs(type(d & n), DFA)
        self.assertIs(type(n + d), NFA)


if __name__ == "__main__":
    unittest.main()
