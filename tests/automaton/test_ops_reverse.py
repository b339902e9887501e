import unittest

from vantrel.automaton import automaton as m
from vantrel.automaton.automaton import DFA, NFA, State, Automaton
from tests.automaton.test_ops_reference import ids, language, random_automaton, ref_id, rng, states_of


def S(i, acc=False):
    return State(i, None, acc)


class ReverseTest(unittest.TestCase):
    def test_word(self):
        a = m.get_word_automaton("abc")
        r = Automaton.Reverse(a)
        self.assertIs(type(r), NFA)
        new = a.id + "-reverse"
        self.assertEqual((r.start_state.id, r.start_state.value), (new, new))
        self.assertFalse(r.start_state.is_accept)
        self.assertEqual(language(r, "abc", 4), {"cba"})
        self.assertEqual([q.id for q in r.states if q.is_accept], ["start"])
        self.assertEqual(r.epsilon_transitions, {new: {"2-c"}})
        self.assertEqual(r.transition_function, {("2-c", "c"): "1-b", ("1-b", "b"): "0-a", ("0-a", "a"): "start"})
        self.assertEqual(language(Automaton.Reverse(r), "abc", 4), {"abc"})

    def test_empty_word_and_empty_language(self):
        a = DFA("s", None, {"a"}, True)
        self.assertEqual(language(Automaton.Reverse(a), "a", 2), {""})
        b = DFA("s", None, {"a"})
        rb = Automaton.Reverse(b)
        self.assertEqual(language(rb, "a", 2), set())
        self.assertEqual(ids(rb), {b.id + "-reverse"})

    def test_temp_states(self):
        a = DFA("s", None, {"a", "b"})
        for f, sym, t in [("s", "a", "p"), ("s", "b", "q"), ("p", "a", "t"), ("q", "a", "t"),
                          ("p", "b", "u"), ("q", "b", "u"), ("u", "b", "t"), ("s", "a", "p")]:
            a.add_transition(S(f), S(t, t == "t"), sym)
        a.add_transition(S("t"), S("t"), "b")
        r = Automaton.Reverse(a)
        # t is reached on a from p and q, and on b from u and t itself
        temps = [i for i in ids(r) if "-temp" in i]
        self.assertEqual(len(temps), 3)
        ta, tb = r.transition_function["t", "a"], r.transition_function["t", "b"]
        self.assertNotEqual(ta, tb)
        self.assertEqual(r.epsilon_transitions[ta], {"p", "q"})
        self.assertEqual(r.epsilon_transitions[tb], {"u", "t"})
        self.assertEqual(r.transition_function["u", "b"], "u-temp")
        self.assertEqual(r.epsilon_transitions["u-temp"], {"p", "q"})
        self.assertIn("t-temp", (ta, tb))
        for t in temps:
            self.assertEqual(states_of(r)[t].value, t)
            self.assertFalse(states_of(r)[t].is_accept)
        self.assertEqual(language(r, "ab", 6), {w[::-1] for w in language(a, "ab", 6)})

    def test_temp_id_never_merges_with_an_existing_state(self):
        a = DFA("s", None, {"a"})
        a.add_transition(S("s"), S("x"), "a")
        a.add_transition(S("y"), S("x"), "a")
        a.add_transition(S("x"), S("x-temp", True), "a")
        r = Automaton.Reverse(a)
        temp = r.transition_function["x", "a"]
        self.assertNotEqual(temp, "x-temp")
        self.assertEqual(r.epsilon_transitions[temp], {"s", "y"})
        self.assertEqual(r.transition_function["x-temp", "a"], "x")
        self.assertEqual(language(r, "a", 4), {"aa"})

    def test_values_and_flags(self):
        a = NFA("s", {1}, {"a"})
        a.add_transition(State("s", None), State("f", "v", True), "a")
        a.add_epsilon_transition(State("f", None), State("g", None, True))
        before = (a.id, a.transition_function, a.epsilon_transitions)
        r = Automaton.Reverse(automaton=a)
        self.assertEqual(states_of(r)["s"].value, {1})
        self.assertIsNot(states_of(r)["s"].value, a.start_state.value)
        self.assertEqual({q.id for q in r.states if q.is_accept}, {"s"})
        self.assertEqual(r.epsilon_transitions[a.id + "-reverse"], {"f", "g"})
        self.assertEqual(r.epsilon_transitions["g"], {"f"})
        self.assertEqual(before, (a.id, a.transition_function, a.epsilon_transitions))

    def test_script_id_is_formatted_as_text(self):
        class D(DFA):
            @property
            def id(self):
                return 42

        r = Automaton.Reverse(D("s", None, {"a"}, True))
        self.assertEqual(r.start_state.id, "42-reverse")
        self.assertEqual(language(r, "a", 2), {""})

    def test_languages_on_random_automata(self):
        r = rng(41)
        for i in range(80):
            a = random_automaton(r, alphabet="ab")
            with self.subTest(i=i):
                rev = Automaton.Reverse(a)
                self.assertEqual(language(rev, "ab", 5), {w[::-1] for w in language(a, "ab", 5)})
                self.assertEqual(rev.id, ref_id(rev))


if __name__ == "__main__":
    unittest.main()
