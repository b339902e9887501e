import ctypes
import gc
import inspect
import unittest

import vantrel.parser.parser as parser_module
from tests.parser import postponed_reductors
from vantrel.common.enums import TokenType
from vantrel.common.types import AST, ASTListView, ErrorAST, SemanticError, Symbol, SyntaxError, Token
from vantrel.grammar.grammar import Production
from vantrel.parser.hollin import BottomUpParserAction
from vantrel.parser.parser import BottomUpParser, ParseTreeNode, Parser, ParsingException


# ---- operation-table slots, called as the builder and the regex engine call them ----

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def _slot(cls, index, *argtypes):
    table = _api.PyCapsule_GetPointer(cls.__ops__, b"vantrel.ops")
    address = ctypes.c_void_p.from_address(table + index * ctypes.sizeof(ctypes.c_void_p)).value
    return ctypes.cast(address, ctypes.PYFUNCTYPE(ctypes.c_int, *argtypes))


def try_parse(p, token):
    _slot(type(p), 0, ctypes.py_object, ctypes.py_object)(p, token)


def reset_slot(p):
    _slot(type(p), 1, ctypes.py_object)(p)


def set_draw_slot(p, flag):
    _slot(type(p), 2, ctypes.py_object, ctypes.py_object)(p, flag)


def set_reductor(p, production, reductor):
    _slot(BottomUpParser, 5, ctypes.py_object, ctypes.py_object, ctypes.py_object)(p, production, reductor)


# ---- the SLR tables of E -> E + T | T, T -> id, in the plain form the builder hands over ----

class Kind(TokenType):
    ID = 1
    PLUS = 2
    EOF = 3
    INVALID_TOKEN = 4


E, T = Symbol("E"), Symbol("T")
ID, PLUS, END = Symbol("id", True), Symbol("+", True), Symbol("\0", True)
ADD = Production(E, [E, PLUS, T])
PASS_T = Production(E, [T])
NAME = Production(T, [ID])
SHIFT, REDUCE, ACCEPT = (format(m, "") for m in BottomUpParserAction)


def expression_tables():
    goto = {("I0", E): "I1", ("I0", T): "I2", ("I0", ID): "I3", ("I1", PLUS): "I4", ("I4", T): "I5",
            ("I4", ID): "I3"}
    action = {key: (SHIFT, target) for key, target in goto.items()}
    action[("I1", END)] = (ACCEPT, None)
    for state, production in (("I2", PASS_T), ("I3", NAME), ("I5", ADD)):
        for terminal in (PLUS, END):
            action[(state, terminal)] = (REDUCE, production)
    return goto, action


def r_add(view: ASTListView) -> AST:
    first, last = view[0], view[2]
    return AST(E, *first.start_position, *last.end_position)


def r_first(view) -> AST:
    return view[0]


def expression_parser():
    p = BottomUpParser("I0", *expression_tables())
    p[ADD] = r_add
    p[PASS_T] = r_first
    p[NAME] = r_first
    return p


def tokens(text, line=1):
    """Tokens of `text` (words separated by spaces) and the end token."""
    out, column = [], 0
    for word in text.split():
        kind, symbol = (Kind.PLUS, PLUS) if word == "+" else (Kind.ID, ID)
        out.append(Token(word, kind, symbol, line, column))
        column += len(word) + 1
    out.append(Token("$", Kind.EOF, END, line, column))
    return out


def packed(index, symbol):
    return (index << 32) | (hash(symbol) & 0xFFFFFFFF)


class ModuleTest(unittest.TestCase):
    def test_load_time_names(self):
        self.assertEqual(parser_module._offset, 32)
        self.assertIs(parser_module.BottomUpParserAction, BottomUpParserAction)
        self.assertIs(parser_module.inspect, inspect)
        for name in ("Iterable", "Callable", "List"):
            self.assertTrue(hasattr(parser_module, name))
        for cls in (ParsingException, ParseTreeNode, Parser, BottomUpParser):
            self.assertEqual(cls.__module__ + "." + cls.__name__, "vantrel.parser.parser." + cls.__name__)

    def test_second_initialisation_is_refused(self):
        import importlib.util

        spec = importlib.util.spec_from_file_location(parser_module.__name__, parser_module.__file__)
        fresh = importlib.util.module_from_spec(spec)
        text = "^Module 'parser' has already been imported. Re-initialisation is not supported.$"
        with self.assertRaisesRegex(RuntimeError, text):
            spec.loader.exec_module(fresh)

    def test_parsing_exception(self):
        self.assertTrue(issubclass(ParsingException, Exception))
        e = ParsingException("message", 2)
        self.assertEqual(e.args, ("message", 2))
        self.assertEqual(str(ParsingException("m")), "m")
        with self.assertRaisesRegex(TypeError, r"^__init__\(\) got an unexpected keyword argument 'x'$"):
            ParsingException("m", x=1)


class ParseTreeNodeTest(unittest.TestCase):
    def test_fields_and_properties(self):
        children = [ParseTreeNode(ID, 1, 0, 1, 1)]
        n = ParseTreeNode(E, 1, 0, 2, 5, children)
        self.assertIs(n.symbol, E)
        self.assertEqual((n.start_position, n.end_position), ((1, 0), (2, 5)))
        self.assertIs(n.childrens, children)
        k = ParseTreeNode(symbol=None, start_line=3, start_column=4, end_line=5, end_column=6, childrens=None)
        self.assertEqual((k.symbol, k.start_position, k.end_position, k.childrens), (None, (3, 4), (5, 6), None))
        self.assertNotEqual(ParseTreeNode(E, 0, 0, 0, 1), ParseTreeNode(E, 0, 0, 0, 1))

    def test_nodes_without_children_share_one_list(self):
        a, b = ParseTreeNode(ID, 0, 0, 0, 1), ParseTreeNode(PLUS, 0, 0, 0, 1)
        self.assertIs(a.childrens, b.childrens)
        self.assertEqual(a.childrens, [])

    def test_argument_checks_in_order(self):
        class Sub(list):
            pass

        cases = [
            (("x", 0, 0, 0, 0), TypeError, "^Argument 'symbol' has incorrect type \\(expected "
                                            "vantrel.common.types.Symbol, got str\\)$"),
            ((E, 0, 0, 0, 0, Sub()), TypeError, "^Argument 'childrens' has incorrect type \\(expected list, got Sub\\)$"),
            (("x", "a", 0, 0, 0), TypeError, "^an integer is required$"),
            ((E, 0, 0, 0, 2 ** 31), OverflowError, "^value too large to convert to int$"),
            ((E, 0, 0, 0), TypeError, "takes at least 5 positional arguments \\(4 given\\)"),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args), self.assertRaisesRegex(exc, text):
                ParseTreeNode(*args)

    def test_half_built_node(self):
        n = ParseTreeNode.__new__(ParseTreeNode)
        self.assertEqual((n.symbol, n.childrens, n.start_position), (None, None, (0, 0)))


class ParserFrameTest(unittest.TestCase):
    def test_abstract_parser(self):
        with self.assertRaisesRegex(ValueError, "^Can not instance this class$"):
            Parser()
        with self.assertRaisesRegex(TypeError, r"takes exactly 0 positional arguments \(1 given\)"):
            Parser(1)
        p = Parser.__new__(Parser)
        with self.assertRaises(NotImplementedError) as cm:
            p.reset()
        self.assertEqual(cm.exception.args, ())
        for call in (lambda: try_parse(p, tokens("a")[0]), lambda: reset_slot(p), lambda: p.parse(tokens("a"))):
            with self.subTest(), self.assertRaises(NotImplementedError):
                call()
        for q in (p, expression_parser()):
            self.assertEqual(q.parse([]), None)
            with self.assertRaisesRegex(ParsingException, "^Nothing parsed$"):
                q.parse_tree
            self.assertFalse(q.syntax_errors)
        self.assertFalse(hasattr(p, "_try_parse"))

    def test_parse_annotations(self):
        self.assertEqual(Parser.parse.__annotations__, {"tokens": "Iterable[Token]", "return": "AST"})
        sig = inspect.signature(expression_parser().parse)
        self.assertEqual(list(sig.parameters), ["tokens"])
        self.assertEqual(sig.return_annotation, "AST")
        p = expression_parser()
        self.assertIsNotNone(p.parse(tokens=tokens("a")))

    def test_draw_flag_takes_truth_value(self):
        p = expression_parser()
        for flag, expected in ((1, True), ([], False), ("x", True), (None, False)):
            with self.subTest(flag=flag):
                p.set_draw_parse_tree_flag(flag)
                self.assertIs(p._draw_parse_tree, expected)
        set_draw_slot(p, [1])
        self.assertIs(p._draw_parse_tree, True)
        p.set_draw_parse_tree_flag(flag=0)
        self.assertIs(p._draw_parse_tree, False)

    def test_parse_checks_each_element(self):
        p = expression_parser()
        first = tokens("a")[0]
        with self.assertRaisesRegex(TypeError, "^Cannot convert int to vantrel.common.types.Token$"):
            p.parse([first, 5])
        self.assertEqual(p._stack_ast[:p._stack_ast_top], [first])  # the first step stays done

    def test_errors_is_a_new_list(self):
        p = expression_parser()
        p.parse(tokens("a a"))
        errors = p.errors
        self.assertEqual(len(errors), 1)
        errors.clear()
        self.assertEqual(len(p.errors), 1)
        self.assertIsNot(p.errors, p.errors)


class ConstructionTest(unittest.TestCase):
    def test_fresh_parser(self):
        goto, action = expression_tables()
        p = BottomUpParser("I0", goto, action)
        self.assertIs(p._goto_table, goto)
        self.assertIs(p._action_table, action)
        self.assertEqual((p._stack_states, p._stack, p._stack_ast), ([0], [], []))
        self.assertEqual((p._stack_states_top, p._stack_states_len, p._stack_top, p._stack_len, p._stack_ast_top,
                          p._stack_ast_len), (1, 1, 0, 0, 0, 0))
        self.assertEqual((p._start_state, p._reductor_by_production, p._errors, p._current_syncronization_set),
                         ("I0", {}, set(), set()))
        self.assertEqual((p._parsed, p._syntax_error, p._panic_mode, p._draw_parse_tree, p._ast, p._parse_tree),
                         (False, False, False, False, None, None))
        self.assertIsInstance(p._view, ASTListView)
        self.assertEqual(len(p._view), 0)

    def test_packed_tables(self):
        goto, action = expression_tables()
        p = BottomUpParser(start_state="I0", goto_table=goto, action_table=action)
        self.assertEqual(p._goto_table_optimized, {packed(int(s[1:]), sym): int(v[1:]) for (s, sym), v in goto.items()})
        self.assertEqual(set(p._action_table_optimized), {packed(int(s[1:]), sym) for s, sym in action})
        self.assertIs(p._action_table_optimized[packed(1, END)], action[("I1", END)])
        # A state index beyond 32 bits packs past the signed 64-bit range.
        with self.assertRaises(OverflowError):
            BottomUpParser("I0", {("I2147483648", ID): "I1"}, {})
        # A negative hash contributes its 32-bit two's-complement pattern as the lower word.
        negative = next(s for s in (Symbol("s%d" % i, True) for i in range(100)) if hash(s) < 0)
        p = BottomUpParser("I0", {("I3", negative): "I4"}, {})
        (key,) = p._goto_table_optimized
        self.assertEqual(key, 0x300000000 + (hash(negative) + 2 ** 32))
        big = BottomUpParser("I0", {("I2147483647", ID): "I10"}, {})
        self.assertEqual(big._goto_table_optimized, {packed(2147483647, ID): 10})

    def test_the_shift_count_is_read_at_each_packing(self):
        goto, action = expression_tables()
        try:
            parser_module._offset = 40
            p = BottomUpParser("I0", goto, action)
            p[ADD], p[PASS_T], p[NAME] = r_add, r_first, r_first
            self.assertIn((4 << 40) | (hash(T) & 0xFFFFFFFF), p._action_table_optimized)
            self.assertIsNotNone(p.parse(tokens("a + b")))
        finally:
            parser_module._offset = 32
        # Packed with 40, stepped with 32: nothing is found.
        p.reset()
        p.parse(tokens("a"))
        self.assertTrue(p.syntax_errors)

    def test_argument_errors(self):
        class S(str):
            pass

        class D(dict):
            pass

        goto, action = expression_tables()
        cases = [
            ((S("I0"), {}, {}), TypeError, "^Argument 'start_state' has incorrect type \\(expected str, got S\\)$"),
            (("I0", D(), {}), TypeError, "^Argument 'goto_table' has incorrect type \\(expected dict, got D\\)$"),
            (("I0", {}, []), TypeError, "^Argument 'action_table' has incorrect type \\(expected dict, got list\\)$"),
            (("I0", None, {}), TypeError, "^'NoneType' object is not iterable$"),
            (("I0", {}, None), TypeError, "^'NoneType' object is not iterable$"),
            ((None, {}, {}), TypeError, "^'NoneType' object is not subscriptable$"),
            (("I", {}, {}), ValueError, "invalid literal for int"),
            (("I0", {"I0": "I1"}, {}), TypeError, "^Expected tuple, got str$"),
            (("I0", {None: "I1"}, {}), TypeError, "^'NoneType' object is not subscriptable$"),
            (("I0", {("I0", ID): 1}, {}), TypeError, "^'int' object is unsliceable$"),
            (("I0", {(7, ID): "I1"}, {}), TypeError, "^'int' object is unsliceable$"),
            (("I0", {("Ix", ID): "I1"}, {}), ValueError, "invalid literal for int"),
            # The state name is read before the symbol.
            (("I0", {("Ix",): "I1"}, {}), ValueError, "invalid literal for int"),
            (("I0", {("I0",): "I1"}, {}), IndexError, "^tuple index out of range$"),
            (("I0", {}, {("I0", "a"): (SHIFT, "I1")}), TypeError, "^Cannot convert str to vantrel.common.types.Symbol$"),
            (("I0", {}), TypeError, r"takes exactly 3 positional arguments \(2 given\)"),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args), self.assertRaisesRegex(exc, text):
                BottomUpParser(*args)

    def test_none_start_state_fails_after_packing(self):
        p = BottomUpParser.__new__(BottomUpParser)
        with self.assertRaisesRegex(TypeError, "^'NoneType' object is not subscriptable$"):
            p.__init__(None, {("I0", ID): "I3"}, {})
        self.assertEqual(p._goto_table_optimized, {packed(0, ID): 3})

    def test_half_built_parser_does_not_crash(self):
        p = BottomUpParser.__new__(BottomUpParser)
        for call in (lambda: p.parse(tokens("a")), p.reset, lambda: p.errors, lambda: reset_slot(p),
                     lambda: p.__setitem__(NAME, r_first), lambda: set_reductor(p, NAME, r_first)):
            with self.subTest(), self.assertRaises(TypeError):
                call()
        with self.assertRaisesRegex(ParsingException, "^Nothing parsed$"):
            p.parse_tree


class ReductorRegistrationTest(unittest.TestCase):
    def test_signature_check(self):
        class Node(AST):
            pass

        class Holder:
            def method(self, view: ASTListView) -> AST:
                return view[0]

        def plain(view) -> AST:
            return view[0]

        def typed(view: ASTListView) -> AST:
            return view[0]

        def no_return(view: ASTListView):
            return view[0]

        def two(view, other) -> AST:
            return view[0]

        def as_list(view: list) -> AST:
            return view[0]

        def subclass(view: ASTListView) -> Node:
            return view[0]

        def texts(view: "ASTListView") -> "AST":
            return view[0]

        def none() -> AST:
            return None

        for good in (plain, typed, Holder().method):
            with self.subTest(good=good):
                p = BottomUpParser("I0", {}, {})
                p[NAME] = good
                self.assertEqual(p._reductor_by_production, {NAME._hash: good})
        for bad in (no_return, two, as_list, subclass, texts, none):
            with self.subTest(bad=bad.__name__):
                p = BottomUpParser("I0", {}, {})
                with self.assertRaisesRegex(ValueError, "^invalid reductor function signature$"):
                    p[NAME] = bad
                self.assertEqual(p._reductor_by_production, {})
        with self.assertRaises(TypeError):
            BottomUpParser("I0", {}, {})[NAME] = 5  # no signature at all

    def test_callable_shapes(self):
        # annotated with the classes, each shape passes; with texts it is refused like a function
        def reduce(view: ASTListView) -> AST:
            return view[0]

        def reduce_after_one(extra: int, view: ASTListView) -> AST:
            return view[0]

        for shape, good in postponed_reductors.shapes(reduce, reduce_after_one).items():
            with self.subTest(shape=shape):
                p = BottomUpParser("I0", {}, {})
                p[NAME] = good
                self.assertEqual(p._reductor_by_production, {NAME._hash: good})
        texts = postponed_reductors.shapes(postponed_reductors.reduce, postponed_reductors.reduce_after_one)
        for shape, bad in texts.items():
            with self.subTest(shape=shape, annotations="texts"):
                p = BottomUpParser("I0", {}, {})
                with self.assertRaisesRegex(ValueError, "^invalid reductor function signature$"):
                    p[NAME] = bad
                self.assertEqual(p._reductor_by_production, {})

    def test_item_errors(self):
        p = BottomUpParser("I0", {}, {})
        with self.assertRaisesRegex(TypeError, "^Argument 'production' has incorrect type \\(expected "
                                               "vantrel.grammar.grammar.Production, got NoneType\\)$"):
            p[None] = r_first
        with self.assertRaisesRegex(NotImplementedError,
                                    "^Subscript deletion not supported by vantrel.parser.parser.BottomUpParser$"):
            del p[NAME]

    def test_same_hash_replaces_and_internal_registration_checks_nothing(self):
        p = expression_parser()
        twin = Production(T, [ID])
        self.assertIsNot(twin, NAME)
        p[twin] = r_first
        self.assertEqual(len(p._reductor_by_production), 3)
        set_reductor(p, NAME, None)
        self.assertEqual(len(p._reductor_by_production), 3)
        self.assertIn(None, p._reductor_by_production.values())
        set_reductor(p, NAME, lambda v, w: 0)  # no check of any kind
        with self.assertRaises(TypeError):
            p.parse(tokens("a"))


class StepTest(unittest.TestCase):
    def test_expression(self):
        p = expression_parser()
        toks = tokens("a + bb + c")
        root = p.parse(toks)
        self.assertIs(root.symbol, E)
        self.assertEqual((root.start_position, root.end_position), ((1, 0), (1, 10)))
        self.assertTrue(p._parsed)
        self.assertIs(p._ast, root)
        self.assertIsNone(p.parse_tree)  # drawing off
        self.assertEqual(p.errors, [])
        # The end token is never pushed.
        self.assertNotIn(toks[-1], p._stack_ast[:p._stack_ast_top])
        self.assertEqual(p._stack_states[:p._stack_states_top], [0, 1])

    def test_view_of_a_two_symbol_body(self):
        S, a, b = Symbol("S"), Symbol("a", True), Symbol("b", True)
        prod = Production(S, [a, b])
        goto = {("I0", S): "I1", ("I0", a): "I2", ("I2", b): "I3"}
        action = {k: (SHIFT, v) for k, v in goto.items()}
        action[("I3", END)] = (REDUCE, prod)
        action[("I1", END)] = (ACCEPT, None)
        seen = []
        result = AST(S, 0, 0, 0, 2)

        def reductor(view: ASTListView) -> AST:
            seen.append((len(view), list(view)))
            return result

        p = BottomUpParser("I0", goto, action)
        p[prod] = reductor
        ta, tb = Token("a", Kind.ID, a, 0, 0), Token("b", Kind.ID, b, 0, 1)
        end = Token("$", Kind.EOF, END, 0, 2)
        self.assertIs(p.parse([ta, tb, end]), result)
        self.assertEqual(seen, [(2, [ta, tb])])
        self.assertEqual(p._stack[:p._stack_top], [S])
        self.assertNotIn(end, p._stack_ast)

    def empty_production_parser(self):
        # S -> A b, A -> (empty)
        S, A, b = Symbol("S"), Symbol("A"), Symbol("b", True)
        s_prod, a_prod = Production(S, [A, b]), Production(A, [])
        goto = {("I0", S): "I1", ("I0", A): "I2", ("I2", b): "I3"}
        action = {k: (SHIFT, v) for k, v in goto.items()}
        action[("I0", b)] = (REDUCE, a_prod)
        action[("I3", END)] = (REDUCE, s_prod)
        action[("I1", END)] = (ACCEPT, None)
        p = BottomUpParser("I0", goto, action)
        sizes = []

        def empty(view) -> AST:
            sizes.append((len(view), p._view is view))
            return AST(A, 0, 0, 0, 1)

        def whole(view) -> AST:
            return AST(S, 0, 0, 0, 2)

        p[a_prod], p[s_prod] = empty, whole
        return p, b, sizes

    def test_empty_production(self):
        p, b, sizes = self.empty_production_parser()
        p.set_draw_parse_tree_flag(True)
        toks = [Token("b", Kind.ID, b, 0, 1), Token("$", Kind.EOF, END, 0, 2)]
        self.assertIsNotNone(p.parse(toks))
        self.assertEqual(sizes, [(0, True)])
        tree = p.parse_tree
        a_node, leaf = tree.childrens
        self.assertEqual(a_node.childrens, [])
        self.assertIsNot(a_node.childrens, leaf.childrens)
        self.assertEqual(p._parse_tree_nodes, [tree])
        # The head of the empty body was pushed on full lists: each grew by one entry.
        self.assertEqual((p._stack_len, p._stack_ast_len, p._stack_states_len), (2, 2, 3))

    def test_error_node_records_join_the_errors(self):
        p = expression_parser()
        records = {SemanticError("one", 1, 0, 1, 1), SemanticError("two", 1, 2, 1, 3)}

        def error_node(view) -> AST:
            return ErrorAST(T, 1, 0, 1, 1, records)

        p[NAME] = error_node
        root = p.parse(tokens("a"))
        self.assertIsNotNone(root)
        self.assertEqual(set(p.errors), records)
        self.assertFalse(p.syntax_errors)

    def test_parse_tree(self):
        p = expression_parser()
        p.set_draw_parse_tree_flag(True)
        root = p.parse(tokens("a + bb"))
        tree = p.parse_tree
        self.assertIs(p._parse_tree, tree)
        self.assertEqual(p._parse_tree_nodes, [tree])
        self.assertIs(tree.symbol, E)
        self.assertEqual((tree.start_position, tree.end_position), (root.start_position, root.end_position))
        left, plus, right = tree.childrens
        self.assertEqual([left.symbol, plus.symbol, right.symbol], [E, PLUS, T])
        self.assertEqual((plus.start_position, plus.end_position), ((1, 2), (1, 3)))
        leaves = [plus, right.childrens[0], left.childrens[0].childrens[0]]
        self.assertEqual([leaf.symbol for leaf in leaves], [PLUS, ID, ID])
        self.assertIs(leaves[0].childrens, leaves[1].childrens)
        self.assertIs(leaves[0].childrens, ParseTreeNode(E, 0, 0, 0, 1).childrens)
        leaves[0].childrens.append("shared")
        try:
            self.assertEqual(leaves[2].childrens, ["shared"])
        finally:
            leaves[0].childrens.clear()

    def test_drawing_switched_on_midway(self):
        p = expression_parser()
        toks = tokens("a + b")
        for t in toks[:2]:
            try_parse(p, t)
        p.set_draw_parse_tree_flag(True)
        for t in toks[2:]:
            try_parse(p, t)
        tree = p.parse_tree
        # E -> E + T took the only recorded node (the T over b) as its children.
        self.assertEqual([c.symbol for c in tree.childrens], [T])

    def test_no_nodes_after_a_syntax_error(self):
        p = expression_parser()
        p.set_draw_parse_tree_flag(True)
        p.parse(tokens("a + + b"))
        self.assertTrue(p._parsed)
        self.assertEqual([n.symbol for n in p._parse_tree_nodes], [E, PLUS])

    def test_targets_come_from_goto(self):
        goto, action = expression_tables()
        action[("I0", ID)] = (SHIFT, "I4")  # the payload is never read
        p = BottomUpParser("I0", goto, action)
        p[ADD], p[PASS_T], p[NAME] = r_add, r_first, r_first
        self.assertIsNotNone(p.parse(tokens("a")))

    def test_tokens_after_acceptance(self):
        p = expression_parser()
        p.parse(tokens("a"))
        for t in tokens("b"):
            with self.subTest(t=t), self.assertRaisesRegex(ValueError, "^EOF token already readed$"):
                p.parse([t])
        p.reset()
        self.assertIsNotNone(p.parse(tokens("b")))

    def test_broken_tables_and_callbacks(self):
        goto, action = expression_tables()

        def parser(goto=goto, action=action, reductors=((ADD, r_add), (PASS_T, r_first), (NAME, r_first))):
            p = BottomUpParser("I0", goto, action)
            for production, reductor in reductors:
                set_reductor(p, production, reductor)
            return p

        def boom(view) -> AST:
            raise LookupError("boom")

        missing_goto = {k: v for k, v in goto.items() if k != ("I0", T)}
        cases = [
            (parser(reductors=()), KeyError, NAME._hash),
            (parser(reductors=((NAME, boom),)), LookupError, "boom"),
            (parser(reductors=((NAME, lambda v: 5),)), TypeError, "Cannot convert int to vantrel.common.types.AST"),
            (parser(reductors=((NAME, lambda v: None),)), TypeError,
             "Cannot convert NoneType to vantrel.common.types.AST"),
            (parser(goto=missing_goto), KeyError, packed(0, T)),
            (parser(action={**action, ("I0", ID): [SHIFT, "I3"]}), TypeError, "Expected tuple, got list"),
            (parser(action={**action, ("I3", END): (REDUCE, "T -> id")}), TypeError,
             "Cannot convert str to vantrel.grammar.grammar.Production"),
        ]
        for p, exc, arg in cases:
            with self.subTest(exc=exc, arg=arg):
                with self.assertRaises(exc) as cm:
                    p.parse(tokens("a"))
                self.assertEqual(cm.exception.args, (arg,))
        # A missing reductor is found before any stack changes (only the window moved).
        p = parser(reductors=())
        with self.assertRaises(KeyError):
            p.parse(tokens("a"))
        self.assertEqual((p._stack_top, p._stack_ast_top, p._stack_states_top), (1, 1, 2))
        self.assertEqual(list(p._view), p._stack_ast[:1])
        # The packed tables are fixed at construction; later changes reach recovery only.
        goto, action = expression_tables()
        p = BottomUpParser("I0", goto, action)
        p[ADD], p[PASS_T], p[NAME] = r_add, r_first, r_first
        action.clear()
        self.assertIsNotNone(p.parse(tokens("a + b")))

    def test_the_step_reads_the_packed_dicts(self):
        # Edits of the packed dicts themselves reach the very next step.
        p = expression_parser()
        p._goto_table_optimized[packed(0, ID)] = 5
        try_parse(p, tokens("a")[0])
        self.assertEqual(p._stack_states[:p._stack_states_top], [0, 5])
        p = expression_parser()
        del p._action_table_optimized[packed(0, ID)]
        p.parse(tokens("a"))
        self.assertTrue(p.syntax_errors)
        p = expression_parser()
        self.assertIsNotNone(p.parse(tokens("a")))
        p.reset()
        p._action_table_optimized[packed(1, END)] = (SHIFT, "I9")
        with self.assertRaises(KeyError):
            p.parse(tokens("a"))

    def test_stacks_reuse_their_entries(self):
        p = expression_parser()
        p.parse(tokens("a + b + c"))
        lengths = (len(p._stack), len(p._stack_ast), len(p._stack_states))
        self.assertEqual(lengths, (p._stack_len, p._stack_ast_len, p._stack_states_len))
        for _ in range(3):
            p.reset()
            self.assertIsNotNone(p.parse(tokens("x + y")))
            self.assertEqual((len(p._stack), len(p._stack_ast), len(p._stack_states)), lengths)


class RecoveryTest(unittest.TestCase):
    def test_unexpected_token_in_the_first_state(self):
        p = expression_parser()
        toks = tokens("+ a")
        self.assertIsNone(p.parse(toks))
        (record,) = p.errors
        self.assertIsInstance(record, SyntaxError)
        self.assertEqual(record, SyntaxError('Unexpected symbol "+"; expected {id}', 1, 0, 1, 1))
        self.assertTrue(p.syntax_errors)
        # a resynchronised (I0 shifts id) and the input was accepted without a result.
        self.assertTrue(p._parsed)
        self.assertIsNone(p._ast)
        with self.assertRaisesRegex(ParsingException, "^The parsing ended with errors$"):
            p.parse_tree

    def test_expected_set_lists_every_terminal_with_an_action(self):
        p = expression_parser()
        p.parse(tokens("a a"))
        (record,) = p.errors
        # State I3 reduces on + and on the end symbol; the text follows the set's order.
        self.assertIn(record, {SyntaxError('Unexpected symbol "id"; expected ' + text, 1, 2, 1, 3)
                               for text in ("{+, \0}", "{\0, +}")})

    def test_input_that_ends_too_early(self):
        p = expression_parser()
        toks = tokens("a +")
        self.assertIsNone(p.parse(toks))
        (record,) = p.errors
        self.assertEqual(record, SyntaxError('Unexpected symbol "\0"; expected {id}', 1, 4, 1, 5))
        self.assertFalse(p._parsed)

    def test_resynchronisation(self):
        p = expression_parser()
        toks = tokens("a + + b + c")
        for t in toks[:3]:
            try_parse(p, t)
        self.assertTrue(p._panic_mode)
        self.assertEqual(p._current_syncronization_set, {ID, PLUS})
        depth = (p._stack_top, p._stack_ast_top, p._stack_states_top)
        try_parse(p, Token("x", Kind.INVALID_TOKEN, Symbol("junk", True), 1, 4))  # outside the set: discarded
        self.assertEqual((p._stack_top, p._stack_ast_top, p._stack_states_top), depth)
        try_parse(p, toks[3])  # b: pops to the topmost state that shifts id, then is shifted
        self.assertFalse(p._panic_mode)
        self.assertEqual(p._current_syncronization_set, set())
        self.assertEqual(p._stack_states[:p._stack_states_top], [0, 1, 4, 3])
        for t in toks[4:]:
            try_parse(p, t)
        self.assertTrue(p._parsed)
        self.assertIsNone(p._ast)
        self.assertIsNone(p.parse([]))
        with self.assertRaisesRegex(ParsingException, "^The parsing ended with errors$"):
            p.parse_tree

    def test_two_errors_give_two_records(self):
        p = expression_parser()
        self.assertIsNone(p.parse(tokens("a + + b + + c")))
        self.assertEqual(len(p.errors), 2)
        self.assertTrue(p.syntax_errors)
        self.assertTrue(p._parsed)

    def test_state_without_terminal_actions(self):
        p = BottomUpParser("I0", {}, {("I0", E): (SHIFT, "I1")})
        p.parse(tokens("a"))
        (record,) = p.errors
        self.assertEqual(record, SyntaxError('Unexpected symbol "id"; expected set()', 1, 0, 1, 1))

    def test_empty_tables(self):
        p = BottomUpParser("I0", {}, {})
        toks = tokens("a + b")
        try_parse(p, toks[0])
        self.assertEqual(len(p.errors), 1)
        self.assertEqual(p._current_syncronization_set, set())
        for t in toks[1:]:
            try_parse(p, t)
        self.assertEqual(len(p.errors), 1)
        self.assertFalse(p._parsed)

    def test_error_at_a_reduction_head(self):
        # I2 reduces T -> id on the end symbol, but I0 has no action on T.
        goto = {("I0", ID): "I2"}
        action = {("I0", ID): (SHIFT, "I2"), ("I2", END): (REDUCE, NAME)}
        p = BottomUpParser("I0", goto, action)
        set_reductor(p, NAME, lambda v: AST(T, 4, 5, 4, 7))
        p.parse(tokens("a"))
        (record,) = p.errors
        self.assertEqual(record, SyntaxError('Unexpected symbol "T"; expected {id}', 4, 5, 4, 7))
        self.assertEqual((p._stack_top, p._stack_ast_top, p._stack_states_top), (1, 1, 1))
        try_parse(p, Token("b", Kind.ID, ID, 1, 9))  # id resynchronises: I0 shifts it
        self.assertEqual((p._stack_top, p._stack_ast_top, p._stack_states_top), (2, 2, 2))

    def test_bad_plain_keys_surface_in_recovery(self):
        cases = [
            ({("I0", ID): (SHIFT, "I1"), 5: (SHIFT, "I1")}, TypeError, "^Expected tuple, got int$"),
            ({("I0", ID): (SHIFT, "I1"), (3, ID): (SHIFT, "I1")}, TypeError, "^'int' object is unsliceable$"),
            # Keys are read in order: a matching key without a symbol fails before a later bad name.
            ({("I0", "id"): (SHIFT, "I1"), ("Ix", ID): (SHIFT, "I1")}, TypeError,
             "^Cannot convert str to vantrel.common.types.Symbol$"),
            ({("I0", ID): (SHIFT, "I1"), ("Ix", ID): (SHIFT, "I1")}, ValueError, "invalid literal for int"),
        ]
        for action, exc, text in cases:
            with self.subTest(text=text):
                p = BottomUpParser("I0", {}, {})
                p._action_table.update(action)
                with self.assertRaisesRegex(exc, text):
                    p.parse(tokens("+"))
                self.assertTrue(p.syntax_errors)

    def test_reset(self):
        p = expression_parser()
        p.set_draw_parse_tree_flag(True)
        p.parse(tokens("a + + b"))
        errors, sync = p._errors, p._current_syncronization_set
        self.assertIsNone(p.reset())
        self.assertEqual((p.errors, p.syntax_errors, p._parsed, p._panic_mode, p._ast, p._parse_tree),
                         ([], False, False, False, None, None))
        self.assertIs(p._errors, errors)
        self.assertEqual(p._stack_states[0], 0)
        self.assertEqual((p._stack_top, p._stack_ast_top, p._stack_states_top), (0, 0, 1))
        self.assertTrue(p._draw_parse_tree)
        self.assertEqual(sync, set())
        self.assertIsNotNone(p.parse(tokens("a + b")))
        self.assertEqual(p._parse_tree_nodes, [p.parse_tree])


class OverrideTest(unittest.TestCase):
    def test_slots_reach_script_overrides(self):
        calls = []

        class Traced(BottomUpParser):
            def reset(self):
                calls.append("reset")
                return "ignored"

            def set_draw_parse_tree_flag(self, flag):
                calls.append(("draw", flag))
                BottomUpParser.set_draw_parse_tree_flag(self, flag)

        goto, action = expression_tables()
        p = Traced("I0", goto, action)
        p[ADD], p[PASS_T], p[NAME] = r_add, r_first, r_first
        reset_slot(p)
        set_draw_slot(p, 1)
        self.assertEqual(calls, ["reset", ("draw", 1)])
        self.assertTrue(p._draw_parse_tree)
        self.assertIsNotNone(p.parse(tokens("a")))
        BottomUpParser.reset(p)  # the base body, not the override
        self.assertFalse(p._parsed)
        self.assertEqual(calls, ["reset", ("draw", 1)])

    def test_plain_subclass_runs_the_bodies(self):
        class Plain(BottomUpParser):
            pass

        goto, action = expression_tables()
        p = Plain("I0", goto, action)
        p[ADD], p[PASS_T], p[NAME] = r_add, r_first, r_first
        self.assertIsNotNone(p.parse(tokens("a")))
        reset_slot(p)
        self.assertFalse(p._parsed)
        half = Plain.__new__(Plain)
        with self.assertRaises(TypeError):
            half.parse(tokens("a"))

    def test_override_raising(self):
        class Broken(BottomUpParser):
            def reset(self):
                raise ArithmeticError

        with self.assertRaises(ArithmeticError):
            reset_slot(Broken("I0", {}, {}))


class OddInputTest(unittest.TestCase):
    """Callbacks and tables that pull the parser's state from under a step: errors, no crash."""

    def test_reductor_that_reinitialises_or_reenters_the_parser(self):
        goto, action = expression_tables()
        p = expression_parser()

        def reinit(view) -> AST:
            p.__init__("I0", {}, {})
            return view[0]

        set_reductor(p, NAME, reinit)
        with self.assertRaises(IndexError):
            p.parse(tokens("a + b"))
        self.assertEqual(p._reductor_by_production, {})

        q = expression_parser()
        inner = []

        def reenter(view) -> AST:
            if not inner:
                inner.append(q.parse(tokens("c")))
            return view[0]

        set_reductor(q, NAME, reenter)
        q.parse(tokens("a + b"))  # the nested parse moves the shared stacks; the outer one copes
        self.assertEqual(len(inner), 1)

    def test_odd_tables_and_tokens(self):
        half_built = Production.__new__(Production)
        cases = [
            # A leading zero matches in the scans but not in the key formed to resynchronise.
            (BottomUpParser("I0", {("I00", ID): "I1"}, {("I00", ID): (SHIFT, "I1")}), tokens("+ a"), IndexError),
            (BottomUpParser("I0", {}, {("I0", ID): (REDUCE, half_built)}), tokens("a"), TypeError),
            (BottomUpParser("I0", {}, {("I0", ID): (REDUCE, None)}), tokens("a"), TypeError),
            (BottomUpParser("I0", {}, {("I0", ID): (SHIFT,)}), tokens("a"), IndexError),
            (BottomUpParser("I0", {("I0", ID): "I99999999999"}, {("I0", ID): (SHIFT, "I1")}), tokens("a"),
             OverflowError),
            (BottomUpParser("I0", {}, {}), [Token("x", Kind.ID, None, 0, 0)], TypeError),
        ]
        for p, toks, exc in cases:
            with self.subTest(exc=exc), self.assertRaises(exc):
                p.parse(toks)
        # The node list is open to scripts; what acceptance takes from it must be a node.
        p = BottomUpParser("I0", {("I0", ID): "I1"}, {("I0", ID): (SHIFT, "I1"), ("I1", END): (ACCEPT, None)})
        p.set_draw_parse_tree_flag(True)
        a, end = tokens("a")
        try_parse(p, a)
        p._parse_tree_nodes.append("junk")
        with self.assertRaisesRegex(TypeError, "^Cannot convert str to vantrel.parser.parser.ParseTreeNode$"):
            try_parse(p, end)
        # More symbols to reduce than the stacks hold.
        p = BottomUpParser("I0", {}, {("I0", ID): (REDUCE, ADD)})
        set_reductor(p, ADD, r_add)
        with self.assertRaises(IndexError):
            p.parse(tokens("a"))
        self.assertEqual((p._stack_top, p._stack_states_top), (0, 1))


class CollectorTest(unittest.TestCase):
    def test_parser_in_a_cycle_is_collected(self):
        freed = []

        class Sentinel:
            def __del__(self):
                freed.append(True)

        p = expression_parser()
        sentinel = Sentinel()

        def reductor(view) -> AST:
            return (p, sentinel) and view[0]

        p[NAME] = reductor
        p.set_draw_parse_tree_flag(True)
        p.parse(tokens("a + b"))
        del p, sentinel, reductor
        gc.collect()
        self.assertEqual(freed, [True])

    def test_node_in_its_own_children_is_collected(self):
        freed = []

        class Sentinel:
            def __del__(self):
                freed.append(True)

        node = ParseTreeNode(E, 0, 0, 0, 1, [Sentinel()])
        node.childrens.append(node)
        del node
        gc.collect()
        self.assertEqual(freed, [True])


if __name__ == "__main__":
    unittest.main()
