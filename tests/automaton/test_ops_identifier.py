import unittest

from vantrel.automaton import automaton as m
from vantrel.common.table import Table
from vantrel.automaton.automaton import DFA, NFA, State, Automaton
from tests.automaton.test_ops_reference import ids, language, random_automaton, ref_id, rng, sha, states_of


def S(i, acc=False):
    return State(i, None, acc)


def ref_finite(a, alphabet):
    """Finite when no accepted word is as long as the number of states (pumping)."""
    k = len(a.states)
    return not any(len(w) >= k for w in language(a, alphabet, 2 * k))


class IdTest(unittest.TestCase):
    def test_worked_examples(self):
        a = DFA("s", None, {"a"})
        a.add_transition(S("s"), S("f", True), "a")
        self.assertEqual(a.id, sha("START: s STATES: f ACCEPTING: True-s ACCEPTING: False "
                                   "TRANSITIONS: (s,a) ---> f EPSILONS: "))
        self.assertEqual(DFA("start", None, set()).id,
                         sha("START: start STATES: start ACCEPTING: False TRANSITIONS:  EPSILONS: "))
        n = NFA("q0", None, set())
        n.add_epsilon_transition(S("q0"), S("q2"))
        n.add_epsilon_transition(S("q0"), S("q1"))
        n = m.create_nfa({State(i, None) for i in ("q0", "q1", "q2")}, Table(), {"q0": {"q2", "q1"}, "q1": set()},
                         "q0", set())
        self.assertEqual(n.id, sha("START: q0 STATES: q0 ACCEPTING: False-q1 ACCEPTING: False-q2 ACCEPTING: False "
                                   "TRANSITIONS:  EPSILONS: q0 --e--> {q1,q2}-q1 --e--> {}"))

    def test_order_alphabet_and_content(self):
        a = DFA("s", None, {"a", "b"})
        a.add_transition(S("s"), S("t"), "a")
        a.add_transition(S("t"), S("u", True), "b")
        b = DFA("s", None, {"a", "b", "z"})
        b.add_transition(S("t"), S("u", True), "b")
        b.add_transition(S("s"), S("t"), "a")
        self.assertEqual(a.id, b.id)
        b.add_transition(S("t"), S("s"), "b")
        self.assertNotEqual(a.id, b.id)
        before = a.id
        a.make_complete()
        self.assertNotEqual(a.id, before)
        a.restore_to_before_complete()
        self.assertEqual(a.id, before)

    def test_none_in_the_alphabet(self):
        a = DFA("s", None, {None, "a"})
        a.add_transition(S("s"), S("t", True), None)
        self.assertEqual(a.id, sha("START: s STATES: s ACCEPTING: False-t ACCEPTING: True "
                                   "TRANSITIONS: (s,None) ---> t EPSILONS: "))
        self.assertFalse(a.is_empty)
        self.assertTrue(a.is_finite)

    def test_non_ascii_ordering(self):
        a = DFA("\u00e9", None, {"\U0001f600", "z"})
        a.add_transition(S("\u00e9"), S("\uffff", True), "\U0001f600")
        a.add_transition(S("\u00e9"), S("z"), "z")
        self.assertEqual(a.id, ref_id(a))

    def test_a_replaced_sha256_is_used(self):
        import hashlib
        a = m.get_word_automaton("ab")
        expected, calls = a.id, []

        def traced(data):
            calls.append(bytes(data))
            return hashlib.sha256(data)

        m.sha256 = traced
        try:
            self.assertEqual(a.id, expected)
            self.assertEqual(calls[-1][:7], b"START: ")
            u = a | a
        finally:
            m.sha256 = hashlib.sha256
        self.assertEqual(u.id, (a | a).id)

    def test_random_automata_match_the_reference(self):
        r = rng(71)
        for i in range(100):
            a = random_automaton(r, states=r.randint(1, 8), alphabet="abc")
            with self.subTest(i=i):
                self.assertEqual(a.id, ref_id(a))

    def test_read_only(self):
        a = DFA("s", None, set())
        for name in ("id", "is_empty", "is_finite"):
            with self.subTest(name=name):
                with self.assertRaises(AttributeError):
                    setattr(a, name, 1)

    def test_half_built(self):
        for cls in (DFA, NFA):
            a = cls.__new__(cls)
            for name in ("id", "is_empty", "is_finite"):
                with self.subTest(cls=cls.__name__, name=name):
                    with self.assertRaises((TypeError, AttributeError)):
                        getattr(a, name)


class EmptyFiniteTest(unittest.TestCase):
    def test_empty(self):
        acc = DFA("s", None, {"a"}, True)
        self.assertFalse(acc.is_empty)
        eps = NFA("s", None, {"a"})
        eps.add_epsilon_transition(S("s"), S("t"))
        eps.add_epsilon_transition(S("t"), S("f", True))
        self.assertFalse(eps.is_empty)
        unreachable = DFA("s", None, {"a"})
        unreachable.add_transition(S("x"), S("f", True), "a")
        self.assertTrue(unreachable.is_empty)
        self.assertTrue(DFA("s", None, {"a"}).is_empty)

    def test_finite(self):
        self.assertTrue(DFA("s", None, {"a"}).is_finite)
        w = m.get_word_automaton("abc")
        self.assertTrue(w.is_finite)
        w.make_complete()
        self.assertTrue(w.is_finite)
        loop = DFA("s", None, {"a"})
        loop.add_transition(S("s"), S("s"), "a")
        loop.add_transition(S("s"), S("f", True), "a")  # replaces the loop
        self.assertTrue(loop.is_finite)
        loop2 = DFA("s", None, {"a", "b"})
        loop2.add_transition(S("s"), S("s"), "a")
        loop2.add_transition(S("s"), S("f", True), "b")
        self.assertFalse(loop2.is_finite)
        eps_loop = NFA("s", None, {"a"})
        eps_loop.add_epsilon_transition(S("s"), S("t"))
        eps_loop.add_epsilon_transition(S("t"), S("s"))
        eps_loop.add_transition(S("t"), S("f", True), "a")
        self.assertTrue(eps_loop.is_finite)
        self.assertFalse(Automaton.KleeneStar(m.get_word_automaton("a")).is_finite)

    def test_random_automata(self):
        r = rng(81)
        for i in range(120):
            a = random_automaton(r, alphabet="ab")
            with self.subTest(i=i):
                self.assertEqual(a.is_empty, not language(a, "ab", len(a.states)))
                self.assertEqual(a.is_finite, ref_finite(a, "ab"))

    def test_long_chain_does_not_overflow(self):
        n = 200000
        a = DFA("0", None, {"a"})
        for i in range(n):
            a.add_transition(S(str(i)), S(str(i + 1), i + 1 == n), "a")
        self.assertEqual(len(a.id), 64)
        self.assertFalse(a.is_empty)
        self.assertTrue(a.is_finite)
        a.add_transition(S(str(n)), S("0"), "a")
        self.assertFalse(a.is_finite)

    def test_overrides_take_part(self):
        calls = []

        class D(DFA):
            def next(self, state, symbol):
                calls.append(symbol)
                return DFA.next(self, state, symbol)

        d = D("s", None, {"a"})
        d.add_transition(S("s"), S("f", True), "a")
        self.assertFalse(d.is_empty)
        self.assertTrue(d.is_finite)
        self.assertIn("a", calls)

        class Boom(DFA):
            def closure(self, state):
                raise ZeroDivisionError

        with self.assertRaises(ZeroDivisionError):
            Boom("s", None, {"a"}).is_empty


class DigestCountersTest(unittest.TestCase):
    """The private counters behind the benchmarks' hashing floor: a digest of L bytes runs
    ceil((L + 9) / 64) compression blocks."""

    def delta(self, fn):
        before = m._digest_counters()
        fn()
        return tuple(b - a for a, b in zip(before, m._digest_counters()))

    def test_blocks_of_one_digest(self):
        # a state's hash is one digest of its id; the padding needs 9 bytes of the last block
        for length, blocks in [(0, 1), (55, 1), (56, 2), (119, 2), (120, 3)]:
            with self.subTest(length=length):
                self.assertEqual(self.delta(lambda: State("q" * length, None)), (1, length, blocks))

    def test_blocks_of_identifiers(self):
        for seed in range(5):
            a = random_automaton(rng(seed))
            with self.subTest(seed=seed):
                digests, nbytes, blocks = self.delta(lambda: a.id)
                self.assertEqual(digests, 1)
                self.assertEqual(blocks, (nbytes + 9 + 63) // 64)


if __name__ == "__main__":
    unittest.main()
