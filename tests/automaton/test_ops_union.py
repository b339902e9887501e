import unittest

from vantrel.automaton import automaton as m
from vantrel.common.table import Table
from vantrel.automaton.automaton import DFA, NFA, State, Automaton
from tests.automaton.test_ops_reference import ids, language, random_automaton, ref_id, rng, sha, states_of


class UnionTest(unittest.TestCase):
    def test_two_words(self):
        a, b = m.get_word_automaton("ab"), m.get_word_automaton("c")
        u = a | b
        self.assertIs(type(u), NFA)
        ia, ib = a.id, b.id
        start = sha("UNION-" + "-".join(sorted([ia, ib])))
        self.assertEqual(u.start_state.id, start)
        self.assertEqual(u.start_state.value, start)
        self.assertFalse(u.start_state.is_accept)
        self.assertEqual(u.current_state.id, start)
        self.assertEqual(u.epsilon_transitions, {start: {sha(ia + "-start"), sha(ib + "-start")}})
        expected_trans = {}
        for x, i in ((a, ia), (b, ib)):
            for (f, s), t in x.transition_function.items():
                expected_trans[sha(i + "-" + f), s] = sha(i + "-" + t)
        self.assertEqual(u.transition_function, expected_trans)
        self.assertEqual({q.id: q.value for q in u.states if q.id != start},
                         {sha(i + "-" + q.id): q.value for x, i in ((a, ia), (b, ib)) for q in x.states})
        self.assertEqual(u.alphabet, {"a", "b", "c"})
        self.assertEqual(language(u, "abc", 4), {"ab", "c"})
        self.assertFalse(u.is_complete)

    def test_facade_and_operator_agree(self):
        a = m.get_word_automaton("ab")
        one = Automaton.Union({a})
        self.assertEqual(one.start_state.id, sha("UNION-" + a.id))
        self.assertEqual((a | a).id, one.id)
        self.assertEqual(a.Union(automatons={a}).id, one.id)
        self.assertEqual(language(one, "ab", 3), {"ab"})
        empty = Automaton.Union(set())
        self.assertEqual(empty.start_state.id, sha("UNION-"))
        self.assertEqual((empty.alphabet, empty.transition_function, empty.epsilon_transitions), (set(), {}, {}))
        self.assertEqual(language(empty, "", 0), set())

    def test_ids_do_not_depend_on_member_order(self):
        a, b, c = m.get_word_automaton("ab"), m.get_word_automaton("c"), m.get_word_automaton("abc")
        ids = {Automaton.Union(s).id for s in ({a, b, c}, {c, b, a}, {b, c, a})}
        self.assertEqual(len(ids), 1)

    def test_empty_word_member(self):
        e = DFA("s", None, {"a"}, True)
        u = e | m.get_word_automaton("a")
        self.assertFalse(u.start_state.is_accept)
        self.assertEqual(language(u, "a", 3), {"", "a"})

    def test_isolated_state_is_dropped_and_values_copied(self):
        fs, sv = frozenset({2}), {1}
        t = Table()
        t["s", "a"] = "t"
        a = m.create_nfa({State("s", sv), State("t", fs, True), State("x", None), State("lonely", None, True)},
                         t, {"x": {"x"}}, "s", {"a"})
        u = Automaton.Union({a})
        i = a.id
        self.assertNotIn(sha(i + "-lonely"), ids(u))
        self.assertIn(sha(i + "-x"), ids(u))
        sv.add(3)
        self.assertEqual(states_of(u)[sha(i + "-s")].value, {1})
        self.assertIs(states_of(u)[sha(i + "-t")].value, fs)
        self.assertEqual(a.id, i)

    def test_equal_members_with_equal_values_merge(self):
        a, b = m.get_word_automaton("ab"), m.get_word_automaton("ab")
        u = a | b
        self.assertEqual(u.start_state.id, sha("UNION-%s-%s" % (a.id, a.id)))
        self.assertEqual(len(u.states), 4)
        self.assertEqual(u.epsilon_transitions, {u.start_state.id: {sha(a.id + "-start")}})

    def test_equal_members_with_other_values_both_survive(self):
        k1, k2 = object(), object()
        a = m.get_word_automaton_with_value("ab", k1, True)
        b = m.get_word_automaton_with_value("ab", k2, True)
        self.assertEqual(a.id, b.id)
        u = Automaton.Union({a, b})
        self.assertEqual(u.start_state.id, sha("UNION-%s-%s" % (a.id, a.id)))
        self.assertEqual(len(u.states), 7)
        self.assertEqual(len(u.epsilon_transitions[u.start_state.id]), 2)
        finals = [q.value for q in u.states if q.is_accept]
        self.assertEqual(sorted(map(id, finals)), sorted([id(k1), id(k2)]))
        self.assertEqual(language(u, "ab", 3), {"ab"})
        # the relabelled ids stay distinct from every other state id
        self.assertIn(sha(a.id + "-1-b"), ids(u))

    def test_languages_on_random_automata(self):
        r = rng(11)
        for i in range(60):
            members = [random_automaton(r, alphabet="ab") for _ in range(r.randint(1, 3))]
            with self.subTest(i=i):
                u = Automaton.Union(set(members))
                expected = set().union(*(language(x, "ab", 5) for x in members))
                self.assertEqual(language(u, "ab", 5), expected)
                self.assertEqual(u.id, ref_id(u))

    def test_members_are_not_changed(self):
        r = rng(5)
        a, b = random_automaton(r, True), random_automaton(r, False)
        before = [(x.id, x.transition_function, x.epsilon_transitions, x.alphabet) for x in (a, b)]
        a | b
        self.assertEqual(before, [(x.id, x.transition_function, x.epsilon_transitions, x.alphabet) for x in (a, b)])

    def test_argument_checks(self):
        a = m.get_word_automaton("a")

        class S(set):
            pass

        cases = [
            (lambda: Automaton.Union([a]), "Argument 'automatons' has incorrect type (expected set, got list)"),
            (lambda: Automaton.Union(frozenset({a})), "Argument 'automatons' has incorrect type (expected set, got frozenset)"),
            (lambda: Automaton.Union(None), "Argument 'automatons' has incorrect type (expected set, got NoneType)"),
            (lambda: Automaton.Union(S({a})), "Argument 'automatons' has incorrect type (expected set, got S)"),
            (lambda: Automaton.Union({a, None}), "Cannot convert NoneType to vantrel.automaton.automaton.Automaton"),
            (lambda: Automaton.Union({3}), "Cannot convert int to vantrel.automaton.automaton.Automaton"),
            (lambda: a | 3, "Argument 'other' has incorrect type (expected vantrel.automaton.automaton.Automaton, got int)"),
            (lambda: a | None, "Argument 'other' has incorrect type (expected vantrel.automaton.automaton.Automaton, got NoneType)"),
            (lambda: 3 | a, None),
            (lambda: Automaton.Union(), None),
            (lambda: Automaton.Union({a}, {a}), None),
            (lambda: Automaton.Union(autom={a}), None),
        ]
        for i, (call, msg) in enumerate(cases):
            with self.subTest(i=i):
                with self.assertRaises(TypeError) as cm:
                    call()
                if msg:
                    self.assertEqual(str(cm.exception), msg)

    def test_script_id_override_is_honoured(self):
        class D(DFA):
            @property
            def id(self):
                return "custom"

        class Bad(DFA):
            @property
            def id(self):
                return 3

        d = D("s", None, {"a"}, True)
        u = Automaton.Union({d})
        self.assertEqual(u.start_state.id, sha("UNION-custom"))
        self.assertIn(sha("custom-s"), ids(u))
        with self.assertRaisesRegex(TypeError, "^Expected str, got int$"):
            Automaton.Union({Bad("s", None, {"a"})})

    def test_half_built_member(self):
        with self.assertRaises(TypeError):
            Automaton.Union({DFA.__new__(DFA)})

    def test_inconsistent_member(self):
        t = Table()
        t["s", "a"] = "ghost"
        a = m.create_dfa({State("s", None)}, t, "s", {"a"})
        with self.assertRaises(KeyError) as cm:
            Automaton.Union({a})
        self.assertEqual(cm.exception.args, ((a.id, "ghost"),))
        # a symbol that is no text
        t = Table()
        t.from_dict({("s", 3): "t"})
        b = m.create_dfa({State("s", None), State("t", None, True)}, t, "s", {3})
        with self.assertRaisesRegex(TypeError, "^Expected str, got int$"):
            Automaton.Union({b})


if __name__ == "__main__":
    unittest.main()
