"""The fast paths of the identifier and the relabelling operations against straightforward
Python: ids that sort by their first bytes or only later (shared prefixes, prefixes of each
other, NUL and non-ASCII characters), canonical texts far larger than one hashing piece, and
relabelled ids hashed from a shared prefix, with the module's standard `sha256` and with a
replacement."""
import hashlib
import unittest

from tests.automaton.test_ops_reference import ref_id, rng, sha
from vantrel.automaton import automaton as m
from vantrel.automaton.automaton import NFA, Automaton, State

# ids whose order is decided within the first eight bytes, right after them, or by length
TRICKY_IDS = ["", "a", "a\x00", "a\x00\x00", "abcdefgh", "abcdefgh\x00", "abcdefghi", "abcdefgg\uffff",
              "abcdefgh\u00e9", "abcdefgh\U0001f600", "\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9", "zzzzzzzz",
              "zzzzzzzy" + "z" * 70, "0-a", "10-b", "1--", "-"]


def tricky_automaton(r, ids, symbols="ab\u00e9"):
    a = NFA(ids[0], ids[0], set(symbols), r.random() < 0.5)
    states = {i: State(i, i, r.random() < 0.4) for i in ids}
    for i in ids:
        for sym in symbols:
            if r.random() < 0.5:
                a.add_transition(states[i], states[r.choice(ids)], sym)
        for _ in range(r.randint(0, 3)):
            a.add_epsilon_transition(states[i], states[r.choice(ids)])
    return a


def relabelled(operation, a, b):
    """The ids the pairwise procedure gives each old state, by plain hashlib."""
    ia, ib = a.id, b.id
    if operation == "concat":
        return ({q.id: sha("first-%s-%s" % (ia, q.id)) for q in a.states},
                {q.id: sha("second-%s-%s" % (ib, q.id)) for q in b.states})
    return ({q.id: sha("%s-%s" % (ia, q.id)) for q in a.states}, {q.id: sha("%s-%s" % (ib, q.id)) for q in b.states})


class FastIdentifierTest(unittest.TestCase):
    def test_tricky_ids(self):
        r = rng(5)
        for i in range(80):
            ids = r.sample(TRICKY_IDS, r.randint(1, len(TRICKY_IDS)))
            a = tricky_automaton(r, ids)
            with self.subTest(i=i):
                self.assertEqual(a.id, ref_id(a))

    def test_text_larger_than_a_hashing_piece(self):
        r = rng(6)
        ids = ["%064x" % r.getrandbits(256) for _ in range(1500)]
        a = tricky_automaton(r, ids, symbols="ab")
        self.assertGreater(len(a.transition_function) * 140, 1 << 17)
        self.assertEqual(a.id, ref_id(a))


class FastRelabellingTest(unittest.TestCase):
    def check(self, operation, a, b):
        result = Automaton.Concat(a, b) if operation == "concat" else Automaton.Union({a, b})
        first, second = relabelled(operation, a, b)
        expected = set(first.values()) | set(second.values())
        got = {q.id for q in result.states} - {result.start_state.id}
        self.assertLessEqual(got, expected)
        self.assertIn(first[a.start_state.id], got)
        if operation == "union":
            self.assertIn(second[b.start_state.id], got)
        wanted = {(first[f], s, first[t]) for (f, s), t in a.transition_function.items()}
        wanted |= {(second[f], s, second[t]) for (f, s), t in b.transition_function.items()}
        self.assertEqual({(f, s, t) for (f, s), t in result.transition_function.items()}, wanted)
        self.assertEqual(result.id, ref_id(result))

    def test_relabelled_ids(self):
        r = rng(7)
        for i in range(40):
            a = tricky_automaton(r, r.sample(TRICKY_IDS, r.randint(1, 8)))
            b = tricky_automaton(r, r.sample(TRICKY_IDS, r.randint(1, 8)))
            for operation in ["concat", "union"]:
                with self.subTest(i=i, operation=operation):
                    self.check(operation, a, b)

    def test_with_a_replaced_sha256(self):
        calls = []

        def traced(data=b""):
            calls.append(data)
            return hashlib.sha256(data)

        r = rng(8)
        a = tricky_automaton(r, r.sample(TRICKY_IDS, 6))
        b = tricky_automaton(r, r.sample(TRICKY_IDS, 6))
        m.sha256 = traced
        try:
            for operation in ["concat", "union"]:
                with self.subTest(operation=operation):
                    calls.clear()
                    self.check(operation, a, b)
                    prefix = b"first-" if operation == "concat" else a.id.encode()
                    self.assertTrue(any(c.startswith(prefix) for c in calls))
        finally:
            m.sha256 = hashlib.sha256


if __name__ == "__main__":
    unittest.main()
