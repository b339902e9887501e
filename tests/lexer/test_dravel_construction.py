import gc
import unittest
import weakref

from tests.lexer import postponed_callbacks
from tests.lexer.dravel_native import Kind, field, ignore_dfa, run_dfa, slot, symbol_of
from vantrel.automaton.automaton import NFA, State
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer import dravel
from vantrel.lexer.dravel import BaseLexer, LexerNotInitializedException, LexerNotTokensProvidedException

BAD = "Invalid signature of function get_symbol_function"


class SubStr(str):
    pass


class SubSymbol(Symbol):
    pass


def postponed(source):
    """A callback defined under postponed evaluation of annotations in a namespace of its own."""
    namespace = {"Kind": Kind, "Symbol": Symbol, "TokenType": TokenType}
    exec("from __future__ import annotations\n" + source, namespace)
    return namespace["f"]


class SignatureTest(unittest.TestCase):
    def test_accepted_callbacks_set_the_enumeration(self):
        def token_type(k: TokenType, t: str) -> Symbol:
            return None

        class Instance:
            # get_type_hints refuses the instance; the text resolves where __call__ was written
            def __call__(self, k: "Kind", t: str) -> Symbol: ...

        cases = [
            (symbol_of, Kind),
            (token_type, TokenType),
            (postponed("def f(k: Kind, t: str) -> Symbol: pass"), Kind),
            (postponed("def f(k: Kind, *, t: str) -> Symbol: pass"), Kind),
            (Instance(), Kind),
        ]
        for fn, enum in cases:
            with self.subTest(fn=fn):
                lx = BaseLexer(fn, ignore_dfa())
                self.assertIs(field(lx, "_enum_type"), enum)
                self.assertIs(field(lx, "_get_symbol_function"), fn)

    def test_refused_signatures(self):
        def three(k: Kind, t: str, x: int = 0) -> Symbol: ...
        def one(k: Kind) -> Symbol: ...
        def bare_first(k, t: str) -> Symbol: ...
        def bare_second(k: Kind, t) -> Symbol: ...
        def not_kind(k: int, t: str) -> Symbol: ...
        def sub_str(k: Kind, t: SubStr) -> Symbol: ...
        def sub_symbol(k: Kind, t: str) -> SubSymbol: ...
        def no_return(k: Kind, t: str): ...
        def variadic(k: Kind, *t: str) -> Symbol: ...

        for fn in (three, one, bare_first, bare_second, not_kind, sub_str, sub_symbol, no_return,
                   postponed("def f(k: Kind, t: str) -> int: pass")):
            with self.subTest(fn=fn.__name__):
                with self.assertRaises(ValueError) as cm:
                    BaseLexer(fn, ignore_dfa())
                self.assertEqual(str(cm.exception), BAD)
        # a variadic second parameter still counts as one of two
        self.assertIs(field(BaseLexer(variadic, ignore_dfa()), "_enum_type"), Kind)

    def test_unresolved_annotation_texts(self):
        cases = [
            ("def f(k: Nowhere, t: str) -> Symbol: pass", "first parameter"),
            ("def f(k: Kind, t: Nowhere) -> Symbol: pass", "second parameter"),
            ("def f(k: Kind, t: str) -> Nowhere: pass", "return type"),
        ]
        for source, where in cases:
            with self.subTest(where=where):
                with self.assertRaises(ValueError) as cm:
                    BaseLexer(postponed(source), ignore_dfa())
                self.assertEqual(str(cm.exception), f"couldn't resolve type annotation for {where} of get_symbol_function")

    def test_callable_shapes_resolve_texts_where_their_code_lives(self):
        # Every callback returns through an annotation text that only its own module resolves;
        # a partial, an lru_cache or an object has no __globals__ of its own.
        shapes = postponed_callbacks.shapes
        for variant in ("good", "wrong", "unknown"):
            callables = shapes(getattr(postponed_callbacks, variant), getattr(postponed_callbacks, variant + "_after_one"))
            for shape, fn in callables.items():
                with self.subTest(variant=variant, shape=shape):
                    if variant == "good":
                        lx = BaseLexer(fn, ignore_dfa())
                        self.assertIs(field(lx, "_enum_type"), Kind)
                        self.assertIs(field(lx, "_get_symbol_function"), fn)
                        continue
                    with self.assertRaises(ValueError) as cm:
                        BaseLexer(fn, ignore_dfa())
                    if variant == "wrong":
                        self.assertEqual(cm.exception.args, (BAD,))
                        self.assertIn("(kind: 'Kind', text: 'str') -> 'Kind' is annotated <enum 'Kind'>; "
                                      "exactly Symbol is expected", cm.exception.__notes__[0])
                    else:
                        self.assertEqual(cm.exception.args,
                                         ("couldn't resolve type annotation for return type of get_symbol_function",))

    def test_other_failures_propagate(self):
        def not_an_expression(k: "not valid(", t: str) -> Symbol: ...

        cases = [
            (not_an_expression, SyntaxError),
            (postponed("def f(k: 5, t: str) -> Symbol: pass"), TypeError),  # 5 is no class
            (42, TypeError),  # no signature
        ]
        for fn, exc in cases:
            with self.subTest(fn=fn):
                self.assertRaises(exc, BaseLexer, fn, ignore_dfa())

    def test_refusal_at_the_return_keeps_the_enumeration(self):
        lx = BaseLexer.__new__(BaseLexer)

        def f(k: Kind, t: str) -> int: ...

        with self.assertRaises(ValueError):
            lx.__init__(f, ignore_dfa())
        self.assertIs(field(lx, "_enum_type"), Kind)
        self.assertEqual(field(lx, "_text"), "")
        self.assertIsNone(field(lx, "_ignore"))

    def test_names_are_read_from_the_module_at_each_construction(self):
        class Other(TokenType):
            X = "X"

        saved = dravel.TokenType
        dravel.TokenType = Other
        try:
            with self.assertRaisesRegex(ValueError, BAD):
                BaseLexer(symbol_of, ignore_dfa())
        finally:
            dravel.TokenType = saved
        self.assertIs(field(BaseLexer(symbol_of, ignore_dfa()), "_enum_type"), Kind)


class ConstructorTest(unittest.TestCase):
    def test_arguments(self):
        lx = BaseLexer(ignore_pattern=ignore_dfa(), get_symbol_function=symbol_of, check_annotation=0)
        self.assertIsNone(field(lx, "_enum_type"))
        cases = [
            ((symbol_of,), {}, "__init__() takes at least 2 positional arguments (1 given)"),
            ((symbol_of, ignore_dfa(), True, 1), {}, "__init__() takes at most 3 positional arguments (4 given)"),
            ((symbol_of, ignore_dfa()), {"other": 1}, "__init__() got an unexpected keyword argument 'other'"),
            ((symbol_of, None), {}, "Argument 'ignore_pattern' has incorrect type "
                                    "(expected vantrel.automaton.automaton.DFA, got NoneType)"),
            ((symbol_of, NFA("s", None, set())), {}, "Argument 'ignore_pattern' has incorrect type "
                                                     "(expected vantrel.automaton.automaton.DFA, got "
                                                     "vantrel.automaton.automaton.NFA)"),
        ]
        for args, kwargs, message in cases:
            with self.subTest(message=message):
                lx = BaseLexer.__new__(BaseLexer)
                with self.assertRaises(TypeError) as cm:
                    lx.__init__(*args, **kwargs)
                self.assertEqual(str(cm.exception), message)
                self.assertIsNone(field(lx, "_text"))  # nothing stored

    def test_fields_after_construction(self):
        ignore = ignore_dfa()
        lx = BaseLexer(symbol_of, ignore)
        expected = {"_text": "", "_text_readed": "", "_text_position_pointer": 0, "_line": 0, "_column": 0,
                    "_fault_state": None, "_automatons": set(), "_initialized": 0, "_priorites": {},
                    "_priorities_sorted": None, "_dfa_transition_function": None, "_dfa": None,
                    "_types_by_state": {}, "_current_token": None}
        for name, value in expected.items():
            with self.subTest(name=name):
                self.assertEqual(field(lx, name), value)
        self.assertIs(field(lx, "_ignore"), ignore)
        self.assertFalse(hasattr(lx, "_text"))

    def test_callback_without_check(self):
        for fn in (object(), "x", 1, lambda: None):
            with self.subTest(fn=fn):
                lx = BaseLexer(fn, ignore_dfa(), False)
                self.assertIs(field(lx, "_get_symbol_function"), fn)
                self.assertIsNone(field(lx, "_enum_type"))
        for fn in (None, 0, "", []):
            for check in (True, False):
                with self.subTest(fn=fn, check=check):
                    with self.assertRaises(ValueError) as cm:
                        BaseLexer(fn, ignore_dfa(), check)
                    self.assertEqual(str(cm.exception), "get_symbol_function can not be None")


class LoadTextAndDfaTest(unittest.TestCase):
    def test_load_text(self):
        lx = BaseLexer(symbol_of, ignore_dfa())
        lx.load_text("abc")
        self.assertEqual([field(lx, n) for n in ("_text", "_line", "_column", "_text_position_pointer")],
                         ["abc", 1, 1, 0])
        lx.load_text(None)
        self.assertIsNone(field(lx, "_text"))
        for bad, name in ((SubStr("x"), "SubStr"), (1, "int")):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    lx.load_text(bad)
                self.assertEqual(str(cm.exception),
                                 f"Argument 'text' has incorrect type (expected str, got {name})")
        self.assertIsNone(field(lx, "_text"))

    def test_dfa_needs_initialize(self):
        lx = BaseLexer(symbol_of, ignore_dfa())
        with self.assertRaises(LexerNotInitializedException) as cm:
            lx.dfa
        self.assertEqual(cm.exception.args, ())
        lx[1, Kind.WORD] = run_dfa("ab", Kind.WORD)
        with self.assertRaises(LexerNotInitializedException):
            lx.dfa
        lx.initialize()
        self.assertIs(lx.dfa, field(lx, "_dfa"))

    def test_exception_classes(self):
        for cls, name in ((LexerNotInitializedException, "LexerNotInitializedException"),
                          (LexerNotTokensProvidedException, "LexerNotTokensProvidedException")):
            with self.subTest(name=name):
                self.assertTrue(issubclass(cls, Exception))
                self.assertEqual(cls.__module__ + "." + cls.__name__, "vantrel.lexer.dravel." + name)


class ModuleTest(unittest.TestCase):
    def test_namespace(self):
        import inspect
        import typing

        for name in ("Tuple", "Callable", "Any", "Iterable", "get_type_hints"):
            with self.subTest(name=name):
                self.assertIs(getattr(dravel, name), getattr(typing, name))
        self.assertIs(dravel.inspect, inspect)
        self.assertIs(dravel.TokenType, TokenType)
        self.assertEqual(BaseLexer.__module__ + "." + BaseLexer.__name__, "vantrel.lexer.dravel.BaseLexer")

    def test_second_initialisation_is_refused(self):
        import importlib.util

        spec = importlib.util.spec_from_file_location(dravel.__name__, dravel.__file__)
        fresh = importlib.util.module_from_spec(spec)
        with self.assertRaises(RuntimeError) as cm:
            spec.loader.exec_module(fresh)
        self.assertEqual(str(cm.exception),
                         "Module 'dravel' has already been imported. Re-initialisation is not supported.")

    def test_importers_load_without_layout_warnings(self):
        # The exception classes are checked by size wherever they are imported; on 3.11 a class
        # with an instance dict outgrew that size and every importer warned.
        import subprocess
        import sys

        code = "import vantrel.lexer.dravel, vantrel.regex.quelmor, vantrel.regex.engine, vantrel.lexer.lexer"
        run = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(LexerNotInitializedException.__basicsize__, Exception.__basicsize__)


class OverrideAndLifecycleTest(unittest.TestCase):
    def test_script_overrides_are_reached_through_the_table(self):
        seen = []

        class Mine(BaseLexer):
            def initialize(self):
                seen.append("initialize")
                super().initialize()

            def load_text(self, text):
                seen.append(("load_text", text))
                super().load_text(text.upper())

        lx = Mine(symbol_of, ignore_dfa())
        lx[1, Kind.WORD] = run_dfa("AB", Kind.WORD)
        self.assertEqual(slot("load_text", lx, "ab"), 0)
        self.assertEqual(field(lx, "_text"), "AB")
        self.assertEqual(slot("initialize", lx), 0)
        self.assertEqual([t.text for t in lx.tokens], ["AB"])
        self.assertEqual(seen, [("load_text", "ab"), "initialize", "initialize"])

    def test_half_built_lexer_raises(self):
        lx = BaseLexer.__new__(BaseLexer)
        self.assertRaises(LexerNotInitializedException, getattr, lx, "dfa")
        self.assertRaises(LexerNotTokensProvidedException, lx.initialize)
        self.assertRaises(LexerNotTokensProvidedException, next, lx.tokens)
        self.assertRaises(LexerNotInitializedException, slot, "_move_next", lx)
        self.assertIsNone(slot("_current", lx))
        with self.assertRaises(TypeError):
            lx[1, Kind.WORD] = run_dfa("a", Kind.WORD)
        for name, args in (("_get_token", ("a", 1, 1)), ("_get_symbol", (Kind.WORD, "a")),
                           ("_is_fault_state", (State("q", None),)),
                           ("_add_token", (1, Kind.A, run_dfa("a", Kind.A)))):
            with self.subTest(name=name):
                self.assertRaises(TypeError, slot, name, lx, *args)
        lx.load_text("x")
        self.assertEqual(field(lx, "_line"), 1)

    def test_cycle_through_the_callback_is_collected(self):
        class Owner:
            def symbol(self, k: Kind, t: str) -> Symbol:
                return None

        owner = Owner()
        owner.lexer = BaseLexer(owner.symbol, ignore_dfa())
        owner.run = owner.lexer.tokens
        ref = weakref.ref(owner)
        del owner
        gc.collect()
        self.assertIsNone(ref())


if __name__ == "__main__":
    unittest.main()
