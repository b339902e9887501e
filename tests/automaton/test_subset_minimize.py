import hashlib
import itertools
import unittest

from tests.automaton.reference import registered, subsets
from vantrel.automaton.automaton import DFA, NFA, State, create_dfa
from vantrel.common.table import Table


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def words(alphabet, length):
    return [list(w) for n in range(length + 1) for w in itertools.product(sorted(alphabet), repeat=n)]


def same_language(test, a, b, alphabet, length=4):
    for w in words(alphabet, length):
        test.assertEqual(a.accept(w), b.accept(w), w)


class SubsetConstructionTest(unittest.TestCase):
    def test_without_epsilons_is_a_detached_copy(self):
        n = NFA("s", None, {"a", "b"})
        n.add_transition(State("s", None), State("t", None, True), "a")
        n.add_transition(State("x", "unreachable"), State("s", None), "b")
        d = n.to_deterministic()
        self.assertIsInstance(d, DFA)
        self.assertEqual(registered(d), registered(n))
        self.assertEqual({s.id: s.value for s in d.states}, {"s": None, "t": None, "x": "unreachable"})
        d.add_transition(State("t", None), State("t", None), "b")
        self.assertEqual(len(n.transition_function), 2)

    def test_worked_examples(self):
        n = NFA("s", None, {"a"})
        n.add_epsilon_transition(State("s", None), State("f", None, True))
        d = n.to_deterministic()
        self.assertEqual([(s.id, s.is_accept) for s in d.states], [(digest("fs"), True)])
        self.assertEqual(d.transition_function, {})

        n = NFA("s", None, {"a"})
        n.add_transition(State("s", None), State("t", None), "a")
        n.add_epsilon_transition(State("t", None), State("u", None, True))
        d = n.to_deterministic()
        self.assertEqual(d.start_state.id, digest("s"))
        self.assertFalse(d.start_state.is_accept)
        self.assertEqual(d.transition_function, {(digest("s"), "a"): digest("tu")})
        self.assertTrue(d.next(d.start_state, "a").is_accept)
        self.assertEqual((len(d.states), d.is_complete), (2, False))

    def test_empty_alphabet_and_cycles(self):
        n = NFA("s", None, set())
        n.add_epsilon_transition(State("s", None), State("t", None))
        n.add_epsilon_transition(State("t", None), State("s", None))
        d = n.to_deterministic()
        self.assertEqual([s.id for s in d.states], [digest("st")])
        self.assertEqual(d.start_state.value, n.closure(State("s", None)))
        self.assertEqual(d.transition_function, {})

    def test_epsilon_cycles_and_values(self):
        n = NFA("a", None, {"x", "y"})
        st = {i: State(i, None, i == "d") for i in "abcde"}
        for f, t in [("a", "b"), ("b", "c"), ("c", "a"), ("d", "e"), ("e", "d")]:
            n.add_epsilon_transition(st[f], st[t])
        n.add_transition(st["c"], st["d"], "x")
        n.add_transition(st["e"], st["a"], "y")
        d = n.to_deterministic()
        self.assertEqual(registered(d), subsets(n))
        self.assertEqual({s.id for s in d.states}, {digest("abc"), digest("de")})
        own = {s.id: s for s in n.closure(State("a", None))}
        for member in d.start_state.value:
            self.assertIs(member, own[member.id])
        again = n.to_deterministic()
        self.assertIsNot(again, d)
        self.assertEqual(registered(again), registered(d))
        same_language(self, d, again, {"x", "y"})

    def test_joined_ids_that_collide_are_refused(self):
        class Traced(NFA):
            def closure(self, state):
                return super().closure(state)

        for cls in (NFA, Traced):  # the worklist and the step-by-step passes
            n = cls("x", None, {"a", "b"})
            n.add_transition(State("x", None), State("A", None), "a")
            n.add_transition(State("x", None), State("AB", None), "b")
            n.add_epsilon_transition(State("A", None), State("B", None))
            with self.subTest(cls=cls.__name__):
                with self.assertRaisesRegex(ValueError, "two different sets of states"):
                    n.to_deterministic()

    def test_script_steps_take_part(self):
        seen = []

        class Traced(NFA):
            def closure(self, state):
                seen.append(state.id)
                return super().closure(state)

        n = Traced("s", None, {"a"})
        plain = NFA("s", None, {"a"})
        for m in (n, plain):
            m.add_transition(State("s", None), State("t", None), "a")
            m.add_epsilon_transition(State("t", None), State("u", None, True))
            m.add_transition(State("u", None), State("s", None), "a")
        self.assertEqual(registered(n.to_deterministic()), registered(plain.to_deterministic()))
        self.assertIn("t", seen)

        class Odd(NFA):
            def next(self, state, symbol):
                return 3

        odd = Odd("s", None, {"a"})
        odd.add_transition(State("s", None), State("t", None), "a")
        odd.add_epsilon_transition(State("s", None), State("t", None))
        with self.assertRaisesRegex(TypeError, "^Cannot convert int to vantrel.automaton.automaton.State$"):
            odd.to_deterministic()

    def test_bad_alphabet_member(self):
        n = NFA("s", None, {1})
        n.add_epsilon_transition(State("s", None), State("t", None))
        with self.assertRaisesRegex(TypeError, "^Expected str, got int$"):
            n.to_deterministic()


class MinimisationTest(unittest.TestCase):
    def test_single_state_without_transitions(self):
        d = DFA("s", None, {"a"})
        m = d.minimize()
        (only,) = m.states
        self.assertFalse(only.is_accept)
        self.assertEqual(m.transition_function, {(only.id, "a"): only.id})
        self.assertTrue(m.is_complete)
        self.assertEqual((len(d.states), d.transition_function, d.is_complete), (1, {}, False))

    def test_merges_only_equivalent_states(self):
        d = DFA("s", None, {"a"})
        s, x, y, z = State("s", None), State("x", "vx", True), State("y", "vy", True), State("z", None)
        d.add_transition(s, x, "a")
        d.add_transition(x, y, "a")
        d.add_transition(y, y, "a")
        d.add_transition(z, x, "a")  # z cannot be reached; s and z behave alike
        m = d.minimize()
        blocks = sorted(sorted(member.id for member in state.value) for state in m.states)
        self.assertEqual(blocks, [["s", "z"], ["x", "y"]])
        merged = next(state for state in m.states if state.is_accept)
        self.assertEqual(merged.id, digest("xy"))
        self.assertEqual({member.value for member in merged.value}, {"vx", "vy"})
        same_language(self, d, m, {"a"})
        self.assertEqual(registered(d.minimize([])), registered(m))

    def test_given_partition_forbids_merges(self):
        d = DFA("s", None, {"a"})
        s, x, y = State("s", None), State("x", "kind1", True), State("y", "kind2", True)
        d.add_transition(s, x, "a")
        d.add_transition(x, y, "a")
        d.add_transition(y, y, "a")
        d.make_complete()
        by_kind = [{x}, {y}, set(), {st for st in d.states if not st.is_accept}]
        self.assertEqual(len(d.minimize().states), 2)  # x and y alike
        m = d.minimize(by_kind)
        self.assertEqual(sorted(len(state.value) for state in m.states), [1, 1, 1])
        self.assertEqual({state.id for state in m.states if state.is_accept}, {digest("x"), digest("y")})
        same_language(self, d, m, {"a"})

    def test_already_minimal(self):
        d = DFA("s", None, {"a"})
        d.add_transition(State("s", None), State("t", None, True), "a")
        d.add_transition(State("t", None), State("s", None), "a")
        m = d.minimize()
        self.assertEqual({s.id for s in m.states}, {digest("s"), digest("t")})
        self.assertEqual(len(m.transition_function), 2)
        self.assertEqual(registered(d.minimize()), registered(m))

    def test_arguments(self):
        d = DFA("s", None, {"a"})
        cases = [
            (lambda: d.minimize(None), "^object of type 'NoneType' has no len\\(\\)$"),
            (lambda: d.minimize(({1},)), "incorrect type \\(expected list, got tuple\\)"),
            (lambda: d.minimize([[State("s", None)]]), "^Expected set, got list$"),
            (lambda: d.minimize([{1}]), "^Cannot convert int to vantrel.automaton.automaton.State$"),
            (lambda: d.minimize([], []), "at most 1 positional argument"),
        ]
        for i, (call, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaisesRegex(TypeError, text):
                    call()
        self.assertEqual((len(d.states), d.is_complete), (1, False))
        with self.assertRaises(KeyError) as cm:
            d.minimize([{State("s", None)}])
        self.assertEqual(cm.exception.args, (digest("s"),))

    def test_blocks_whose_joined_ids_collide_are_refused(self):
        d = DFA("A", None, {"a"})
        for i in ("A", "B", "AB"):
            d.add_transition(State(i, None), State(i, None), "a")
        states = {s.id: s for s in d.states}
        with self.assertRaisesRegex(ValueError, "two different sets of states"):
            d.minimize([{states["A"], states["B"]}, {states["AB"]}])

    def test_empty_alphabet(self):
        d = DFA("s", None, set())
        m = d.minimize()
        self.assertEqual((len(m.states), m.transition_function, m.is_complete), (1, {}, True))
        self.assertEqual((len(d.states), d.is_complete), (1, False))

    def test_change_between_minimisations(self):
        d = DFA("s", None, {"a"})
        d.add_transition(State("s", None), State("t", None), "a")
        first = d.minimize()
        self.assertEqual([s.is_accept for s in first.states], [False])
        d.add_transition(State("t", None), State("u", None, True), "a")
        second = d.minimize()
        self.assertEqual(len(second.states), 4)
        self.assertTrue(second.accept(["a", "a"]))

    def test_stale_completeness_flag(self):
        q0, q1, q2 = State("q0", None, True), State("q1", None, True), State("q2", None)
        table = Table()
        table.from_dict({("q1", "a"): "q1", ("q1", "b"): "q0", ("q2", "b"): "q1",
                         ("q0", "z0"): "q0", ("q0", "z1"): "q0", ("q0", "z2"): "q0"})
        d = create_dfa({q0, q1, q2}, table, "q0", {"a", "b"})
        self.assertTrue(d.is_complete)  # counts agree, pairs do not
        m = d.minimize()
        same_language(self, d, m, {"a", "b"})


if __name__ == "__main__":
    unittest.main()
