import random
import re
import unittest

from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol, Token
from vantrel.lexer.lexer import Lexer
from vantrel.regex.engine import RegexEngine, RegexParsingException
from vantrel.regex.enums import ReTokenType


def refusal(text):
    """The exception Parse raises for `text`, checked to be the bare specified form."""
    try:
        RegexEngine.Parse(text)
    except (ValueError, NotImplementedError) as e:
        return e
    raise AssertionError(f"{text!r} was accepted")


def note_of(e):
    notes = getattr(e, "__notes__", [])
    assert len(notes) == 1, notes
    return notes[0]


def first_syntax_error_column(lexer, parser, text):
    """The column of the first syntax error the regex parser records for `text`."""
    parser.reset()
    lexer.load_text(text)
    tokens = list(lexer.tokens)
    line, column = tokens[-1].start_position if tokens else (1, 1)
    tokens.append(Token("\0", ReTokenType.SYMBOL, Symbol("\0", True), line, column + 1))
    parser.parse(iter(tokens))
    return min(e.start_position for e in parser.errors)


class RefusedRegexNoteTest(unittest.TestCase):
    def test_refusals_say_where_what_and_how(self):
        # text, column, what was found, words the hint must hold
        cases = [
            ("a{3}", 4, "'}'", ["a{3,3}"]),
            ("(ab){12}", 8, "'}'", ["(ab){12,12}"]),
            ("\\d{2,}", 6, "'}'", ["\\d{2,2}\\d*"]),
            ("a{,3}", 3, "','", ["a{0,m}"]),
            ("", 1, "end of the regex", ["empty"]),
            ("a|", 3, "end of the regex", ["'|'"]),
            ("(a", 3, "end of the regex", ["'(' at column 1"]),
            ("x(a(b)", 7, "end of the regex", ["'(' at column 2"]),
            ("a)", 2, "')'", ["\\)"]),
            ("()", 2, "')'", ["empty group"]),
            ("[]", 2, "']'", ["[]"]),
            ("[a", 3, "end of the regex", ["'[' at column 1"]),
            ("[a-]", 4, "']'", ["\\-"]),
            ("[.]", 2, "'.'", ["\\."]),
            ("[\\d]", 2, "'\\d'", ["0-9"]),
            ("[a^b]", 3, "'^'", ["\\^"]),
            ("a-b", 2, "'-'", ["\\-", "backslash"]),
            ("a,b", 2, "','", ["\\,"]),
            ("^a", 1, "'^'", ["anchors"]),
            ("*a", 1, "'*'", ["\\*"]),
            ("(?:a)", 2, "'?'", ["(?...)"]),
            ("a*{1,2}", 3, "'{'", ["(a*){n,m}"]),
            ("a{1,2}{3,4}", 7, "'{'", ["(a{1,2}){n,m}"]),
            ("a{1,2,3}", 6, "','", ["two bounds"]),
            ("ab\n(c", 3, "end of the regex", ["line 2", "line 2, column 1"]),
        ]
        for text, column, found, hints in cases:
            with self.subTest(text=text):
                e = refusal(text)
                self.assertIs(type(e), ValueError)
                self.assertEqual(e.args, ())
                self.assertEqual(str(e), "")
                note = note_of(e)
                self.assertRegex(note, rf"column {column}\b")
                self.assertIn(found, note.split("\n")[0])
                self.assertIn("expected", note)
                for hint in hints:
                    self.assertIn(hint, note)

    def test_note_column_is_where_the_parser_first_fails(self):
        # The note's recogniser and the regex grammar must agree on the first refused token.
        lexer, parser = RegexEngine.BuildRegexLexer(), RegexEngine.BuildRegexParser()
        alphabet = list("ab.()[]{}-,*+?|^12 ") + ["\\d", "\\(", "\\"]
        rnd = random.Random(18)
        checked = 0
        for _ in range(600):
            text = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(1, 8)))
            try:
                RegexEngine.Parse(text)
                continue
            except RegexParsingException:
                continue
            except ValueError as e:
                note = note_of(e)
            if "found the end of the regex" in note:
                continue  # the end token stands one column after the last token's start
            column = int(re.search(r"column (\d+)", note).group(1))
            with self.subTest(text=text):
                self.assertEqual(first_syntax_error_column(lexer, parser, text), (1, column))
            checked += 1
        self.assertGreater(checked, 200)

    def test_character_outside_the_dialect(self):
        for text, shown, code, where in [("a\u00e9", "'\u00e9'", "U+00E9", "column 2"),
                                         ("\x00", "'\\x00'", "U+0000", "column 1"),
                                         ("ab\ncd\x01", "'\\x01'", "U+0001", "line 2, column 3"),
                                         ("(\U0001F600", "'\U0001F600'", "U+1F600", "column 2")]:
            with self.subTest(text=text):
                e = refusal(text)
                self.assertIs(type(e), NotImplementedError)
                self.assertEqual(e.args, ())
                note = note_of(e)
                for fact in (shown, code, where, "printable ASCII"):
                    self.assertIn(fact, note)

    def test_bounds_that_are_not_numbers(self):
        for text, facts in [("a{x,2}", ["column 3", "'x'"]),
                            ("(a{x,2}){1a,2}", ["column 4", "'x'", "column 10", "'1a'"]),
                            ("ab\nc{1, 3}", ["line 2, column 5", "' 3'"])]:
            with self.subTest(text=text):
                with self.assertRaises(RegexParsingException) as cm:
                    RegexEngine.Parse(text)
                self.assertEqual(cm.exception.args, ())
                self.assertEqual(str(cm.exception), "")
                note = note_of(cm.exception)
                for fact in facts + ["not a number", "digits"]:
                    self.assertIn(fact, note)

    def test_notes_do_not_carry_over(self):
        first = refusal("a{3}")
        second = refusal("a{3}")
        self.assertIsNot(first, second)
        self.assertEqual(len(second.__notes__), 1)

    def test_lexer_patterns_keep_the_note(self):
        class K(TokenType):
            A = "A"
            INVALID_TOKEN = "INVALID_TOKEN"

        def symbol(kind: K, text: str) -> Symbol:
            return Symbol(text, True)

        with self.assertRaises(ValueError) as cm:
            Lexer(symbol, "[ ")
        self.assertEqual(cm.exception.args, ("invalid regex provided",))
        self.assertIn("ignore pattern", note_of(cm.exception))
        self.assertIn("'[' at column 1", note_of(cm.exception))

        lexer = Lexer(symbol, " ")
        with self.assertRaises(ValueError) as cm:
            lexer.add_token_regex(1, K.A, "[0-9]{2}")
        self.assertEqual(cm.exception.args, ())
        self.assertIn("[0-9]{2,2}", note_of(cm.exception))


if __name__ == "__main__":
    unittest.main()
