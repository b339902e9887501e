"""Subset construction and minimisation on automata large enough to grow every internal table
several times, against the step-by-step reference; and the values of the states they make."""
import hashlib
import random
import unittest

from vantrel.automaton.automaton import NFA, State
from tests.automaton.reference import minimise, random_nfa, registered, subsets


def digest(ids):
    return hashlib.sha256("".join(sorted(ids)).encode()).hexdigest()


def last_symbol_nfa(n, long_ids):
    """(a|b)*a(a|b){n} with an epsilon loop; 2^(n+1) subsets."""
    name = (lambda s: hashlib.sha256(s.encode()).hexdigest()) if long_ids else (lambda s: s)
    loop = State(name("loop"), None)
    nfa = NFA(loop.id, None, {"a", "b"})
    for sym in "ab":
        back = State(name("back-" + sym), None)
        nfa.add_transition(loop, back, sym)
        nfa.add_epsilon_transition(back, loop)
    prev = State(name("p0"), None)
    nfa.add_epsilon_transition(loop, prev)
    for i in range(n + 1):
        nxt = State(name("p%d" % (i + 1)), None, i == n)
        for sym in ("a",) if i == 0 else ("a", "b"):
            nfa.add_transition(prev, nxt, sym)
        prev = nxt
    return nfa


class GeneratedStates(unittest.TestCase):
    def check_values(self, result, source, shared):
        """Each state's value holds states of `source` (by id and flag), named and flagged by
        them; with `shared`, one object stands for each id across all values."""
        flags = {s.id: s.is_accept for s in source}
        objects = {}
        for s in result.states:
            members = s.value
            self.assertIsInstance(members, set)
            self.assertEqual(s.id, digest(m.id for m in members))
            self.assertEqual(s.is_accept, any(m.is_accept for m in members))
            for m in members:
                self.assertEqual(m.is_accept, flags[m.id])
                if shared:
                    self.assertIs(objects.setdefault(m.id, m), m)

    def test_family_against_reference(self):
        for n in range(3, 8):
            for long_ids in (False, True):
                nfa = last_symbol_nfa(n, long_ids)
                with self.subTest(n=n, long_ids=long_ids):
                    dfa = nfa.to_deterministic()
                    self.assertEqual(len(dfa.states), 2 ** (n + 1) + 1)
                    self.assertEqual(registered(dfa), subsets(nfa))
                    self.check_values(dfa, nfa.states, shared=True)
                    minimal = dfa.minimize()
                    self.assertEqual(registered(minimal), minimise(dfa))
                    self.assertEqual(len(minimal.states), 2 ** (n + 1))
                    self.check_values(minimal, dfa.states, shared=False)

    def test_partition_by_kinds(self):
        # As a lexer minimises: the accepting states grouped by a kind, the rest in one block.
        rng = random.Random(2718)
        for case in range(40):
            dfa = random_nfa(rng, n_max=14, k_max=4, density=0.6, eps_density=0.08).to_deterministic()
            dfa.make_complete()
            blocks = {}
            for s in dfa.states:
                blocks.setdefault(rng.randint(0, 2) if s.is_accept else "rest", set()).add(s)
            partition = [blocks[k] for k in sorted(blocks, key=str)]
            with self.subTest(case=case):
                result = dfa.minimize(partition)
                self.assertEqual(registered(result), minimise(dfa, partition))
                self.check_values(result, dfa.states, shared=True)
                given = {id(m) for block in partition for m in block}
                self.assertTrue(all(id(m) in given for s in result.states for m in s.value))


if __name__ == "__main__":
    unittest.main()
