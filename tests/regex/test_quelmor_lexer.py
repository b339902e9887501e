import unittest

from tests.regex.quelmor_native import build_regex_lexer, lex
from vantrel.regex import quelmor as q
from vantrel.regex.enums import ReTokenType as R

C, K, O, S, E = R.CHAR, R.CONSTANT_RE, R.OPERATOR, R.SYMBOL, R.ESCAPE_CHAR


def scan(text):
    return [(t.type, t.text, t.start_position, t.end_position) for t in lex(text)]


def kinds(text):
    return [(t.type, t.text) for t in lex(text)]


class RegexLexerTest(unittest.TestCase):
    def test_token_kinds_and_texts(self):
        cases = [
            ("a.b", [(C, "a"), (K, "."), (C, "b")]),
            ("\\.", [(E, "\\.")]),
            ("\\d", [(K, "\\d")]),
            ("\\w+", [(K, "\\w"), (O, "+")]),
            ("\\a", [(C, "\\"), (C, "a")]),
            ("\\\\", [(C, "\\"), (C, "\\")]),
            ("\\\\d", [(C, "\\"), (K, "\\d")]),
            ("a\\", [(C, "a"), (C, "\\")]),
            ("[a-z]", [(S, "["), (C, "a"), (S, "-"), (C, "z"), (S, "]")]),
            ("x{2,3}", [(C, "x"), (S, "{"), (C, "2"), (S, ","), (C, "3"), (S, "}")]),
            ("a b", [(C, "a"), (C, " "), (C, "b")]),
            ("\t\n\r\x0b\x0c", [(C, c) for c in "\t\n\r\x0b\x0c"]),
            ("^|*+?", [(O, c) for c in "^|*+?"]),
            ("-,(){}[]", [(S, c) for c in "-,(){}[]"]),
            ("\\D\\s\\S\\W", [(K, "\\D"), (K, "\\s"), (K, "\\S"), (K, "\\W")]),
            ("\\(\\)\\[\\]\\{\\}\\-\\*\\+\\?\\^\\|\\.\\,", [(E, "\\" + c) for c in "()[]{}-*+?^|.,"]),
            ("!\"#$%&'/:;<=>_~@`", [(C, c) for c in "!\"#$%&'/:;<=>_~@`"]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(kinds(text), expected)

    def test_spans(self):
        self.assertEqual(scan("a\\db"), [(C, "a", (1, 1), (1, 2)), (K, "\\d", (1, 2), (1, 4)),
                                          (C, "b", (1, 4), (1, 5))])
        # A line feed is an ordinary character; the text after it stands on the next line.
        self.assertEqual(scan("a\nb")[2][2:], ((2, 1), (2, 2)))

    def test_every_printable_character_has_exactly_its_kind(self):
        specials = set(q.symbols_by_text) | set(q.operatos_by_text) | {"."}
        for c in q.printable:
            with self.subTest(c=c):
                (kind, text), = kinds(c)
                self.assertEqual(text, c)
                expected = S if c in q.symbols_by_text else O if c in q.operatos_by_text else K if c == "." else C
                self.assertEqual(kind, expected)
        self.assertEqual(len(set(q.printable) - specials), 86)

    def test_characters_outside_the_alphabet_raise_not_implemented(self):
        for text in ["\u00e9", "a\u00e9", "ab\x00", "\U0001F600", "a\x7f"]:
            with self.subTest(text=text):
                with self.assertRaises(NotImplementedError) as cm:
                    lex(text)
                self.assertEqual(cm.exception.args, ())

    def test_each_call_builds_an_independent_lexer(self):
        one, two = build_regex_lexer(), build_regex_lexer()
        self.assertIsNot(one, two)
        one.load_text("ab")
        two.load_text("(")
        self.assertEqual([t.text for t in one.tokens], ["a", "b"])
        self.assertEqual([t.type for t in two.tokens], [S])

    def test_token_symbols_are_the_module_terminals(self):
        tokens = lex("a\\d(\\.*")
        self.assertEqual([t.symbol for t in tokens], [q.re_char, q.re_constant, q.re_lp, q.re_escape_char,
                                                      q.re_kleene_star])
        self.assertIs(tokens[2].symbol, q.re_lp)


if __name__ == "__main__":
    unittest.main()
