"""Script code that runs in the middle of an operation (an override, a symbol's or an id's
__hash__ and __eq__, a replaced `sha256`) may re-initialise or change the automaton under
it. The operation must not touch freed memory; under AddressSanitizer these faults are
reported where they happen."""
import unittest

from vantrel.automaton import automaton as module
from vantrel.automaton.automaton import DFA, NFA, Automaton, State


def fresh(text):
    """The same text in a new str object (literals are interned and would outlive a fault)."""
    return "".join(list(text))


def forked_nfa(cls=NFA):
    """s -eps-> p, q, r; each of p, q, r -every symbol-> f (accepting)."""
    s, f = fresh("s0"), fresh("f0")
    n = cls(s, None, set("abcd"))
    for x in ("p0", "q0", "r0"):
        n.add_epsilon_transition(State(s, None), State(fresh(x), None))
        for c in "abcd":
            n.add_transition(State(fresh(x), None), State(f, None, True), c)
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


class Trigger(str):
    """An alphabet symbol whose hashing and comparing run `Trigger.action` (once armed)."""
    action = None

    def __hash__(self):
        self.fire()
        return str.__hash__(self)

    def __eq__(self, other):
        self.fire()
        return str.__eq__(self, other)

    @staticmethod
    def fire():
        action, Trigger.action = Trigger.action, None
        if action:
            action()


def reinit(a):
    type(a).__mro__[-3].__init__(a, "z", None, {"y"})


class SymbolCodeReinitialisesTest(unittest.TestCase):
    """A symbol's __hash__ / __eq__ re-initialises the automaton in the middle of an operation."""

    def tearDown(self):
        Trigger.action = None

    def automaton(self, cls):
        a = cls("s", None, {Trigger("a"), Trigger("b")})
        for s in "st":
            for c in "ab":
                a.add_transition(State(s, None, s == "t"), State("t", None, True), c)
        return a

    def test_operations(self):
        cases = [
            ("make_complete", DFA, lambda a: a.make_complete()),
            ("restore_to_before_complete", DFA, lambda a: (a.make_complete(), a.restore_to_before_complete())),
            ("minimize", DFA, lambda a: a.minimize()),
            ("accept", DFA, lambda a: a.accept(["a", "b"])),
            ("is_empty", NFA, lambda a: a.is_empty),
            ("is_finite", NFA, lambda a: a.is_finite),
            ("id", NFA, lambda a: a.id),
            ("Complement", NFA, Automaton.Complement),
            ("Intersection", DFA, lambda a: a & DFA("s", None, {"a"})),
        ]
        for name, cls, run in cases:
            for arm_after in range(4):
                with self.subTest(name, arm_after=arm_after):
                    a = self.automaton(cls)
                    calls = iter(range(arm_after + 1))
                    Trigger.action = None

                    def countdown(a=a):
                        # re-initialise on the (arm_after + 1)-th call from symbol code
                        if next(calls, None) == arm_after:
                            reinit(a)
                        else:
                            Trigger.action = countdown
                    Trigger.action = countdown
                    try:
                        run(a)
                    except (KeyError, ValueError, TypeError):
                        pass


class EpsilonTargetsReinitialiseTest(unittest.TestCase):
    """create_nfa takes any iterable as a state's epsilon targets; iterating it is script code."""

    def test_operations_that_read_the_epsilon_map(self):
        from vantrel.common.table import Table

        class Targets(list):
            def __iter__(self):
                yield from list.__iter__(self)
                Targets.action(self)

        cases = [("Concat", lambda n: Automaton.Concat(n, n)), ("KleeneStar", Automaton.KleeneStar),
                 ("Union", lambda n: n | NFA("x", None, {"a"})), ("Reverse", Automaton.Reverse),
                 ("epsilon_transitions", lambda n: n.epsilon_transitions), ("id", lambda n: n.id)]
        for name, run in cases:
            with self.subTest(name):
                states = {State(i, None, i == "f") for i in "spqf"}
                table = Table()
                table.from_dict({("p", "a"): "f", ("q", "a"): "f"})
                n = module.create_nfa(states, table, {"s": Targets(["p"]), "p": Targets(["q"]), "q": Targets([])},
                                      "s", {"a"})
                Targets.action = lambda targets, n=n: reinit(n)
                try:
                    run(n)
                except (KeyError, ValueError, TypeError):
                    pass


class ReplacedSha256ReinitialisesTest(unittest.TestCase):
    """The module's `sha256`, replaced by a script, re-initialises the automaton it hashes for."""

    def test_operations(self):
        import hashlib
        cases = [
            ("states", lambda a: a.states),
            ("finals", lambda a: a.finals),
            ("Complement", Automaton.Complement),
            ("to_deterministic", lambda a: a.to_deterministic()),
            ("make_complete", lambda a: a.make_complete()),
            ("Union", lambda a: a | NFA("x", None, {"a"})),
            ("KleeneStar", Automaton.KleeneStar),
            ("Reverse", Automaton.Reverse),
        ]
        saved = module.sha256
        try:
            for name, run in cases:
                for arm_after in (0, 1, 3):
                    with self.subTest(name, arm_after=arm_after):
                        a = forked_nfa()
                        left = [arm_after]

                        def sha256(*args, a=a, left=left):
                            left[0] -= 1
                            if left[0] == -1:
                                reinit(a)
                            return hashlib.sha256(*args)
                        module.sha256 = sha256
                        try:
                            run(a)
                        except (KeyError, ValueError, TypeError):
                            pass
                        finally:
                            module.sha256 = saved
        finally:
            module.sha256 = saved


if __name__ == "__main__":
    unittest.main()
