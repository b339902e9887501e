import unittest

from vantrel.automaton import automaton as m
from vantrel.automaton.automaton import DFA, NFA
from tests.automaton.test_ops_reference import accepts, ids, language, sha, states_of


def values(a):
    return {q.id: q.value for q in a.states}


class WordAutomatonTest(unittest.TestCase):
    def test_word_ab(self):
        a = m.get_word_automaton("ab")
        self.assertIs(type(a), DFA)
        self.assertEqual(ids(a), {"start", "0-a", "1-b"})
        self.assertEqual(values(a), {"start": "start", "0-a": "0-a", "1-b": "1-b"})
        self.assertEqual(a.transition_function, {("start", "a"): "0-a", ("0-a", "b"): "1-b"})
        self.assertEqual({q.id for q in a.finals}, {"1-b"})
        self.assertEqual(a.alphabet, {"a", "b"})
        self.assertEqual(a.current_state.id, "start")
        for w, ok in [("ab", True), ("", False), ("a", False), ("b", False), ("abb", False), ("ba", False)]:
            with self.subTest(w=w):
                self.assertEqual(a.accept(list(w)), ok)

    def test_ids_and_alphabet(self):
        cases = [
            ("aa", ["start", "0-a", "1-a"], {"a"}),
            ("a-", ["start", "0-a", "1--"], {"a", "-"}),
            ("-", ["start", "0--"], {"-"}),
        ]
        for word, state_ids, alpha in cases:
            with self.subTest(word=word):
                a = m.get_word_automaton(word)
                self.assertEqual(ids(a), set(state_ids))
                self.assertEqual(a.alphabet, alpha)
                self.assertEqual(language(a, alpha, len(word) + 1), {word})
        twelve = m.get_word_automaton("abcdefghijkl")
        self.assertLessEqual({"10-k", "11-l"}, ids(twelve))

    def test_values(self):
        k = object()
        cases = [
            ("ab", False, {"start": k, "0-a": k, "1-b": k}),
            ("ab", True, {"start": "start", "0-a": "0-a", "1-b": k}),
            ("a", True, {"start": "start", "0-a": k}),
        ]
        for word, only, expected in cases:
            with self.subTest(word=word, only_finals=only):
                a = m.get_word_automaton_with_value(word, k, only)
                got = values(a)
                self.assertEqual(got.keys(), expected.keys())
                for q in a.states:
                    if expected[q.id] is k:
                        self.assertIs(q.value, k)
                    else:
                        self.assertEqual(q.value, expected[q.id])
        # only_finals defaults to false and None counts as false
        self.assertIs(m.get_word_automaton_with_value("a", k).start_state.value, k)
        self.assertIs(m.get_word_automaton_with_value("a", k, None).start_state.value, k)

    def test_set_value_is_copied_per_state(self):
        v = {1}
        a = m.get_word_automaton_with_value("ab", v)
        sets = [q.value for q in a.states]
        for s in sets:
            self.assertEqual(s, {1})
            self.assertIsNot(s, v)
        v.add(2)
        self.assertEqual(sets[0], {1})

    def test_empty_word_accepts_the_empty_word(self):
        k = object()
        a = m.get_word_automaton("")
        self.assertEqual(ids(a), {"start"})
        self.assertTrue(a.start_state.is_accept)
        self.assertEqual(a.start_state.value, "start")
        self.assertTrue(a.accept([]))
        self.assertEqual(a.alphabet, set())
        for only in (False, True):
            with self.subTest(only_finals=only):
                b = m.get_word_automaton_with_value("", k, only)
                self.assertIs(b.start_state.value, k)
                self.assertTrue(b.accept([]))
        u = m.get_words_automaton(["", "a"])
        self.assertEqual(language(u, "a", 3), {"", "a"})

    def test_argument_checks(self):
        class S(str):
            pass

        cases = [
            (lambda: m.get_word_automaton(None), "'NoneType' object is not iterable"),
            (lambda: m.get_word_automaton(3), "Argument 'word' has incorrect type (expected str, got int)"),
            (lambda: m.get_word_automaton(S("a")), "Argument 'word' has incorrect type (expected str, got S)"),
            (lambda: m.get_word_automaton(), None),
            (lambda: m.get_word_automaton("a", "b"), None),
            (lambda: m.get_word_automaton(wrd="a"), None),
            (lambda: m.get_word_automaton_with_value("a"), None),
            (lambda: m.get_word_automaton_with_value(None, 1), "'NoneType' object is not iterable"),
            (lambda: m.get_words_automaton(("a",)), "Argument 'words' has incorrect type (expected list, got tuple)"),
            (lambda: m.get_words_automaton(None), "'NoneType' object is not iterable"),
            (lambda: m.get_words_automaton(["a", 3]), "Expected str, got int"),
            (lambda: m.get_words_automaton(["a", S("b")]), "Expected str, got S"),
            (lambda: m.get_words_automaton(["a", None]), "'NoneType' object is not iterable"),
            (lambda: m.get_words_automaton_with_value(["a", 3], 1), "Expected str, got int"),
            (lambda: m.get_words_automaton_with_value(None, 1), "'NoneType' object is not iterable"),
        ]
        for i, (call, msg) in enumerate(cases):
            with self.subTest(i=i):
                with self.assertRaises(TypeError) as cm:
                    call()
                if msg is not None:
                    self.assertEqual(str(cm.exception), msg)

    def test_keywords(self):
        a = m.get_word_automaton_with_value(word="ab", value=1, only_finals=True)
        self.assertEqual(states_of(a)["1-b"].value, 1)
        self.assertEqual(language(m.get_words_automaton(words=["x"]), "x", 2), {"x"})


class WordsAutomatonTest(unittest.TestCase):
    def test_two_words(self):
        a = m.get_words_automaton(["ab", "c"])
        self.assertIs(type(a), NFA)
        self.assertEqual(language(a, "abc", 4), {"ab", "c"})
        self.assertEqual(a.alphabet, {"a", "b", "c"})
        start = a.start_state
        self.assertFalse(start.is_accept)
        self.assertEqual(start.value, start.id)
        self.assertEqual(len(start.id), 64)

    def test_empty_and_repeated(self):
        e = m.get_words_automaton([])
        self.assertEqual(len(e.states), 1)
        self.assertEqual(e.transition_function, {})
        self.assertEqual(e.alphabet, set())
        self.assertEqual(e.start_state.id, sha("UNION-"))
        self.assertFalse(accepts(e, ""))
        r = m.get_words_automaton(["ab", "ab"])
        self.assertEqual(language(r, "ab", 4), {"ab"})
        # the same word twice, with the same values, is one copy
        self.assertEqual(len(r.states), 4)

    def test_values_only_finals(self):
        k = object()
        a = m.get_words_automaton_with_value(["ab", "c"], k, True)
        self.assertEqual(language(a, "abc", 3), {"ab", "c"})
        holders = [q for q in a.states if q.value is k]
        self.assertEqual(sorted(q.is_accept for q in holders), [True, True])
        texts = sorted(q.value for q in a.states if q.value is not k)
        self.assertEqual(texts, sorted(["start", "start", "0-a", a.start_state.id]))

    def test_values_everywhere(self):
        k = object()
        a = m.get_words_automaton_with_value(["ab", "c"], k)
        for q in a.states:
            self.assertIs(q.value, k)
        self.assertIs(a.start_state.value, k)

    def test_same_word_with_other_values_keeps_both(self):
        # the situation of two token kinds with the same pattern: after determinising, the
        # accepting state holds both kinds
        k1, k2 = object(), object()
        u = m.get_word_automaton_with_value("if", k1, True) | m.get_word_automaton_with_value("if", k2, True)
        finals = [q for q in u.states if q.is_accept]
        self.assertEqual({id(q.value) for q in finals}, {id(k1), id(k2)})
        d = u.to_deterministic()
        last = [q for q in d.states if q.is_accept]
        self.assertEqual(len(last), 1)
        self.assertEqual({id(s.value) for s in last[0].value if s.is_accept}, {id(k1), id(k2)})


if __name__ == "__main__":
    unittest.main()
