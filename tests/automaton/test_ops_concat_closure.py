import unittest

from vantrel.automaton import automaton as m
from vantrel.common.table import Table
from vantrel.automaton.automaton import DFA, NFA, State, Automaton
from tests.automaton.test_ops_reference import entry, ids, language, random_automaton, ref_id, rng, sha, states_of


def concat_lang(l1, l2, n):
    return {u + v for u in l1 for v in l2 if len(u + v) <= n}


def star_lang(l, n):
    out = {""}
    grow = True
    while grow:
        new = {u + v for u in out for v in l if v and len(u + v) <= n}
        grow = not new <= out
        out |= new
    return out


class ConcatTest(unittest.TestCase):
    def test_two_words(self):
        a, b = m.get_word_automaton("ab"), m.get_word_automaton("c")
        c = a + b
        self.assertIs(type(c), NFA)
        i1, i2 = a.id, b.id
        start = sha("CONCAT-%s-%s" % (i1, i2))
        self.assertEqual(c.start_state.id, start)
        self.assertEqual(c.start_state.value, start)
        self.assertFalse(c.start_state.is_accept)
        self.assertEqual(language(c, "abc", 5), {"abc"})
        self.assertEqual(c.epsilon_transitions, {
            start: {sha("first-%s-start" % i1)},
            sha("first-%s-1-b" % i1): {sha("second-%s-start" % i2)},
        })
        accepting = {q.id for q in c.states if q.is_accept}
        self.assertEqual(accepting, {sha("second-%s-0-c" % i2)})
        self.assertEqual(c.alphabet, {"a", "b", "c"})

    def test_same_object_twice(self):
        a = m.get_word_automaton("ab")
        c = a + a
        self.assertEqual(c.start_state.id, sha("CONCAT-%s-%s" % (a.id, a.id)))
        self.assertEqual(len(c.states), 7)
        self.assertEqual(language(c, "ab", 6), {"abab"})
        self.assertEqual(Automaton.Concat(second=a, first=a).id, c.id)

    def test_fold_from_the_left(self):
        x, y, z = (m.get_word_automaton(w) for w in "xyz")
        xy = x + y
        xyz = xy + z
        self.assertEqual(xyz.start_state.id, sha("CONCAT-%s-%s" % (xy.id, z.id)))
        self.assertEqual(language(xyz, "xyz", 4), {"xyz"})

    def test_empty_word_operands(self):
        eps = DFA("e", None, set(), True)
        w = m.get_word_automaton("ab")
        self.assertEqual(language(w + eps, "ab", 4), {"ab"})
        self.assertEqual(language(eps + w, "ab", 4), {"ab"})
        both = eps + eps
        self.assertFalse(both.start_state.is_accept)
        self.assertEqual(language(both, "a", 2), {""})
        none = DFA("n", None, {"a"})
        none.add_transition(State("n", None), State("m", None), "a")
        c = none + w
        self.assertEqual(language(c, "ab", 4), set())
        self.assertIn(sha("second-%s-0-a" % w.id), ids(c))

    def test_empty_epsilon_entry_is_carried(self):
        a = m.create_nfa({State("s", None, True)}, Table(), {"s": set()}, "s", {"a"})
        c = a + a
        self.assertEqual(c.epsilon_transitions[sha("first-%s-s" % a.id)], {sha("second-%s-s" % a.id)})
        self.assertEqual(c.epsilon_transitions[sha("second-%s-s" % a.id)], set())

    def test_languages_on_random_automata(self):
        r = rng(21)
        for i in range(60):
            a, b = random_automaton(r, alphabet="ab"), random_automaton(r, alphabet="ab", name="p")
            with self.subTest(i=i):
                c = Automaton.Concat(a, b)
                self.assertEqual(language(c, "ab", 5), concat_lang(language(a, "ab", 5), language(b, "ab", 5), 5))
                self.assertEqual(c.id, ref_id(c))

    def test_argument_checks(self):
        a = m.get_word_automaton("a")
        cases = [
            lambda: Automaton.Concat(a),
            lambda: Automaton.Concat(a, None),
            lambda: Automaton.Concat(3, a),
            lambda: a + None,
            lambda: a + 3,
            lambda: 3 + a,
        ]
        for i, call in enumerate(cases):
            with self.subTest(i=i):
                self.assertRaises(TypeError, call)
        b = a
        with self.assertRaises(TypeError):
            b += a
        with self.assertRaisesRegex(TypeError, r"^Argument 'second' has incorrect type \(expected "
                                    r"vantrel.automaton.automaton.Automaton, got NoneType\)$"):
            Automaton.Concat(a, None)


    def test_inconsistent_operands(self):
        t = Table()
        t["s", "a"] = "ghost"
        bad = m.create_dfa({State("s", None, True)}, t, "s", {"a"})
        good = m.get_word_automaton("a")
        for first, second, key in ((bad, good, ("first", bad.id, "ghost")), (good, bad, ("second", bad.id, "ghost"))):
            with self.subTest(key=key[0]):
                with self.assertRaises(KeyError) as cm:
                    first + second
                self.assertEqual(cm.exception.args, (key,))

    def test_script_id_override(self):
        class D(DFA):
            @property
            def id(self):
                return "mine"

        d = D("s", None, {"a"}, True)
        c = d + d
        self.assertEqual(c.start_state.id, sha("CONCAT-mine-mine"))
        self.assertIn(sha("first-mine-s"), ids(c))
        self.assertEqual(Automaton.KleeneStar(d).start_state.id, "mine-kleene-star")

        class NoId(DFA):
            id = None

        with self.assertRaises(TypeError):
            Automaton.KleeneStar(NoId("s", None, set()))


class ClosureTest(unittest.TestCase):
    def test_word_a(self):
        a = m.get_word_automaton("a")
        expected = {
            Automaton.KleeneStar: {"", "a", "aa", "aaa"},
            Automaton.PositiveClosure: {"a", "aa", "aaa"},
            Automaton.Optional: {"", "a"},
        }
        for fn, lang in expected.items():
            with self.subTest(fn=fn.__name__):
                c = fn(a)
                self.assertIs(type(c), NFA)
                self.assertEqual(c.start_state.id, a.id + "-kleene-star")
                self.assertEqual(c.start_state.value, a.id + "-kleene-star")
                self.assertEqual(language(c, "a", 3), lang)
                self.assertEqual(c.alphabet, {"a"})

    def test_epsilon_moves_of_a_dfa(self):
        a = m.get_word_automaton("ab")
        new = a.id + "-kleene-star"
        self.assertEqual(Automaton.KleeneStar(a).epsilon_transitions, {new: {"start"}, "1-b": {new}})
        self.assertEqual(Automaton.Optional(a).epsilon_transitions, {new: {"start"}})
        self.assertTrue(Automaton.KleeneStar(a).start_state.is_accept)
        self.assertFalse(Automaton.PositiveClosure(a).start_state.is_accept)

    def test_without_accepting_states(self):
        a = DFA("s", None, {"a"})
        a.add_transition(State("s", None), State("t", None), "a")
        self.assertEqual(language(Automaton.KleeneStar(a), "a", 3), {""})
        self.assertEqual(language(Automaton.Optional(a), "a", 3), {""})
        self.assertEqual(language(Automaton.PositiveClosure(a), "a", 3), set())

    def test_other_kinds_act_as_plus(self):
        closure = entry("_automaton_closure", "NFA (Automaton automaton, int type_)")
        a = m.get_word_automaton("a")
        plus = Automaton.PositiveClosure(a)
        for kind in (3, -1):
            with self.subTest(kind=kind):
                c = closure(a, kind)
                self.assertEqual((c.id, c.start_state.id), (plus.id, plus.start_state.id))
        self.assertEqual(closure(a, 0).id, Automaton.KleeneStar(a).id)

    def test_lonely_accepting_state(self):
        a = m.create_dfa({State("s", None), State("f", None, True)}, Table(), "s", {"a"})
        new = a.id + "-kleene-star"
        self.assertEqual(Automaton.KleeneStar(a).epsilon_transitions, {new: {"s"}, "f": {new}})
        self.assertNotIn("f", ids(Automaton.Optional(a)))

    def test_inconsistent_operand(self):
        t = Table()
        t["s", "a"] = "ghost"
        bad = m.create_dfa({State("s", None)}, t, "s", {"a"})
        for fn in (Automaton.KleeneStar, Automaton.Reverse):
            with self.subTest(fn=fn.__name__):
                with self.assertRaises(KeyError) as cm:
                    fn(bad)
                self.assertEqual(cm.exception.args, ("ghost",))

    def test_closure_of_closure(self):
        a = m.get_word_automaton("a")
        s = Automaton.KleeneStar(a)
        ss = Automaton.KleeneStar(s)
        self.assertEqual(ss.start_state.id, s.id + "-kleene-star")
        self.assertEqual(language(ss, "a", 3), {"", "a", "aa", "aaa"})

    def test_values_copied_and_operand_unchanged(self):
        a = DFA("s", {1}, {"a"}, True)
        a.add_transition(State("s", None), State("s", None), "a")
        before = (a.id, a.transition_function)
        c = Automaton.KleeneStar(automaton=a)
        self.assertEqual(states_of(c)["s"].value, {1})
        self.assertIsNot(states_of(c)["s"].value, a.start_state.value)
        self.assertEqual(before, (a.id, a.transition_function))

    def test_languages_on_random_automata(self):
        r = rng(31)
        for i in range(60):
            a = random_automaton(r, alphabet="ab")
            with self.subTest(i=i):
                la = language(a, "ab", 5)
                self.assertEqual(language(Automaton.KleeneStar(a), "ab", 5), star_lang(la, 5))
                self.assertEqual(language(Automaton.PositiveClosure(a), "ab", 5),
                                 {w for w in star_lang(la, 5) if w} | la)
                self.assertEqual(language(Automaton.Optional(a), "ab", 5), la | {""})

    def test_argument_checks(self):
        for fn in (Automaton.KleeneStar, Automaton.PositiveClosure, Automaton.Optional, Automaton.Reverse,
                   Automaton.Complement):
            with self.subTest(fn=fn.__name__):
                with self.assertRaisesRegex(TypeError, r"^Argument 'automaton' has incorrect type \(expected "
                                            r"vantrel.automaton.automaton.Automaton, got NoneType\)$"):
                    fn(None)
                self.assertRaises(TypeError, fn)
                self.assertRaises(TypeError, fn, 3)


if __name__ == "__main__":
    unittest.main()
