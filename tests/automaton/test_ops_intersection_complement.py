import unittest

from vantrel.automaton import automaton as m
from vantrel.common.table import Table
from vantrel.automaton.automaton import DFA, NFA, State, Automaton
from tests.automaton.test_ops_reference import all_words, entry, ids, language, random_automaton, ref_id, rng, sha, states_of


def S(i, acc=False):
    return State(i, None, acc)


class IntersectionTest(unittest.TestCase):
    def test_one_dfa(self):
        a = m.get_word_automaton("ab")
        x = Automaton.Intersection({a})
        self.assertIs(type(x), DFA)
        self.assertEqual(x.alphabet, {"a", "b"})
        self.assertEqual(language(x, "ab", 4), {"ab"})
        self.assertTrue(x.is_complete)
        self.assertEqual(len(x.transition_function), len(x.states) * 2)
        self.assertNotIn("start", ids(x))
        # the start product state: its id, its value (the member's start) and its flag
        member_start = x.start_state.value[0]
        self.assertEqual(member_start.id, "start")
        self.assertEqual(len(x.start_state.value), 1)
        # state ids are product ids over the member's completed content
        self.assertEqual(len(x.states), 4)  # start, 0-a, 1-b, fault: not minimised

    def test_product_ids(self):
        a, b = m.get_word_automaton("ab"), m.get_word_automaton("ab")
        x = a & b
        w = m.get_word_automaton("ab")
        w.make_complete()
        i = w.id  # members are identified after their completion
        self.assertEqual(x.start_state.id, sha(i + "-start" + i + "-start"))
        self.assertEqual([c.id for c in x.start_state.value], ["start", "start"])
        y = Automaton.Intersection({a})
        self.assertEqual(y.start_state.id, sha(i + "-start"))
        self.assertEqual(y.transition_function[y.start_state.id, "a"], sha(i + "-0-a"))
        self.assertEqual(language(x, "ab", 4), {"ab"})

    def test_same_object_and_copy(self):
        a = m.get_word_automaton("ab")
        self.assertEqual(len((a & a).start_state.value), 1)
        b = m.get_word_automaton("ab")
        self.assertEqual(len((a & b).start_state.value), 2)

    def test_different_alphabets(self):
        a = DFA("s", None, {"a"}, True)
        a.add_transition(S("s", True), S("s", True), "a")  # a*
        b = DFA("s", None, {"a", "b"}, True)
        b.add_transition(S("s", True), S("s", True), "a")
        b.add_transition(S("s", True), S("s", True), "b")  # (a|b)*
        x = a & b
        self.assertEqual(x.alphabet, {"a", "b"})
        self.assertEqual(language(x, "ab", 4), {"", "a", "aa", "aaa", "aaaa"})
        self.assertTrue(x.start_state.is_accept)
        self.assertEqual(a.alphabet, {"a"})

    def test_no_accepting_member(self):
        a = m.get_word_automaton("ab")
        z = DFA("z", None, {"a"})
        z.add_transition(S("z"), S("z"), "a")
        x = a & z
        self.assertEqual(language(x, "ab", 4), set())
        self.assertFalse(any(q.is_accept for q in x.states))
        self.assertGreater(len(x.states), 1)

    def test_nfa_member_is_unchanged(self):
        n = m.get_words_automaton(["ab", "b"])
        before = (n.id, n.transition_function, n.epsilon_transitions, n.alphabet)
        x = n & m.get_word_automaton("ab")
        self.assertEqual(language(x, "ab", 4), {"ab"})
        self.assertEqual(before, (n.id, n.transition_function, n.epsilon_transitions, n.alphabet))

    def test_start_id_is_the_digest_of_sorted_compound_ids(self):
        a = DFA("s", None, {"a"}, True)
        a.add_transition(S("s", True), S("s", True), "a")
        b = DFA("t", None, {"a"})
        b.add_transition(S("t"), S("u", True), "a")
        x = a & b
        # every member is completed after its flag was cleared, so a gains a fault state too
        fa = sha("s")
        t = Table()
        t["s", "a"], t[fa, "a"] = "s", fa
        ia = m.create_dfa({State("s", None, True), State(fa, "FAULT")}, t, "s", {"a"}).id
        b2 = DFA("t", None, {"a"})
        b2.add_transition(S("t"), S("u", True), "a")
        b2.make_complete()
        ib = b2.id
        self.assertEqual(x.start_state.id, sha("".join(sorted([ia + "-s", ib + "-t"]))))
        self.assertEqual(language(x, "a", 3), {"a"})

    def test_languages_on_random_automata(self):
        r = rng(51)
        for i in range(60):
            k = r.randint(1, 3)
            members = [random_automaton(r, alphabet=r.choice(["ab", "a", "b"]), name="q%d_" % j) for j in range(k)]
            alpha = set().union(*(x.alphabet for x in members))
            with self.subTest(i=i):
                x = Automaton.Intersection(set(members))
                expected = set.intersection(*(language(y, "ab", 4) for y in members))
                self.assertEqual(language(x, "ab", 4), expected)
                self.assertEqual(x.alphabet, alpha)
                self.assertEqual(x.id, ref_id(x))

    def test_errors(self):
        a = m.get_word_automaton("a")

        class Other(Automaton):
            def __init__(self):
                pass

        cases = [
            (lambda: Automaton.Intersection(set()), ValueError, "Intersection of empty set of automata is not defined."),
            (lambda: Automaton.Intersection([a]), TypeError, "Argument 'automatons' has incorrect type (expected set, got list)"),
            (lambda: Automaton.Intersection({a, None}), TypeError, "Unknown automaton type"),
            (lambda: Automaton.Intersection({Other()}), TypeError, "Unknown automaton type"),
            (lambda: Automaton.Intersection({3}), TypeError, "Cannot convert int to vantrel.automaton.automaton.Automaton"),
            (lambda: a & None, TypeError, "Argument 'other' has incorrect type (expected vantrel.automaton.automaton.Automaton, got NoneType)"),
            (lambda: 3 & a, TypeError, None),
        ]
        for i, (call, exc, msg) in enumerate(cases):
            with self.subTest(i=i):
                with self.assertRaises(exc) as cm:
                    call()
                if msg:
                    self.assertEqual(str(cm.exception), msg)
        inter = entry("_automaton_intersection", "DFA (set automatons)")
        with self.assertRaisesRegex(ValueError, "^Intersection of empty set of automata is not defined.$"):
            inter(None)


class ComplementTest(unittest.TestCase):
    def test_word_a(self):
        a = m.get_word_automaton("a")
        c = Automaton.Complement(a)
        self.assertIs(type(c), DFA)
        self.assertEqual(language(c, "a", 4), {"", "aa", "aaa", "aaaa"})
        self.assertEqual(a.transition_function, {("start", "a"): "0-a"})
        self.assertFalse(a.is_complete)
        self.assertEqual(len(a.states), 2)

    def test_complete_dfa_only_flips(self):
        a = DFA("s", None, {"a"}, True)
        a.add_transition(S("s"), S("t"), "a")
        a.add_transition(S("t"), S("s"), "a")
        c = Automaton.Complement(a)
        self.assertEqual(ids(c), {"s", "t"})
        self.assertEqual(c.transition_function, a.transition_function)
        self.assertEqual({q.id: q.is_accept for q in c.states}, {"s": False, "t": True})

    def test_no_completion_record_is_kept(self):
        a = m.get_word_automaton("a")
        c = Automaton.Complement(a)
        fault = [q for q in c.states if q.value == "FAULT"]
        self.assertEqual(len(fault), 1)
        self.assertTrue(fault[0].is_accept)
        before = (language(c, "a", 4), c.id)
        c.restore_to_before_complete()
        self.assertEqual((language(c, "a", 4), c.id), before)
        self.assertTrue(c.is_complete)

    def test_empty_alphabet(self):
        for acc in (False, True):
            with self.subTest(accepting=acc):
                a = DFA("s", None, set(), acc)
                self.assertEqual(language(Automaton.Complement(a), "", 0), set() if acc else {""})

    def test_double_complement_and_nfa(self):
        n = m.get_words_automaton(["ab", "b"])
        c = Automaton.Complement(n)
        self.assertEqual(language(c, "ab", 4), all_words("ab", 4) - {"ab", "b"})
        cc = Automaton.Complement(c)
        self.assertEqual(language(cc, "ab", 4), {"ab", "b"})
        minimal = n.to_deterministic().minimize()
        self.assertLessEqual(len(c.states), len(minimal.states) + 1)

    def test_entry_points(self):
        dfa_c = entry("_dfa_complement", "DFA (DFA automaton)")
        nfa_c = entry("_nfa_complement", "DFA (NFA automaton)")
        any_c = entry("_automaton_complement", "DFA (Automaton automaton)")
        a = m.get_word_automaton("ab")
        n = m.get_words_automaton(["ab"])
        for fn, arg in ((dfa_c, a), (nfa_c, n), (any_c, a), (any_c, n)):
            self.assertEqual(language(fn(arg), "ab", 3), all_words("ab", 3) - {"ab"})

        class Other(Automaton):
            def __init__(self):
                pass

        with self.assertRaisesRegex(TypeError, "^Cannot convert Other to vantrel.automaton.automaton.NFA$"):
            any_c(Other())

    def test_languages_on_random_automata(self):
        r = rng(61)
        for i in range(60):
            a = random_automaton(r, alphabet="ab")
            with self.subTest(i=i):
                c = Automaton.Complement(a)
                self.assertEqual(language(c, "ab", 4), all_words("ab", 4) - language(a, "ab", 4))
                self.assertEqual(c.alphabet, {"a", "b"})


if __name__ == "__main__":
    unittest.main()
