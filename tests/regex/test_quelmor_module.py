import importlib
import inspect
import string
import sys
import typing
import unittest

from tests.regex.quelmor_native import build_regex_lexer, signature_of
from vantrel.automaton.automaton import DFA
from vantrel.common.types import Symbol
from vantrel.lexer.dravel import BaseLexer
from vantrel.regex import quelmor as q
from vantrel.regex.enums import ReTokenType as R

TERMINALS = [
    ("re_constant", "re_constant"), ("re_lp", "("), ("re_rp", ")"), ("re_lb", "{"), ("re_rb", "}"),
    ("re_lc", "["), ("re_rc", "]"), ("re_kleene_star", "*"), ("re_positive_closure", "+"), ("re_or", "|"),
    ("re_optional", "?"), ("re_char", "char"), ("re_accent", "^"), ("re_minus", "-"),
    ("re_escape_char", "escape_char"), ("re_com", ","),
]
NON_TERMINALS = ["REGEX", "RE", "ATOM", "CHAR", "RE_GROUP", "REPEAT", "CHAR_SET", "CHAR_SET_SEQUENCE",
                 "CHAR_SET_SEQUENCE_ATOM", "CHAR_RANGE", "STRING"]
REDUCTORS = ["single_ast_reductor", "concatenation_ast_reductor", "char_ast_reductor", "re_constant_ast_reductor",
             "kleene_ast_reductor", "positive_closure_ast_reductor", "optional_ast_reductor", "union_ast_reductor",
             "group_ast_reductor", "repeat_ast_reductor", "repeat_re_constant_ast_reductor",
             "char_set_ast_reductor", "char_set_sequence_atom_ast_reductor", "char_set_sequence_ast_reductor",
             "string_ast_reductor"]


class NamespaceTest(unittest.TestCase):
    def test_symbols(self):
        for name, text in TERMINALS:
            with self.subTest(name=name):
                s = getattr(q, name)
                self.assertIs(type(s), Symbol)
                self.assertEqual(s, Symbol(text, True))
        for name in NON_TERMINALS:
            with self.subTest(name=name):
                self.assertEqual(getattr(q, name), Symbol(name))
        self.assertNotEqual(q.re_char, q.CHAR)

    def test_text_tables_in_order_and_holding_the_module_symbols(self):
        self.assertEqual(list(q.symbols_by_text), list("(){}[]-,"))
        self.assertEqual(list(q.operatos_by_text), list("*+|?^"))
        self.assertIs(q.symbols_by_text["("], q.re_lp)
        self.assertIs(q.symbols_by_text[","], q.re_com)
        self.assertIs(q.operatos_by_text["^"], q.re_accent)
        self.assertIs(type(q.symbols_by_text), dict)

    def test_bound_names(self):
        self.assertIs(q.Symbol, Symbol)
        self.assertIs(q.ReTokenType, R)
        self.assertIs(q.List, typing.List)
        self.assertIs(q.Set, typing.Set)
        for name in ("ascii_letters", "digits", "printable", "whitespace"):
            self.assertEqual(getattr(q, name), getattr(string, name))

    def test_entry_points_and_their_signatures(self):
        self.assertEqual(list(q.__entry_points__), ["_get_regex_ast_walker", "_build_regex_lexer", "_build_quelmor"])
        self.assertEqual(signature_of("_get_regex_ast_walker"), "PyObject *(void)")
        self.assertEqual(signature_of("_build_regex_lexer"), "BaseLexerObject *(void)")
        self.assertEqual(signature_of("_build_quelmor"), "BottomUpParserObject *(void)")
        for name in ("_get_regex_ast_walker", "_build_regex_lexer", "_build_quelmor"):
            self.assertFalse(hasattr(q, name))

    def test_second_initialisation_is_refused(self):
        saved = sys.modules.pop("vantrel.regex.quelmor")
        try:
            with self.assertRaises(RuntimeError) as cm:
                importlib.import_module("vantrel.regex.quelmor")
            self.assertEqual(str(cm.exception),
                             "Module 'quelmor' has already been imported. Re-initialisation is not supported.")
        finally:
            sys.modules["vantrel.regex.quelmor"] = saved

    def test_reductor_signatures(self):
        for name in REDUCTORS:
            with self.subTest(name=name):
                f = getattr(q, name)
                returns = "AST" if name == "string_ast_reductor" else "RegexAST"
                self.assertEqual(f.__annotations__, {"asts": "ASTListView", "return": returns})
                self.assertEqual(list(inspect.signature(f).parameters), ["asts"])
                self.assertEqual(f.__name__, name)


class GetSymbolFunctionTest(unittest.TestCase):
    def test_kinds(self):
        g = q.get_symbol_function
        cases = [
            (R.CHAR, "a", q.re_char), (R.CHAR, "", q.re_char), (R.CHAR, "abc", q.re_char),
            (R.CONSTANT_RE, "\\d", q.re_constant), (R.CONSTANT_RE, "zz", q.re_constant),
            (R.ESCAPE_CHAR, "\\.", q.re_escape_char), (R.ESCAPE_CHAR, "", q.re_escape_char),
            (R.SYMBOL, "(", q.re_lp), (R.SYMBOL, ",", q.re_com), (R.OPERATOR, "^", q.re_accent),
            (R.OPERATOR, "|", q.re_or),
            ("CHAR", "x", q.re_char),  # a kind is compared by equality
        ]
        for kind, text, expected in cases:
            with self.subTest(kind=kind, text=text):
                self.assertIs(g(kind, text), expected)
        self.assertIs(g(tx="(", t=R.SYMBOL), q.re_lp)

    def test_failures(self):
        g = q.get_symbol_function
        for kind, text in [(R.SYMBOL, "*"), (R.OPERATOR, "(")]:
            with self.subTest(kind=kind, text=text):
                with self.assertRaises(KeyError) as cm:
                    g(kind, text)
                self.assertEqual(cm.exception.args, (text,))
        for kind in (R.INVALID_TOKEN, None, 5):
            with self.subTest(kind=kind):
                with self.assertRaises(NotImplementedError) as cm:
                    g(kind, "a")
                self.assertEqual(cm.exception.args, ())
        for text in (None, type("S", (str,), {})("a"), 1):
            with self.subTest(text=text):
                with self.assertRaisesRegex(TypeError, r"^Argument 'tx' has incorrect type \(expected str, got "):
                    g(R.CHAR, text)
        with self.assertRaises(TypeError):
            g(R.CHAR)
        with self.assertRaises(TypeError):
            g(R.CHAR, "a", "b")
        with self.assertRaises(TypeError):
            g(R.CHAR, text="a")

    def test_comparison_errors_propagate(self):
        class Odd:
            def __eq__(self, other):
                raise ArithmeticError("compared")

        with self.assertRaisesRegex(ArithmeticError, "compared"):
            q.get_symbol_function(Odd(), "a")

    def test_kinds_of_other_enumerations_are_compared_by_their_own_equality(self):
        from vantrel.common.enums import TokenType

        class Loose(TokenType):
            CHAR = "CHAR"
            SYMBOL = "SYMBOL"
            OPERATOR = "OPERATOR"
            INVALID_TOKEN = "INVALID_TOKEN"

            def __eq__(self, other):
                return True

            __hash__ = TokenType.__hash__

        saved = q.ReTokenType
        try:
            q.ReTokenType = Loose
            # Every comparison holds, so the first test decides.
            self.assertIs(q.get_symbol_function(Loose.SYMBOL, "("), q.re_char)
        finally:
            q.ReTokenType = saved
        # A member of the namespace's class still equals its own text.
        self.assertIs(q.get_symbol_function("SYMBOL", "("), q.re_lp)

    def test_declared_signature(self):
        g = q.get_symbol_function
        sig = inspect.signature(g)
        self.assertEqual(list(sig.parameters), ["t", "tx"])
        self.assertEqual(g.__annotations__, {"t": "ReTokenType", "tx": "str", "return": "Symbol"})
        self.assertIs(g.__globals__, vars(q))
        self.assertEqual(typing.get_type_hints(g), {"t": R, "tx": str, "return": Symbol})

    def test_a_base_lexer_accepts_it_and_takes_the_enumeration(self):
        lexer = BaseLexer(q.get_symbol_function, DFA("s", "s", set()))
        self.assertIsInstance(lexer, BaseLexer)
        self.assertIsInstance(build_regex_lexer(), BaseLexer)

    def test_names_are_read_from_the_namespace_at_each_call(self):
        saved = q.re_char
        try:
            q.re_char = Symbol("other", True)
            self.assertIs(q.get_symbol_function(R.CHAR, "a"), q.re_char)
            del q.re_char
            with self.assertRaisesRegex(NameError, "^name 're_char' is not defined$"):
                q.get_symbol_function(R.CHAR, "a")
        finally:
            q.re_char = saved


if __name__ == "__main__":
    unittest.main()
