"""Nonterminals without productions: a closure that comes to expand one raises KeyError carrying
the symbol, whatever was built before (the integer core and the step-by-step road alike); a
build names it and a production that holds it in a note; one that never stands after a dot
changes nothing."""
import random
import unittest

from vantrel.common.types import Symbol
from vantrel.grammar.grammar import AttributedGrammar
from vantrel.parser.oskel import LR0Item
from vantrel.parser.stelmark import ParserBuilder as PB, ParserBuildingConflictException
from vantrel.parser.trevash import ParserType
import vantrel.parser.stelmark as st

TYPES = (ParserType.SLR, ParserType.LR1, ParserType.LALR1)
BUILDS = (PB.build_parser, PB.build_parser_from_attributed)
S, A, B, X = Symbol("S"), Symbol("A"), Symbol("B"), Symbol("X")
a, c = Symbol("a", True), Symbol("c", True)


class ScriptGrammar(AttributedGrammar):
    """A script's subclass: the builder takes its step-by-step road for it."""


def grammar(productions, start=S, cls=AttributedGrammar):
    g = cls(start)
    for head, body in productions:
        g._add_attributed_production(head, body, lambda view: view[0])
    return g


def entry_without_productions(cls=AttributedGrammar):
    # A stands after a dot and has an entry, an empty set: nothing to add, nothing to raise.
    g = grammar([(S, [c, A, S]), (S, [a])], cls=cls)
    g._productions_by_symbol[A] = set()
    return g


def random_grammar(seed, cls=AttributedGrammar):
    """Small grammars over N0..N3, with M0 and M1 standing in bodies without productions of
    their own, empty bodies and, often, conflicts."""
    rnd = random.Random(seed)
    ts = [Symbol(t, True) for t in "abc"[:rnd.randint(1, 3)]]
    nts = [Symbol("N%d" % i) for i in range(rnd.randint(1, 4))]
    missing = [Symbol("M0"), Symbol("M1")][:rnd.randint(0, 2)]
    g = cls(nts[0])
    for head in nts:
        for _ in range(rnd.randint(1, 3)):
            body = [rnd.choice(ts + nts + missing) for _ in range(rnd.randint(0, 3))]
            g._add_attributed_production(head, body, lambda view: None)
    return g


def table_view(parser):
    def payload(p):
        return (p._head, tuple(p._production)) if hasattr(p, "_production") else p
    return (list(parser._goto_table.items()),
            [(key, (kind, payload(p))) for key, (kind, p) in parser._action_table.items()])


def outcome(build, g, kind):
    try:
        return "built", table_view(build(g, kind))
    except ParserBuildingConflictException as e:
        return type(e).__name__, e.state.index, e.symbol
    except KeyError as e:
        return "KeyError", e.args


class ColdWarmTest(unittest.TestCase):
    def tearDown(self):
        PB.clear_cache()

    def test_random_grammars_give_one_outcome_cold_and_warm(self):
        runs = [(seed, kind, build) for seed in range(100) for kind in TYPES for build in BUILDS]
        cold = {}
        for seed, kind, build in runs:
            PB.clear_cache()
            cold[seed, kind, build] = outcome(build, random_grammar(seed), kind)
            with self.subTest(seed=seed, kind=kind, build=build.__name__, road="step by step"):
                PB.clear_cache()
                self.assertEqual(outcome(build, random_grammar(seed, ScriptGrammar), kind), cold[seed, kind, build])
        self.assertGreater(sum(o[0] == "KeyError" for o in cold.values()), 10)
        self.assertGreater(sum(o[0] == "built" for o in cold.values()), 10)
        # Each build twice, in shuffled order, over the caches all earlier builds filled.
        warm_order = runs * 2
        random.Random(26).shuffle(warm_order)
        PB.clear_cache()
        for seed, kind, build in warm_order:
            with self.subTest(seed=seed, kind=kind, build=build.__name__):
                self.assertEqual(outcome(build, random_grammar(seed), kind), cold[seed, kind, build])


class MissingProductionTest(unittest.TestCase):
    def tearDown(self):
        PB.clear_cache()

    def test_builds_raise_the_symbol_with_a_note(self):
        issue = [(S, [c, A, S])]
        # name, productions, grammar class, warm, symbol raised, facts of the note
        cases = [
            ("issue cold", issue, AttributedGrammar, False, A, ["A stands in S -> c A S but has no production",
                                                                "empty body [] if A may be empty"]),
            ("issue warm", issue, AttributedGrammar, True, A, ["A stands in S -> c A S"]),
            ("issue step by step", issue, ScriptGrammar, False, A, ["A stands in S -> c A S"]),
            ("issue step by step warm", issue, ScriptGrammar, True, A, ["A stands in S -> c A S"]),
            # B stands after a dot first; A behind it never does.
            ("behind another", [(S, [c, B, A]), (S, [a])], AttributedGrammar, True, B, ["B stands in S -> c B A"]),
            ("in the start state", [(S, [A]), (S, [a])], AttributedGrammar, False, A, ["A stands in S -> A"]),
            ("empty grammar", [], AttributedGrammar, False, S,
             ["start symbol S has no production", "_add_attributed_production(S, body, reductor)"]),
            ("empty grammar warm", [], ScriptGrammar, True, S, ["start symbol S has no production"]),
        ]
        for name, productions, cls, warm, symbol, facts in cases:
            for kind in TYPES:
                for build in BUILDS:
                    with self.subTest(name, kind=kind, build=build.__name__):
                        PB.clear_cache()
                        for _ in range(2 if warm else 1):
                            with self.assertRaises(KeyError) as cm:
                                build(grammar(productions, cls=cls), kind)
                        e = cm.exception
                        self.assertIs(type(e), KeyError)
                        self.assertEqual(e.args, (symbol,))
                        self.assertIs(e.args[0], symbol)  # the object the grammar holds
                        self.assertEqual(str(e), str(KeyError(symbol)))
                        self.assertEqual(len(e.__notes__), 1)
                        for fact in facts:
                            self.assertIn(fact, e.__notes__[0])

    def test_plain_grammar_note_names_its_method(self):
        from vantrel.grammar.grammar import Grammar
        with self.assertRaises(KeyError) as cm:
            PB.build_parser(Grammar(S), ParserType.LALR1)
        self.assertIn("g._add_production(S, body)", cm.exception.__notes__[0])

    def test_symbols_never_after_a_dot_change_nothing(self):
        # name, grammar maker, one text the parser takes
        cases = [
            ("unreached body", lambda cls: grammar([(S, [c]), (X, [A, c])], cls=cls)),
            ("entry without productions", entry_without_productions),
        ]
        for name, make in cases:
            for kind in TYPES:
                with self.subTest(name, kind=kind):
                    PB.clear_cache()
                    cold = outcome(PB.build_parser_from_attributed, make(AttributedGrammar), kind)
                    self.assertEqual(cold[0], "built")
                    self.assertEqual(outcome(PB.build_parser_from_attributed, make(AttributedGrammar), kind), cold)
                    PB.clear_cache()
                    self.assertEqual(outcome(PB.build_parser_from_attributed, make(ScriptGrammar), kind), cold)

    def test_failed_closure_is_not_cached(self):
        # The collections and tables on the integer core fail where the step-by-step road does:
        # the same exception, the same closures cached before it, none for the one that failed.
        ops = [PB.get_canonical_lr0_states, PB.get_canonical_lr1_states, PB.get_canonical_lalr_states,
               PB.get_goto_action_tables_slr, PB.get_goto_action_tables_lr1, PB.get_goto_action_tables_lalr]

        def run(op, cls):
            PB.clear_cache()
            with self.assertRaises(KeyError) as cm:
                op(grammar([(S, [c, A, S]), (S, [a])], cls=cls))
            self.assertFalse(hasattr(cm.exception, "__notes__"))
            return cm.exception.args, [list(cache.items()) for cache in
                                       (st._closures, st._closures_lr1, st._closures_lalr)]

        for op in ops:
            with self.subTest(op=op.__name__):
                core = run(op, AttributedGrammar)
                self.assertEqual(core[0], (A,))
                self.assertEqual(core, run(op, ScriptGrammar))
        # The static closure itself.
        g = grammar([(S, [c, A, S])])
        PB.clear_cache()
        with self.assertRaises(KeyError) as cm:
            PB.closure_lr0({LR0Item(S, [c], [A, S])}, g)
        self.assertEqual(cm.exception.args, (A,))
        self.assertEqual(st._closures, {})


if __name__ == "__main__":
    unittest.main()
