import ctypes
import hashlib
import operator
import sys
import unittest

from vantrel.common import types
from vantrel.common.types import Symbol


def content_hash(text):
    d = hashlib.sha256(text.encode("utf-8")).digest()
    return int.from_bytes(d[4:8], "big", signed=True)


def arg_type_message(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


class ModuleTest(unittest.TestCase):
    def test_classes_in_order(self):
        names = [n for n in vars(types) if isinstance(getattr(types, n), type) and n not in ("TokenType", "ErrorType")]
        self.assertEqual(names, ["Symbol", "AST", "Error", "LexicalError", "SyntaxError", "SemanticError",
                                 "RuntimeError", "ErrorAST", "ASTListView", "Token"])
        for n in names:
            with self.subTest(cls=n):
                self.assertEqual(getattr(types, n).__module__ + "." + getattr(types, n).__qualname__,
                                 "vantrel.common.types." + n)
        self.assertIs(types.sha256, hashlib.sha256)

    def test_reinitialisation_is_refused(self):
        saved = sys.modules.pop("vantrel.common.types")
        try:
            with self.assertRaises(RuntimeError) as cm:
                import vantrel.common.types  # noqa: F401
            self.assertEqual(str(cm.exception),
                             "Module 'types' has already been imported. Re-initialisation is not supported.")
        finally:
            sys.modules["vantrel.common.types"] = saved


class SymbolTest(unittest.TestCase):
    def test_content_hash_of_abc(self):
        self.assertEqual(content_hash("abc"), -1895706646)

    def test_hash_is_the_content_hash_of_the_hash_text(self):
        cases = [(("a", True), "a-True-False"), (("a",), "a-False-False"), ((None,), "None-False-False"),
                 (("x", 1, 1), "x-True-True"), (("\0", True), "\0-True-False"), (("ü€", True), "ü€-True-False")]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(hash(Symbol(*args)), content_hash(text))

    def test_stored_minus_one_is_reported_as_minus_two(self):
        # Find a text whose content hash is -1 through a replaced sha256 that fixes the digest.
        class Fixed:
            def __init__(self, data):
                pass

            def digest(self):
                return bytes(4) + b"\xff\xff\xff\xff" + bytes(24)

        old = types.sha256
        types.sha256 = Fixed
        try:
            s = Symbol("a")
            e = types.LexicalError("m", 0, 0, 0, 1)
        finally:
            types.sha256 = old
        # Other modules read the stored field: it keeps -1.
        head = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p)
        error_hash_at = head + 2 * ctypes.sizeof(ctypes.c_void_p) + 16
        for obj, at in ((s, head), (e, error_hash_at)):
            with self.subTest(obj=type(obj)):
                self.assertEqual(hash(obj), -2)
                self.assertEqual(ctypes.c_int32.from_address(id(obj) + at).value, -1)
        self.assertEqual(hash(Symbol("a")), content_hash("a-False-False"))

    def test_replaced_sha256_is_used_at_each_construction(self):
        seen = []

        def fake(data):
            seen.append(data)
            return hashlib.sha256(b"other")

        old = types.sha256
        types.sha256 = fake
        try:
            s = Symbol("t", True)
        finally:
            types.sha256 = old
        self.assertEqual(seen, [b"t-True-False"])
        self.assertEqual(hash(s), content_hash("other"))

    def test_odd_replacement_of_sha256(self):
        class NoDigest:
            def __init__(self, data):
                pass

        class TextDigest(NoDigest):
            def digest(self):
                return "0123456789"

        cases = [(NoDigest, AttributeError), (TextDigest, TypeError), (len, AttributeError), (None, TypeError)]
        old = types.sha256
        try:
            for fake, exc in cases:
                with self.subTest(fake=fake):
                    types.sha256 = fake
                    with self.assertRaises(exc):
                        Symbol("a")
            del types.sha256
            with self.assertRaisesRegex(NameError, "sha256"):
                Symbol("a")
        finally:
            types.sha256 = old

    def test_arguments(self):
        s = Symbol(is_epsilon=[], is_terminal=1, symbol="a")
        self.assertIs(s.is_terminal, True)
        self.assertIs(s.is_epsilon, False)
        text = "abc"
        self.assertIs(Symbol(text).symbol, text)
        self.assertIsNone(Symbol(None).symbol)
        self.assertTrue(Symbol("e", True, True).is_epsilon)

    def test_argument_errors(self):
        class S(str):
            pass

        class BadTruth:
            def __bool__(self):
                raise ZeroDivisionError

        cases = [
            ((), {}, TypeError, "__init__() takes at least 1 positional argument (0 given)"),
            (("a", 1, 1, 1), {}, TypeError, "__init__() takes at most 3 positional arguments (4 given)"),
            (("a",), {"x": 1}, TypeError, "__init__() got an unexpected keyword argument 'x'"),
            (("a",), {"symbol": "b"}, TypeError, "__init__() got multiple values for keyword argument 'symbol'"),
            ((1,), {}, TypeError, arg_type_message("symbol", "str", "int")),
            ((S("a"),), {}, TypeError, arg_type_message("symbol", "str", "S")),
            (("a", False, True), {}, ValueError, "A symbol only can be epsilon if its a terminal symbol"),
            # Truth values are taken before the text is checked.
            ((1, BadTruth()), {}, ZeroDivisionError, None),
            (("\ud800",), {}, UnicodeEncodeError, None),
        ]
        for cls in (Symbol, type("Sub", (Symbol,), {})):
            for args, kwargs, exc, msg in cases:
                with self.subTest(cls=cls, args=args, kwargs=kwargs):
                    with self.assertRaises(exc) as cm:
                        cls(*args, **kwargs)
                    if msg is not None:
                        self.assertEqual(str(cm.exception), msg)

    def test_equality(self):
        a = Symbol("a", True)
        cases = [
            (Symbol("a", True), True), (Symbol("a"), False), (Symbol("a", True, True), False),
            (Symbol("b", True), False), (Symbol(None, True), False), ("a", False), (None, False), (1, False),
        ]
        for other, expected in cases:
            with self.subTest(other=other):
                self.assertIs(a == other, expected)
                self.assertIs(other == a, expected)
                self.assertIs(a != other, not expected)
                self.assertIs(other != a, not expected)
        self.assertEqual(Symbol(None), Symbol(None))
        self.assertNotEqual(Symbol(None), Symbol("None"))
        self.assertEqual(hash(Symbol(None)), hash(Symbol("None")))
        # Built from different str objects of equal content.
        self.assertEqual(Symbol("".join(["a", "b"]), True), Symbol("ab", True))

    def test_subclass_instances_compare_by_value(self):
        class Sub(Symbol):
            pass

        self.assertEqual(Sub("a", True), Symbol("a", True))
        self.assertEqual({Sub("a", True): 1}[Symbol("a", True)], 1)

    def test_no_ordering(self):
        for op in (operator.lt, operator.le, operator.gt, operator.ge):
            with self.subTest(op=op):
                with self.assertRaises(TypeError):
                    op(Symbol("a"), Symbol("b"))

    def test_text_form(self):
        text = "x y"
        s = Symbol(text, True)
        self.assertIs(str(s), text)
        self.assertEqual(repr(s), text)
        self.assertEqual(str({Symbol("q")}), "{q}")
        for f in (str, repr):
            with self.subTest(f=f):
                with self.assertRaises(TypeError):
                    f(Symbol(None))

    def test_properties_are_read_only(self):
        s = Symbol("a")
        for name in ("symbol", "is_terminal", "is_epsilon"):
            with self.subTest(name=name):
                with self.assertRaises(AttributeError):
                    setattr(s, name, None)

    def test_unconstructed_symbol(self):
        s = Symbol.__new__(Symbol)
        self.assertIsNone(s.symbol)
        self.assertEqual(s, Symbol.__new__(Symbol))
        self.assertIs(s.is_terminal, False)
        hash(s)
        with self.assertRaises(TypeError):
            str(s)


if __name__ == "__main__":
    unittest.main()
