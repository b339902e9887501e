import unittest

from tests.parser import postponed_reductors
from vantrel.common.enums import TokenType
from vantrel.common.types import AST, ASTListView, ErrorAST, Symbol, Token
from vantrel.grammar.grammar import AttributedGrammar, Production
from vantrel.lexer.lexer import Lexer
from vantrel.parser.parser import BottomUpParser
from vantrel.parser.stelmark import ParserBuilder
from vantrel.parser.trevash import ParserType


class K(TokenType):
    A = "A"
    END = "END"
    INVALID_TOKEN = "INVALID_TOKEN"


S, a, END = Symbol("S"), Symbol("a", True), Symbol("\0", True)


def s_to_a(build, kind):
    """A parser of the grammar S -> a."""
    g = AttributedGrammar(S)
    g._add_attributed_production(S, [a], lambda view: view[0])
    return build(g, kind)


class EndTokenReadTwiceTest(unittest.TestCase):
    def test_note_says_reset(self):
        parser = s_to_a(ParserBuilder.build_parser_from_attributed, ParserType.LALR1)
        tokens = [Token("a", K.A, a, 1, 1), Token("\0", K.END, END, 1, 2)]
        self.assertIsNotNone(parser.parse(iter(tokens)))
        with self.assertRaises(ValueError) as cm:
            parser.parse(iter(tokens))
        self.assertEqual(cm.exception.args, ("EOF token already readed",))
        self.assertEqual(len(cm.exception.__notes__), 1)
        self.assertIn("parser.reset()", cm.exception.__notes__[0])
        parser.reset()
        self.assertIsNotNone(parser.parse(iter(tokens)))

    def test_note_names_the_token_that_ended_this_parse(self):
        parser = s_to_a(ParserBuilder.build_parser_from_attributed, ParserType.LALR1)
        first = Token("a", K.A, a, 1, 1)
        cases = [  # tokens, the token named, whether the NUL advice applies
            ([first, Token("\0", K.INVALID_TOKEN, END, 1, 2), Token("\0", K.END, END, 1, 3)],
             "'\\x00' (K.INVALID_TOKEN) at 1:2", True),
            ([first, Token("\0", K.END, END, 1, 2), first], "'\\x00' (K.END) at 1:2", False)]
        for tokens, named, nul in cases:
            with self.subTest(named):
                parser.reset()
                with self.assertRaises(ValueError) as cm:
                    parser.parse(iter(tokens))
                self.assertEqual(cm.exception.args, ("EOF token already readed",))
                (note,) = cm.exception.__notes__
                self.assertIn("ended its input at the token " + named + ", before its last token", note)
                self.assertNotIn("parser.reset()", note)
                self.assertEqual("Symbol(text) for invalid tokens" in note, nul)

    def test_a_nul_in_scanned_text(self):
        def symbol(kind: K, text: str) -> Symbol:
            return Symbol(text, True)

        lexer = Lexer(symbol, " ")
        lexer.add_token_regex(1, K.A, "a")
        lexer.set_eof_token("\0", K.END)
        parser = s_to_a(ParserBuilder.build_parser_from_attributed, ParserType.SLR)
        lexer.load_text("a\0")
        with self.assertRaises(ValueError) as cm:
            parser.parse(lexer.tokens)
        self.assertIn("'\\x00' (K.INVALID_TOKEN) at 1:2", cm.exception.__notes__[0])


class MissingReductorNoteTest(unittest.TestCase):
    def test_parser_built_without_reductors(self):
        parser = s_to_a(ParserBuilder.build_parser, ParserType.LALR1)
        tokens = [Token("a", K.A, a, 1, 1), Token("\0", K.END, END, 1, 2)]
        with self.assertRaises(KeyError) as cm:
            parser.parse(iter(tokens))
        production = Production(S, [a])
        self.assertEqual(cm.exception.args, (production._hash,))
        (note,) = cm.exception.__notes__
        for fact in ("No reductor is registered for S -> a;", "parser[production] = f",
                     "build_parser_from_attributed"):
            self.assertIn(fact, note)
        def first(view) -> AST:
            return view[0]

        parser.reset()
        parser[production] = first
        self.assertEqual(parser.parse(iter(tokens)).text, "a")


class TokenWithoutSymbolNoteTest(unittest.TestCase):
    def test_note_names_the_token(self):
        g = AttributedGrammar(S)
        g._add_attributed_production(S, [a, S], lambda view: view[0])
        g._add_attributed_production(S, [a], lambda view: view[0])
        parser = ParserBuilder.build_parser_from_attributed(g, ParserType.LALR1)
        with self.assertRaises(TypeError) as cm:
            parser.parse(iter([Token("a", K.A, a, 1, 1), Token("b", K.A, None, 1, 3)]))
        self.assertEqual(str(cm.exception), "Cannot convert NoneType to vantrel.common.types.Symbol")
        (note,) = cm.exception.__notes__
        self.assertIn("The token 'b' (K.A) at 1:3 has no symbol", note)
        self.assertIn("symbol callback returned None", note)


class ReductorSignatureNoteTest(unittest.TestCase):
    def test_note_names_what_is_wrong(self):
        def two(view, other) -> AST:
            pass

        def none() -> AST:
            pass

        def as_list(view: list) -> AST:
            pass

        def no_return(view: ASTListView):
            pass

        def texts(view: "ASTListView") -> "AST":
            pass

        def returns_int(view) -> int:
            pass

        cases = [(two, ["2 parameters", "(view, other)"]), (none, ["0 parameters"]),
                 (as_list, ["parameter", "<class 'list'>", "ASTListView"]),
                 (no_return, ["result", "no annotation", "AST is expected"]),
                 (texts, ["parameter", "'ASTListView', a text (as under from __future__ import annotations): "
                                       "this check does not resolve texts"]),
                 (returns_int, ["result", "<class 'int'>"])]
        production = Production(S, [a])
        for reductor, facts in cases:
            with self.subTest(reductor=reductor.__name__):
                parser = BottomUpParser("I0", {}, {})
                with self.assertRaises(ValueError) as cm:
                    parser[production] = reductor
                self.assertEqual(cm.exception.args, ("invalid reductor function signature",))
                note = cm.exception.__notes__[0]
                for fact in facts + ["def reduce(view: ASTListView) -> AST"]:
                    self.assertIn(fact, note)

    def test_note_says_texts_are_not_resolved(self):
        def bare(view) -> "AST":
            pass

        cases = [(name, fn, "parameter") for name, fn in
                 postponed_reductors.shapes(postponed_reductors.reduce, postponed_reductors.reduce_after_one).items()]
        cases.append(("unannotated parameter", bare, "result"))
        production = Production(S, [a])
        for name, reductor, where in cases:
            with self.subTest(reductor=name):
                with self.assertRaises(ValueError) as cm:
                    BottomUpParser("I0", {}, {})[production] = reductor
                self.assertIs(type(cm.exception), ValueError)
                self.assertEqual(cm.exception.args, ("invalid reductor function signature",))
                self.assertEqual(str(cm.exception), "invalid reductor function signature")
                note = cm.exception.__notes__[0]
                self.assertIn(f"The reductor's {where} in", note)
                self.assertIn("a text (as under from __future__ import annotations): this check does not resolve texts",
                              note)

class ReductorResultNoteTest(unittest.TestCase):
    def test_note_names_the_production_and_the_result(self):
        cases = [(5, "Cannot convert int to vantrel.common.types.AST", ["returned 5 (int)", "not a node"]),
                 (None, "Cannot convert NoneType to vantrel.common.types.AST", ["returned None", "without return"]),
                 (Symbol("x"), "Cannot convert vantrel.common.types.Symbol to vantrel.common.types.AST",
                  ["returned x (vantrel.common.types.Symbol)"]),
                 (ErrorAST(None, 1, 1, 1, 2, None), "'NoneType' object is not iterable",
                  ["returned <ErrorAST 1:1-1:2>", "a set of error records"])]
        for result, text, facts in cases:
            with self.subTest(text):
                g = AttributedGrammar(S)
                g._add_attributed_production(S, [a, S], lambda view: result)
                g._add_attributed_production(S, [], lambda view: AST(None, 1, 1, 1, 2))
                parser = ParserBuilder.build_parser_from_attributed(g, ParserType.LALR1)
                with self.assertRaises(TypeError) as cm:
                    parser.parse(iter([Token("a", K.A, a, 1, 1), Token("\0", K.END, END, 1, 2)]))
                self.assertEqual(cm.exception.args, (text,))
                (note,) = cm.exception.__notes__
                for fact in facts + ["The reductor of S -> a S "]:
                    self.assertIn(fact, note)


if __name__ == "__main__":
    unittest.main()
