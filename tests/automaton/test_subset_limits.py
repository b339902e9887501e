"""Determinisation refuses what would cost more memory than one process should spend on it,
with ValueError naming the limit, before spending it; ordinary work passes."""
import re
import time
import unittest

from vantrel.automaton.automaton import NFA, State
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.dravel import BaseLexer

REFUSED = re.compile(r"automaton too large: determinisation exceeds the limit of \d+ (states|transitions|subset members)")


class Next(NFA):
    """Takes the step-by-step road: a script's `next`."""

    def next(self, state, symbol):
        return super().next(state, symbol)


def window(n, fillers=0, cls=NFA, kind=None):
    """(a|b)*a(a|b){n,n} over a, b and `fillers` symbols that no transition uses: n + 2
    states, whose subset construction makes 2^(n + 1) states."""
    alphabet = {"a", "b"} | {f"f{i}" for i in range(fillers)}
    nfa = cls("q", None, alphabet)
    q, p = State("q", None), [State(f"p{i:02d}", kind if i == n else None, i == n) for i in range(n + 1)]
    nfa.add_transition(q, p[0], "a")
    nfa.add_transition(q, q, "b")
    nfa.add_epsilon_transition(p[0], q)
    for i in range(n):
        for c in "ab":
            nfa.add_transition(p[i], p[i + 1], c)
    return nfa


def epsilon_chain(n):
    """n states in an epsilon chain: the closure memo alone would hold n^2 / 2 members."""
    nfa = NFA("s0", None, {"a"})
    for i in range(1, n):
        nfa.add_epsilon_transition(State(f"s{i - 1}", None), State(f"s{i}", None, i == n - 1))
    return nfa


class SubsetLimitsTest(unittest.TestCase):
    def test_blow_ups_are_refused_quickly(self):
        cases = [
            ("many states with small subsets", lambda: window(20)),
            ("few states over a wide alphabet", lambda: window(12, fillers=2000)),
            ("a quadratic closure memo", lambda: epsilon_chain(5000)),
            ("the step-by-step road", lambda: window(4, fillers=400000, cls=Next)),
        ]
        for name, make in cases:
            with self.subTest(name):
                nfa = make()
                started = time.process_time()
                with self.assertRaisesRegex(ValueError, REFUSED):
                    nfa.to_deterministic()
                # Processor time, which a loaded machine does not stretch as it does the
                # clock: under a second here, while without the guard each runs for minutes.
                self.assertLess(time.process_time() - started, 30)

    def test_ordinary_work_passes(self):
        for n, cls in [(10, NFA), (13, NFA), (5, Next)]:
            with self.subTest(n=n, road=cls.__name__):
                dfa = window(n, cls=cls).to_deterministic()
                self.assertEqual(len(dfa.states), 2 ** (n + 1))
                self.assertTrue(dfa.accept(list("a" + "b" * n)))
                self.assertFalse(dfa.accept(list("b" * (n + 1))))
        chain = epsilon_chain(1000).to_deterministic()
        self.assertEqual([len(s.value) for s in chain.states], [1000])

    def test_a_refused_nfa_is_unchanged_and_determinises_again(self):
        nfa = window(12, fillers=2000)
        before = (dict(nfa.transition_function), {k: set(v) for k, v in nfa.epsilon_transitions.items()})
        for _ in range(2):
            with self.assertRaisesRegex(ValueError, REFUSED):
                nfa.to_deterministic()
        self.assertEqual((dict(nfa.transition_function), nfa.epsilon_transitions), before)


class Kind(TokenType):
    AS = "AS"
    BS = "BS"
    INVALID_TOKEN = "INVALID_TOKEN"


def symbol(kind: Kind, text: str) -> Symbol:
    return Symbol(kind.name, True)


def counter(letter, p, kind):
    """Words over a, b with a multiple of p letters `letter`, at least one: p + 1 states."""
    nfa = NFA("c", None, {"a", "b"})
    states = [State("c", None)] + [State(f"{letter}{i}", kind if i == 0 else None, i == 0) for i in range(p)]
    other = "b" if letter == "a" else "a"
    nfa.add_transition(states[0], states[2 if p > 1 else 1], letter)
    nfa.add_transition(states[0], states[0], other)
    for i in range(p):
        nfa.add_transition(states[1 + i], states[1 + (i + 1) % p], letter)
        nfa.add_transition(states[1 + i], states[1 + i], other)
    return nfa


class LexerInitializeTest(unittest.TestCase):
    def lexer(self, kinds):
        ignore = NFA("i", None, {" "})
        ignore.add_transition(State("i", None), State("j", None, True), " ")
        lx = BaseLexer(symbol, ignore.to_deterministic())
        for priority, (kind, automaton) in enumerate(kinds):
            lx[priority, kind] = automaton
        return lx

    def test_a_kind_too_large_to_determinise_is_refused(self):
        lx = self.lexer([])
        with self.assertRaisesRegex(ValueError, REFUSED):
            lx[1, Kind.AS] = window(12, fillers=2000, kind=Kind.AS)

    def test_initialize_refuses_kinds_whose_union_is_too_large(self):
        # Each counter is small; their union counts both letters at once, p x q states.
        lx = self.lexer([(Kind.AS, counter("a", 401, Kind.AS)), (Kind.BS, counter("b", 409, Kind.BS))])
        for _ in range(2):
            with self.assertRaisesRegex(ValueError, REFUSED):
                lx.initialize()
        ok = self.lexer([(Kind.AS, counter("a", 7, Kind.AS)), (Kind.BS, counter("b", 11, Kind.BS))])
        ok.initialize()
        ok.load_text("a" * 7 + " " + "b" * 11)
        self.assertEqual([(t.type, t.text) for t in ok.tokens], [(Kind.AS, "a" * 7), (Kind.BS, "b" * 11)])


if __name__ == "__main__":
    unittest.main()
