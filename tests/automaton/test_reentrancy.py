"""Script code that runs in the middle of an operation (an override, a symbol's or an id's
__hash__ and __eq__, a replaced `sha256`) may re-initialise or change the automaton under
it. The operation must not touch freed memory; under AddressSanitizer these faults are
reported where they happen."""
import unittest

from vantrel.automaton import automaton as module
from vantrel.automaton.automaton import DFA, NFA, Automaton, State


def forked_nfa(cls=NFA):
    """s -eps-> p, q, r; each of p, q, r -every symbol-> f (accepting)."""
    n = cls("s", None, set("abcd"))
    for x in "pqr":
        n.add_epsilon_transition(State("s", None), State(x, None))
        for c in "abcd":
            n.add_transition(State(x, None), State("f", None, True), c)
    return n


class Once:
    """Runs `action` the first time it is called, later calls do nothing."""

    def __init__(self, action):
        self.action, self.done = action, False

    def __call__(self, *args):
        if not self.done:
            self.done = True
            self.action(*args)


class OverrideReinitialisesTest(unittest.TestCase):
    def test_next_reinitialises_during_subset_construction(self):
        for name, run in (("to_deterministic", lambda n: n.to_deterministic()),
                          ("Complement", Automaton.Complement)):
            with self.subTest(name):
                class Reinit(NFA):
                    once = Once(lambda self: self.__init__("z", None, {"a"}))

                    def next(self, state, symbol):
                        t = NFA.next(self, state, symbol)
                        Reinit.once(self)
                        return t

                result = run(forked_nfa(Reinit))
                self.assertIsInstance(result, DFA)

    def test_closure_reinitialises_during_subset_construction(self):
        class Reinit(NFA):
            once = Once(lambda self: self.__init__("z", None, {"a"}))

            def closure(self, state):
                c = NFA.closure(self, state)
                Reinit.once(self)
                return set(c)

        self.assertIsInstance(forked_nfa(Reinit).to_deterministic(), DFA)


if __name__ == "__main__":
    unittest.main()
