import unittest

from tests.regex.quelmor_native import view_of
from vantrel.common.types import ASTListView, Symbol, Token
from vantrel.regex import quelmor as q
from vantrel.regex.enums import ReTokenType as R
from vantrel.regex.quelmor import (CharAST, CharRangeAST, CharSetAST, CharSetExplicitAST, ComplementCharSetAST,
                                   ConcatenationAST, ConstantRegexAST, KleeneStarAST, OptionalAST, OrAST,
                                   PositiveClosureAST, RepeatPatternAST, StringAST)

REDUCTORS = ["single_ast_reductor", "concatenation_ast_reductor", "char_ast_reductor", "re_constant_ast_reductor",
             "kleene_ast_reductor", "positive_closure_ast_reductor", "optional_ast_reductor", "union_ast_reductor",
             "group_ast_reductor", "repeat_ast_reductor", "repeat_re_constant_ast_reductor",
             "char_set_ast_reductor", "char_set_sequence_atom_ast_reductor", "char_set_sequence_ast_reductor",
             "string_ast_reductor"]


def tok(text, kind, col, symbol=None):
    return Token(text, kind, symbol, 1, col)


def ch(c, col):
    return CharAST(c, 1, col, 1, col + 1)


def span(n):
    return n.start_position + n.end_position


class ArgumentTest(unittest.TestCase):
    def test_every_reductor_checks_its_argument(self):
        for name in REDUCTORS:
            f = getattr(q, name)
            with self.subTest(name=name):
                with self.assertRaises(TypeError) as cm:
                    f()
                self.assertEqual(str(cm.exception), f"{name}() takes exactly 1 positional argument (0 given)")
                with self.assertRaises(TypeError) as cm:
                    f(view_of([]), view_of([]))
                self.assertEqual(str(cm.exception), f"{name}() takes exactly 1 positional argument (2 given)")
                for bad, got in [(None, "NoneType"), ([], "list")]:
                    with self.assertRaises(TypeError) as cm:
                        f(bad)
                    self.assertEqual(str(cm.exception), "Argument 'asts' has incorrect type "
                                                        f"(expected vantrel.common.types.ASTListView, got {got})")
                with self.assertRaisesRegex(IndexError, "^ASTListView index out of range$"):
                    f(asts=view_of([]))

    def test_items_of_the_wrong_class(self):
        t = tok("a", R.CHAR, 1)
        with self.assertRaises(TypeError) as cm:
            q.single_ast_reductor(view_of([t]))
        self.assertEqual(str(cm.exception),
                         "Cannot convert vantrel.common.types.Token to vantrel.regex.quelmor.RegexAST")
        with self.assertRaisesRegex(TypeError, "^Cannot convert vantrel.regex.quelmor.CharAST to "
                                               "vantrel.common.types.Token$"):
            q.char_ast_reductor(view_of([ch("a", 1)]))
        with self.assertRaisesRegex(TypeError, "^Cannot convert vantrel.regex.quelmor.CharAST to "
                                               "vantrel.regex.quelmor.StringAST$"):
            q.repeat_ast_reductor(view_of([ch("a", 1), t, ch("1", 3), t, ch("2", 5), t]))
        with self.assertRaisesRegex(IndexError, "^string index out of range$"):
            q.char_ast_reductor(view_of([tok("\\", R.ESCAPE_CHAR, 1)]))


class ReductorTest(unittest.TestCase):
    def test_concatenation_grows_in_place(self):
        a, b, c = ch("a", 1), ch("b", 2), ch("c", 3)
        node = q.concatenation_ast_reductor(view_of([a, b]))
        self.assertIsInstance(node, ConcatenationAST)
        self.assertEqual(node.symbol, Symbol("CONCATENATION"))
        self.assertEqual((node.children(), span(node)), ([a, b], (1, 1, 1, 3)))
        self.assertIs(q.concatenation_ast_reductor(view_of([node, c])), node)
        self.assertEqual((node.children(), span(node)), ([a, b, c], (1, 1, 1, 3)))

    def test_characters_and_constants(self):
        node = q.char_ast_reductor(view_of([tok("\\*", R.ESCAPE_CHAR, 4)]))
        self.assertEqual((node.char, span(node)), ("*", (1, 4, 1, 6)))
        self.assertEqual(q.char_ast_reductor(view_of([tok("\\", R.CHAR, 1)])).char, "\\")
        const = q.re_constant_ast_reductor(view_of([tok("\\d", R.CONSTANT_RE, 2)]))
        self.assertIsInstance(const, ConstantRegexAST)
        self.assertEqual((const.re_constant, span(const)), ("\\d", (1, 2, 1, 4)))

    def test_closures_union_group(self):
        a, star = ch("a", 1), tok("*", R.OPERATOR, 2)
        for name, cls in [("kleene_ast_reductor", KleeneStarAST), ("positive_closure_ast_reductor", PositiveClosureAST),
                          ("optional_ast_reductor", OptionalAST)]:
            with self.subTest(name=name):
                node = getattr(q, name)(view_of([a, star]))
                self.assertIs(type(node), cls)
                self.assertEqual((node.regex, span(node)), (a, (1, 1, 1, 3)))
        b = ch("b", 3)
        union = q.union_ast_reductor(view_of([a, tok("|", R.OPERATOR, 2), b]))
        self.assertIs(type(union), OrAST)
        self.assertEqual(union.children(), [a, b])
        self.assertIs(q.group_ast_reductor(view_of([tok("(", R.SYMBOL, 1), b, tok(")", R.SYMBOL, 4)])), b)

    def test_repetitions(self):
        t = tok("{", R.SYMBOL, 2)
        lo, hi = StringAST("1", 1, 3), StringAST("2", 1, 5)
        close = tok("}", R.SYMBOL, 6)
        a = ch("a", 1)
        node = q.repeat_ast_reductor(view_of([a, t, lo, t, hi, close]))
        self.assertIsInstance(node, RepeatPatternAST)
        self.assertEqual((node.children(), span(node)), ([lo, hi, a], (1, 1, 1, 7)))
        lo, hi = StringAST("1", 1, 4), StringAST("2", 1, 6)
        node = q.repeat_re_constant_ast_reductor(view_of([tok("\\d", R.CONSTANT_RE, 1), t, lo, t, hi,
                                                          tok("}", R.SYMBOL, 7)]))
        self.assertEqual(span(node), (1, 1, 1, 8))
        self.assertIsInstance(node.regex, ConstantRegexAST)
        self.assertEqual(span(node.regex), (1, 1, 1, 3))

    def test_bounds_accumulate_in_place(self):
        first = q.string_ast_reductor(view_of([ch("1", 3)]))
        self.assertEqual((first.string, span(first)), ("1", (1, 3, 1, 4)))
        self.assertIs(q.string_ast_reductor(view_of([first, ch("2", 4)])), first)
        self.assertIs(q.string_ast_reductor(view_of([first, ch(",", 5)])), first)
        self.assertEqual((first.string, span(first)), ("12,", (1, 3, 1, 4)))
        with self.assertRaisesRegex(TypeError, "can only concatenate str"):
            q.string_ast_reductor(view_of([first, CharAST(None, 1, 6, 1, 7)]))
        self.assertEqual(first.string, "12,")  # a failed call changes nothing

    def test_bracket_sets(self):
        a = q.char_set_sequence_atom_ast_reductor(view_of([ch("a", 2)]))
        self.assertIsInstance(a, CharSetExplicitAST)
        self.assertEqual((a.char_set, span(a)), ({"a"}, (1, 2, 1, 4)))
        from_token = q.char_set_sequence_atom_ast_reductor(view_of([tok("xy", R.CHAR, 2)]))
        self.assertEqual((from_token.char_set, span(from_token)), ({"x", "y"}, (1, 2, 1, 4)))
        r = q.char_set_sequence_atom_ast_reductor(view_of([ch("a", 2), tok("-", R.SYMBOL, 3), ch("c", 4)]))
        self.assertIsInstance(r, CharRangeAST)
        self.assertEqual(span(r), (1, 2, 1, 5))
        with self.assertRaisesRegex(TypeError, "^Cannot convert vantrel.regex.quelmor.CharAST to "
                                               "vantrel.common.types.Token$"):
            q.char_set_sequence_atom_ast_reductor(view_of([ch("a", 2), ch("-", 3), ch("c", 4)]))
        b = q.char_set_sequence_atom_ast_reductor(view_of([ch("b", 3)]))
        self.assertIs(q.char_set_sequence_ast_reductor(view_of([a, b])), a)
        self.assertEqual((a.char_set, span(a)), ({"a", "b"}, (1, 2, 1, 5)))
        chain = q.char_set_sequence_ast_reductor(view_of([r, a]))
        self.assertIs(type(chain), CharSetAST)
        self.assertIs(chain.symbol, q.CHAR_SET_SEQUENCE)
        self.assertEqual((chain.preceding_re, chain.next_re), (r, a))
        x = q.char_set_sequence_atom_ast_reductor(view_of([ch("x", 9)]))
        self.assertIs(q.char_set_sequence_ast_reductor(view_of([chain, x])), chain)
        self.assertEqual(a.char_set, {"a", "b", "x"})
        with self.assertRaisesRegex(TypeError, "^Cannot convert vantrel.regex.quelmor.CharAST to "
                                               "vantrel.regex.quelmor.CharRangeAST$"):
            q.char_set_sequence_ast_reductor(view_of([a, ch("q", 1)]))

    def test_bracket_set(self):
        inner = CharSetExplicitAST(1, 2, 1, 4)
        lc = tok("[", R.SYMBOL, 1)
        self.assertIs(q.char_set_ast_reductor(view_of([lc, inner, tok("]", R.SYMBOL, 4)])), inner)
        node = q.char_set_ast_reductor(view_of([lc, tok("^", R.OPERATOR, 2), inner, tok("]", R.SYMBOL, 5)]))
        self.assertIsInstance(node, ComplementCharSetAST)
        self.assertEqual((node.char_set, span(node)), (inner, (1, 1, 1, 4)))


if __name__ == "__main__":
    unittest.main()
