import re
import sys
import threading
import time
import unittest

from tests.regex.test_engine_support import entry_point, fresh_walker, language, minimal_size, words
from tests.analysis.native import field
from vantrel.analysis.visitor import ASTVisitor
from vantrel.automaton.automaton import DFA
from vantrel.common.types import RuntimeError as RuntimeErrorRecord
from vantrel.regex import engine
from vantrel.regex.engine import RegexEngine, RegexParsingException
from vantrel.regex.quelmor import CharAST, RegexContext

# (regex, alphabet of the words tried, the same language in Python's re when it differs)
LANGUAGES = [
    ("a", "ab", None),
    ("a(b|c)*", "abc", None),
    ("ab|c", "abc", None),
    ("a|b|c", "abcd", None),
    ("(a|b)*c", "abc", None),
    ("a*+?", "ab", "a*"),
    ("a?b+", "ab", None),
    ("a{2,3}", "a", None),
    ("a{0,2}b", "ab", None),
    ("a{1,2}*", "ab", "(a{1,2})*"),
    ("(ab){1,2}", "ab", None),
    ("a{3,2}", "a", "(?!)"),
    ("(a|b)*a(a|b){2,2}", "ab", None),
    ("\\d{1,3}", "a15", None),
    ("\\w+\\s?", "a_- ", None),
    ("\\W\\D\\S", "a1 -", None),
    (".{0,2}", "a\n\r", "[^\n]{0,2}"),
    ("[a-c]", "abcd", None),
    ("[^a-c_]x", "ad_x", None),
    ("[\\-x]", "x-a", None),
    ("[\\.]", ".a", None),
    ("[ab]*b[ab]?", "ab", None),
    ("[b-a]", "ab", "(?!)"),
    ("\\(\\)", "()a", None),
    ("a b", "ab ", None),
    ("\\a", "\\a", "\\\\a"),
    ("((((a))))", "ab", None),
]


class ParseLanguageTest(unittest.TestCase):
    def test_minimal_dfa_of_the_described_language(self):
        for regex, alphabet, python in LANGUAGES:
            with self.subTest(regex=regex):
                dfa = RegexEngine.Parse(regex)
                self.assertIs(type(dfa), DFA)
                pattern = re.compile(python if python is not None else regex)
                expected = {w for w in words(alphabet, 4) if pattern.fullmatch(w)}
                self.assertEqual(language(dfa, alphabet), expected)
                self.assertEqual(len(dfa.states), minimal_size(dfa))

    def test_each_compilation_gives_a_new_dfa(self):
        first, second = RegexEngine.Parse("a"), RegexEngine.Parse(re="a")
        self.assertIsNot(first, second)
        self.assertEqual(first.transition_function, second.transition_function)
        self.assertIsNot(engine.parser._ast, first)
        self.assertEqual(language(entry_point("_parse")("ab"), "ab"), {"ab"})

    def test_deeply_nested_groups(self):
        self.assertEqual(language(RegexEngine.Parse("(" * 10000 + "a|b" + ")" * 10000), "abc"), {"a", "b"})


def parser_is_reset(test):
    p = engine.parser
    test.assertFalse(p._parsed)
    test.assertIsNone(p._ast)
    test.assertFalse(p.errors)
    test.assertEqual(p._stack_ast_top, 0)
    test.assertEqual(engine.regex_context.get_runtime_errors(), [])


class ParseFailureTest(unittest.TestCase):
    def test_faulty_regexes(self):
        cases = [
            ("", ValueError), ("a)b", ValueError), ("(a", ValueError), ("[a", ValueError), ("a]", ValueError),
            ("a|", ValueError), ("()", ValueError), ("[]", ValueError), ("a{2}", ValueError),
            ("a{2,}", ValueError), ("a*{1,2}", ValueError), ("^a", ValueError), ("(" * 100000, ValueError),
            ("a" * 100000 + ")", ValueError), ("a\u00e9", NotImplementedError), ("\x00", NotImplementedError),
            ("a\x01b", NotImplementedError), ("a\U0001F600", NotImplementedError),
            ("a{1,2147483648}", OverflowError),
        ]
        for text, kind in cases:
            with self.subTest(text=text[:20]):
                with self.assertRaises(kind) as cm:
                    RegexEngine.Parse(text)
                if kind is not OverflowError:
                    self.assertEqual(cm.exception.args, ())
                parser_is_reset(self)
                self.assertEqual(language(RegexEngine.Parse("b"), "ab"), {"b"})

    def test_bounds_that_are_not_numbers(self):
        for text, spans in [("a{x,2}", [(1, 3, 1, 4)]), ("a{1,y}", [(1, 5, 1, 6)]),
                            ("(a{x,y}){1a,2}", [(1, 4, 1, 5), (1, 6, 1, 7), (1, 10, 1, 11)])]:
            with self.subTest(text=text):
                with self.assertRaises(RegexParsingException) as cm:
                    RegexEngine.Parse(text)
                exc = cm.exception
                self.assertEqual(exc.args, ())
                self.assertEqual(str(exc), "")
                self.assertEqual([e.start_position + e.end_position for e in exc.errors], spans)
                for record in exc.errors:
                    self.assertIsInstance(record, RuntimeErrorRecord)
                    self.assertEqual(record.message, "not a number")
                parser_is_reset(self)
                self.assertEqual(language(RegexEngine.Parse("a{1,2}"), "a"), {"a", "aa"})

    def test_arguments(self):
        with self.assertRaises(TypeError) as cm:
            RegexEngine.Parse(None)
        self.assertEqual(str(cm.exception), "object of type 'NoneType' has no len()")
        parser_is_reset(self)

        class Text(str):
            pass

        for arg in (5, Text("a"), b"a"):
            with self.subTest(arg=arg):
                with self.assertRaises(TypeError) as cm:
                    RegexEngine.Parse(arg)
                self.assertEqual(str(cm.exception), "Argument 're' has incorrect type (expected str, got %s)"
                                 % type(arg).__name__)
        with self.assertRaises(TypeError) as cm:
            RegexEngine.Parse("a", regex="a")
        self.assertEqual(str(cm.exception), "Parse() got an unexpected keyword argument 'regex'")
        with self.assertRaises(TypeError) as cm:
            RegexEngine.Parse("a", "b")
        self.assertEqual(str(cm.exception), "Parse() takes exactly 1 positional argument (2 given)")


class Boom(ASTVisitor):
    """Fails the walk at the first character node, or runs `action` there."""

    def __init__(self, action=None):
        super().__init__(RegexContext)
        self.action = action

    def visit(self, ast, context: RegexContext):
        if self.action:
            return self.action()
        raise KeyError("boom")


class SharedObjectsTest(unittest.TestCase):
    def setUp(self):
        self.saved = {k: getattr(engine, k) for k in ("lexer", "parser", "regex_walker", "regex_context")}

    def tearDown(self):
        for k, v in self.saved.items():
            setattr(engine, k, v)

    def walker_with(self, visitor):
        walker, _ = fresh_walker()
        walker.add_visitor(CharAST, visitor)
        return walker, field(walker, 2)

    def test_a_failed_walk_leaves_no_tree_behind(self):
        walker, strategy = self.walker_with(Boom())
        engine.regex_walker = walker
        with self.assertRaises(KeyError):
            RegexEngine.Parse("ab")
        self.assertFalse(strategy.has_next())
        parser_is_reset(self)
        engine.regex_walker = self.saved["regex_walker"]
        self.assertEqual(language(RegexEngine.Parse("ab"), "ab"), {"ab"})

    def test_nested_compilation_is_refused(self):
        inner = []
        walker, _ = self.walker_with(Boom(lambda: inner.append(RegexEngine.Parse("b"))))
        engine.regex_walker = walker
        with self.assertRaises(RuntimeError):
            RegexEngine.Parse("a")
        self.assertEqual(inner, [])
        engine.regex_walker = self.saved["regex_walker"]
        parser_is_reset(self)
        self.assertEqual(language(RegexEngine.Parse("a"), "ab"), {"a"})

    def test_another_thread_waits_for_the_running_compilation(self):
        events, threads = [], []

        def inner():
            events.append(("inner result", language(RegexEngine.Parse("b"), "ab")))

        def visit():
            if threads:
                events.append("inner visit")
                return
            threads.append(threading.Thread(target=inner))
            threads[0].start()
            time.sleep(0.05)  # lets the other thread run up to the lock
            events.append("outer visit end")

        walker, _ = self.walker_with(Boom(visit))
        engine.regex_walker = walker
        self.assertEqual(language(RegexEngine.Parse("a"), "ab"), {"a"})
        threads[0].join()
        self.assertEqual(events, ["outer visit end", "inner visit", ("inner result", {"b"})])

    def test_shared_objects_are_read_by_name(self):
        fresh = RegexEngine.BuildRegexParser()
        self.assertIsNot(fresh, engine.parser)
        self.assertIsNot(RegexEngine.BuildRegexLexer(), engine.lexer)
        engine.parser = fresh
        self.assertEqual(language(RegexEngine.Parse("a|b"), "ab"), {"a", "b"})
        self.assertFalse(fresh._parsed)
        cases = [("lexer", None, "Cannot convert NoneType to vantrel.lexer.dravel.BaseLexer"),
                 ("parser", 1, "Cannot convert int to vantrel.parser.parser.Parser"),
                 ("regex_walker", "w", "Cannot convert str to vantrel.analysis.visitor.ASTWalker"),
                 ("regex_context", None, "Cannot convert NoneType to vantrel.regex.quelmor.RegexContext")]
        for name, value, message in cases:
            with self.subTest(name=name):
                setattr(engine, name, value)
                with self.assertRaises(TypeError) as cm:
                    RegexEngine.Parse("a")
                self.assertEqual(str(cm.exception), message)
                setattr(engine, name, self.saved[name])
        del engine.parser
        with self.assertRaises(NameError) as cm:
            RegexEngine.Parse("a")
        self.assertEqual(str(cm.exception), "name 'parser' is not defined")


class ModuleTest(unittest.TestCase):
    def test_load_made_the_shared_objects(self):
        names = [k for k in vars(engine) if k in ("regex_walker", "regex_context", "parser", "lexer")]
        self.assertEqual(names, ["regex_walker", "regex_context", "parser", "lexer"])
        self.assertEqual(list(engine.__entry_points__), [
            "_build_tags_for_regex_reduction", "_get_predecessors_and_successors", "_get_regex", "_is_normalized",
            "_get_grammar", "_parse", "_get_automaton", "_left_regular_automaton", "_right_regular_automaton",
            "_normalize"])
        from hashlib import sha256
        from vantrel.regex.enums import ReTokenType
        self.assertIs(engine.sha256, sha256)
        self.assertIs(engine.ReTokenType, ReTokenType)

    def test_second_initialisation_is_refused(self):
        saved = sys.modules.pop("vantrel.regex.engine")
        try:
            with self.assertRaises(RuntimeError) as cm:
                __import__("vantrel.regex.engine")
            self.assertEqual(str(cm.exception),
                             "Module 'engine' has already been imported. Re-initialisation is not supported.")
        finally:
            sys.modules["vantrel.regex.engine"] = saved

    def test_static_operations(self):
        table = [("BuildRegexParser", {"return": "Parser"}), ("BuildRegexLexer", {"return": "BaseLexer"}),
                 ("Parse", {"return": "DFA"}), ("GetAutomaton", {"g": "Grammar", "return": "DFA"}),
                 ("GetGrammar", {"automaton": "Automaton", "return": "Grammar"}),
                 ("GetRegex", {"return": "str"})]
        for name, annotations in table:
            with self.subTest(name=name):
                self.assertEqual(getattr(RegexEngine, name).__annotations__, annotations)
                self.assertEqual(getattr(RegexEngine(), name).__annotations__, annotations)
        self.assertIn("    DFA: the automaton wich language is exactly the described by the given regular expression",
                      RegexEngine.Parse.__doc__.splitlines())
        self.assertIn("Raises:", RegexEngine.GetAutomaton.__doc__.splitlines())
        with self.assertRaises(TypeError) as cm:
            RegexEngine.BuildRegexParser(1)
        self.assertEqual(str(cm.exception), "BuildRegexParser() takes exactly 0 positional arguments (1 given)")
        with self.assertRaises(TypeError):
            RegexEngine.BuildRegexLexer(x=1)
        with self.assertRaises(TypeError):
            RegexEngine(1)


class RegexParsingExceptionTest(unittest.TestCase):
    def test_construction(self):
        records = [object()]
        exc = RegexParsingException(records)
        copy = exc.errors
        self.assertEqual(copy, records)
        self.assertIsNot(copy, records)
        copy.append(1)
        self.assertEqual(exc.errors, records)
        self.assertEqual(RegexParsingException([], "m").args, ("m",))
        self.assertEqual(RegexParsingException(errors=[]).args, ())
        self.assertIsInstance(exc, Exception)

    def test_refused_arguments(self):
        cases = [((None,), {}, "Argument 'errors' has incorrect type (expected list, got NoneType)"),
                 (((),), {}, "Argument 'errors' has incorrect type (expected list, got tuple)"),
                 ((), {}, "__init__() takes at least 1 positional argument (0 given)"),
                 (([],), {"x": 1}, "__init__() got an unexpected keyword argument 'x'")]
        for args, kwargs, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as cm:
                    RegexParsingException(*args, **kwargs)
                self.assertEqual(str(cm.exception), message)

    def test_half_built(self):
        exc = RegexParsingException.__new__(RegexParsingException)
        with self.assertRaises(AttributeError):
            exc.errors


if __name__ == "__main__":
    unittest.main()
