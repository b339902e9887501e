"""The README's quick start, run as written, prints what the README says it prints.

Runs on its own too (`python tests/test_readme.py` from any folder, against an installed
vantrel): standard library only."""
import ast
import contextlib
import io
import re
import unittest
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"


def section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def fenced_blocks(text):
    """(info string, body) of every fenced block, in order."""
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S)]


class QuickStartTest(unittest.TestCase):
    def test_prints_what_the_readme_says(self):
        text = README.read_text(encoding="utf-8")
        quick = section(text, "Quick start")
        blocks = fenced_blocks(quick)
        code = next(body for info, body in blocks if info == "python")
        # The expected output is the block right after "prints:".
        after = quick[quick.index("\nprints:\n"):]
        expected = fenced_blocks(after)[0][1]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, str(README) + ":quick start", "exec"), {"__name__": "__readme__"})
        self.assertEqual(out.getvalue(), expected)

    def test_json_string_example(self):
        from vantrel.regex.engine import RegexEngine

        text = section(README.read_text(encoding="utf-8"), "Backslashes")
        call = re.search(r"add_token_regex\(3, Kind\.STRING, (r'[^\n]*')\)", text)
        dfa = RegexEngine.Parse(ast.literal_eval(call.group(1)))
        for word, accepted in [('"abc"', True), ('""', True), (r'"a\"b"', True), (r'"a\\"', True),
                               (r'"\u00e9"', True), (r'"a\"', False), ('"a"b"', False)]:
            with self.subTest(word=word):
                self.assertIn(f"`{word}`", text)
                self.assertEqual(dfa.accept(list(word)), accepted)


if __name__ == "__main__":
    unittest.main()
