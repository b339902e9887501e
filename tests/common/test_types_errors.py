import enum
import gc
import hashlib
import unittest

from vantrel.common import types
from vantrel.common.enums import ErrorType, TokenType
from vantrel.common.types import (Error, LexicalError, RuntimeError, SemanticError, SyntaxError, Token)


def content_hash(text):
    d = hashlib.sha256(text.encode("utf-8")).digest()
    return int.from_bytes(d[4:8], "big", signed=True)


KINDS = [(LexicalError, ErrorType.LEXICAL), (SyntaxError, ErrorType.SYNTAX), (SemanticError, ErrorType.SEMANTIC)]


def make(cls, msg, *span):
    """A record of any class, with the message and span in its own argument order."""
    if cls is RuntimeError:
        return RuntimeError([], *span, msg)
    return cls(msg, *span)


class ConstructionTest(unittest.TestCase):
    def test_kinds_fix_their_type(self):
        for cls, kind in KINDS + [(RuntimeError, ErrorType.RUNTIME)]:
            with self.subTest(cls=cls):
                e = make(cls, "m", 1, 2, 3, 4)
                self.assertIs(e.type, kind)
                self.assertIsInstance(e, Error)
                self.assertEqual((e.message, e.start_position, e.end_position), ("m", (1, 2), (3, 4)))

    def test_kind_given_as_text_is_stored_as_the_member(self):
        e = Error("SYNTAX", 2, 0, 2, 5, "m")
        self.assertIs(e.type, ErrorType.SYNTAX)
        self.assertEqual(e, SyntaxError("m", 2, 0, 2, 5))

        class Text(str):
            pass

        self.assertIs(Error(Text("RUNTIME"), 0, 0, 0, 1, None).type, ErrorType.RUNTIME)

    def test_keywords(self):
        e = Error(msg="m", end_column=1, end_line=0, start_column=0, start_line=0, type_=ErrorType.LEXICAL)
        self.assertEqual(e, LexicalError(end_column=1, end_line=0, start_column=0, start_line=0, msg="m"))
        r = RuntimeError(msg=None, stack_trace=None, start_line=0, start_column=0, end_line=1, end_column=0)
        self.assertIsNone(r.stack_trace)

    def test_error_checks_in_order(self):
        cases = [
            ((ErrorType.LEXICAL, 0, 0, 0, 1), TypeError, "__init__() takes exactly 6 positional arguments (5 given)"),
            ((ErrorType.LEXICAL, "0", 0, 0, 1, 1), TypeError, "an integer is required"),
            ((ErrorType.LEXICAL, 0, 0, 0, 2 ** 31, 1), OverflowError, "value too large to convert to int"),
            ((42, 0, 0, 0, 1, 1), TypeError, "Argument 'msg' has incorrect type (expected str, got int)"),
            ((42, -1, 0, 0, 1, "m"), TypeError, "type_ must be a member of ErrorType"),
            (("NOPE", -1, 0, 0, 1, "m"), ValueError, "type_ must be a member of ErrorType"),
            (("lexical", 0, 0, 0, 1, "m"), ValueError, "type_ must be a member of ErrorType"),
            ((None, 0, 0, 0, 1, "m"), TypeError, "type_ must be a member of ErrorType"),
            ((ErrorType.LEXICAL, -1, 0, 0, 1, "m"), ValueError,
             "start_line and start_column must be non-negative values"),
            ((ErrorType.LEXICAL, 0, -1, 0, 1, "m"), ValueError,
             "start_line and start_column must be non-negative values"),
            ((ErrorType.LEXICAL, 3, 0, 2, 9, "m"), ValueError, "end_line cannot be less than start_line"),
            ((ErrorType.LEXICAL, 2, 5, 2, 5, "m"), ValueError, "start_column must be less than end_column"),
            (("LEXICAL", 2, 6, 2, 5, "m"), ValueError, "start_column must be less than end_column"),
            ((ErrorType.LEXICAL, 0, 0, 0, 1, "\udc80"), UnicodeEncodeError, None),
        ]
        for cls in (Error, type("Sub", (Error,), {})):
            for args, exc, msg in cases:
                with self.subTest(cls=cls, args=args):
                    with self.assertRaises(exc) as cm:
                        cls(*args)
                    if msg is not None:
                        self.assertEqual(str(cm.exception), msg)

    def test_kind_checks(self):
        class S(str):
            pass

        cases = [
            ((S("m"), 0, 0, 0, 1), TypeError, "Argument 'msg' has incorrect type (expected str, got S)"),
            (("m", 0, 0, 0), TypeError, "__init__() takes exactly 5 positional arguments (4 given)"),
            ((None, 0, "x", 0, 1), TypeError, "an integer is required"),
            (("m", 1, 0, 0, 1), ValueError, "end_line cannot be less than start_line"),
        ]
        for cls in [k for k, _ in KINDS] + [type("Sub", (k,), {}) for k, _ in KINDS]:
            for args, exc, msg in cases:
                with self.subTest(cls=cls, args=args):
                    with self.assertRaises(exc) as cm:
                        cls(*args)
                    self.assertEqual(str(cm.exception), msg)

    def test_runtime_error_checks(self):
        cases = [
            ((set(), 0, 0, 0, 1, "m"), TypeError,
             "Argument 'stack_trace' has incorrect type (expected list, got set)"),
            # Positions first, then the stack trace, then the message.
            ((set(), 0, 0, "x", 1, "m"), TypeError, "an integer is required"),
            (([], 0, 0, 0, 1, 5), TypeError, "Argument 'msg' has incorrect type (expected str, got int)"),
            ((set(), 0, 0, 0, 1, 5), TypeError,
             "Argument 'stack_trace' has incorrect type (expected list, got set)"),
            (([], 0, 1, 0, 1, "m"), ValueError, "start_column must be less than end_column"),
        ]
        for args, exc, msg in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    RuntimeError(*args)
                self.assertEqual(str(cm.exception), msg)

    def test_stack_trace_is_the_given_list(self):
        trace = ["f", "g"]
        r = RuntimeError(trace, 0, 0, 0, 1, "m")
        self.assertIs(r.stack_trace, trace)
        trace.append("h")
        self.assertEqual(r.stack_trace, ["f", "g", "h"])

    def test_cycle_through_a_stack_trace_is_collected(self):
        freed = []

        class Marker:
            def __del__(self):
                freed.append(1)

        trace = [Marker()]
        trace.append(RuntimeError(trace, 0, 0, 0, 1, "m"))
        del trace
        gc.collect()
        self.assertEqual(freed, [1])

    def test_multi_line_span_with_any_end_column(self):
        e = SemanticError("m", 1, 10, 4, 0)
        self.assertEqual((e.start_position, e.end_position), ((1, 10), (4, 0)))
        self.assertEqual(Error(ErrorType.RUNTIME, 1, 10, 2, -3, None).end_position, (2, -3))


class EqualityAndHashTest(unittest.TestCase):
    def test_hash_is_the_content_hash_of_the_hash_text(self):
        cases = [
            (SyntaxError("m", 2, 0, 2, 5), "SYNTAX-2-0-2-5-m"),
            (LexicalError(None, 0, 1, 3, -4), "LEXICAL-0-1-3--4-None"),
            (RuntimeError(None, 7, 8, 9, 10, "ü"), "RUNTIME-7-8-9-10-ü"),
        ]
        for e, text in cases:
            with self.subTest(text=text):
                self.assertEqual(hash(e), content_hash(text))

    def test_equal_records(self):
        s = SyntaxError("m", 2, 0, 2, 5)
        same = [Error(ErrorType.SYNTAX, 2, 0, 2, 5, "m"), Error("SYNTAX", 2, 0, 2, 5, "m"),
                SyntaxError("".join("m"), 2, 0, 2, 5)]
        for other in same:
            with self.subTest(other=other):
                self.assertTrue(s == other and other == s)
                self.assertFalse(s != other or other != s)
                self.assertEqual(hash(s), hash(other))
        self.assertEqual(RuntimeError(["a"], 0, 0, 0, 1, "m"), RuntimeError(None, 0, 0, 0, 1, "m"))
        self.assertEqual(hash(RuntimeError(["a"], 0, 0, 0, 1, "m")), hash(RuntimeError([], 0, 0, 0, 1, "m")))
        self.assertEqual(len({s, *same}), 1)

    def test_unequal_records(self):
        class Kinds(TokenType):
            A = 1

        base = SemanticError("m", 1, 1, 1, 2)
        others = [LexicalError("m", 1, 1, 1, 2), SemanticError("n", 1, 1, 1, 2), SemanticError(None, 1, 1, 1, 2),
                  SemanticError("m", 0, 1, 1, 2), SemanticError("m", 1, 0, 1, 2), SemanticError("m", 1, 1, 2, 2),
                  SemanticError("m", 1, 1, 1, 3), Token("m", Kinds.A, None, 1, 1), "m", None, 1]
        for other in others:
            with self.subTest(other=other):
                self.assertFalse(base == other)
                self.assertFalse(other == base)
                self.assertTrue(base != other)
                self.assertTrue(other != base)
        self.assertEqual(SemanticError(None, 0, 0, 0, 1), SemanticError(None, 0, 0, 0, 1))

    def test_no_ordering(self):
        with self.assertRaises(TypeError):
            LexicalError("m", 0, 0, 0, 1) < LexicalError("m", 0, 0, 0, 1)

    def test_kinds_compared_by_inequality_with_the_other_kind_on_the_left(self):
        calls = []

        class Kind(enum.Enum):
            A = "A"

            def __ne__(self, other):
                calls.append((self, other))
                return False

            __hash__ = enum.Enum.__hash__

        old = types.ErrorType
        types.ErrorType = Kind
        try:
            a = Error(Kind.A, 0, 0, 0, 1, "m")
        finally:
            types.ErrorType = old
        b = Error(ErrorType.LEXICAL, 0, 0, 0, 1, "m")
        self.assertTrue(b == a)
        self.assertEqual(calls, [(Kind.A, ErrorType.LEXICAL)])


class TextFormTest(unittest.TestCase):
    def test_printing(self):
        cases = [
            (LexicalError("Invalid token", 3, 0, 3, 1), "LEXICAL ERROR at line 3: Invalid token"),
            (SyntaxError(None, 12, 0, 13, 0), "SYNTAX ERROR at line 12: None"),
            (RuntimeError([], 0, 0, 0, 1, "boom"), "RUNTIME ERROR at line 0: boom"),
            (Error(ErrorType.SEMANTIC, 4, 0, 4, 1, ""), "SEMANTIC ERROR at line 4: "),
        ]
        for e, text in cases:
            with self.subTest(text=text):
                self.assertEqual(str(e), text)
                self.assertEqual(repr(e), text)
        self.assertEqual(str([LexicalError("x", 1, 0, 1, 1)]), "[LEXICAL ERROR at line 1: x]")

    def test_properties_are_read_only(self):
        e = RuntimeError([], 0, 0, 0, 1, "m")
        for prop in ("type", "message", "start_position", "end_position", "stack_trace"):
            with self.subTest(prop=prop):
                with self.assertRaises(AttributeError):
                    setattr(e, prop, None)


class NamespaceTest(unittest.TestCase):
    """`ErrorType` and `sha256` are read from the module's namespace at each construction."""

    def test_replaced_error_type(self):
        class Other(enum.Enum):
            LEXICAL = "L"
            SYNTAX = "S"
            SEMANTIC = "M"
            RUNTIME = "R"

            def __format__(self, format_spec):
                return "other-" + self.name

        old = types.ErrorType
        types.ErrorType = Other
        try:
            e = LexicalError("m", 0, 0, 0, 1)
            with self.assertRaisesRegex(TypeError, "type_ must be a member of ErrorType"):
                Error(ErrorType.LEXICAL, 0, 0, 0, 1, "m")
            del types.ErrorType
            with self.assertRaisesRegex(NameError, "ErrorType"):
                SyntaxError("m", 0, 0, 0, 1)
        finally:
            types.ErrorType = old
        self.assertIs(e.type, Other.LEXICAL)
        self.assertEqual(str(e), "other-LEXICAL ERROR at line 0: m")
        self.assertEqual(hash(e), content_hash("other-LEXICAL-0-0-0-1-m"))

    def test_text_accepted_by_containment_but_naming_no_member(self):
        class Meta(enum.EnumMeta):
            def __contains__(cls, value):
                return True

        class Loose(enum.Enum, metaclass=Meta):
            LEXICAL = 1

        old = types.ErrorType
        types.ErrorType = Loose
        try:
            with self.assertRaises(KeyError) as cm:
                Error("MISSING", 0, 0, 0, 1, "m")
        finally:
            types.ErrorType = old
        self.assertEqual(cm.exception.args, ("MISSING",))

    def test_replaced_sha256(self):
        seen = []

        def fake(data):
            seen.append(data)
            return hashlib.sha256(b"x")

        old = types.sha256
        types.sha256 = fake
        try:
            e = SemanticError("m", 0, 0, 0, 1)
        finally:
            types.sha256 = old
        self.assertEqual(seen, [b"SEMANTIC-0-0-0-1-m"])
        self.assertEqual(hash(e), content_hash("x"))


class HierarchyTest(unittest.TestCase):
    def test_script_class_between_a_kind_and_error(self):
        seen = []

        class Logged(Error):
            def __init__(self, *args):
                seen.append(args)
                super().__init__(*args)

        class Lex(LexicalError, Logged):
            pass

        e = Lex("m", 0, 0, 0, 1)
        self.assertEqual(seen, [(ErrorType.LEXICAL, 0, 0, 0, 1, "m")])
        self.assertEqual(e, LexicalError("m", 0, 0, 0, 1))

        class Run(RuntimeError, Logged):
            pass

        trace = []
        self.assertIs(Run(trace, 0, 0, 0, 1, None).stack_trace, trace)

    def test_records_are_not_exceptions(self):
        for cls in (Error, LexicalError, SyntaxError, SemanticError, RuntimeError):
            with self.subTest(cls=cls):
                self.assertFalse(issubclass(cls, BaseException))

    def test_unconstructed_records(self):
        for cls in (Error, LexicalError, SyntaxError, SemanticError, RuntimeError):
            with self.subTest(cls=cls):
                e = cls.__new__(cls)
                self.assertEqual((e.type, e.message, e.start_position, e.end_position), (None, None, (0, 0), (0, 0)))
                self.assertEqual(str(e), "None ERROR at line 0: None")
                self.assertEqual(e, cls.__new__(cls))
                self.assertNotEqual(e, LexicalError("m", 0, 0, 0, 1))
                hash(e)
        self.assertIsNone(RuntimeError.__new__(RuntimeError).stack_trace)


if __name__ == "__main__":
    unittest.main()
