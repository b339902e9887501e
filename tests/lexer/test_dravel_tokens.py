import unittest

from tests.lexer.dravel_native import (Kind, automaton_table, body, field, ignore_dfa, lexer, run_dfa, scan, slot,
                                symbol_of, words_dfa)
from vantrel.automaton.automaton import DFA, NFA, Automaton, State
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.dravel import BaseLexer, LexerNotInitializedException, LexerNotTokensProvidedException
from vantrel.regex import quelmor  # once loaded, its core initialises lexers


class Other(TokenType):
    X = "X"
    INVALID_TOKEN = "INVALID_TOKEN"


def word_nfa(word, kind):
    """An NFA for `word` whose accepting state holds `kind`."""
    n = NFA("s", None, set(word))
    prev = State("s", None)
    for i, c in enumerate(word):
        nxt = State(str(i), kind if i == len(word) - 1 else None, i == len(word) - 1)
        n.add_transition(prev, nxt, c)
        prev = nxt
    return n


class RegistrationTest(unittest.TestCase):
    def test_item_assignment_checks(self):
        lx = lexer()
        d = run_dfa("a", Kind.A)
        cases = [
            ([1, Kind.A], d, TypeError, "Argument 'key' has incorrect type (expected tuple, got list)"),
            (None, d, TypeError, "Argument 'key' has incorrect type (expected tuple, got NoneType)"),
            ((1, Kind.A), None, TypeError, "Argument 'automaton' has incorrect type "
                                           "(expected vantrel.automaton.automaton.Automaton, got NoneType)"),
            (("x", Kind.A), d, TypeError, "an integer is required"),
            ((2 ** 40, Kind.A), d, OverflowError, "value too large to convert to int"),
            ((1,), d, IndexError, "tuple index out of range"),
            ((1, Other.X), d, ValueError, f"type_ must be a member of {Kind}"),
            ((1, "A"), d, ValueError, f"type_ must be a member of {Kind}"),
        ]
        for key, automaton, exc, message in cases:
            with self.subTest(key=key):
                with self.assertRaises(exc) as cm:
                    lx[key] = automaton
                self.assertEqual(str(cm.exception), message)
        self.assertEqual((field(lx, "_priorites"), field(lx, "_automatons")), ({}, set()))

    def test_deletion_is_refused(self):
        class Mine(BaseLexer):
            pass

        for lx in (lexer(), Mine(symbol_of, ignore_dfa())):
            with self.subTest(cls=type(lx).__name__):
                with self.assertRaises(NotImplementedError) as cm:
                    del lx[1, Kind.A]
                self.assertEqual(str(cm.exception), f"Subscript deletion not supported by {type(lx).__name__}"
                                 if type(lx) is Mine else
                                 "Subscript deletion not supported by vantrel.lexer.dravel.BaseLexer")

    def test_registration_rules(self):
        a, a2, b = run_dfa("a", Kind.A), run_dfa("b", Kind.A), run_dfa("b", Kind.WORD)
        lx = lexer()
        lx[5.9, Kind.A, "ignored"] = a     # float truncated, third item ignored
        lx[1, Kind.A] = a2                 # same kind again: nothing changes
        self.assertEqual(field(lx, "_priorites"), {5: Kind.A})
        self.assertEqual(field(lx, "_automatons"), {a})
        self.assertIs(next(iter(field(lx, "_automatons"))), a)  # by reference
        lx[5, Kind.WORD] = b               # takes priority 5 from A; A's automaton stays
        self.assertEqual(field(lx, "_priorites"), {5: Kind.WORD})
        self.assertEqual(len(field(lx, "_automatons")), 2)
        # 'a' is accepted only for A, which lost its priority: an invalid token, not dropped
        self.assertEqual(scan(lx, "aab"), [("aa", "INVALID_TOKEN", 1, 1), ("b", "WORD", 1, 3)])

    def test_nfa_is_registered_as_its_determinisation(self):
        lx = lexer((1, Kind.IF, word_nfa("if", Kind.IF)))
        (registered,) = field(lx, "_automatons")
        self.assertIs(type(registered), DFA)
        self.assertEqual(scan(lx, "if"), [("if", "IF", 1, 1)])

    def test_script_nfa_override_of_to_deterministic(self):
        class Odd(NFA):
            def to_deterministic(self):
                return "not a DFA"

        lx = lexer()
        with self.assertRaises(TypeError):
            lx[1, Kind.A] = Odd("s", None, set())
        self.assertEqual(field(lx, "_automatons"), set())

    def test_neither_nfa_nor_dfa(self):
        class Plain(Automaton):
            def __init__(self):
                pass

        try:
            plain = Plain()
        except ValueError:
            self.skipTest("Automaton subclasses cannot be made")
        lx = lexer()
        lx[3, Kind.A] = plain
        self.assertEqual((field(lx, "_priorites"), field(lx, "_automatons")), ({3: Kind.A}, set()))
        self.assertRaises(LexerNotTokensProvidedException, lx.initialize)

    def test_enumeration_learned_without_annotation_check(self):
        lx = BaseLexer(lambda k, t: None, ignore_dfa(), False)
        with self.assertRaises(ValueError) as cm:
            lx[1, "A"] = run_dfa("a", Kind.A)
        self.assertEqual(str(cm.exception), "type_ must be a subclass of TokenType")
        lx[1, Kind.A] = run_dfa("a", Kind.A)
        self.assertIs(field(lx, "_enum_type"), Kind)
        with self.assertRaisesRegex(ValueError, "type_ must be a member of"):
            lx[2, Other.X] = run_dfa("x", Other.X)
        self.assertEqual(scan(lx, "ab"), [("a", "A", 1, 1), ("b", "INVALID_TOKEN", 1, 2)])


class InitializeTest(unittest.TestCase):
    def test_no_automaton(self):
        with self.assertRaises(LexerNotTokensProvidedException) as cm:
            lexer().initialize()
        self.assertEqual(cm.exception.args, ())
        self.assertRaises(TypeError, lexer().initialize, 1)

    def test_fields_after_initialize(self):
        lx = lexer((20, Kind.WORD, run_dfa("abcdefiy", Kind.WORD)), (-3, Kind.IF, words_dfa(["if"], Kind.IF)),
                   (7, Kind.NUM, run_dfa("01", Kind.NUM)))
        lx.initialize()
        dfa = lx.dfa
        self.assertTrue(field(lx, "_initialized"))
        self.assertEqual(field(lx, "_priorities_sorted"), [-3, 7, 20])
        self.assertIs(field(lx, "_dfa_transition_function"), automaton_table(dfa))
        by_state = field(lx, "_types_by_state")
        self.assertEqual(set(by_state), {s.id for s in dfa.states})
        self.assertEqual(sorted(map(sorted, ((k.name for k in v) for v in by_state.values()))),
                         [[], [], ["IF", "WORD"], ["NUM"], ["WORD"], ["WORD"]])
        # the fault state: non-accepting, every transition back to itself, first in state order
        fault = field(lx, "_fault_state")
        table = automaton_table(dfa)
        faults = [s for s in dfa.states if not s.is_accept
                  and all(to == s.id for (frm, _), to in table.items() if frm == s.id)]
        self.assertEqual(fault, faults[0])

    def test_kinds_of_the_states_as_read_from_their_values(self):
        # Each state's kinds as the lexer's own reading of its value finds them: kinds held by
        # rejecting states, values that are no kind, and sets of states among the values.
        def odd_values(word, rejecting_value, accepting_value):
            d = DFA("s", None, set(word))
            d.add_transition(State("s", None), State("m", rejecting_value), word[0])
            d.add_transition(State("m", rejecting_value), State("e", accepting_value, True), word[1])
            return d

        inner = {State("i", Kind.NUM, True), State("j", Kind.A, False)}
        # after "a", the rejecting state sits in one state of the lexer with ABC's accepting one
        cases = [("kind while rejecting", odd_values("ab", Kind.IF, Kind.WORD)),
                 ("no kind", odd_values("ab", None, "text")),
                 ("a set of states", odd_values("ab", Kind.IF, inner))]
        for name, automaton in cases:
            with self.subTest(name):
                lx = lexer((1, Kind.WORD, automaton), (2, Kind.ABC, words_dfa(["a", "abc"], Kind.ABC)))
                before = quelmor._translations()[0]
                lx.initialize()
                self.assertEqual(quelmor._translations()[0], before + 1)
                by_state = field(lx, "_types_by_state")
                self.assertEqual(set(by_state), {s.id for s in lx.dfa.states})
                for state in lx.dfa.states:
                    self.assertEqual(by_state[state.id], body("_get_dfa_state_values", lx, state))
                found = set().union(*by_state.values())
                self.assertNotIn(Kind.IF, found)
                self.assertEqual(Kind.NUM in found, name == "a set of states")

    def test_failed_initialize_stays_uninitialised(self):
        lx = lexer((1, Kind.A, run_dfa("a", Kind.A)), (2, Kind.WORD, DFA.__new__(DFA)))
        for _ in range(2):
            self.assertRaises(TypeError, lx.initialize)
            self.assertEqual(field(lx, "_initialized"), 0)
        self.assertRaises(LexerNotInitializedException, getattr, lx, "dfa")

    def test_constructed_again_with_other_kinds(self):
        lx = lexer((1, Kind.A, words_dfa(["ab"], Kind.A)))
        lx.initialize()
        old_fault = field(lx, "_fault_state")
        lx.__init__(symbol_of, ignore_dfa())
        lx[1, Kind.WORD] = words_dfa(["xy"], Kind.WORD)
        fresh = lexer((1, Kind.WORD, words_dfa(["xy"], Kind.WORD)))
        # the run stops at the new DFA's fault state, not at an id of the old one
        self.assertEqual(scan(lx, "xxy"), scan(fresh, "xxy"))
        self.assertEqual(scan(lx, "xxy"), [("x", "INVALID_TOKEN", 1, 1), ("xy", "WORD", 1, 2)])
        self.assertIsNot(field(lx, "_fault_state"), old_fault)
        self.assertIn(field(lx, "_fault_state"), lx.dfa.states)

    def test_second_initialize_returns_at_once(self):
        lx = lexer((1, Kind.A, run_dfa("a", Kind.A)))
        lx.initialize()
        dfa = lx.dfa
        lx[2, Kind.WORD] = run_dfa("b", Kind.WORD)
        lx.initialize()
        self.assertIs(lx.dfa, dfa)
        self.assertEqual(field(lx, "_priorities_sorted"), [1])
        self.assertEqual(scan(lx, "ab"), [("a", "A", 1, 1), ("b", "INVALID_TOKEN", 1, 2)])

    def test_kinds_are_never_merged(self):
        # identical shapes: without the initial partition the two accepting states merge
        lx = lexer((1, Kind.A, words_dfa(["x"], Kind.A)), (2, Kind.ABC, words_dfa(["y"], Kind.ABC)))
        self.assertEqual(scan(lx, "xy"), [("x", "A", 1, 1), ("y", "ABC", 1, 2)])
        self.assertEqual(len([s for s in lx.dfa.states if s.is_accept]), 2)
        # one kind, two words of the same shape: their accepting states merge
        lx = lexer((1, Kind.A, words_dfa(["x", "y"], Kind.A)))
        lx.initialize()
        self.assertEqual(len([s for s in lx.dfa.states if s.is_accept]), 1)

    def test_get_dfa_state_values(self):
        def st(value, accept=True, name="q"):
            return State(name, value, accept)

        deep = st({st({st(Kind.A, name="a"), st(Kind.IF, False, "b")}, name="c")}, name="d")
        cases = [
            (st(Kind.A), {Kind.A}),
            (st(Kind.A, False), set()),
            (st("A"), set()),
            (st(Other.X), {Other.X}),  # any TokenType kind, not only the lexer's
            (st({st(Kind.A, False, "a"), st(Kind.NUM, name="n")}, False), {Kind.NUM}),  # own flag not read
            (st({deep, st({st(Kind.WORD, name="w")}, False, "e")}), {Kind.A}),  # inner non-accepting skipped
            (st(frozenset({st(Kind.A)})), set()),  # not a set: no kind
        ]
        lx = lexer()
        for state, expected in cases:
            with self.subTest(state=state):
                self.assertEqual(slot("_get_dfa_state_values", lx, state), expected)
        loop = set()
        loop.add(st(loop, name="self"))
        loop.add(st(Kind.NUM, name="n"))
        self.assertEqual(slot("_get_dfa_state_values", lx, st(loop)), {Kind.NUM})

    def test_is_fault_state(self):
        lx = lexer((1, Kind.A, words_dfa(["ab"], Kind.A)))
        lx.initialize()
        answers = {s.id: slot("_is_fault_state", lx, s) for s in lx.dfa.states}
        self.assertEqual(sum(answers.values()), 1)
        self.assertEqual(answers[field(lx, "_fault_state").id], 1)
        self.assertEqual(slot("_is_fault_state", lx, State("elsewhere", None)), 1)  # no transitions
        self.assertEqual(slot("_is_fault_state", lx, State("acc", None, True)), 0)

    def test_script_initialize_override_is_used_by_tokens(self):
        class Mine(BaseLexer):
            calls = 0

            def initialize(self):
                Mine.calls += 1
                return BaseLexer.initialize(self)

        lx = Mine(symbol_of, ignore_dfa())
        lx[1, Kind.A] = run_dfa("a", Kind.A)
        lx.load_text("aa a")
        self.assertEqual([t.text for t in lx.tokens], ["aa", "a"])
        self.assertEqual(Mine.calls, 1)


if __name__ == "__main__":
    unittest.main()
