import ctypes
import unittest

from tests.regex.quelmor_native import slot
from vantrel.analysis.context import Context
from vantrel.common.types import AST, Symbol
from vantrel.regex import quelmor as q
from vantrel.regex.quelmor import (CharAST, CharRangeAST, CharSetAST, CharSetExplicitAST, ComplementCharSetAST,
                                   ConcatenationAST, ConstantRegexAST, KleeneStarAST, OptionalAST, OrAST,
                                   PositiveClosureAST, RegexAST, RegexASTChildrenSelector, RegexBinaryAST,
                                   RegexUnaryAST, RepeatPatternAST, StringAST)

ARG = r"^Argument '{}' has incorrect type \(expected {}, got {}\)$"


def ch(c, col, line=1):
    return CharAST(c, line, col, line, col + 1)


def span(n):
    return n.start_position + n.end_position


class SubStr(str):
    pass


class SubList(list):
    pass


class SubSymbol(Symbol):
    pass


def add_char(node, c):
    return slot(CharSetExplicitAST, 2, node, c, restype=ctypes.c_int)


class ConstructorTest(unittest.TestCase):
    def assertArgumentError(self, make, name, expected, got):
        with self.assertRaises(TypeError) as cm:
            make()
        self.assertEqual(str(cm.exception), f"Argument '{name}' has incorrect type (expected {expected}, got {got})")

    def test_fixed_symbols_and_fields(self):
        a, b = ch("a", 1), ch("b", 3)
        cases = [
            (a, q.re_char), (OrAST(a, b), q.re_or), (ConstantRegexAST("\\d", 1, 1, 1, 3), q.re_constant),
            (KleeneStarAST(a, 1, 1, 1, 3), q.re_kleene_star), (PositiveClosureAST(a, 1, 1, 1, 3), q.re_positive_closure),
            (OptionalAST(a, 1, 1, 1, 3), q.re_optional), (CharSetExplicitAST(1, 1, 1, 2), q.CHAR_SET),
            (CharRangeAST(a, b), q.CHAR_RANGE), (ComplementCharSetAST(None, 1, 1, 1, 2), q.CHAR_SET),
            (RepeatPatternAST(a, StringAST("1", 1, 3), StringAST("2", 1, 5), 1, 1, 1, 7), q.REPEAT),
            (StringAST("12", 3, 7), q.STRING),
        ]
        for node, symbol in cases:
            with self.subTest(cls=type(node).__name__):
                self.assertIs(node.symbol, symbol)
                self.assertFalse(node.is_error)
        self.assertEqual(a.char, "a")
        self.assertEqual(str(a), "char")

    def test_or_spans_and_children(self):
        a, b = ch("a", 1), ch("b", 3)
        o = OrAST(a, b)
        self.assertEqual(span(o), (1, 1, 1, 4))
        self.assertEqual(str(o), "|")
        self.assertEqual(o.children(), [a, b])
        self.assertIsNot(o.children(), o.children())
        self.assertIs(o.left, a)
        with self.assertRaisesRegex(ValueError, "^start_column must be less than end_column$"):
            OrAST(b, a)

    def test_binary_takes_its_symbol_last(self):
        a, b = ch("a", 1), ch("b", 3)
        node = RegexBinaryAST(a, b, q.re_or)
        self.assertEqual(node.children(), [a, b])
        self.assertIs(RegexBinaryAST(right=b, left=a, symbol=None).symbol, None)
        with self.assertRaisesRegex(TypeError, ARG.format("left", "vantrel.regex.quelmor.RegexAST",
                                                          "vantrel.common.types.Symbol")):
            RegexBinaryAST(q.re_or, a, b)
        for args, name in [((None, b, None), "left"), ((a, None, None), "right")]:
            with self.subTest(name=name):
                with self.assertRaisesRegex(TypeError, ARG.format(name, "vantrel.regex.quelmor.RegexAST", "NoneType")):
                    RegexBinaryAST(*args)
                with self.assertRaisesRegex(TypeError, ARG.format(name, "vantrel.regex.quelmor.RegexAST", "NoneType")):
                    OrAST(*args[:2])

    def test_range(self):
        x, y = ch("x", 2), ch("y", 4)
        r = CharRangeAST(x, y)
        self.assertEqual(span(r), (1, 2, 1, 5))
        self.assertEqual(r.children(), [x, y])
        self.assertEqual((r.next_re, r.preceding_re), (None, None))
        for bad, got in [(ComplementCharSetAST(None, 1, 1, 1, 2), "vantrel.regex.quelmor.ComplementCharSetAST"),
                         (CharSetExplicitAST(1, 1, 1, 2), "vantrel.regex.quelmor.CharSetExplicitAST"),
                         (None, "NoneType")]:
            with self.subTest(got=got):
                self.assertArgumentError(lambda: CharRangeAST(bad, y), "left", "vantrel.regex.quelmor.CharAST", got)

    def test_string(self):
        s = StringAST("12", 3, 7)
        self.assertEqual((span(s), s.string, s.children()), ((3, 7, 3, 9), "12", []))
        with self.assertRaisesRegex(ValueError, "^start_column must be less than end_column$"):
            StringAST("", 3, 7)
        with self.assertRaisesRegex(TypeError, r"^object of type 'NoneType' has no len\(\)$"):
            StringAST(None, 3, 7)
        with self.assertRaisesRegex(OverflowError, "^value too large to convert to int$"):
            StringAST("ab", 1, 2147483647)

    def test_repeat_renames_its_bounds_after_its_span_passed(self):
        r, lo, hi = ch("r", 1), StringAST("1", 1, 3), StringAST("2", 1, 5)
        with self.assertRaisesRegex(ValueError, "^end_line cannot be less than start_line$"):
            RepeatPatternAST(r, lo, hi, 2, 1, 1, 6)
        self.assertEqual((str(lo), str(hi)), ("STRING", "STRING"))
        node = RepeatPatternAST(r, lo, hi, 1, 1, 1, 6)
        self.assertEqual((str(lo), str(hi)), ("min", "max"))
        self.assertEqual(lo.symbol, Symbol("min"))
        self.assertIs(node.min, lo)
        self.assertIs(node.max, hi)
        self.assertIs(node.regex, r)
        self.assertEqual(node.children(), [lo, hi, r])
        other = RepeatPatternAST(None, StringAST("1", 1, 3), StringAST("2", 1, 5), 1, 1, 1, 6)
        self.assertIsNot(other.min.symbol, lo.symbol)
        for args, name in [((r, None, hi), "min_"), ((r, lo, None), "max_")]:
            with self.subTest(name=name):
                with self.assertRaisesRegex(TypeError, ARG.format(name, "vantrel.regex.quelmor.StringAST", "NoneType")):
                    RepeatPatternAST(*args, 1, 1, 1, 6)

    def test_unary_and_closures(self):
        star = KleeneStarAST(None, 1, 1, 1, 2)
        self.assertEqual(star.children(), [None])
        self.assertIsNone(star.regex)
        a = ch("a", 1)
        u = RegexUnaryAST(a, SubSymbol("u"), 1, 1, 1, 3)
        self.assertEqual(u.children(), [a])
        self.assertEqual(str(u), "u")

    def test_concatenation_children_is_the_stored_list(self):
        a, b, c = ch("a", 1), ch("b", 2), ch("c", 3)
        items = [a, b]
        node = ConcatenationAST(items, Symbol("CONCATENATION"), 1, 1, 1, 3)
        self.assertIs(node.children(), items)
        items.append(c)
        self.assertEqual(node.children(), [a, b, c])
        self.assertIsNone(ConcatenationAST(None, None, 1, 1, 1, 3).children())

    def test_char_sets(self):
        e = CharSetExplicitAST(1, 1, 1, 2)
        self.assertEqual((e.char_set, e.children()), (set(), []))
        self.assertEqual(add_char(e, "a"), 0)
        self.assertEqual(add_char(e, "a"), 0)
        self.assertEqual((e.char_set, span(e)), ({"a"}, (1, 1, 1, 4)))
        self.assertIs(e.char_set, e.char_set)  # the live set
        link = CharSetAST(None, 1, 1, 1, 2)
        self.assertEqual(link.children(), [])
        c = ComplementCharSetAST(e, 1, 1, 1, 2)
        self.assertIs(c.char_set, e)
        self.assertEqual(c.children(), [e])

    def test_chain_children_leave_out_missing_links(self):
        from tests.regex.quelmor_native import parse

        chain = parse("[a-cd-fx]")
        self.assertEqual(chain.children(), [chain.preceding_re, chain.next_re])
        self.assertEqual(chain.preceding_re.children(), [chain.preceding_re.preceding_re,
                                                         chain.preceding_re.next_re])

    def test_regex_ast_children_is_abstract(self):
        node = RegexAST(q.re_char, 1, 1, 1, 2)
        with self.assertRaises(NotImplementedError):
            node.children()
        a = ch("a", 1)
        self.assertIsNot(a.children(), a.children())
        with self.assertRaises(TypeError):
            a.children(1)
        with self.assertRaises(TypeError):
            a.children(x=1)

    def test_argument_types(self):
        a = ch("a", 1)
        cases = [
            (lambda: CharAST(SubStr("a"), 1, 1, 1, 2), "char", "str", "SubStr"),
            (lambda: CharAST(1, 1, 1, 1, 2), "char", "str", "int"),
            (lambda: ConstantRegexAST(SubStr("."), 1, 1, 1, 2), "re", "str", "SubStr"),
            (lambda: StringAST(SubStr("1"), 1, 1), "string", "str", "SubStr"),
            (lambda: ConcatenationAST(SubList([a]), None, 1, 1, 1, 2), "sequence", "list", "SubList"),
            (lambda: ConcatenationAST([a], "x", 1, 1, 1, 2), "symbol", "vantrel.common.types.Symbol", "str"),
            (lambda: KleeneStarAST(StringAST("1", 1, 1), 1, 1, 1, 2), "regex", "vantrel.regex.quelmor.RegexAST",
             "vantrel.regex.quelmor.StringAST"),
            (lambda: ComplementCharSetAST(a, 1, 1, 1, 2), "char_set", "vantrel.regex.quelmor.CharSetAST",
             "vantrel.regex.quelmor.CharAST"),
        ]
        for make, name, expected, got in cases:
            with self.subTest(name=name, got=got):
                self.assertArgumentError(make, name, expected, got)
        self.assertIs(CharAST(None, 1, 1, 1, 2).char, None)
        self.assertEqual(str(RegexAST(SubSymbol("s"), 1, 1, 1, 2)), "s")

    def test_integer_parameters(self):
        self.assertEqual(span(CharAST("a", 1.9, True, 2, 3.5)), (1, 1, 2, 3))
        with self.assertRaisesRegex(OverflowError, "^value too large to convert to int$"):
            CharAST("a", 1, 1, 1, 2147483648)
        with self.assertRaisesRegex(TypeError, "^an integer is required$"):
            CharAST("a", "1", 1, 1, 2)
        with self.assertRaisesRegex(ValueError, "^start_line and start_column must be non-negative values$"):
            CharAST("a", -1, 1, 1, 2)
        # Integers are converted before the objects are checked.
        with self.assertRaisesRegex(TypeError, "^an integer is required$"):
            CharAST(1, None, 1, 1, 2)

    def test_arity_and_keywords(self):
        self.assertEqual(CharAST(char="a", start_line=1, start_column=1, end_line=1, end_column=2).char, "a")
        with self.assertRaisesRegex(TypeError, r"takes exactly 5 positional arguments \(4 given\)"):
            CharAST("a", 1, 1, 1)
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'c'"):
            CharAST("a", 1, 1, 1, 2, c=1)
        with self.assertRaisesRegex(TypeError, "multiple values for keyword argument 'char'"):
            CharAST("a", 1, 1, 1, 2, char="b")

    def test_properties_are_read_only(self):
        a = ch("a", 1)
        with self.assertRaises(AttributeError):
            a.char = "b"
        with self.assertRaises(AttributeError):
            OrAST(a, ch("b", 2)).left = a

    def test_names_are_read_when_a_node_is_made(self):
        saved = q.re_char
        try:
            q.re_char = Symbol("other", True)
            self.assertEqual(str(ch("a", 1)), "other")
            del q.re_char
            with self.assertRaisesRegex(NameError, "^name 're_char' is not defined$"):
                ch("a", 1)
        finally:
            q.re_char = saved

    def test_half_built_nodes_do_not_crash(self):
        for cls in (RegexAST, CharAST, RegexBinaryAST, ConcatenationAST, OrAST, ConstantRegexAST, RegexUnaryAST,
                    KleeneStarAST, PositiveClosureAST, OptionalAST, CharSetAST, CharSetExplicitAST, CharRangeAST,
                    ComplementCharSetAST, RepeatPatternAST, StringAST):
            with self.subTest(cls=cls.__name__):
                node = cls.__new__(cls)
                self.assertEqual(repr(node), f"<{cls.__name__} 0:0-0:0>")  # no symbol yet: class and span
                try:
                    node.children()
                except (NotImplementedError, TypeError):
                    pass
                if isinstance(node, RegexAST):
                    try:
                        node.automaton
                    except (NotImplementedError, TypeError, ValueError, AttributeError):
                        pass


class OverrideTest(unittest.TestCase):
    def test_children_override_seen_by_the_selector(self):
        class Tupled(CharAST):
            def children(self):
                return ("x",)

        class Nothing(CharAST):
            def children(self):
                return None

        selector = RegexASTChildrenSelector()
        with self.assertRaisesRegex(TypeError, "^Expected list, got tuple$"):
            selector.select_children(Tupled("a", 1, 1, 1, 2), None)
        self.assertIsNone(selector.select_children(Nothing("a", 1, 1, 1, 2), Context.__new__(Context)))

    def test_subclass_without_override_keeps_its_base_behaviour(self):
        class Mine(OrAST):
            pass

        a, b = ch("a", 1), ch("b", 2)
        self.assertEqual(RegexASTChildrenSelector().select_children(Mine(a, b), None), [a, b])
        self.assertIsInstance(Mine(a, b), AST)


if __name__ == "__main__":
    unittest.main()
