import re
import unittest

from vantrel.common.types import Symbol
from vantrel.grammar.grammar import AttributedGrammar, Grammar
from vantrel.parser.stelmark import ParserBuilder, ParserBuildingConflictException
from vantrel.parser.trevash import ParserType

S, E, A, B = Symbol("S"), Symbol("E"), Symbol("A"), Symbol("B")
a, b, c, d, e, plus = (Symbol(t, True) for t in ("a", "b", "c", "d", "e", "+"))


def grammar(start, *productions):
    g = Grammar(start)
    for head, body in productions:
        g._add_production(head, body)
    return g


AMBIGUOUS_SUM = grammar(E, (E, [E, plus, E]), (E, [a]))
UNIT_CYCLE = grammar(S, (S, [S]), (S, [a]))
# LR(1) but not LALR(1): merging the two states of "c ◦" mixes their lookaheads.
LALR_ONLY = grammar(S, (S, [a, A, d]), (S, [b, B, d]), (S, [a, B, e]), (S, [b, A, e]), (A, [c]), (B, [c]))


def conflict(g, kind):
    with unittest.TestCase().assertRaises(ParserBuildingConflictException) as cm:
        ParserBuilder.build_parser(g, kind)
    return cm.exception


class ConflictNoteTest(unittest.TestCase):
    def test_notes_name_items_symbol_and_actions(self):
        # grammar, method, class name, facts the note must state
        cases = [
            (AMBIGUOUS_SUM, ParserType.SLR, "SLRShiftReduceConflictException",
             ["SLR shift/reduce", "on '+'", "E -> E + E \u25e6", "E -> E \u25e6 + E", "shifts '+'",
              "reduces by E -> E + E"]),
            (AMBIGUOUS_SUM, ParserType.LR1, "LR1ShiftReduceConflictException",
             ["LR(1)", "E -> E \u25e6 + E    [lookahead: end of input, +]", "reduces by E -> E + E"]),
            (AMBIGUOUS_SUM, ParserType.LALR1, "LALRShiftReduceConflictException",
             ["LALR(1)", "[lookahead: end of input, +]", "shifts '+'"]),
            (UNIT_CYCLE, ParserType.SLR, "SLRShiftReduceConflictException",
             ["on end of input", "accepts the input", "reduces by S -> S", "S' -> S \u25e6"]),
            (UNIT_CYCLE, ParserType.LALR1, "LALRShiftReduceConflictException",
             ["on end of input", "accepts the input", "reduces by S -> S"]),
            (LALR_ONLY, ParserType.LALR1, "LALRReduceReduceConflictException",
             ["reduce/reduce", "A -> c \u25e6", "B -> c \u25e6", "one action reduces by", "stronger method"]),
        ]
        for g, kind, name, facts in cases:
            with self.subTest(name=name, kind=kind):
                exc = conflict(g, kind)
                self.assertEqual(type(exc).__name__, name)
                # The specified form is untouched: four positional arguments, the default text.
                self.assertEqual(len(exc.args), 4)
                self.assertIs(exc.args[0], exc.state)
                self.assertEqual(str(exc), str(exc.args))
                self.assertEqual(len(exc.__notes__), 1)
                note = exc.__notes__[0]
                for fact in facts:
                    self.assertIn(fact, note)
                self.assertNotIn("\0", note)
                self.assertIsNone(re.search(r"0x[0-9a-f]{6,}|object at", note))
                self.assertIn(f"state {exc.state.index}", note)
                if "ReduceReduce" in name:
                    actions = next(line for line in note.split("\n") if "one action" in line)
                    self.assertIn("A -> c", actions)
                    self.assertIn("B -> c", actions)

    def test_lalr_only_conflict_builds_with_lr1(self):
        self.assertIsNotNone(ParserBuilder.build_parser(LALR_ONLY, ParserType.LR1))


class ParserTypeNoteTest(unittest.TestCase):
    def test_unhandled_type_lists_the_handled_ones(self):
        plain = grammar(S, (S, [a]))
        attributed = AttributedGrammar(S)
        attributed._add_attributed_production(S, [a], lambda view: view[0])
        for value in ("LALR1", 2, None):
            for build, g in ((ParserBuilder.build_parser, plain),
                             (ParserBuilder.build_parser_from_attributed, attributed)):
                with self.subTest(value=value, build=build.__name__):
                    with self.assertRaises(NotImplementedError) as cm:
                        build(g, value)
                    self.assertEqual(cm.exception.args, ())
                    note = cm.exception.__notes__[0]
                    self.assertIn(repr(value), note)
                    for member in ("ParserType.LALR1", "ParserType.SLR", "ParserType.LR1"):
                        self.assertIn(member, note)


if __name__ == "__main__":
    unittest.main()
