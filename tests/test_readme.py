"""The README's quick start, run as written, prints what the README says it prints.

Runs on its own too (`python tests/test_readme.py` from any folder, against an installed
vantrel): standard library only."""
import ast
import contextlib
import io
import re
import textwrap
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
        names = {"__name__": "__readme__"}
        with contextlib.redirect_stdout(out):
            exec(compile(code, str(README) + ":quick start", "exec"), names)
        self.assertEqual(out.getvalue(), expected)
        # A NUL in the text is an invalid token like any other, not the end of the input.
        lexer, parser = names["lexer"], names["parser"]
        parser.reset()
        lexer.clear_errors()
        lexer.load_text("2\0")
        self.assertIsNone(parser.parse(lexer.tokens))
        self.assertEqual([e.start_position for e in parser.errors], [(1, 2)])
        # The end of input in a message is a raw NUL in str and repr alike; the message's repr escapes it.
        parser.reset()
        lexer.load_text("2 *")
        self.assertIsNone(parser.parse(lexer.tokens))
        (error,) = parser.errors
        self.assertEqual((error.start_position, repr(error)), ((1, 4), str(error)))
        self.assertIn(repr(error.message), section(text, "Error records"))

    def test_parse_tree_example(self):
        from vantrel.parser.parser import ParsingException

        text = README.read_text(encoding="utf-8")
        names = {"__name__": "__readme__"}
        quick = next(body for info, body in fenced_blocks(section(text, "Quick start")) if info == "python")
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(quick, str(README) + ":quick start", "exec"), names)
        lexer, parser = names["lexer"], names["parser"]
        lexer.load_text("2 * (3 + 4)")
        two = next(iter(lexer.tokens))
        self.assertEqual((two.text, str(two.type), str(two.symbol), two.start_position, two.end_position),
                         ("2", "Kind.NUM", "num", (1, 1), (1, 2)))

        exists = section(text, "What exists")
        code = next(body for info, body in fenced_blocks(exists) if "set_draw_parse_tree_flag" in body)
        after = exists[exists.index(code):]
        expected = fenced_blocks(after[after.index("\nprints:\n"):])[0][1]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, str(README) + ":parse tree", "exec"), names)
        self.assertEqual(out.getvalue(), expected)
        def leaves(node):
            return [leaf for child in node.childrens for leaf in leaves(child)] if node.childrens else [node]

        shared = {id(leaf.childrens) for leaf in leaves(parser.parse_tree)}  # seven leaves, one list
        self.assertEqual(len(shared), 1)
        # A rejected input: the message depends on whether recovery reached an accepted end.
        for source, message in [("2 * $ 3", "The parsing ended with errors"), ("2 *", "Nothing parsed"),
                                ("2 3", "Nothing parsed")]:
            with self.subTest(source=source):
                self.assertIn(f"`{source}`", exists)
                self.assertIn(f'"{message}"', exists.replace("\n", " "))
                parser.reset()
                lexer.load_text(source)
                self.assertIsNone(parser.parse(lexer.tokens))
                with self.assertRaises(ParsingException) as caught:
                    parser.parse_tree
                self.assertEqual(caught.exception.args, (message,))

    def test_comment_example(self):
        text = README.read_text(encoding="utf-8")
        rules = section(text, "Rules to know")
        bullet = rules[rules.index("- **Comments**"):rules.index("- **Regex dialect**")]
        code = textwrap.dedent(re.search(r"^  ```python\n(.*?)^  ```$", bullet, re.M | re.S).group(1))
        quick = next(body for info, body in fenced_blocks(section(text, "Quick start")) if info == "python")
        added = 'COMMENT = "COMMENT"'
        self.assertIn(f"`{added}` added to `Kind`", bullet)
        quick = quick.replace('OP = "OP";', f'OP = "OP"; {added};', 1)
        names = {"__name__": "__readme__"}
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(quick, str(README) + ":quick start", "exec"), names)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, str(README) + ":comments", "exec"), names)
        self.assertEqual(out.getvalue(), "14\n")
        self.assertIn("# 14", code)
        lexer, parser, Kind = names["lexer"], names["parser"], names["Kind"]
        self.assertEqual((lexer.errors, parser.errors), (set(), []))
        # Without the kind, the commented-out number is read.
        plain = names["Lexer"](names["symbol"], "( |#[^\n]*)")
        plain.add_token_regex(1, Kind.NUM, "[0-9]+")
        plain.load_text("# 512")
        self.assertIn("`# 512` scans as the number `512`", " ".join(bullet.split()))
        self.assertEqual([(t.text, t.type) for t in plain.tokens][:1], [("512", Kind.NUM)])
        # Comment tokens kept: syntax errors, unless the parser is handed the others.
        kept = names["Lexer"](names["symbol"], " ")
        kept.add_token_regex(1, Kind.NUM, "[0-9]+")
        kept.add_token_regex(2, Kind.OP, "[\\+\\*\\(\\)]")
        kept.add_token_regex(3, Kind.COMMENT, "#[^\n]*")
        kept.set_eof_token("\0", Kind.END)
        filtered = re.search(r"`(parser\.parse\(t for t in[^`]*)`", bullet).group(1)
        for source, value in [("parser.parse(lexer.tokens)", None), (filtered, 14)]:
            with self.subTest(source):
                parser.reset()
                kept.load_text("2 * (3 + 4)  # 512")
                tree = eval(source, {**names, "lexer": kept})
                self.assertEqual(tree and tree.value, value)
                self.assertEqual(["# 512" in e.message for e in parser.errors], [True] if value is None else [])

    def test_end_token_after_the_last_token_not_skipped(self):
        from vantrel.common.enums import TokenType
        from vantrel.common.types import Symbol
        from vantrel.lexer.lexer import Lexer

        class Kind(TokenType):
            NUM = "NUM"; COMMENT = "COMMENT"; END = "END"; INVALID_TOKEN = "INVALID_TOKEN"

        self.assertIn("not skipped", section(README.read_text(encoding="utf-8"), "Error records"))
        lexer = Lexer(lambda kind, text: Symbol(text, True), "( |\n|#[^\n]*)", False)
        lexer.add_token_regex(1, Kind.NUM, "[0-9]+")
        lexer.add_token_regex(2, Kind.COMMENT, "#[^\n]*")
        lexer.set_eof_token("\0", Kind.END)
        for text in ["12", "12 \n# c", "12\n# c\n\n", "", " \n# c"]:
            with self.subTest(text=text):
                lexer.load_text(text)
                *_, end = lexer.tokens
                self.assertEqual((end.start_position, end.end_position), ((1, 2), (1, 3)))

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

    def test_regexes_shown(self):
        from vantrel.regex.engine import RegexEngine

        text = README.read_text(encoding="utf-8")
        refused = [r"[\-+]", "a{3}", "a{2,}", "a{,3}", "(?:ab)", "^a", "[.]", "[-a]", "[a-]", r"[\d_]",
                   "a{1,2}{3,4}", "a*{2,3}", "a|", "(*|a)"]
        compiled = [r"[\-\+]", "a{3,3}", "a{2,2}a*", "a{0,3}", "(ab)", r"[\.]", r"[\-a]", r"[a\-]", "[0-9_]",
                    "a*?", "(a{1,2}){3,4}", "(a*){2,3}", "(a)?", r"\_{0,0}d", r"\_{0,0}.", "a$", r"\b", r"\*|a",
                    "[0-9]*", "(ab)?", "[0-9]+", "[z-a]", "a{3,1}", ".{1,20000}"]
        for regex in refused + compiled:
            with self.subTest(regex=regex):
                shown = "`a\\|`" if regex == "a|" else f"`{regex}`"  # a table cell escapes the bar
                self.assertTrue(shown in text, shown)
                if regex in refused:
                    self.assertRaises(ValueError, RegexEngine.Parse, regex)
                else:
                    RegexEngine.Parse(regex)
        for regex in ("[z-a]", "a{3,1}"):  # reversed: compiles, matches nothing
            dfa = RegexEngine.Parse(regex)
            self.assertFalse(any(dfa.accept(list(w)) for w in ("", "a", "z", "aa", "aaa")), regex)
        dot = RegexEngine.Parse(".")
        self.assertEqual((len(dot.alphabet), "\n" in dot.alphabet), (99, False))
        self.assertTrue(all(dot.accept([c]) for c in dot.alphabet))
        self.assertFalse(dot.accept(["\n"]))

    def test_complement_example(self):
        from vantrel.automaton.automaton import Automaton
        from vantrel.regex.engine import RegexEngine

        text = section(README.read_text(encoding="utf-8"), "What exists")
        names = {"Automaton": Automaton, "RegexEngine": RegexEngine}
        for name in ("names", "keywords"):  # the definitions the text gives inline
            exec(re.search(rf"`({name} = [^`]*)`", text).group(1), names)

        def spelt(automaton):
            return {w for w in ["id", "x", "fi", "nif", "iff", "if", "in", ""] if automaton.accept(list(w))}

        self.assertFalse(Automaton.Complement(RegexEngine.Parse("a")).accept(["b"]))
        self.assertEqual(spelt(eval(re.search(r"`(Automaton\.Intersection[^`]*)`", text).group(1), names)),
                         {"fi", "nif", "iff"})
        block = next(body for info, body in fenced_blocks(text) if "extend_alphabet" in body)
        exec(compile(block, str(README) + ":complement", "exec"), names)
        self.assertEqual(spelt(names["not_keywords"]), {"id", "x", "fi", "nif", "iff"})


if __name__ == "__main__":
    unittest.main()
