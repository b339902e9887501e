import re
import unittest

from vantrel.automaton.automaton import DFA, NFA, Automaton, State


def arg_error(name, expected, got):
    return "^" + re.escape("Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)) + "$"


STATE = "vantrel.automaton.automaton.State"


class AutomatonCoreTest(unittest.TestCase):
    def setUp(self):
        self.d = DFA("s", None, {"a", "b"})
        self.s, self.t, self.u = State("s", None), State("t", None, True), State("u", None)

    def test_abstract_base(self):
        with self.assertRaisesRegex(ValueError, "^Can not instance this class$"):
            Automaton()
        with self.assertRaises(TypeError):
            Automaton(1)

        class Mine(Automaton):
            pass

        with self.assertRaisesRegex(ValueError, "^Can not instance this class$"):
            Mine()

    def test_add_transition_and_completeness(self):
        d, s, t = self.d, self.s, self.t
        d.add_transition(s, t, "a")
        self.assertEqual({x.id for x in d.states}, {"s", "t"})
        self.assertEqual(d.transition_function, {("s", "a"): "t"})
        self.assertEqual((d.has_transition(s, "a"), d.has_transition(s, "b")), (True, False))
        self.assertFalse(d.is_complete)
        d.add_transition(s, t, "b")
        d.add_transition(t, t, "a")
        d.add_transition(t, s, "b")
        self.assertTrue(d.is_complete)
        d.add_transition(s, self.u, "a")  # replaces the target of (s, a)
        self.assertEqual(d.next(s, "a").id, "u")
        self.assertEqual(len(d.transition_function), 4)
        self.assertEqual(list(d.transition_function)[0], ("s", "a"))

    def test_symbol_outside_alphabet(self):
        for symbol, text in [("c", "Symbol c must be in the alphabet"), (None, "Symbol None must be in the alphabet")]:
            with self.subTest(symbol=symbol):
                with self.assertRaisesRegex(ValueError, "^" + text + "$"):
                    self.d.add_transition(self.s, self.t, symbol)
                self.assertEqual(len(self.d.states), 1)

    def test_known_state_kept_new_state_copied(self):
        d = self.d
        value = {1}
        d.add_transition(State("s", "other", True), State("v", value, True), "a")
        self.assertFalse(d.start_state.is_accept)
        self.assertIsNone(d.start_state.value)
        value.add(2)
        self.assertEqual(d.next(self.s, "a").value, {1})
        # next hands out the automaton's own state; the properties hand out copies
        own = d.next(self.s, "a")
        self.assertIs(own, d.next(self.s, "a"))
        for copy in (d.states, d.finals):
            v = next(x for x in copy if x.id == "v")
            v.value.add(9)
        self.assertEqual(own.value, {1})
        self.assertEqual({x.id for x in d.finals}, {"v"})

    def test_next_missing(self):
        with self.assertRaises(KeyError) as cm:
            self.d.next(self.s, "a")
        self.assertEqual(cm.exception.args, (("s", "a"),))

    def test_extend_alphabet_refreshes_completeness(self):
        d = self.d
        d.add_transition(self.s, self.s, "a")
        d.add_transition(self.s, self.s, "b")
        self.assertTrue(d.is_complete)
        d.extend_alphabet({"c"})
        self.assertEqual(d.alphabet, {"a", "b", "c"})
        self.assertFalse(d.is_complete)
        with self.assertRaisesRegex(TypeError, "^'NoneType' object is not iterable$"):
            d.extend_alphabet(None)

    def test_argument_checks(self):
        d, s = self.d, self.s
        cases = [
            (lambda: d.add_transition(1, s, "a"), arg_error("from_state", STATE, "int")),
            (lambda: d.add_transition(s, None, "a"), arg_error("to_state", STATE, "NoneType")),
            (lambda: d.add_transition(s, s, 1), arg_error("symbol", "str", "int")),
            (lambda: d.has_transition("s", "a"), arg_error("state", STATE, "str")),
            (lambda: d.next(s, 2), arg_error("symbol", "str", "int")),
            (lambda: d.extend_alphabet(["a"]), arg_error("symbols", "set", "list")),
            (lambda: d.closure(None), arg_error("state", STATE, "NoneType")),
            (lambda: d.add_transition(from_state=s, to_state=s, symbol="a", sym="a"), "unexpected keyword argument 'sym'"),
            (lambda: d.reset(1), re.escape("reset() takes exactly 0 positional arguments (1 given)")),
        ]
        for i, (call, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaisesRegex(TypeError, text):
                    call()
        d.add_transition(from_state=s, to_state=s, symbol="a")
        self.assertTrue(d.has_transition(state=s, symbol="a"))

    def test_properties_are_copies(self):
        d = DFA("s", {1}, {"a"})
        d.start_state.value.add(2)
        d.current_state.value.add(3)
        d.alphabet.add("z")
        d.transition_function[("x", "y")] = "z"
        self.assertEqual((d.start_state.value, d.alphabet, d.transition_function), ({1}, {"a"}, {}))
        n = NFA("s", None, {"a"})
        n.add_epsilon_transition(State("s", None), State("t", None))
        n.epsilon_transitions["s"].add("q")
        self.assertEqual(n.epsilon_transitions, {"s": {"t"}})

    def test_half_built_objects_raise(self):
        for cls in (DFA, NFA):
            a = cls.__new__(cls)
            calls = [
                lambda: a.add_transition(self.s, self.s, "a"),
                lambda: a.next(self.s, "a"),
                lambda: a.reset(),
                lambda: a.closure(self.s),
                lambda: a.make_complete(),
                lambda: a.restore_to_before_complete(),
                lambda: a.states,
                lambda: a.transition_function,
                lambda: a.epsilon_transitions,
            ]
            calls += [lambda: a.walk("a"), lambda: a.accept([]), lambda: a.minimize()] if cls is DFA else [
                lambda: a.add_epsilon_transition(self.s, self.s), lambda: a.to_deterministic()]
            for i, call in enumerate(calls):
                with self.subTest(cls=cls.__name__, call=i):
                    with self.assertRaises(TypeError):
                        call()
            self.assertFalse(a.is_complete)


class DFATest(unittest.TestCase):
    def test_construction(self):
        d = DFA("q0", "q0", {"a"})
        self.assertEqual((len(d.states), d.accept([])), (1, False))
        self.assertTrue(DFA("q0", "q0", {"a"}, True).accept([]))
        given = {State("x", None)}
        d = DFA(start_id="q0", start_value=given, alphabet={"a"}, start_accept=False)
        given.add(State("y", None))
        self.assertEqual(d.start_state.value, {State("x", None)})
        cases = [
            (("q0", None, ["a"]), TypeError, arg_error("alphabet", "set", "list")),
            ((1, None, {"a"}), TypeError, arg_error("start_id", "str", "int")),
            (("q0", None, None), TypeError, "^'NoneType' object is not iterable$"),
            ((None, None, {"a"}), AttributeError, "encode"),
            (("q0", None), TypeError, "at least 3 positional arguments"),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args):
                with self.assertRaisesRegex(exc, text):
                    DFA(*args)

    def test_walk_is_sticky_until_reset(self):
        d = DFA("s", None, {"a", "b"})
        s, t = State("s", None), State("t", None, True)
        d.add_transition(s, t, "a")
        d.add_transition(t, s, "b")
        d.walk("b")
        self.assertEqual(d.current_state.id, "s")
        d.walk("a")  # stuck: nothing moves
        self.assertEqual(d.current_state.id, "s")
        d.reset()
        d.walk("a")
        self.assertEqual(d.current_state.id, "t")
        self.assertEqual([d.accept(w) for w in ([], ["a"], ["a", "b"], ["a", "b", "a"], ["b"], ["z"])],
                         [False, True, False, True, False, False])

    def test_accept_starts_from_the_start(self):
        d = DFA("s", None, {"a"})
        d.add_transition(State("s", None), State("t", None, True), "a")
        d.walk("a")
        d.walk("a")  # stuck at t
        self.assertTrue(d.accept(["a"]))
        self.assertEqual(d.current_state.id, "s")
        with self.assertRaisesRegex(TypeError, "^Expected str, got int$"):
            d.accept(["a", 1])
        with self.assertRaisesRegex(TypeError, "^'NoneType' object is not iterable$"):
            d.accept(None)

    def test_accept_on_completed_automaton(self):
        d = DFA("s", None, {"a", "b"})
        d.add_transition(State("s", None), State("t", None, True), "a")
        d.make_complete()
        self.assertFalse(d.accept(["b", "a"]))
        d.walk("b")
        d.walk("b")
        self.assertEqual(d.current_state.value, "FAULT")

    def test_inplace_add(self):
        for cls in (DFA, NFA):
            with self.subTest(cls=cls.__name__):
                a = cls("p", None, {"a"})
                p, q = State("p", None), State("q", None)
                before = a
                a += (p, "a", q, "ignored")
                self.assertIs(a, before)
                self.assertEqual(a.transition_function, {("p", "a"): "q"})
                self.assertEqual(a.epsilon_transitions, {})
                with self.assertRaises(TypeError):
                    a += (p, q, "a")
                with self.assertRaisesRegex(TypeError, "^'NoneType' object is not subscriptable$"):
                    a += None
                with self.assertRaisesRegex(TypeError, arg_error("transition", "tuple", "list")):
                    a += [p, "a", q]
                with self.assertRaises(IndexError):
                    a += (p, "a")
                with self.assertRaisesRegex(ValueError, "^Symbol b must be in the alphabet$"):
                    a += (p, "b", q)
                self.assertEqual(len(a.transition_function), 1)

    def test_overrides_take_part(self):
        calls = []

        class Logged(DFA):
            def add_transition(self, from_state, to_state, symbol):
                calls.append(symbol)
                super().add_transition(from_state, to_state, symbol)

            def walk(self, symbol):
                calls.append("walk " + symbol)
                super().walk(symbol)

        d = Logged("s", None, {"a"})
        d += (State("s", None), "a", State("t", None, True))
        self.assertEqual(calls, ["a"])
        self.assertTrue(d.accept(["a"]))
        self.assertEqual(calls, ["a", "walk a"])


class NFATest(unittest.TestCase):
    def test_epsilon_transitions(self):
        n = NFA("s", None, {"a"})
        s, t = State("s", None), State("t", {1})
        n.add_epsilon_transition(s, t)
        n.add_epsilon_transition(s, t)
        n.add_epsilon_transition(t, t)
        self.assertEqual(n.epsilon_transitions, {"s": {"t"}, "t": {"t"}})
        t.value.add(2)
        self.assertEqual(n.closure(t), {t})
        self.assertEqual(next(x for x in n.states if x.id == "t").value, {1})
        with self.assertRaisesRegex(TypeError, arg_error("to_state", STATE, "int")):
            n.add_epsilon_transition(s, 1)
        self.assertEqual(len(n.states), 2)

    def test_epsilon_endpoint_breaks_completeness(self):
        n = NFA("s", None, {"a"})
        n.add_transition(State("s", None), State("s", None), "a")
        self.assertTrue(n.is_complete)
        n.add_epsilon_transition(State("s", None), State("new", None))
        self.assertFalse(n.is_complete)

    def test_epsilon_map_adopted_with_a_list_of_targets(self):
        from vantrel.automaton.automaton import create_nfa
        from vantrel.common.table import Table

        n = create_nfa({State("p", None)}, Table(), {"p": ["q"]}, "p", set())
        with self.assertRaisesRegex(TypeError, "^Expected set, got list$"):
            n.add_epsilon_transition(State("p", None), State("q", None))


if __name__ == "__main__":
    unittest.main()
