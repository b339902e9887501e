import ctypes
import gc
import unittest

from vantrel.common import types
from vantrel.common.enums import TokenType
from vantrel.common.types import AST, ASTListView, ErrorAST, LexicalError, Symbol, Token


class Kinds(TokenType):
    NUMBER = 1
    INVALID_TOKEN = 2


NUM = Symbol("num", True)


# ---- reaching the operation tables and fields as other extension modules do ----

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.Py_IncRef.argtypes = [ctypes.py_object]
_PTR = ctypes.sizeof(ctypes.c_void_p)
_HEAD = ctypes.sizeof(ctypes.c_ssize_t) + _PTR  # PyObject_HEAD


def _slot(cls, index, restype, *argtypes):
    table = _api.PyCapsule_GetPointer(cls.__ops__, b"vantrel.ops")
    address = ctypes.c_void_p.from_address(table + index * _PTR).value
    return ctypes.cast(address, ctypes.PYFUNCTYPE(restype, *argtypes))


def children_slot(node):
    return _slot(type(node), 0, ctypes.py_object, ctypes.py_object)(node)


def view_get(view, idx):
    return _slot(ASTListView, 0, ctypes.py_object, ctypes.py_object, ctypes.c_int32)(view, idx)


def view_size(view):
    return _slot(ASTListView, 1, ctypes.c_int32, ctypes.py_object)(view)


_decref = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)(("Py_DecRef", ctypes.pythonapi))


def point(view, data, start, end):
    """Re-points a view the way its owner does, by writing its fields."""
    _api.Py_IncRef(data)
    base = id(view) + _HEAD + _PTR  # after the ops pointer
    old = ctypes.c_void_p.from_address(base).value
    ctypes.c_void_p.from_address(base).value = id(data)
    if old:
        _decref(old)  # the reference the view held (None's at first)
    ctypes.c_int32.from_address(base + _PTR).value = start
    ctypes.c_int32.from_address(base + _PTR + 4).value = end


def node(*span, symbol=None):
    return AST(symbol, *span)


class ASTConstructionTest(unittest.TestCase):
    def test_fields(self):
        a = AST(NUM, 1, 2, 1, 5)
        self.assertIs(a.symbol, NUM)
        self.assertEqual((a.start_position, a.end_position, a.is_error), ((1, 2), (1, 5), False))
        self.assertIsNot(a.start_position, a.start_position)
        k = AST(end_column=0, end_line=3, start_column=10, start_line=1, symbol=None)
        self.assertEqual((k.start_position, k.end_position), ((1, 10), (3, 0)))
        self.assertEqual(AST(None, 1, 10, 3, -7).end_position, (3, -7))
        self.assertEqual(AST(None, 1.9, True, 1, 2).start_position, (1, 1))

    def test_errors_in_check_order(self):
        class Sym(Symbol):
            pass

        cases = [
            ((None, 0, 0, 0), TypeError, "__init__() takes exactly 5 positional arguments (4 given)"),
            ((None, 0, 0, 0, 1, 2), TypeError, "__init__() takes exactly 5 positional arguments (6 given)"),
            (("s", 0, 0, 0, 1), TypeError,
             "Argument 'symbol' has incorrect type (expected vantrel.common.types.Symbol, got str)"),
            # Positions are converted before the symbol is checked.
            (("s", "0", 0, 0, 1), TypeError, "an integer is required"),
            ((None, 0, 0, 0, 2 ** 31), OverflowError, "value too large to convert to int"),
            ((None, -1, 0, 0, 1), ValueError, "start_line and start_column must be non-negative values"),
            ((None, 0, -1, 5, 1), ValueError, "start_line and start_column must be non-negative values"),
            ((None, 2, 0, 1, 1), ValueError, "end_line cannot be less than start_line"),
            ((None, 1, 3, 1, 3), ValueError, "start_column must be less than end_column"),
            ((None, 1, 4, 1, 3), ValueError, "start_column must be less than end_column"),
        ]
        for cls in (AST, type("Sub", (AST,), {})):
            for args, exc, msg in cases:
                with self.subTest(cls=cls, args=args):
                    with self.assertRaises(exc) as cm:
                        cls(*args)
                    self.assertEqual(str(cm.exception), msg)
        self.assertIsInstance(AST(Sym("x"), 0, 0, 0, 1).symbol, Sym)
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'line'"):
            AST(None, 0, 0, 0, 1, line=1)

    def test_reversed_span_note(self):
        # A node spanning from its first child on line 2 to an empty production's placeholder.
        reversed_spans = [((None, 2, 3, 1, 1), "end_line cannot be less than start_line", "(2, 3)", "(1, 1)"),
                          ((None, 1, 4, 1, 3), "start_column must be less than end_column", "(1, 4)", "(1, 3)")]
        for args, msg, start, end in reversed_spans:
            for cls in (AST, ErrorAST):
                with self.subTest(cls=cls, args=args):
                    with self.assertRaises(ValueError) as cm:
                        cls(*args, set()) if cls is ErrorAST else cls(*args)
                    self.assertEqual(cm.exception.args, (msg,))
                    (note,) = cm.exception.__notes__
                    self.assertIn(f"start at {start} and end at {end}", note)
                    self.assertIn("AST(None, 1, 0, 1, 1)", note)
        # An empty span is no reversed one.
        with self.assertRaises(ValueError) as cm:
            AST(None, 1, 3, 1, 3)
        self.assertFalse(hasattr(cm.exception, "__notes__"))

    def test_identity_equality(self):
        a, b = node(0, 0, 0, 1), node(0, 0, 0, 1)
        self.assertNotEqual(a, b)
        self.assertEqual(a, a)
        self.assertEqual(len({a, b}), 2)

    def test_text_form(self):
        text = "expr"
        a = AST(Symbol(text), 0, 0, 0, 1)
        self.assertIs(str(a), text)
        self.assertEqual(repr(a), text)
        with self.assertRaises(TypeError):  # a symbol without text
            str(AST(Symbol(None), 0, 0, 0, 1))

    def test_text_form_without_a_symbol(self):
        class Value(AST):
            pass

        cases = [(AST(None, 0, 0, 0, 1), "<AST 0:0-0:1>"), (Value(None, 1, 1, 3, 12), "<Value 1:1-3:12>"),
                 (ErrorAST(None, 2, 5, 4, -1, set()), "<ErrorAST 2:5-4:-1>"),
                 (Token("ab", Kinds.NUMBER, None, 7, 3), "<Token 7:3-7:5>")]
        for node_, text in cases:
            with self.subTest(text):
                self.assertEqual((str(node_), repr(node_), str([node_])), (text, text, f"[{text}]"))
        # what a failed assertion shows
        with self.assertRaisesRegex(AssertionError, "<Value 1:1-3:12> != <AST 0:0-0:1>"):
            self.assertEqual(cases[1][0], cases[0][0])


class PositionTest(unittest.TestCase):
    def test_moving_the_start(self):
        a = node(1, 2, 1, 5)
        a.start_position = [1, 4]
        self.assertEqual(a.start_position, (1, 4))
        a.start_position = range(0, 2)
        self.assertEqual(a.start_position, (0, 1))

    def test_moving_the_end(self):
        a = node(2, 3, 2, 5)
        a.end_position = (4, -3)
        self.assertEqual(a.end_position, (4, -3))
        a.end_position = (2, 4)
        self.assertEqual(a.end_position, (2, 4))

    def test_refused_moves_leave_the_node_unchanged(self):
        cases = [
            ("start_position", (1, 5), ValueError, "start_column must be less than end_column"),
            ("start_position", (-1, 0), ValueError, "start_line and start_column must be non-negative values"),
            ("start_position", (0, -1), ValueError, "start_line and start_column must be non-negative values"),
            ("start_position", (2, 0), ValueError, "end_line cannot be less than start_line"),
            ("end_position", (0, 9), ValueError, "end_line cannot be less than start_line"),
            ("end_position", (1, 2), ValueError, "start_column must be less than end_column"),
            ("end_position", (1, 3, 4), TypeError, "Expected a sequence of size 2, got size 3"),
            ("start_position", [1], TypeError, "Expected a sequence of size 2, got size 1"),
            ("start_position", "abc", TypeError, "Expected a sequence of size 2, got size 3"),
            ("start_position", 5, TypeError, "Expected a sequence of size 2, got int"),
            ("end_position", {1: 2, 3: 4}, TypeError, "Expected a sequence of size 2, got dict"),
            ("start_position", (1, "a"), TypeError, "an integer is required"),
            ("end_position", (1, 2 ** 40), OverflowError, "value too large to convert to int"),
            ("start_position", None, TypeError, "Expected a sequence of size 2, got NoneType"),
        ]
        for prop, value, exc, msg in cases:
            with self.subTest(prop=prop, value=value):
                a = node(1, 2, 1, 5)
                with self.assertRaises(exc) as cm:
                    setattr(a, prop, value)
                self.assertEqual(str(cm.exception), msg)
                self.assertEqual((a.start_position, a.end_position), ((1, 2), (1, 5)))

    def test_deleting_a_position(self):
        for prop in ("start_position", "end_position"):
            with self.subTest(prop=prop):
                with self.assertRaises(NotImplementedError) as cm:
                    delattr(node(0, 0, 0, 1), prop)
                self.assertEqual(cm.exception.args, ("__del__",))

    def test_symbol_and_flag_are_read_only(self):
        for prop in ("symbol", "is_error"):
            with self.subTest(prop=prop):
                with self.assertRaises(AttributeError):
                    setattr(node(0, 0, 0, 1), prop, None)


class ChildrenTest(unittest.TestCase):
    def test_plain_ast_has_no_children(self):
        for call in (lambda a: a.children(), children_slot):
            with self.assertRaises(NotImplementedError) as cm:
                call(node(0, 0, 0, 1))
            self.assertEqual(cm.exception.args, ())

    def test_overrides_through_the_slot(self):
        kids = [node(0, 0, 0, 1)]

        class Good(AST):
            def children(self):
                return kids

        class Nothing(AST):
            def children(self):
                return None

        class Odd(AST):
            def children(self):
                return (1, 2)

        class SubList(AST):
            def children(self):
                return type("L", (list,), {})()

        class Plain(AST):
            pass

        class NotCallable(AST):
            children = 5

        self.assertIs(children_slot(Good(None, 0, 0, 0, 1)), kids)
        self.assertIsNone(children_slot(Nothing(None, 0, 0, 0, 1)))
        for cls, got in ((Odd, "tuple"), (SubList, "L")):
            with self.subTest(cls=cls):
                with self.assertRaises(TypeError) as cm:
                    children_slot(cls(None, 0, 0, 0, 1))
                self.assertEqual(str(cm.exception), f"Expected list, got {got}")
                # Called by name, the override's result is not checked.
                self.assertIsNotNone(cls(None, 0, 0, 0, 1).children())
        with self.assertRaises(NotImplementedError):
            children_slot(Plain(None, 0, 0, 0, 1))
        with self.assertRaisesRegex(TypeError, "not callable"):
            children_slot(NotCallable(None, 0, 0, 0, 1))
        # An attribute set on the instance counts as the node's `children`.
        p = Plain(None, 0, 0, 0, 1)
        p.children = lambda: kids
        self.assertIs(children_slot(p), kids)

    def test_super_call_runs_the_body(self):
        class Tok(Token):
            def children(self):
                return super().children() + ["extra"]

        t = Tok("ab", Kinds.NUMBER, NUM, 0, 0)
        self.assertEqual(children_slot(t), ["extra"])
        self.assertEqual(t.children(), ["extra"])

    def test_error_ast_keeps_the_ast_operation(self):
        e = ErrorAST(None, 0, 0, 0, 1, None)
        with self.assertRaises(NotImplementedError):
            children_slot(e)
        with self.assertRaises(NotImplementedError):
            e.children()

    def test_children_takes_no_arguments(self):
        with self.assertRaises(TypeError):
            Token("a", Kinds.NUMBER, NUM, 0, 0).children(1)


class ErrorASTTest(unittest.TestCase):
    def test_keeps_the_given_set(self):
        errors = set()
        e = ErrorAST(NUM, 0, 0, 2, 0, errors)
        self.assertIs(e.is_error, True)
        self.assertEqual((e.start_position, e.end_position), ((0, 0), (2, 0)))
        self.assertIsInstance(e, AST)
        ErrorAST(None, 0, 0, 0, 1, None)

    def test_argument_checks(self):
        cases = [
            ((None, 0, 0, 0, 1), TypeError, "__init__() takes exactly 6 positional arguments (5 given)"),
            ((None, 0, 0, 0, 1, []), TypeError,
             "Argument 'errors' has incorrect type (expected set, got list)"),
            ((None, 0, 0, 0, 1, frozenset()), TypeError,
             "Argument 'errors' has incorrect type (expected set, got frozenset)"),
            # The set is checked before the span.
            ((None, 0, 1, 0, 1, []), TypeError,
             "Argument 'errors' has incorrect type (expected set, got list)"),
            ((1, 0, 0, 0, 1, []), TypeError,
             "Argument 'symbol' has incorrect type (expected vantrel.common.types.Symbol, got int)"),
            ((None, 0, 1, 0, 1, set()), ValueError, "start_column must be less than end_column"),
        ]
        for args, exc, msg in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    ErrorAST(*args)
                self.assertEqual(str(cm.exception), msg)


class TokenTest(unittest.TestCase):
    def test_span_on_one_line(self):
        t = Token("hello", Kinds.NUMBER, NUM, 3, 7)
        self.assertEqual((t.start_position, t.end_position), ((3, 7), (3, 12)))
        self.assertEqual((t.text, t.type, t.symbol, t.is_error), ("hello", Kinds.NUMBER, NUM, False))
        self.assertEqual(str(t), "num")
        self.assertEqual(Token("€ü", Kinds.NUMBER, None, 0, 0).end_position, (0, 2))
        a, b = t.children(), t.children()
        self.assertEqual(a, [])
        self.assertIsNot(a, b)
        self.assertTrue(Token("x", Kinds.NUMBER, None, 0, 0))

    def test_keyword_arguments(self):
        t = Token(column=1, line=0, symbol=None, type_=Kinds.INVALID_TOKEN, text="?")
        self.assertEqual(t.end_position, (0, 2))
        self.assertIs(t.type, Kinds.INVALID_TOKEN)

    def test_errors_in_check_order(self):
        class S(str):
            pass

        cases = [
            (("", Kinds.NUMBER, NUM, 0, 0), ValueError, "start_column must be less than end_column"),
            (("a", Kinds.NUMBER, NUM, -1, 0), ValueError, "start_line and start_column must be non-negative values"),
            (("a", Kinds.NUMBER, NUM, 0, -1), ValueError, "start_line and start_column must be non-negative values"),
            ((None, Kinds.NUMBER, NUM, 0, 0), TypeError, "object of type 'NoneType' has no len()"),
            ((None, "NUMBER", NUM, 0, 0), ValueError, "type_ parameter must be a subclass of TokenType"),
            (("a", 1, NUM, 0, 0), ValueError, "type_ parameter must be a subclass of TokenType"),
            (("a", Kinds, NUM, 0, 0), ValueError, "type_ parameter must be a subclass of TokenType"),
            (("a", 1, "num", 0, 0), TypeError,
             "Argument 'symbol' has incorrect type (expected vantrel.common.types.Symbol, got str)"),
            ((S("a"), 1, "num", 0, 0), TypeError, "Argument 'text' has incorrect type (expected str, got S)"),
            ((S("a"), 1, "num", "x", 0), TypeError, "an integer is required"),
            (("abc", Kinds.NUMBER, NUM, 0, 2 ** 31 - 2), OverflowError, "value too large to convert to int"),
            (("a", Kinds.NUMBER, NUM, 0), TypeError, "__init__() takes exactly 5 positional arguments (4 given)"),
        ]
        for cls in (Token, type("Sub", (Token,), {})):
            for args, exc, msg in cases:
                with self.subTest(cls=cls, args=args):
                    with self.assertRaises(exc) as cm:
                        cls(*args)
                    self.assertEqual(str(cm.exception), msg)

    def test_token_type_is_read_at_each_construction(self):
        class Other(TokenType):
            A = 1

        old = types.TokenType
        types.TokenType = Other
        try:
            Token("a", Other.A, None, 0, 0)
            with self.assertRaisesRegex(ValueError, "subclass of TokenType"):
                Token("a", Kinds.NUMBER, None, 0, 0)
            del types.TokenType
            with self.assertRaisesRegex(NameError, "TokenType"):
                Token("a", Kinds.NUMBER, None, 0, 0)
        finally:
            types.TokenType = old

    def test_script_class_between_token_and_ast(self):
        calls = []

        class Spanned(AST):
            def __init__(self, symbol, start_line, start_column, end_line, end_column):
                calls.append((symbol, start_line, start_column, end_line, end_column))
                super().__init__(symbol, start_line, start_column + 1, end_line, end_column + 1)

        class Tok(Token, Spanned):
            pass

        t = Tok("abc", Kinds.NUMBER, NUM, 2, 4)
        self.assertEqual(calls, [(NUM, 2, 4, 2, 7)])
        self.assertEqual((t.start_position, t.end_position, t.text), ((2, 5), (2, 8), "abc"))

        class Wrong(AST):
            def __init__(self, *args):
                return 1

        class BadTok(Token, Wrong):
            pass

        with self.assertRaisesRegex(TypeError, "should return None"):
            BadTok("abc", Kinds.NUMBER, NUM, 2, 4)

    def test_subclass_with_its_own_constructor(self):
        class Word(Token):
            def __new__(cls, text):
                self = super().__new__(cls)
                self.made_by_new = True
                return self

            def __init__(self, text):
                super().__init__(text, Kinds.NUMBER, NUM, 0, 0)

        w = Word("four")
        self.assertTrue(w.made_by_new)
        self.assertEqual((w.text, w.end_position), ("four", (0, 4)))

    def test_text_and_kind_are_read_only(self):
        t = Token("a", Kinds.NUMBER, NUM, 0, 0)
        for prop in ("text", "type"):
            with self.subTest(prop=prop):
                with self.assertRaises(AttributeError):
                    setattr(t, prop, None)


class ASTListViewTest(unittest.TestCase):
    def test_new_view_is_empty(self):
        v = ASTListView(1, 2, key=3)
        self.assertEqual((len(v), list(v), view_size(v)), (0, [], 0))
        for idx in (0, 1, -1):
            with self.subTest(idx=idx):
                with self.assertRaises(IndexError) as cm:
                    v[idx]
                self.assertEqual(str(cm.exception), "ASTListView index out of range")

    def test_window(self):
        nodes = [node(0, i, 0, i + 1) for i in range(6)]
        v = ASTListView()
        point(v, nodes, 2, 5)
        self.assertEqual(len(v), 3)
        self.assertEqual(view_size(v), 3)
        self.assertIs(v[0], nodes[2])
        self.assertIs(v[2], nodes[4])
        self.assertIs(v[True], nodes[3])
        self.assertIs(view_get(v, 1), nodes[3])
        self.assertEqual(list(v), nodes[2:5])
        for idx in (3, -1, 2 ** 31 - 1):
            with self.subTest(idx=idx):
                with self.assertRaisesRegex(IndexError, "^ASTListView index out of range$"):
                    v[idx]
                with self.assertRaisesRegex(IndexError, "^ASTListView index out of range$"):
                    view_get(v, idx)
        # The same view re-pointed sees the new window.
        point(v, nodes, 0, 1)
        self.assertEqual(list(v), nodes[:1])

    def test_index_conversion(self):
        v = ASTListView()
        point(v, [node(0, 0, 0, 1)], 0, 1)
        cases = [(slice(0, 1), TypeError, "an integer is required"), ("0", TypeError, "an integer is required"),
                 (2 ** 40, OverflowError, "value too large to convert to int")]
        for idx, exc, msg in cases:
            with self.subTest(idx=idx):
                with self.assertRaises(exc) as cm:
                    v[idx]
                self.assertEqual(str(cm.exception), msg)

    def test_elements(self):
        t = Token("x", Kinds.NUMBER, NUM, 0, 0)
        v = ASTListView()
        point(v, [None, t, "text"], 0, 3)
        self.assertIsNone(v[0])
        self.assertIs(v[1], t)
        with self.assertRaises(TypeError) as cm:
            v[2]
        self.assertEqual(str(cm.exception), "Cannot convert str to vantrel.common.types.AST")

    def test_window_beyond_the_list_uses_list_indexing(self):
        nodes = [node(0, i, 0, i + 1) for i in range(3)]
        v = ASTListView()
        point(v, nodes, -2, 0)
        self.assertEqual(list(v), nodes[-2:])
        point(v, nodes, 2, 4)
        self.assertIs(v[0], nodes[2])
        with self.assertRaisesRegex(IndexError, "^list index out of range$"):
            v[1]

    def test_view_without_data(self):
        v = ASTListView()
        point(v, None, 0, 2)
        with self.assertRaises(TypeError) as cm:
            v[0]
        self.assertEqual(str(cm.exception), "'NoneType' object is not subscriptable")
        with self.assertRaisesRegex(IndexError, "ASTListView index out of range"):
            v[2]

    def test_views_compare_by_identity(self):
        a, b = ASTListView(), ASTListView()
        self.assertNotEqual(a, b)
        self.assertEqual(len({a, b}), 2)


class CycleTest(unittest.TestCase):
    def test_cycles_through_nodes_are_collected(self):
        freed = []

        class Marker:
            def __del__(self):
                freed.append(1)

        errors = {Marker()}
        e = ErrorAST(None, 0, 0, 0, 1, errors)
        errors.add(e)

        class Kind(TokenType):
            A = 1

        t = Token("a", Kind.A, None, 0, 0)
        Kind.A.token = t
        Kind.A.marker = Marker()
        del errors, e, t, Kind
        gc.collect()
        self.assertEqual(freed, [1, 1])


class UnconstructedTest(unittest.TestCase):
    """No operation may crash on an object whose constructor never ran."""

    def test_nodes(self):
        for cls in (AST, ErrorAST, Token):
            with self.subTest(cls=cls):
                a = cls.__new__(cls)
                self.assertIsNone(a.symbol)
                self.assertEqual((a.start_position, a.end_position, a.is_error), ((0, 0), (0, 0), False))
                self.assertEqual((str(a), repr(a)), (f"<{cls.__name__} 0:0-0:0>",) * 2)
                a.end_position = (0, 3)
                a.start_position = (0, 1)
                self.assertEqual((a.start_position, a.end_position), ((0, 1), (0, 3)))
                self.assertNotEqual(a, cls.__new__(cls))
                hash(a)
        t = Token.__new__(Token)
        self.assertEqual((t.text, t.type, t.children(), children_slot(t)), (None, None, [], []))
        with self.assertRaises(NotImplementedError):
            children_slot(AST.__new__(AST))

    def test_view(self):
        v = ASTListView.__new__(ASTListView)
        self.assertEqual((len(v), list(v)), (0, []))
        with self.assertRaises(IndexError):
            v[0]

    def test_init_called_with_the_wrong_class(self):
        with self.assertRaises(TypeError):
            Token.__init__(node(0, 0, 0, 1), "a", Kinds.NUMBER, None, 0, 0)
        with self.assertRaises(TypeError):
            AST.__init__(LexicalError("m", 0, 0, 0, 1), None, 0, 0, 0, 1)


if __name__ == "__main__":
    unittest.main()
