import unittest

from tests.regex.test_engine_support import entry_point, language, words
from vantrel.automaton.automaton import DFA, NFA, State
from vantrel.common.types import Symbol
from vantrel.grammar.grammar import AttributedGrammar, Grammar
from vantrel.regex.engine import RegexEngine

EPS = Symbol("epsilon", True, True)
ABCD = "abcd"


def grammar(rules, start="S", cls=Grammar):
    """A grammar from rules like "S -> a A"; one lowercase letter is a terminal, "eps" epsilon,
    any other name a nonterminal."""
    def symbol(name):
        if name == "eps":
            return EPS
        return Symbol(name, len(name) == 1 and name.islower())

    g = cls(Symbol(start))
    for rule in rules:
        head, body = rule.split("->")
        if cls is AttributedGrammar:
            g._add_attributed_production(symbol(head.strip()), [symbol(x) for x in body.split()], lambda v: None)
        else:
            g._add_production(symbol(head.strip()), [symbol(x) for x in body.split()])
    return g


def productions(g):
    return {str(h): [[str(s) for s in body] for body in bodies] for h, bodies in g.to_dict().items()}


class GetAutomatonTest(unittest.TestCase):
    def test_language_of_regular_grammars(self):
        star_b = {w for w in words(ABCD, 4) if w and w[-1] == "b" and set(w[:-1]) <= {"a"}}
        b_star = {w for w in words(ABCD, 4) if w and w[0] == "b" and set(w[1:]) <= {"a"}}
        cases = [
            (["S -> a S", "S -> b"], star_b),
            (["S -> S a", "S -> b"], b_star),
            (["S -> a"], {"a"}),
            (["S -> eps"], {""}),
            (["S -> a A", "S -> a B", "A -> b", "B -> c"], {"ab", "ac"}),
            (["S -> a A", "S -> a B", "S -> b C", "S -> b D", "A -> a", "B -> b", "C -> c", "D -> d"],
             {"aa", "ab", "bc", "bd"}),
            (["S -> a A", "S -> a", "A -> b"], {"a", "ab"}),
            (["S -> T c", "S -> A b", "T -> A b", "A -> a"], {"ab", "abc"}),
            (["S -> a", "T -> a", "S -> T b"], {"a", "ab"}),
            (["S -> A", "A -> a"], {"a"}),
            # A three-way junction, and a unit production into a junction's target.
            (["S -> a A", "S -> a B", "S -> a C", "A -> b", "B -> c", "C -> B"], {"ab", "ac"}),
        ]
        for rules, expected in cases:
            with self.subTest(rules=rules):
                dfa = RegexEngine.GetAutomaton(grammar(rules))
                self.assertIsInstance(dfa, DFA)
                self.assertEqual(language(dfa, ABCD), expected)

    def test_construction_states_never_share_a_nonterminal_id(self):
        # Nonterminals named like the start state of the left-linear construction, the final
        # state of the right-linear one, or a junction state keep states of their own.
        cases = [
            (["S -> start a", "start -> b"], {"ba"}),
            (["S -> a final", "final -> b"], {"ab"}),
            (["S -> a A", "S -> a B", "S -> d S-a", "A -> b", "B -> c", "S-a -> c"], {"ab", "ac", "dc"}),
            (["S -> a A", "S -> a B", "A -> b", "B -> c", "S -> a S-a", "S-a -> d", "S-a' -> d"],
             {"ab", "ac", "ad"}),
        ]
        for rules, expected in cases:
            with self.subTest(rules=rules):
                self.assertEqual(language(RegexEngine.GetAutomaton(grammar(rules)), ABCD), expected)

    def test_choice_of_construction(self):
        left = entry_point("_left_regular_automaton")
        right = entry_point("_right_regular_automaton")
        both = grammar(["S -> A", "A -> a", "S -> b"])
        self.assertEqual(language(left(both), ABCD), {"a", "b"})
        self.assertEqual(language(right(both), ABCD), {"a", "b"})
        self.assertEqual(language(entry_point("_get_automaton")(both), ABCD), {"a", "b"})

    def test_refusals(self):
        with self.assertRaises(ValueError) as cm:
            RegexEngine.GetAutomaton(grammar(["S -> a S", "S -> S b", "S -> c"]))
        self.assertEqual(str(cm.exception), "g must be a regular grammar")
        with self.assertRaises(ValueError) as cm:
            RegexEngine.GetAutomaton(grammar(["S -> a S b", "S -> c"]))
        self.assertEqual(str(cm.exception), "g must be a regular grammar")
        with self.assertRaises(TypeError) as cm:
            RegexEngine.GetAutomaton(None)
        self.assertEqual(str(cm.exception), "Argument 'g' has incorrect type (expected "
                                            "vantrel.grammar.grammar.Grammar, got NoneType)")
        with self.assertRaises(TypeError):
            RegexEngine.GetAutomaton()
        with self.assertRaises(TypeError) as cm:
            RegexEngine.GetAutomaton(None, grammar=None)
        self.assertEqual(str(cm.exception), "GetAutomaton() got an unexpected keyword argument 'grammar'")

    def test_attributed_grammar_and_fresh_results(self):
        g = grammar(["S -> a S", "S -> b"], cls=AttributedGrammar)
        first, second = RegexEngine.GetAutomaton(g=g), RegexEngine.GetAutomaton(g)
        self.assertIsNot(first, second)
        self.assertEqual(first.transition_function, second.transition_function)
        self.assertEqual({s.id for s in first.states}, {s.id for s in second.states})


def automaton(cls, start, accepting, edges, alphabet="abc", start_accept=None):
    """An automaton with start state `start`; `edges` are (from, symbol, to), symbol None for
    an epsilon transition; `accepting` the accepting ids."""
    a = cls(start, start, set(alphabet), start in accepting)
    for f, sym, t in edges:
        fs, ts = State(f, f, f in accepting), State(t, t, t in accepting)
        if sym is None:
            a.add_epsilon_transition(fs, ts)
        else:
            a.add_transition(fs, ts, sym)
    return a


class GetGrammarTest(unittest.TestCase):
    def test_productions(self):
        cases = [
            (automaton(DFA, "q0", {"q1"}, [("q0", "a", "q1")], "a"), {"S": [["a", "A1"]], "A1": [["epsilon"]]}),
            (automaton(DFA, "q0", {"q0"}, [], "a"), {"S": [["epsilon"]]}),
            (automaton(DFA, "q0", {"q2"}, [("q0", "a", "q1"), ("q1", "b", "q2")], "ab"),
             {"S": [["a", "A1"]], "A1": [["b", "A2"]], "A2": [["epsilon"]]}),
            (automaton(NFA, "q0", {"q1"}, [("q0", None, "q1")], "a"), {"S": [["A1"]], "A1": [["epsilon"]]}),
            (automaton(DFA, "q0", set(), [("q0", "a", "q1")], "a"), {"S": [["a", "A1"]]}),
            (automaton(DFA, "q0", {"q0"}, [("q0", "a", "q0")], "a"), {"S": [["a", "S"], ["epsilon"]]}),
        ]
        for a, expected in cases:
            with self.subTest(expected=expected):
                g = RegexEngine.GetGrammar(a)
                self.assertIsInstance(g, Grammar)
                self.assertEqual(g._start_symbol, Symbol("S"))
                self.assertEqual(productions(g), expected)

    def test_production_order_is_transitions_epsilons_finals(self):
        a = automaton(NFA, "q0", {"q0", "q2"}, [("q0", None, "q2"), ("q0", "b", "q1"), ("q0", "a", "q2")], "ab")
        self.assertEqual(productions(RegexEngine.GetGrammar(a)),
                         {"S": [["b", "A2"], ["a", "A1"], ["A1"], ["epsilon"]], "A1": [["epsilon"]]})

    def test_state_id_equal_to_a_symbol_keeps_its_nonterminal(self):
        a = automaton(DFA, "s", {"a"}, [("s", "a", "a"), ("a", "b", "s")], "ab")
        g = RegexEngine.GetGrammar(a)
        self.assertEqual(productions(g), {"S": [["a", "A1"]], "A1": [["b", "S"], ["epsilon"]]})
        self.assertNotEqual(g.to_dict()[Symbol("S")][0][1], Symbol("a", True))

    def test_round_trips_keep_the_language(self):
        automata = [
            automaton(DFA, "q0", {"q1"}, [("q0", "a", "q1"), ("q1", "b", "q0"), ("q1", "c", "q1")]),
            automaton(NFA, "q0", {"q3"}, [("q0", "a", "q1"), ("q0", None, "q2"), ("q2", "b", "q3"),
                                           ("q1", "c", "q3"), ("q3", None, "q0")]),
            automaton(DFA, "q0", {"q0"}, [("q0", "a", "q1"), ("q1", "a", "q0")], "a"),
        ]
        for a in automata:
            with self.subTest(a=a):
                expected = language(a, "abc")
                g = RegexEngine.GetGrammar(a)
                back = RegexEngine.GetAutomaton(g)
                self.assertEqual(language(back, "abc"), expected)
                self.assertEqual(language(RegexEngine.GetAutomaton(RegexEngine.GetGrammar(back)), "abc"), expected)
        rules = ["S -> a A", "A -> b A", "A -> c", "S -> eps"]
        g = grammar(rules)
        first = RegexEngine.GetAutomaton(g)
        again = RegexEngine.GetAutomaton(RegexEngine.GetGrammar(first))
        self.assertEqual(language(again, ABCD), language(first, ABCD))
        self.assertEqual(productions(g), productions(grammar(rules)))  # the grammar is not changed

    def test_argument_left_unchanged_and_errors(self):
        a = automaton(DFA, "q0", {"q1"}, [("q0", "a", "q1")], "a")
        before = (a.transition_function, {s.id for s in a.states})
        g1, g2 = RegexEngine.GetGrammar(automaton=a), RegexEngine.GetGrammar(a)
        self.assertIsNot(g1, g2)
        self.assertEqual(productions(g1), productions(g2))
        self.assertEqual((a.transition_function, {s.id for s in a.states}), before)
        with self.assertRaises(TypeError) as cm:
            RegexEngine.GetGrammar(None)
        self.assertEqual(str(cm.exception), "Argument 'automaton' has incorrect type (expected "
                                            "vantrel.automaton.automaton.Automaton, got NoneType)")
        with self.assertRaises(TypeError):
            RegexEngine.GetGrammar(a, a)

    def test_malformed_alphabet(self):
        with self.assertRaises(TypeError) as cm:
            RegexEngine.GetGrammar(DFA("q0", "q0", {1}))
        self.assertEqual(str(cm.exception), "Expected str, got int")

    def test_half_built_arguments_raise(self):
        for call, arg in [(RegexEngine.GetGrammar, DFA.__new__(DFA)), (RegexEngine.GetAutomaton,
                                                                       Grammar.__new__(Grammar))]:
            with self.subTest(call=call):
                with self.assertRaises((TypeError, ValueError)):
                    call(arg)


if __name__ == "__main__":
    unittest.main()
