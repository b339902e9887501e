import ctypes
import unittest

from tests.lexer.test_lexer import Kind, Other, symbol_of
from vantrel.common.types import LexicalError, Symbol
from vantrel.lexer.dravel import BaseLexer
from vantrel.lexer.lexer import IdentedLexer, Lexer

INDENT, DEDENT = Symbol("INDENT", True), Symbol("DEDENT", True)


def make(ignore=" ", newline="\n", tab="\t", ident=True, eof="$", extra=()):
    lx = IdentedLexer(symbol_of, ignore)
    lx.add_token_regex(1, Kind.NAME, "[a-z]+")
    lx.add_token_regex(2, Kind.NL, newline)
    lx.add_token_regex(3, Kind.TAB, tab)
    for priority, kind, regex in extra:
        lx.add_token_regex(priority, kind, regex)
    if ident:
        lx.set_ident(Kind.TAB)
    lx.set_indent_symbol(INDENT)
    lx.set_dedent_symbol(DEDENT)
    if eof:
        lx.set_eof_token(eof, Kind.EOF)
    return lx


def short(token):
    """IDENT, DEDENT, EOF or the token's text, with its start."""
    if token.symbol in (INDENT, DEDENT):
        name = token.text
    elif token.type == Kind.EOF:
        name = "EOF"
    else:
        name = token.text
    return name, *token.start_position


def run(lx, text=None):
    if text is not None:
        lx.load_text(text)
    return [short(t) for t in lx.tokens]


class IndentationTest(unittest.TestCase):
    def test_blocks(self):
        cases = [
            ("a\n\tb\nc", [("a", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("b", 2, 2), ("\n", 2, 3), ("DEDENT", 3, 1),
                           ("c", 3, 1), ("EOF", 3, 2)]),
            # Two levels at once, then back to one, then the end closes the last level.
            ("a\n\t\tb\n\tc", [("a", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("IDENT", 2, 2), ("b", 2, 3), ("\n", 2, 4),
                               ("DEDENT", 3, 2), ("c", 3, 2), ("DEDENT", 3, 2), ("EOF", 3, 3)]),
            # Several dedents at once, at the first token of the outer line.
            ("a\n\tb\n\t\tc\nd", [("a", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("b", 2, 2), ("\n", 2, 3),
                                  ("IDENT", 3, 2), ("c", 3, 3), ("\n", 3, 4), ("DEDENT", 4, 1), ("DEDENT", 4, 1),
                                  ("d", 4, 1), ("EOF", 4, 2)]),
            # A line holding only a line break closes the block; the next tab opens it again.
            ("\ta\n\n\tb", [("IDENT", 1, 1), ("a", 1, 2), ("\n", 1, 3), ("DEDENT", 2, 1), ("\n", 2, 1),
                            ("IDENT", 3, 1), ("b", 3, 2), ("DEDENT", 3, 2), ("EOF", 3, 3)]),
            # The end of input at level 2: two dedents at the last token read.
            ("a\n\t\tbc", [("a", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("IDENT", 2, 2), ("bc", 2, 3),
                           ("DEDENT", 2, 3), ("DEDENT", 2, 3), ("EOF", 2, 4)]),
            # A tab inside a line is dropped.
            ("a\tb", [("a", 1, 1), ("b", 1, 3), ("EOF", 1, 4)]),
            ("", [("EOF", 1, 2)]),
        ]
        lx = make()
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(run(lx, text), expected)

    def test_input_ending_inside_a_run(self):
        cases = [("a\n\t", [("a", 1, 1), ("\n", 1, 2), ("\t", 2, 1), ("EOF", 2, 2)]),
                 ("a\n\t\t", [("a", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("\t", 2, 2), ("DEDENT", 2, 2),
                              ("EOF", 2, 3)])]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(run(make(), text), expected)

    def test_tokens_spans_and_kinds(self):
        lx = make()
        lx.load_text("a\n\tb")
        ident, dedent = [t for t in lx.tokens if t.symbol in (INDENT, DEDENT)]
        self.assertEqual((ident.text, ident.type, ident.start_position, ident.end_position),
                         ("IDENT", Kind.TAB, (2, 1), (2, 6)))
        self.assertEqual((dedent.text, dedent.type, dedent.start_position, dedent.end_position),
                         ("DEDENT", Kind.TAB, (2, 2), (2, 8)))

    def test_tab_only_line_joins_the_next_run_when_line_breaks_are_ignored(self):
        lx = make(ignore="( |\n)")
        self.assertEqual(run(lx, "a\n\t\n\tb"), [("a", 1, 1), ("IDENT", 2, 1), ("IDENT", 3, 1), ("b", 3, 2),
                                                 ("DEDENT", 3, 2), ("DEDENT", 3, 2), ("EOF", 3, 3)])

    def test_indentation_by_spaces(self):
        lx = make(tab="    ")
        self.assertEqual(run(lx, "a\n    b  c\n        d\ne"),
                         [("a", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("b", 2, 5), ("c", 2, 8), ("\n", 2, 9),
                          ("IDENT", 3, 5), ("d", 3, 9), ("\n", 3, 10), ("DEDENT", 4, 1), ("DEDENT", 4, 1), ("e", 4, 1),
                          ("EOF", 4, 2)])

    def test_comment_only_lines(self):
        # A comment is a kind the ignore pattern also matches whole: it is skipped.
        lx = make(ignore="( |#[a-z ]*)", extra=[(4, Kind.SPACE, "#[a-z ]*")])
        cases = [
            # At column 1 the line's break is its first token: the block closes, as for a blank line.
            ("\ta\n# note\n\tb", [("IDENT", 1, 1), ("a", 1, 2), ("\n", 1, 3), ("DEDENT", 2, 7), ("\n", 2, 7),
                                    ("IDENT", 3, 1), ("b", 3, 2), ("DEDENT", 3, 2), ("EOF", 3, 3)]),
            # Indented like the block, it keeps it open.
            ("\ta\n\t# note\n\tb", [("IDENT", 1, 1), ("a", 1, 2), ("\n", 1, 3), ("\n", 2, 8), ("b", 3, 2),
                                      ("DEDENT", 3, 2), ("EOF", 3, 3)]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(run(lx, text), expected)
        self.assertEqual(lx.errors, set())

    def test_inconsistent_dedent(self):
        # Indentation by four blanks: a line indented by six closes one level and keeps the
        # two blanks left over as an invalid token, with its record.
        lx = make(tab="    ")
        self.assertEqual(run(lx, "a\n        b\n      c"),
                         [("a", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("IDENT", 2, 5), ("b", 2, 9), ("\n", 2, 10),
                          ("DEDENT", 3, 5), ("  ", 3, 5), ("c", 3, 7), ("DEDENT", 3, 7), ("EOF", 3, 8)])
        self.assertEqual(lx.errors, {LexicalError("Invalid token", 3, 5, 3, 7)})

    def test_without_set_ident(self):
        lx = make(ident=False)
        self.assertEqual(run(lx, "a\n\tb\nc"), [("a", 1, 1), ("\n", 1, 2), ("\t", 2, 1), ("b", 2, 2), ("\n", 2, 3),
                                                ("c", 3, 1), ("EOF", 3, 2)])

    def test_blank_tokens_inside_lines(self):
        # Spaces are not ignored here: each is a token of no kind.
        lx = make(ignore="#", extra=[(4, Kind.SPACE, "\x0c\x0c")])
        self.assertEqual(run(lx, "a  b\x0c\x0cc\n  d"),
                         [("a", 1, 1), ("b", 1, 4), ("c", 1, 7), ("\n", 1, 8), (" ", 2, 1), ("d", 2, 3), ("EOF", 2, 4)])
        # The dropped tokens took their records along; the one at column 1 keeps its record.
        self.assertEqual(lx.errors, {LexicalError("Invalid token", 2, 1, 2, 2)})

    def test_line_break_tokens_are_never_blank(self):
        cases = [("\n", "a \n\nb", ["a", "\n", "\n", "b"]), ("\r\n", "a \r\nb", ["a", "\r\n", "b"]),
                 ("\n+", "a \n\n\nb", ["a", "\n\n\n", "b"]), ("(\r|\n)+", "a\r\n\nb", ["a", "\r\n\n", "b"])]
        for newline, text, expected in cases:
            with self.subTest(newline=newline):
                lx = make(newline=newline, eof=None)
                self.assertEqual([t for t, *_ in run(lx, text)], expected)
                self.assertEqual(lx.errors, set())

    def test_line_break_tokens_keep_the_blocks(self):
        lx = make(newline="(\r|\n)+")
        self.assertEqual(run(lx, "a\r\n\r\n\tb \r\nc"),
                         [("a", 1, 1), ("\r\n\r\n", 1, 2), ("IDENT", 3, 1), ("b", 3, 2), ("\r\n", 3, 4),
                          ("DEDENT", 4, 1), ("c", 4, 1), ("EOF", 4, 2)])

    def test_missing_record_of_a_blank_token(self):
        # With a `_current` that records nothing, the blank token's record is not there to remove.
        capsule = IdentedLexer.__ops__
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        slots = ctypes.cast(get(capsule, b"vantrel.ops"), ctypes.POINTER(ctypes.c_void_p))
        base = ctypes.cast(get(BaseLexer.__bodies__, b"vantrel.bodies"), ctypes.POINTER(ctypes.c_void_p))
        current = 5
        own = slots[current]
        slots[current] = base[current]
        try:
            lx = make(ignore="#")
            self.assertEqual(run(lx, "a  b"), [("a", 1, 1), ("b", 1, 4), ("EOF", 1, 5)])
            self.assertEqual(lx.errors, set())
        finally:
            slots[current] = own


class LevelTest(unittest.TestCase):
    def test_runs_of_one_text_keep_the_level(self):
        lx = make()
        self.assertEqual(run(lx, "a\n\tb"), [("a", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("b", 2, 2), ("DEDENT", 2, 2),
                                             ("EOF", 2, 3)])
        self.assertEqual(run(lx, "\tb"), [("IDENT", 1, 1), ("b", 1, 2), ("DEDENT", 1, 2), ("EOF", 1, 3)])
        # Abandoned once the item after the first IDENT was asked for: the level stays 1 for
        # the next run of the same text.
        lx.load_text("\tb\nc")
        tokens = lx.tokens
        self.assertEqual([short(next(tokens)), short(next(tokens))], [("IDENT", 1, 1), ("b", 1, 2)])
        del tokens
        self.assertEqual(run(lx), [("\n", 1, 3), ("DEDENT", 2, 1), ("c", 2, 1), ("EOF", 2, 2)])

    def test_an_abandoned_run_changes_only_what_was_asked_for(self):
        lx = make()
        lx.load_text("\tb\nc")
        tokens = lx.tokens
        self.assertEqual(short(next(tokens)), ("IDENT", 1, 1))  # the level rises with the next request
        del tokens
        self.assertEqual(run(lx), [("\n", 1, 3), ("c", 2, 1), ("EOF", 2, 2)])

    def test_a_new_text_starts_at_level_zero(self):
        lx = make()
        lx.load_text("\t\tb")
        tokens = lx.tokens
        for _ in range(3):
            next(tokens)
        del tokens
        self.assertEqual(run(lx, "c\n\td"), [("c", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("d", 2, 2), ("DEDENT", 2, 2),
                                             ("EOF", 2, 3)])


class SetterTest(unittest.TestCase):
    def test_checks(self):
        lx = make()
        cases = [(lambda: lx.set_ident(Other.X), ValueError, f"ident_type must be a member of {Kind}"),
                 (lambda: lx.set_ident("TAB"), ValueError, f"ident_type must be a member of {Kind}"),
                 (lambda: lx.set_indent_symbol("x"), TypeError,
                  "Argument 'symbol' has incorrect type (expected vantrel.common.types.Symbol, got str)"),
                 (lambda: lx.set_dedent_symbol(1), TypeError,
                  "Argument 'symbol' has incorrect type (expected vantrel.common.types.Symbol, got int)")]
        for i, (call, exc, message) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)
        # Refused values leave the kind as it was.
        self.assertEqual(run(lx, "\ta")[0], ("IDENT", 1, 1))

    def test_none_symbols(self):
        lx = make()
        lx.set_indent_symbol(None)
        lx.set_dedent_symbol(None)
        lx.load_text("\ta")
        self.assertEqual([(t.text, t.symbol) for t in lx.tokens][:1], [("IDENT", None)])

    def test_sanitize_function(self):
        seen = []

        def sanitise(text):
            seen.append(text)
            return text and text.replace("    ", "\t")

        lx = make()
        lx.set_text_sanitize_function(sanitise)
        self.assertEqual(run(lx, "a\n    b"), [("a", 1, 1), ("\n", 1, 2), ("IDENT", 2, 1), ("b", 2, 2),
                                               ("DEDENT", 2, 2), ("EOF", 2, 3)])
        lx.load_text(None)  # the function gets None too
        self.assertEqual(seen, ["a\n    b", None])
        lx.set_text_sanitize_function(0)  # falsy: off
        self.assertEqual(run(lx, "\tx")[0], ("IDENT", 1, 1))

    def test_sanitize_function_results(self):
        class Text(str):
            pass

        cases = [(lambda t: None, None, None), (lambda t: 3, TypeError, "Expected str, got int"),
                 (lambda t: Text(t), TypeError, "Expected str, got Text"), (lambda t: 1 / 0, ZeroDivisionError, None)]
        for i, (fn, exc, message) in enumerate(cases):
            with self.subTest(case=i):
                lx = make()
                lx.set_text_sanitize_function(fn)
                if exc is None:
                    lx.load_text("ab")
                    with self.assertRaises(TypeError):  # a None text fails in the scan
                        list(lx.tokens)
                    continue
                with self.assertRaises(exc) as cm:
                    lx.load_text("ab")
                if message:
                    self.assertEqual(str(cm.exception), message)
                self.assertEqual(run(lx)[0], ("ab", 1, 1))  # the unsanitised text stays loaded

    def test_overrides_are_reached(self):
        loaded = []

        class Mine(IdentedLexer):
            def load_text(self, text):
                loaded.append(text)
                super().load_text(text.upper())

        lx = Mine(symbol_of, " ")
        lx.add_token_regex(1, Kind.NAME, "[A-Z]+")
        self.assertTrue(issubclass(Mine, Lexer))
        BaseLexer.load_text(lx, "xy")  # the base door runs the base body
        self.assertEqual([(t.text, t.type) for t in lx.tokens], [("x", Kind.INVALID_TOKEN), ("y", Kind.INVALID_TOKEN)])
        lx.load_text("ab")
        self.assertEqual((loaded, [t.text for t in lx.tokens]), (["ab"], ["AB"]))


if __name__ == "__main__":
    unittest.main()
