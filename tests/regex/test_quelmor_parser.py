import unittest

from tests.regex.quelmor_native import build_quelmor, parse
from vantrel.parser.parser import BottomUpParser
from vantrel.regex import quelmor as q


def shape(n):
    """A nested tuple naming each node's class and its parts."""
    name = type(n).__name__
    if isinstance(n, q.CharAST):
        return n.char
    if isinstance(n, q.ConstantRegexAST):
        return ("const", n.re_constant)
    if isinstance(n, q.ConcatenationAST):
        return ("cat",) + tuple(shape(c) for c in n.children())
    if isinstance(n, q.OrAST):
        return ("|", shape(n.left), shape(n.right))
    if isinstance(n, q.RegexUnaryAST):
        return ({"KleeneStarAST": "*", "PositiveClosureAST": "+", "OptionalAST": "?"}[name], shape(n.regex))
    if isinstance(n, q.RepeatPatternAST):
        return ("{}", shape(n.regex), n.min.string, n.max.string)
    if isinstance(n, q.CharSetExplicitAST):
        return ("set", "".join(sorted(n.char_set)))
    if isinstance(n, q.CharRangeAST):
        return ("range", n.left.char, n.right.char)
    if isinstance(n, q.ComplementCharSetAST):
        return ("not", shape(n.char_set))
    if type(n) is q.CharSetAST:
        return ("chain", shape(n.preceding_re), shape(n.next_re))
    raise AssertionError(name)


def span(n):
    return n.start_position + n.end_position


class TreeShapeTest(unittest.TestCase):
    def test_shapes(self):
        cases = [
            ("a", "a"),
            ("ab", ("cat", "a", "b")),
            ("abc", ("cat", "a", "b", "c")),
            ("a|b|c", ("|", ("|", "a", "b"), "c")),
            ("ab|cd", ("|", ("cat", "a", "b"), ("cat", "c", "d"))),
            ("a|bc", ("|", "a", ("cat", "b", "c"))),
            ("ab*", ("cat", "a", ("*", "b"))),
            ("a*+?", ("?", ("+", ("*", "a")))),
            ("(ab)*", ("*", ("cat", "a", "b"))),
            ("(ab)c", ("cat", "a", "b", "c")),
            ("(ab)(cd)", ("cat", "a", "b", ("cat", "c", "d"))),
            ("((a))", "a"),
            ("(a|b)*c", ("cat", ("*", ("|", "a", "b")), "c")),
            ("a{2,3}", ("{}", "a", "2", "3")),
            ("a{1,2}*", ("*", ("{}", "a", "1", "2"))),
            ("(ab){1,2}*", ("*", ("{}", ("cat", "a", "b"), "1", "2"))),
            ("\\d{1,3}", ("{}", ("const", "\\d"), "1", "3")),
            (".{0,5}", ("{}", ("const", "."), "0", "5")),
            ("[ab]{2,2}", ("{}", ("set", "ab"), "2", "2")),
            ("a{12,3}", ("{}", "a", "12", "3")),
            ("a{x,y}", ("{}", "a", "x", "y")),
            ("a{1\\,,2}", ("{}", "a", "1,", "2")),
            ("\\d\\D\\s\\S\\w\\W.", ("cat",) + tuple(("const", c) for c in ["\\d", "\\D", "\\s", "\\S", "\\w", "\\W",
                                                                              "."])),
            ("\\(\\)", ("cat", "(", ")")),
            ("\\\\", ("cat", "\\", "\\")),
            (" ", " "),
            ("[a-z]", ("range", "a", "z")),
            ("[abc]", ("set", "abc")),
            ("[aa]", ("set", "a")),
            ("[a-cx]", ("chain", ("range", "a", "c"), ("set", "x"))),
            ("[a-cxy]", ("chain", ("range", "a", "c"), ("set", "xy"))),
            ("[xa-c]", ("chain", ("set", "x"), ("range", "a", "c"))),
            ("[a-cd-f]", ("chain", ("range", "a", "c"), ("range", "d", "f"))),
            ("[a-cxd-f]", ("chain", ("chain", ("range", "a", "c"), ("set", "x")), ("range", "d", "f"))),
            ("[a-cd-fx]", ("chain", ("chain", ("range", "a", "c"), ("range", "d", "f")), ("set", "x"))),
            ("[^ab]", ("not", ("set", "ab"))),
            ("[^a-c_]", ("not", ("chain", ("range", "a", "c"), ("set", "_")))),
            ("[\\-x]", ("set", "-x")),
            ("[\\.]", ("set", ".")),
            ("[\\^a]", ("set", "^a")),
        ]
        for text, expected in cases:
            with self.subTest(regex=text):
                root = parse(text)
                self.assertIsNotNone(root)
                self.assertEqual(shape(root), expected)

    def test_texts_outside_the_language_are_not_accepted(self):
        for text in ["", "a|", "|a", "()", "[]", "a{2}", "a{2,}", "a{,2}", "a*{1,2}", "a{1,2}{3,4}", "[-a]", "[a-]",
                     "[a^b]", "[.]", "[\\d]", "[*]", "a-b", "a,b", "a}", "^a", "(a", "a)", "[a", "a]", "*", "a||b"]:
            with self.subTest(regex=text):
                self.assertIsNone(parse(text))


class SpanTest(unittest.TestCase):
    def test_spans_follow_the_node_rules(self):
        cases = [
            ("a", (1, 1, 1, 2)),
            ("ab", (1, 1, 1, 3)),
            ("abc", (1, 1, 1, 3)),  # a concatenation keeps the end of its second item
            ("a|bcd", (1, 1, 1, 5)),  # ends where c ends
            ("(a)", (1, 2, 1, 3)),  # a group is its content
            ("(a)*", (1, 2, 1, 5)),
            ("\\(", (1, 1, 1, 3)),
            ("\\d", (1, 1, 1, 3)),
            ("a{2,3}", (1, 1, 1, 7)),
            ("\\d{1,2}", (1, 1, 1, 8)),
            ("[abc]", (1, 2, 1, 6)),  # each member's set grows by its character once more
            ("[^ab]", (1, 1, 1, 6)),  # from "[" to the end of the last member's set
            ("[a-c]", (1, 2, 1, 5)),
            ("[a-cxy]", (1, 2, 1, 7)),  # the chain keeps the end of its first next element
            ("a\nb", (1, 1, 1, 3)),
            ("a|\nb", (1, 1, 2, 2)),
        ]
        for text, expected in cases:
            with self.subTest(regex=text):
                self.assertEqual(span(parse(text)), expected)

    def test_repetition_bounds(self):
        root = parse("a{12,3}")
        self.assertEqual(span(root.min), (1, 3, 1, 4))  # the bound keeps the span of its first character
        self.assertEqual(root.min.string, "12")
        self.assertEqual(str(root.min), "min")
        self.assertEqual(str(root.max), "max")
        self.assertEqual(root.children(), [root.min, root.max, root.regex])

    def test_symbols_of_nodes(self):
        self.assertEqual(str(parse("ab")), "CONCATENATION")
        self.assertEqual(parse("ab").symbol, q.Symbol("CONCATENATION"))
        self.assertEqual(str(parse("a|b")), "|")
        self.assertEqual(str(parse("a")), "char")
        self.assertEqual(str(parse("[a-cx]")), "CHAR_SET_SEQUENCE")
        self.assertIs(parse("[a-c]").symbol, q.CHAR_RANGE)
        self.assertIs(parse("[ab]").symbol, q.CHAR_SET)


class BuildTest(unittest.TestCase):
    def test_each_call_builds_a_new_parser(self):
        one, two = build_quelmor(), build_quelmor()
        self.assertIsInstance(one, BottomUpParser)
        self.assertIsNot(one, two)

    def test_rebinding_a_name_changes_the_next_build(self):
        saved = q.single_ast_reductor
        try:
            del q.single_ast_reductor
            with self.assertRaisesRegex(NameError, "^name 'single_ast_reductor' is not defined$"):
                build_quelmor()
        finally:
            q.single_ast_reductor = saved


if __name__ == "__main__":
    unittest.main()
