import re
import unittest

from tests.automaton.entry import entry_point
from vantrel.automaton import automaton
from vantrel.automaton.automaton import DFA, NFA, State, create_dfa, create_nfa
from vantrel.common.table import Table

copy_dfa = entry_point("_copy_dfa")
copy_nfa = entry_point("_copy_nfa")


class CreateTest(unittest.TestCase):
    def setUp(self):
        self.p, self.q = State("p", None), State("q", None, True)
        self.table = Table()
        self.table["p", "a"] = "q"

    def test_adopts_states_and_table(self):
        d = create_dfa({self.p, self.q}, self.table, "p", {"a", "b"})
        self.assertIsInstance(d, DFA)
        self.assertFalse(d.is_complete)  # 1 entry, 2 x 2 expected
        self.assertIs(d.next(self.p, "a"), self.q)
        d.add_transition(self.q, self.p, "b")
        self.assertEqual(self.table["q", "b"], "p")  # the very table
        self.assertEqual(d.accept(["a"]), True)

    def test_completeness_by_counts(self):
        for sym in "bcd":
            self.table["p", sym] = "p"
        self.assertTrue(create_dfa({self.p, self.q}, self.table, "p", {"a", "b"}).is_complete)

    def test_nfa_adopts_epsilon_map(self):
        eps = {"p": {"q"}}
        n = create_nfa({self.p, self.q}, self.table, eps, "p", {"a"})
        self.assertIsInstance(n, NFA)
        n.add_epsilon_transition(self.q, self.p)
        self.assertEqual(eps, {"p": {"q"}, "q": {"p"}})

    def test_start_state_hashed_only_for_a_replaced_sha256(self):
        # The constructor's own start state is replaced at once; a replaced `sha256` still
        # sees its id hashed, and the result is the same either way.
        import hashlib

        makers = {"dfa": lambda: create_dfa({self.q, self.p}, self.table, "p", {"a"}),
                  "nfa": lambda: create_nfa({self.q, self.p}, self.table, {}, "p", {"a"})}
        for name, make in makers.items():
            with self.subTest(name):
                seen = []

                def traced(data):
                    seen.append(bytes(data))
                    return hashlib.sha256(data)

                plain = make()
                automaton.sha256 = traced
                try:
                    watched = make()
                finally:
                    automaton.sha256 = hashlib.sha256
                self.assertEqual(seen, [b"p"])
                for a in (plain, watched):
                    self.assertEqual((a.start_state.id, a.current_state.id), ("p", "p"))
                    self.assertEqual([(s.id, s.is_accept) for s in a.states], [("p", False), ("q", True)])
                    self.assertEqual(a.next(self.p, "a").id, "q")

    def test_failures(self):
        start = "^A initial state is needed, not found any state with given id "
        cases = [
            (lambda: create_dfa(set(), self.table, "p", {"a"}), ValueError, start + "p$"),
            (lambda: create_dfa({self.p}, self.table, "x", {"a"}), ValueError, start + "x$"),
            (lambda: create_dfa({self.p}, self.table, None, {"a"}), ValueError, start + "None$"),
            (lambda: create_dfa({self.p, 1}, self.table, "zz", {"a"}), TypeError,
             "^Cannot convert int to vantrel.automaton.automaton.State$"),
            (lambda: create_dfa({self.p}, self.table, "p", None), TypeError, "^'NoneType' object is not iterable$"),
            (lambda: create_dfa([self.p], self.table, "p", {"a"}), TypeError,
             re.escape("Argument 'states' has incorrect type (expected set, got list)")),
            (lambda: create_nfa({self.p}, self.table, [], "p", {"a"}), TypeError,
             re.escape("Argument 'epsilon_transitions' has incorrect type (expected dict, got list)")),
            (lambda: create_dfa({self.p}, None, "p", {"a"}), TypeError, "Cannot convert NoneType"),
            (lambda: create_dfa({self.p}, self.table, "p"), TypeError, "4 positional arguments"),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaisesRegex(exc, text):
                    call()

    def test_module_surface(self):
        self.assertIn("the just created DFA with the given description", create_dfa.__doc__)
        self.assertIn("Set[State]", create_nfa.__doc__)
        self.assertIn("dict[str,set[str]]", create_nfa.__doc__)
        for name in ("_copy_dfa", "_copy_nfa", "_automaton_union"):
            self.assertFalse(hasattr(automaton, name))
        self.assertEqual(list(automaton.__entry_points__)[:6], [
            "_automaton_intersection", "get_word_automaton_with_value", "get_word_automaton", "create_dfa",
            "_automaton_complement", "_copy_dfa"])
        self.assertEqual(len(automaton.__entry_points__), 16)


class ModuleTest(unittest.TestCase):
    def test_second_initialisation_is_refused(self):
        import importlib.util

        spec = importlib.util.spec_from_file_location(automaton.__name__, automaton.__file__)
        fresh = importlib.util.module_from_spec(spec)
        text = "^Module 'automaton' has already been imported. Re-initialisation is not supported.$"
        with self.assertRaisesRegex(RuntimeError, text):
            spec.loader.exec_module(fresh)
        self.assertIs(__import__("vantrel.automaton.automaton", fromlist=["x"]), automaton)

    def test_replaced_sha256_is_used(self):
        import hashlib

        seen = []

        def traced(data):
            seen.append(bytes(data))
            return hashlib.sha256(b"x" + data)

        automaton.sha256 = traced
        try:
            s = State("abc", None)
            d = DFA("s", None, {"a"})
            d.make_complete()
        finally:
            automaton.sha256 = hashlib.sha256
        self.assertNotEqual(hash(s), hash(State("abc", None)))
        self.assertIn(hashlib.sha256(b"xs").hexdigest(), {x.id for x in d.states})
        self.assertIn(b"abc", seen)


class CopyTest(unittest.TestCase):
    def test_copy_dfa_is_independent(self):
        inner = State("n", None)
        d = DFA("s", {inner}, {"a"})
        d.add_transition(State("s", None), State("t", {inner}, True), "a")
        d.walk("a")
        d.walk("a")
        c = copy_dfa(d)
        self.assertEqual((c.current_state.id, d.current_state.id), ("s", "t"))
        self.assertEqual(c.transition_function, d.transition_function)
        self.assertEqual(c.id, d.id)
        c.start_state  # fine
        own = c.next(State("s", None), "a")
        own.value.add(State("m", None))
        self.assertEqual(d.next(State("s", None), "a").value, {inner})
        self.assertIs(next(iter(d.next(State("s", None), "a").value)), inner)
        c.add_transition(State("t", None), State("t", None), "a")
        self.assertNotEqual(c.id, d.id)
        self.assertEqual(len(d.transition_function), 1)

    def test_copy_of_completed_dfa_keeps_fault(self):
        d = DFA("s", None, {"a"})
        d.make_complete()
        c = copy_dfa(d)
        self.assertTrue(c.is_complete)
        c.restore_to_before_complete()
        self.assertEqual((len(c.states), len(c.transition_function)), (2, 2))

    def test_copy_nfa_carries_epsilons_and_memo(self):
        n = NFA("s", None, {"a"})
        n.add_epsilon_transition(State("s", None), State("t", None))
        memo = n.closure(State("s", None))
        c = copy_nfa(n)
        self.assertEqual(c.epsilon_transitions, {"s": {"t"}})
        copied = c.closure(State("s", None))
        self.assertEqual(copied, memo)
        self.assertIsNot(copied, memo)
        self.assertIs(next(x for x in copied if x.id == "t"), next(iter(c.closure(State("t", None)))))
        c.add_epsilon_transition(State("t", None), State("u", None))
        self.assertEqual(n.epsilon_transitions, {"s": {"t"}})

    def test_wrong_kind(self):
        with self.assertRaisesRegex(TypeError, "Cannot convert"):
            copy_dfa(NFA("s", None, set()))


if __name__ == "__main__":
    unittest.main()
