"""The fast subset construction and minimisation against the step-by-step reference."""
import random
import unittest

from tests.automaton.reference import minimise, random_dfa, random_nfa, registered, subsets


class SubsetConstructionAgainstReference(unittest.TestCase):
    def test_random_nfas(self):
        rng = random.Random(1234)
        for case in range(300):
            nfa = random_nfa(rng)
            with self.subTest(case=case):
                self.assertEqual(registered(nfa.to_deterministic()), subsets(nfa))

    def test_larger_nfas(self):
        rng = random.Random(99)
        for case in range(40):
            nfa = random_nfa(rng, n_max=12, k_max=3, density=0.8, eps_density=0.04)
            with self.subTest(case=case):
                self.assertEqual(registered(nfa.to_deterministic()), subsets(nfa))


class MinimisationAgainstReference(unittest.TestCase):
    def test_default_partition(self):
        rng = random.Random(4321)
        for case in range(300):
            dfa = random_dfa(rng)
            before = (dfa.transition_function, dfa.is_complete, len(dfa.states))
            with self.subTest(case=case):
                expected = minimise(dfa)
                self.assertEqual(registered(dfa.minimize()), expected)
                self.assertEqual((dfa.transition_function, dfa.is_complete, len(dfa.states)), before)

    def test_larger_dfas(self):
        rng = random.Random(2024)
        for case in range(30):
            dfa = random_dfa(rng, n_max=60, k_max=3, density=0.9)
            with self.subTest(case=case):
                self.assertEqual(registered(dfa.minimize()), minimise(dfa))
            dfa.make_complete()
            partition = [{s for s in dfa.states if hash(s.id) % 3 == r} for r in range(3)]
            with self.subTest(case=case, given=True):
                self.assertEqual(registered(dfa.minimize(partition)), minimise(dfa, partition))

    def test_given_partition(self):
        rng = random.Random(777)
        for case in range(200):
            dfa = random_dfa(rng)
            dfa.make_complete()
            groups = {}
            for s in dfa.states:
                groups.setdefault(rng.randint(0, 2), set()).add(s)
            partition = [groups[g] for g in sorted(groups)]
            if rng.random() < 0.3:
                partition.insert(rng.randint(0, len(partition)), set())
            with self.subTest(case=case):
                self.assertEqual(registered(dfa.minimize(partition)), minimise(dfa, partition))

    def test_overlapping_partition(self):
        rng = random.Random(31)
        for case in range(60):
            dfa = random_dfa(rng, n_max=5)
            dfa.make_complete()
            states = list(dfa.states)
            partition = [set(rng.sample(states, rng.randint(1, len(states)))) for _ in range(3)] + [set(states)]
            with self.subTest(case=case):
                self.assertEqual(registered(dfa.minimize(partition)), minimise(dfa, partition))
            # the preimage memo of the plain refinement follows later changes
            extra = random_dfa(rng, n_max=3)
            for (src, sym), tgt in extra.transition_function.items():
                if sym in dfa.alphabet:
                    dfa.add_transition(type(states[0])(src, None), type(states[0])(tgt, None), sym)
            dfa.make_complete()
            partition = [set(dfa.states), set(list(dfa.states)[:1])]
            with self.subTest(case=case, again=True):
                self.assertEqual(registered(dfa.minimize(partition)), minimise(dfa, partition))

    def test_subset_results_minimised(self):
        rng = random.Random(5)
        for case in range(100):
            dfa = random_nfa(rng, n_max=9).to_deterministic()
            with self.subTest(case=case):
                self.assertEqual(registered(dfa.minimize()), minimise(dfa))


if __name__ == "__main__":
    unittest.main()
