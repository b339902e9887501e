import hashlib
import unittest

from vantrel.automaton.automaton import DFA, NFA, State, create_dfa, create_nfa
from vantrel.common.table import Table


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def nfa_with(epsilons, ids=None):
    ids = ids or sorted({x for a, b in epsilons for x in (a, b)})
    n = NFA(ids[0], None, {"a"})
    for a, b in epsilons:
        n.add_epsilon_transition(State(a, "own"), State(b, "own"))
    return n


def ids(states):
    return {s.id for s in states}


class EpsilonClosureTest(unittest.TestCase):
    def test_without_epsilons(self):
        d = DFA("s", None, {"a"})
        c = d.closure(State("s", None))
        self.assertEqual(ids(c), {"s"})
        self.assertIs(d.closure(State("s", None)), c)

    def test_cycles(self):
        cases = [
            ([("A", "A")], "A", {"A"}),
            ([("A", "B"), ("B", "A")], "B", {"A", "B"}),
            ([("A", "B"), ("B", "C"), ("C", "A"), ("C", "D")], "A", {"A", "B", "C", "D"}),
        ]
        for eps, start, expected in cases:
            with self.subTest(eps=eps):
                n = nfa_with(eps)
                self.assertEqual(ids(n.closure(State(start, None))), expected)

    def test_nested_cycle_with_side_branch(self):
        n = nfa_with([("A", "B"), ("B", "C"), ("B", "E"), ("C", "D"), ("D", "B")])
        first = n.closure(State("A", None))
        self.assertEqual(ids(first), {"A", "B", "C", "D", "E"})
        expected = {"B": {"B", "C", "D", "E"}, "C": {"B", "C", "D", "E"}, "D": {"B", "C", "D", "E"}, "E": {"E"}}
        for s, want in expected.items():
            with self.subTest(state=s):
                got = n.closure(State(s, None))
                self.assertEqual(ids(got), want)
                self.assertIs(n.closure(State(s, None)), got)

    def test_long_chain(self):
        # Every state on the way keeps its own closure, so the memo grows with the square of
        # the length; the traversal itself keeps its stack on the heap.
        n = nfa_with([("s%06d" % i, "s%06d" % (i + 1)) for i in range(3000)])
        self.assertEqual(len(n.closure(State("s002990", None))), 11)
        self.assertEqual(len(n.closure(State("s000000", None))), 3001)
        self.assertEqual(len(n.closure(State("s001000", None))), 2001)

    def test_members_are_the_automatons_own_states(self):
        n = nfa_with([("A", "B")])
        got = n.closure(State("A", "foreign"))
        self.assertEqual({s.value for s in got}, {None, "own"})  # the start was made by the constructor
        self.assertEqual({s.value for s in n.closure(State("A", "foreign again"))}, {None, "own"})
        stranger = State("zz", "foreign")
        self.assertEqual(n.closure(stranger), {stranger})
        self.assertEqual(len(n.states), 2)

    def test_memo_follows_later_epsilon_transitions(self):
        n = nfa_with([("A", "B")])
        self.assertEqual(ids(n.closure(State("A", None))), {"A", "B"})
        n.add_epsilon_transition(State("B", None), State("C", None))
        self.assertEqual(ids(n.closure(State("A", None))), {"A", "B", "C"})

    def test_missing_target(self):
        n = create_nfa({State("s", None)}, Table(), {"s": {"ghost"}}, "s", {"a"})
        with self.assertRaises(KeyError) as cm:
            n.closure(State("s", None))
        self.assertEqual(cm.exception.args, ("ghost",))


class CompletionTest(unittest.TestCase):
    def test_one_state_over_two_symbols(self):
        d = DFA("s", None, {"a", "b"})
        d.make_complete()
        fault = digest("s")
        self.assertEqual(ids(d.states), {"s", fault})
        self.assertEqual(set(d.transition_function.values()), {fault})
        self.assertEqual(len(d.transition_function), 4)
        self.assertEqual([k[0] for k in d.transition_function], ["s", "s", fault, fault])
        self.assertTrue(d.is_complete)
        f = next(x for x in d.states if x.id == fault)
        self.assertEqual((f.value, f.is_accept), ("FAULT", False))
        d.make_complete()  # complete already: nothing more
        self.assertEqual(len(d.states), 2)
        d.restore_to_before_complete()
        self.assertEqual((ids(d.states), d.transition_function, d.is_complete), ({"s"}, {}, False))
        d.restore_to_before_complete()
        self.assertEqual(ids(d.states), {"s"})

    def test_fault_id_from_sorted_ids(self):
        d = DFA("start", None, {"a"})
        d.add_transition(State("start", None), State("0-a", None, True), "a")
        d.make_complete()
        self.assertIn(digest("0-astart"), ids(d.states))
        other = DFA("0-a", None, {"b"})
        other.add_transition(State("0-a", None), State("start", None), "b")
        other.make_complete()
        self.assertIn(digest("0-astart"), ids(other.states))

    def test_empty_alphabet_is_restored_too(self):
        d = DFA("s", None, set())
        d.make_complete()
        self.assertEqual((len(d.states), d.transition_function, d.is_complete), (2, {}, True))
        d.restore_to_before_complete()
        self.assertEqual((ids(d.states), d.is_complete), ({"s"}, False))

    def test_transition_added_to_recorded_pair_is_removed(self):
        d = DFA("s", None, {"a"})
        d.make_complete()
        d.add_transition(State("s", None), State("s", None), "a")
        d.restore_to_before_complete()
        self.assertEqual(d.transition_function, {})

    def test_second_completion_reuses_the_fault_state(self):
        d = DFA("s", None, {"a"})
        d.make_complete()
        d.add_transition(State("s", None), State("t", None), "a")
        self.assertFalse(d.is_complete)
        d.make_complete()
        faults = [x for x in d.states if x.value == "FAULT"]
        self.assertEqual(len(faults), 1)
        self.assertEqual(d.next(State("t", None), "a").id, faults[0].id)
        d.restore_to_before_complete()
        self.assertEqual((ids(d.states), d.transition_function), ({"s", "t"}, {}))

    def test_stale_flag_is_not_trusted(self):
        p, q = State("p", None), State("q", None, True)
        table = Table()
        for k, sym in enumerate("abcd"):
            table["p", sym] = "q" if k % 2 else "p"
        d = create_dfa({p, q}, table, "p", {"a", "b"})
        self.assertTrue(d.is_complete)  # only the counts agree
        d.make_complete()
        self.assertTrue(d.has_transition(q, "a"))
        restored = DFA("s", None, {"a"})
        restored.add_transition(State("s", None), State("s", None, True), "a")
        restored.extend_alphabet({"b"})
        restored.make_complete()
        self.assertTrue(restored.has_transition(State("s", None), "b"))


if __name__ == "__main__":
    unittest.main()
