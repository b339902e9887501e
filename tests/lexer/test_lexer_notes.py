import unittest

from tests.lexer import postponed_callbacks
from vantrel.automaton.automaton import DFA
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.dravel import BaseLexer
from vantrel.lexer.lexer import IdentedLexer, Lexer

BAD = "Invalid signature of function get_symbol_function"


class Kind(TokenType):
    A = "A"
    INVALID_TOKEN = "INVALID_TOKEN"


class NoInvalid(TokenType):
    A = "A"
    BLANK = "BLANK"


class SymbolCallbackNoteTest(unittest.TestCase):
    def test_note_names_the_wrong_parameter_or_annotation(self):
        def one(kind: Kind) -> Symbol:
            pass

        def kind_bare(kind, text: str) -> Symbol:
            pass

        def kind_int(kind: int, text: str) -> Symbol:
            pass

        def text_bare(kind: Kind, text) -> Symbol:
            pass

        def text_bytes(kind: Kind, text: bytes) -> Symbol:
            pass

        def returns_str(kind: Kind, text: str) -> str:
            pass

        def returns_nothing(kind: Kind, text: str):
            pass

        cases = [(one, ["1 parameter;", "two"]), (kind_bare, ["first parameter 'kind'", "no annotation"]),
                 (kind_int, ["first parameter 'kind'", "<class 'int'>", "TokenType"]),
                 (text_bare, ["second parameter 'text'", "no annotation", "str"]),
                 (text_bytes, ["second parameter 'text'", "<class 'bytes'>", "exactly str"]),
                 (returns_str, ["result", "<class 'str'>", "Symbol"]),
                 (returns_nothing, ["result", "no annotation", "Symbol"])]
        for fn, facts in cases:
            for make in (lambda f: Lexer(f, " "), lambda f: IdentedLexer(f, " "),
                         lambda f: BaseLexer(f, DFA("s", "s", set()))):
                with self.subTest(fn=fn.__name__):
                    with self.assertRaises(ValueError) as cm:
                        make(fn)
                    self.assertEqual(cm.exception.args, (BAD,))
                    note = cm.exception.__notes__[0]
                    for fact in facts + [fn.__name__, "def symbol(kind: Kind, text: str) -> Symbol"]:
                        self.assertIn(fact, note)


class UnresolvableTextNoteTest(unittest.TestCase):
    def test_refused_with_the_reason_and_the_way_around(self):
        for name, fn in postponed_callbacks.unresolvable().items():
            for cls, ignore in ((Lexer, " "), (IdentedLexer, " "), (BaseLexer, DFA("s", "s", set()))):
                make = lambda f, *check: cls(f, ignore, *check)  # noqa: E731
                with self.subTest(callable=name, lexer=cls.__name__):
                    with self.assertRaises(ValueError) as cm:
                        make(fn)
                    self.assertIs(type(cm.exception), ValueError)
                    self.assertEqual(cm.exception.args, (BAD,))
                    self.assertEqual(str(cm.exception), BAD)
                    self.assertEqual(len(cm.exception.__notes__), 1)
                    note = cm.exception.__notes__[0]
                    for fact in ["first parameter 'kind' of the callback(kind: 'Kind', text: 'str') -> 'Symbol'",
                                 "the text 'Kind'", "has no __globals__",
                                 "A last argument False to the lexer's constructor skips this check."]:
                        self.assertIn(fact, note)
                    make(fn, False)  # as the note says


class UnresolvedNameNoteTest(unittest.TestCase):
    def test_names_the_text_the_module_and_the_cures(self):
        for which, (fn, text) in postponed_callbacks.with_local_classes().items():
            for cls, ignore in ((Lexer, " "), (IdentedLexer, " "), (BaseLexer, DFA("s", "s", set()))):
                with self.subTest(annotation=which, lexer=cls.__name__):
                    with self.assertRaises(ValueError) as cm:
                        cls(fn, ignore)
                    message = f"couldn't resolve type annotation for {which} of get_symbol_function"
                    self.assertIs(type(cm.exception), ValueError)
                    self.assertEqual(cm.exception.args, (message,))
                    self.assertEqual(str(cm.exception), message)
                    self.assertEqual(len(cm.exception.__notes__), 1)
                    note = cm.exception.__notes__[0]
                    where = "The result" if which == "return type" else f"The {which} "
                    for fact in [where, f"the text {text}", "the globals of module 'tests.lexer.postponed_callbacks'",
                                 f"name {text} is not defined", "define the class at module level",
                                 "pass False as the lexer constructor's last argument"]:
                        self.assertIn(fact, note)
                    cls(fn, ignore, False)  # as the note says


class MissingInvalidTokenNoteTest(unittest.TestCase):
    def test_first_failure_says_the_member_is_missing(self):
        def symbol(kind: NoInvalid, text: str) -> Symbol:
            return Symbol(text, True)

        # The exception is the interpreter's own for the look-up (its text differs by version).
        try:
            NoInvalid.INVALID_TOKEN
        except AttributeError as e:
            plain_lookup = e
        # Text that starts with a valid token fails when the token is checked for validity,
        # text that starts with an invalid one when the scan names its kind: both explain.
        for cls in (Lexer, IdentedLexer):
            for text in ("aa", "!a", "a!"):
                with self.subTest(cls=cls.__name__, text=text):
                    lexer = cls(symbol, " ")
                    lexer.add_token_regex(1, NoInvalid.A, "a+")
                    lexer.load_text(text)
                    with self.assertRaises(AttributeError) as cm:
                        list(lexer.tokens)
                    self.assertEqual(cm.exception.args, plain_lookup.args)
                    self.assertEqual(len(cm.exception.__notes__), 1)
                    note = cm.exception.__notes__[0]
                    self.assertIn("NoInvalid has no member INVALID_TOKEN", note)
                    self.assertIn('INVALID_TOKEN = "INVALID_TOKEN"', note)

    def test_other_attribute_errors_get_no_note(self):
        def symbol(kind: Kind, text: str) -> Symbol:
            raise AttributeError("mine")

        lexer = Lexer(symbol, " ")
        lexer.add_token_regex(1, Kind.A, "a")
        lexer.load_text("a")
        with self.assertRaises(AttributeError) as cm:
            list(lexer.tokens)
        self.assertEqual(cm.exception.args, ("mine",))
        self.assertFalse(hasattr(cm.exception, "__notes__"))


class EofBeforeAnyKindNoteTest(unittest.TestCase):
    def test_says_the_enumeration_comes_with_the_first_kind(self):
        facts = ["check_annotation False", "from the first kind registered", "add_token_regex", "Register a kind first"]
        cases = [(cls, "set_eof_token", ("\0", Kind.A), "type_", []) for cls in (Lexer, IdentedLexer)]
        cases.append((IdentedLexer, "set_ident", (Kind.A,), "ident_type", ["indentation kind"]))
        for cls, method, args, parameter, more in cases:
            with self.subTest(cls=cls.__name__, method=method):
                message = parameter + " must be a member of None"
                lexer = cls(lambda kind, text: Symbol(text, True), " ", False)
                with self.assertRaises(ValueError) as cm:
                    getattr(lexer, method)(*args)
                self.assertIs(type(cm.exception), ValueError)
                self.assertEqual(cm.exception.args, (message,))
                self.assertEqual(str(cm.exception), message)
                self.assertEqual(len(cm.exception.__notes__), 1)
                for fact in facts + more:
                    self.assertIn(fact, cm.exception.__notes__[0])
                lexer.add_token_regex(1, Kind.A, "a")  # as the note says
                getattr(lexer, method)(*args)

    def test_a_kind_of_another_enumeration_gets_no_note(self):
        def symbol(kind: Kind, text: str) -> Symbol:
            return Symbol(text, True)

        with self.assertRaises(ValueError) as cm:
            Lexer(symbol, " ").set_eof_token("\0", NoInvalid.A)
        self.assertEqual(cm.exception.args, (f"type_ must be a member of {Kind}",))
        self.assertFalse(hasattr(cm.exception, "__notes__"))
        with self.assertRaises(ValueError) as cm:
            IdentedLexer(symbol, " ").set_ident(NoInvalid.A)
        self.assertEqual(cm.exception.args, (f"ident_type must be a member of {Kind}",))
        self.assertFalse(hasattr(cm.exception, "__notes__"))


if __name__ == "__main__":
    unittest.main()
