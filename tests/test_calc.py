"""The learning example, examples/calc.py: blanks at line ends, which editors leave behind, read
like their absence; the lexer underneath still treats a line of blanks as indentation."""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import calc  # noqa: E402

NESTED = "repeat 2:\n    repeat 2:\n        print 1\n{}\n        print 2\n    print 3\nprint 4\n"


class BlankLinesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lexer, cls.parser = calc.make_lexer(), calc.make_parser()

    def run_calc(self, text):
        return calc.run(text, self.lexer, self.parser)

    def test_blanks_at_line_ends_read_like_none(self):
        cases = [(NESTED.format(line), NESTED.format(""))
                 for line in (" ", "  ", "    ", "     ", " " * 8, " " * 12, "\t", "    \t", " \t ")]
        cases += [("print 1\n    ", "print 1\n"), ("repeat 2:\n    print 1\n\t", "repeat 2:\n    print 1\n"),
                  ("print 1\n    \n", "print 1\n"), ("print 1  \nprint 2", "print 1\nprint 2"),
                  (NESTED.format("").replace("\n", "\r\n"), NESTED.format("")),
                  (NESTED.format("  ").replace("\n", "\r\n"), NESTED.format(""))]
        for text, plain in cases:
            with self.subTest(text=text):
                expected = self.run_calc(plain)
                self.assertEqual(expected[1], [])
                self.assertTrue(expected[0])
                self.assertEqual(self.run_calc(text), expected)

    def test_columns_stay_where_they_were(self):
        # The division by zero keeps its column on a line that had blanks and a carriage return after it.
        _, errors = self.run_calc("a = 0  \r\n  \nprint 1 / a \t\r\n")
        self.assertEqual([(e.start_position, e.end_position) for e in errors], [((3, 7), (3, 12))])

    def test_the_lexer_alone_still_indents_a_line_of_blanks(self):
        # Without the example's sanitising, a line of one unit between two deeper lines closes a
        # level and its next line opens it again.
        lexer = calc.make_lexer()
        lexer.set_text_sanitize_function(lambda text: text)
        lexer.load_text("repeat 2:\n    repeat 2:\n        print 1\n    \n        print 2\n")
        symbols = [str(token.symbol) for token in lexer.tokens]
        self.assertEqual(symbols[12:16], ["NEWLINE", "DEDENT", "NEWLINE", "INDENT"])

    def test_readme_shows_the_line_calc_uses(self):
        readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
        shown = readme.split("set_text_sanitize_function(\n", 1)[1].split("\n", 1)[0].strip()
        self.assertIn(shown, Path(calc.__file__).read_text(encoding="utf-8"))
        self.assertIn("re.sub(", shown)


if __name__ == "__main__":
    unittest.main()
