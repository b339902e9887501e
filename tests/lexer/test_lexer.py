import builtins
import ctypes
import unittest

from tests.lexer.dravel_native import ignore_dfa, run_dfa
from vantrel.analysis.lexical import LexicalRule
from vantrel.automaton.automaton import DFA, State
from vantrel.common.enums import TokenType
from vantrel.common.types import LexicalError, Symbol, Token
from vantrel.lexer.dravel import BaseLexer, LexerNotTokensProvidedException
from vantrel.lexer.lexer import IdentedLexer, Lexer
from vantrel.regex.engine import RegexParsingException


class Kind(TokenType):
    IF = "IF"
    NAME = "NAME"
    NUM = "NUM"
    OP = "OP"
    NL = "NL"
    TAB = "TAB"
    SPACE = "SPACE"
    EOF = "EOF"
    INVALID_TOKEN = "INVALID_TOKEN"


class Other(TokenType):
    X = "X"
    INVALID_TOKEN = "INVALID_TOKEN"


def symbol_of(kind: Kind, text: str) -> Symbol:
    return Symbol(kind.name.lower(), True)


KINDS = [(1, Kind.IF, "if"), (2, Kind.NAME, "[a-z]+"), (3, Kind.NUM, "[0-9]+"), (4, Kind.OP, "[=\\+\\-\\*/]"),
         (5, Kind.NL, "\n")]


def make(cls=Lexer, ignore=" ", kinds=KINDS, eof=None, callback=symbol_of):
    lx = cls(callback, ignore)
    for priority, kind, regex in kinds:
        lx.add_token_regex(priority, kind, regex)
    if eof:
        lx.set_eof_token(eof, Kind.EOF)
    return lx


def run(lx, text=None):
    if text is not None:
        lx.load_text(text)
    return [(t.type.name, t.text, t.start_position, t.end_position) for t in lx.tokens]


class Fails(LexicalRule):
    """Refuses the texts in `bad`, counting the calls."""

    def __init__(self, msg, bad):
        super().__init__(msg)
        self.bad = bad
        self.calls = 0

    def _check(self, text):
        self.calls += 1
        return text not in self.bad


class TokenStreamTest(unittest.TestCase):
    def test_texts(self):
        cases = [
            ("", []),
            ("x = 42", [("NAME", "x", (1, 1), (1, 2)), ("OP", "=", (1, 3), (1, 4)), ("NUM", "42", (1, 5), (1, 7))]),
            ("if iffy\nif", [("IF", "if", (1, 1), (1, 3)), ("NAME", "iffy", (1, 4), (1, 8)),
                             ("NL", "\n", (1, 8), (1, 9)), ("IF", "if", (2, 1), (2, 3))]),
            ("  a  \n\nb", [("NAME", "a", (1, 3), (1, 4)), ("NL", "\n", (1, 6), (1, 7)),
                            ("NL", "\n", (2, 1), (2, 2)), ("NAME", "b", (3, 1), (3, 2))]),
            ("a$b", [("NAME", "a", (1, 1), (1, 2)), ("INVALID_TOKEN", "$", (1, 2), (1, 3)),
                     ("NAME", "b", (1, 3), (1, 4))]),
            ("12ab-3", [("NUM", "12", (1, 1), (1, 3)), ("NAME", "ab", (1, 3), (1, 5)), ("OP", "-", (1, 5), (1, 6)),
                        ("NUM", "3", (1, 6), (1, 7))]),
        ]
        lx = make()
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(run(lx, text), expected)

    def test_symbols_come_from_the_callback(self):
        lx = make()
        lx.load_text("if x1")
        self.assertEqual([t.symbol for t in lx.tokens],
                         [Symbol("if", True), Symbol("name", True), Symbol("num", True)])

    def test_priorities_between_overlapping_kinds(self):
        # The smallest number wins among the kinds that accept the same text.
        cases = [((1, 2), "if", "IF"), ((2, 1), "if", "NAME"), ((1, 2), "ifx", "NAME")]
        for (p_if, p_name), text, kind in cases:
            with self.subTest(priorities=(p_if, p_name), text=text):
                lx = make(kinds=[(p_if, Kind.IF, "if"), (p_name, Kind.NAME, "[a-z]+")])
                self.assertEqual(run(lx, text)[0][0], kind)

    def test_regex_dialect_through_item_assignment(self):
        lx = make(kinds=[])
        lx[1, Kind.NUM] = "\\-?[0-9]+(\\.[0-9]+)?"
        lx[2, Kind.NAME, "ignored"] = "[a-zA-Z_]\\w*"
        lx[3, Kind.OP] = "(\\*\\*|\\*|\\+)"
        self.assertEqual([(k, t) for k, t, _, _ in run(lx, "-1.5**x_9 + 2")],
                         [("NUM", "-1.5"), ("OP", "**"), ("NAME", "x_9"), ("OP", "+"), ("NUM", "2")])

    def test_ignore_pattern_skips_whole_matches_only(self):
        lx = make(ignore="( |\t|#[a-z ]*)", kinds=KINDS + [(6, Kind.SPACE, "#[a-z ]*")])
        self.assertEqual(run(lx, "a #note\nb\t c"),
                         [("NAME", "a", (1, 1), (1, 2)), ("NL", "\n", (1, 8), (1, 9)), ("NAME", "b", (2, 1), (2, 2)),
                          ("NAME", "c", (2, 4), (2, 5))])
        self.assertEqual(lx.errors, set())

    def test_second_run_without_load_text(self):
        lx = make()
        self.assertEqual(len(run(lx, "a b")), 2)
        self.assertEqual(run(lx), [])

    def test_generators_share_one_scan(self):
        lx = make()
        lx.load_text("a b c d")
        first, second = lx.tokens, lx.tokens
        self.assertEqual([next(first).text, next(second).text, next(first).text, next(second).text],
                         ["a", "b", "c", "d"])

    def test_nothing_runs_before_the_first_request(self):
        lx = make(kinds=[])
        tokens = lx.tokens
        with self.assertRaises(LexerNotTokensProvidedException):
            next(tokens)
        self.assertEqual(list(tokens), [])


def star_dfa(chars, kind):
    """Any number of `chars`, the empty text too: the start state accepts `kind`."""
    d = DFA("s", kind, set(chars), True)
    for c in chars:
        d.add_transition(State("s", kind, True), State("s", kind, True), c)
    return d


def optional_ab_dfa(kind):
    """'ab' or the empty text."""
    d = DFA("s", kind, {"a", "b"}, True)
    d.add_transition(State("s", kind, True), State("a", None), "a")
    d.add_transition(State("a", None), State("ab", kind, True), "b")
    return d


class EmptyTextKindTest(unittest.TestCase):
    """A kind that matches the empty text makes the scanner's start state accept; a character
    that no kind can take is still an invalid token, in every lexer."""

    # (name, kind, its regex (None: registered as the automaton), its automaton, text, tokens)
    CASES = [
        ("[0-9]*", Kind.NUM, "[0-9]*", star_dfa("0123456789", Kind.NUM), "x12 ?a3\n#",
         [("INVALID_TOKEN", "x", 1, 1), ("NUM", "12", 1, 2), ("INVALID_TOKEN", "?", 1, 5), ("NAME", "a", 1, 6),
          ("NUM", "3", 1, 7), ("INVALID_TOKEN", "\n", 2, 0), ("INVALID_TOKEN", "#", 2, 1)]),
        ("(ab)?", Kind.OP, "(ab)?", optional_ab_dfa(Kind.OP), "b ab?a\n#",
         [("INVALID_TOKEN", "b", 1, 1), ("OP", "ab", 1, 3), ("INVALID_TOKEN", "?", 1, 5), ("NAME", "a", 1, 6),
          ("INVALID_TOKEN", "\n", 2, 0), ("INVALID_TOKEN", "#", 2, 1)]),
        ("automaton with an accepting start", Kind.OP, None, star_dfa("c", Kind.OP), "cc?a\nc",
         [("OP", "cc", 1, 1), ("INVALID_TOKEN", "?", 1, 3), ("NAME", "a", 1, 4), ("INVALID_TOKEN", "\n", 2, 0),
          ("OP", "c", 2, 1)]),
    ]

    def test_unmatched_characters_are_invalid_tokens(self):
        for name, kind, regex, automaton, text, expected in self.CASES:
            for cls in (BaseLexer, Lexer, IdentedLexer):
                with self.subTest(name, lexer=cls.__name__):
                    if cls is BaseLexer:
                        lx = BaseLexer(symbol_of, ignore_dfa(" "))
                        lx[1, kind] = automaton
                        lx[2, Kind.NAME] = run_dfa("a", Kind.NAME)
                    else:
                        lx = make(cls, kinds=[(2, Kind.NAME, "a+")])
                        if regex is None:
                            BaseLexer.__setitem__(lx, (1, kind), automaton)
                        else:
                            lx.add_token_regex(1, kind, regex)
                    lx.load_text(text)
                    self.assertEqual([(t.type.name, t.text, *t.start_position) for t in lx.tokens], expected)
                    if cls is not BaseLexer:
                        self.assertEqual(lx.errors, {LexicalError("Invalid token", line, column, line, column + 1)
                                                     for k, _, line, column in expected if k == "INVALID_TOKEN"})


class ErrorRecordTest(unittest.TestCase):
    def test_invalid_tokens_are_recorded_once(self):
        lx = make()
        self.assertEqual(run(lx, "a $\n %")[1][:2], ("INVALID_TOKEN", "$"))
        expected = {LexicalError("Invalid token", 1, 3, 1, 4), LexicalError("Invalid token", 2, 2, 2, 3)}
        self.assertEqual(lx.errors, expected)
        run(lx, "a $\n %")
        self.assertEqual(lx.errors, expected)
        lx.clear_errors()
        self.assertEqual(lx.errors, set())
        run(lx, "$")
        self.assertEqual(lx.errors, {LexicalError("Invalid token", 1, 1, 1, 2)})

    def test_errors_hands_out_copies(self):
        lx = make()
        run(lx, "$")
        held = lx.errors
        self.assertIsNot(held, lx.errors)
        lx.clear_errors()
        self.assertEqual(len(held), 1)
        held.clear()
        run(lx, "%")
        self.assertEqual(len(lx.errors), 1)

    def test_rules_run_on_their_kind_only(self):
        lx = make()
        long_name = Fails("name too long", {"abcdef"})
        silent = Fails("never", set())
        lx.add_rule(Kind.NAME, long_name)
        lx.add_rule(Kind.NAME, long_name)  # stored once
        lx.add_rule(Kind.NAME, silent)
        run(lx, "ab 12 abcdef")
        self.assertEqual((long_name.calls, silent.calls), (2, 2))
        self.assertEqual(lx.errors, {LexicalError("name too long", 1, 7, 1, 13)})

    def test_equal_records_count_once(self):
        lx = make()
        lx.add_rule(Kind.NUM, Fails("bad number", {"0"}))
        lx.add_rule(Kind.NUM, Fails("bad number", {"0"}))
        run(lx, "0")
        self.assertEqual(lx.errors, {LexicalError("bad number", 1, 1, 1, 2)})

    def test_rules_added_between_requests_and_across_lexers(self):
        first, second = make(), make(kinds=[(1, Kind.NAME, "[a-z]+")], callback=symbol_of)
        rule = Fails("short", {"b", "d"})
        first.load_text("a b c d")
        second.load_text("b b $")
        a, b = first.tokens, second.tokens
        seen = [next(a).text, next(b).text]
        first.add_rule(Kind.NAME, rule)
        seen += [next(a).text, next(b).text, next(a).text, next(b).text, next(a).text]
        self.assertEqual(seen, ["a", "b", "b", "b", "c", "$", "d"])
        self.assertEqual(first.errors, {LexicalError("short", 1, 3, 1, 4), LexicalError("short", 1, 7, 1, 8)})
        self.assertEqual(second.errors, {LexicalError("Invalid token", 1, 5, 1, 6)})

    def test_lexers_of_two_enumerations_in_turn(self):
        def other_symbol(kind: Other, text: str) -> Symbol:
            return Symbol(text, True)

        mine, other = make(), Lexer(other_symbol, " ")
        other.add_token_regex(1, Other.X, "x")
        mine.load_text("$ a $")
        other.load_text("$ x $")
        a, b = mine.tokens, other.tokens
        kinds = [next(t).type for _ in range(3) for t in (a, b)]
        self.assertEqual(kinds, [Kind.INVALID_TOKEN, Other.INVALID_TOKEN, Kind.NAME, Other.X, Kind.INVALID_TOKEN,
                                 Other.INVALID_TOKEN])
        self.assertEqual((len(mine.errors), len(other.errors)), (2, 2))

    def test_kinds_are_found_by_their_own_equality(self):
        class Pair(TokenType):
            WORD = "WORD"
            WORD2 = "WORD2"
            INVALID_TOKEN = "INVALID_TOKEN"

            # WORD and WORD2 are one kind for the rules.
            def __eq__(self, other):
                return isinstance(other, Pair) and self.name[:4] == other.name[:4]

            def __hash__(self):
                return hash(self.name[:4])

        def symbol(kind: Pair, text: str) -> Symbol:
            return Symbol(text, True)

        lx = Lexer(symbol, " ")
        lx.add_token_regex(1, Pair.WORD, "[a-z]+")
        lx.add_token_regex(2, Pair.WORD2, "[0-9]+")  # equal to WORD: ignored
        rule = Fails("m", {"cd"})
        lx.add_rule(Pair.WORD2, rule)  # WORD's rules
        lx.load_text("ab cd 7")
        self.assertEqual([t.type for t in lx.tokens], [Pair.WORD, Pair.WORD, Pair.INVALID_TOKEN])
        self.assertEqual((rule.calls, lx.errors), (2, {LexicalError("m", 1, 4, 1, 6),
                                                       LexicalError("Invalid token", 1, 7, 1, 8)}))

    def test_rules_run_before_the_invalid_token_record(self):
        seen = []

        class Watch(LexicalRule):
            def check(self, token):
                seen.append(len(lx.errors))
                return LexicalError("watched", 1, 1, 1, 2)

        lx = make()
        lx.add_token_regex(9, Kind.INVALID_TOKEN, "@")
        lx.add_rule(Kind.INVALID_TOKEN, Watch("w"))
        run(lx, "$")
        self.assertEqual(seen, [0])
        self.assertEqual(len(lx.errors), 2)

    def test_rule_exception_ends_the_run(self):
        class Broken(LexicalRule):
            def _check(self, text):
                raise ZeroDivisionError(text)

        lx = make()
        lx.add_rule(Kind.NUM, Broken("x"))
        lx.load_text("a 1 b")
        tokens = lx.tokens
        self.assertEqual(next(tokens).text, "a")
        with self.assertRaises(ZeroDivisionError):
            next(tokens)
        self.assertEqual(list(tokens), [])

    def test_add_rule_refusals(self):
        lx = make(kinds=[])
        with self.assertRaises(KeyError) as cm:
            lx.add_rule(Kind.NAME, Fails("m", set()))
        self.assertEqual(cm.exception.args, (Kind.NAME,))
        for rule, name in ((None, "NoneType"), ("rule", "str"),
                           (LexicalError("m", 1, 1, 1, 2), "vantrel.common.types.LexicalError")):
            with self.subTest(rule=name):
                with self.assertRaises(TypeError) as cm:
                    lx.add_rule(Kind.NAME, rule)
                self.assertEqual(str(cm.exception), "Argument 'rule' has incorrect type (expected "
                                 f"vantrel.analysis.lexical.LexicalRule, got {name})")


class StopIterationInRunsTest(unittest.TestCase):
    """Script code that raises StopIteration inside a `tokens` run would end the run as if the
    text were over; it ends it with a RuntimeError instead, as a generator does."""

    def stopping(self, when):
        def callback(kind: Kind, text: str) -> Symbol:
            if text == when:
                raise StopIteration("from the callback")
            return Symbol(kind.name.lower(), True)

        return callback

    def check_runtime_error(self, cm, who):
        e = cm.exception
        self.assertIs(type(e), builtins.RuntimeError)
        self.assertEqual(str(e), f"{who} raised StopIteration")
        self.assertIsInstance(e.__cause__, StopIteration)
        self.assertIs(e.__context__, e.__cause__)

    def test_runs_of_every_lexer(self):
        class Stops(Fails):
            def _check(self, text):
                if text == "12":
                    raise StopIteration
                return True

        class LateStart(BaseLexer):
            def initialize(self):
                raise StopIteration

        def base(callback=symbol_of, cls=BaseLexer):
            lx = cls(callback, ignore_dfa(" "))
            lx[1, Kind.NAME] = run_dfa("abcd", Kind.NAME)
            lx[2, Kind.NUM] = run_dfa("12", Kind.NUM)
            return lx

        def with_rule(cls):
            lx = make(cls)
            lx.add_rule(Kind.NUM, Stops("m", set()))
            return lx

        cases = [("BaseLexer, symbol callback", lambda: base(self.stopping("12")), "symbol callback", ["ab"]),
                 ("Lexer, symbol callback", lambda: make(callback=self.stopping("12")), "symbol callback", ["ab"]),
                 ("IdentedLexer, symbol callback", lambda: make(IdentedLexer, callback=self.stopping("12")),
                  "symbol callback", ["ab"]),
                 ("Lexer, lexical rule", lambda: with_rule(Lexer), "lexical rule", ["ab"]),
                 ("IdentedLexer, lexical rule", lambda: with_rule(IdentedLexer), "lexical rule", ["ab"]),
                 ("an override of initialize", lambda: base(cls=LateStart), "generator", [])]
        for name, build, who, before in cases:
            with self.subTest(name):
                lx = build()
                lx.load_text("ab 12 cd")
                tokens = lx.tokens
                got = []
                with self.assertRaises(builtins.RuntimeError) as cm:
                    for t in tokens:
                        got.append(t.text)
                self.check_runtime_error(cm, who)
                self.assertEqual(got, before)
                self.assertEqual(list(tokens), [])  # the run is over, as a generator's would be

    def test_parser_consuming_a_run(self):
        from vantrel.grammar.grammar import AttributedGrammar
        from vantrel.parser.stelmark import ParserBuilder
        from vantrel.parser.trevash import ParserType

        S, name, num = Symbol("S"), Symbol("name", True), Symbol("num", True)

        def parser(reductor):
            g = AttributedGrammar(S)
            g._add_attributed_production(S, [S, name], reductor)
            g._add_attributed_production(S, [S, num], reductor)
            g._add_attributed_production(S, [name], reductor)
            return ParserBuilder.build_parser_from_attributed(g, ParserType.LALR1)

        def keep(view):
            return view[0]

        def stop(view):
            raise StopIteration("from the reductor")

        # The symbol callback runs inside the lexer's run: the parse ends with the RuntimeError.
        lx = make(callback=self.stopping("12"), eof="\0")
        lx.load_text("ab 12 cd")
        with self.assertRaises(builtins.RuntimeError) as cm:
            parser(keep).parse(lx.tokens)
        self.check_runtime_error(cm, "symbol callback")
        # A reductor runs in the parse itself, no iterator's step: its StopIteration reaches
        # the caller of `parse` unchanged.
        lx = make(eof="\0")
        lx.load_text("ab 12 cd")
        with self.assertRaises(StopIteration) as cm:
            parser(stop).parse(lx.tokens)
        self.assertEqual(cm.exception.args, ("from the reductor",))


class EndOfInputTest(unittest.TestCase):
    def test_spans_over_several_runs(self):
        lx = make(eof="$")
        cases = [("", ((1, 2), (1, 3))), ("a\n\n    abc", ((3, 6), (3, 7))), ("a\n\n    abc  ", ((3, 6), (3, 7))),
                 ("xy", ((1, 2), (1, 3)))]
        kept = None
        for text, span in cases:
            with self.subTest(text=text):
                lx.load_text(text)
                last = list(lx.tokens)[-1]
                self.assertEqual((last.type, last.text, last.symbol), (Kind.EOF, "$", Symbol("$", True)))
                self.assertEqual((last.start_position, last.end_position), span)
                if kept is None:
                    kept = last
                self.assertIs(last, kept)  # one object, repositioned in place
        # A run without a new text delivers only the end token, at the start.
        self.assertEqual(run(lx), [("EOF", "$", (1, 2), (1, 3))])

    def test_ignored_tokens_leave_the_position(self):
        lx = make(eof="<end>")
        self.assertEqual(run(lx, "ab   ")[-1][2:], ((1, 2), (1, 3)))

    def test_set_eof_token_checks(self):
        lx = make(eof="$")
        cases = [(("", Kind.EOF), ValueError, "start_column must be less than end_column"),
                 ((None, Kind.EOF), TypeError, "object of type 'NoneType' has no len()"),
                 (("$", Other.X), ValueError, f"type_ must be a member of {Kind}"),
                 (("$", "EOF"), ValueError, f"type_ must be a member of {Kind}"),
                 ((3, Kind.EOF), TypeError, "Argument 'symbol' has incorrect type (expected str, got int)")]
        for args, exc, message in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    lx.set_eof_token(*args)
                self.assertEqual(str(cm.exception), message)
                self.assertEqual(run(lx, "")[-1][1], "$")


class RegistrationTest(unittest.TestCase):
    def test_second_registration_keeps_the_first(self):
        lx = make(kinds=[(1, Kind.NAME, "[a-z]+")])
        rule = Fails("m", {"b"})
        lx.add_rule(Kind.NAME, rule)
        lx.add_token_regex(0, Kind.NAME, "[0-9]+")
        self.assertEqual([k for k, *_ in run(lx, "ab 1")], ["NAME", "INVALID_TOKEN"])
        run(lx, "b")
        self.assertEqual(rule.calls, 2)  # the rule set survived the second registration

    def test_kind_displaced_from_its_priority_loses_no_text(self):
        # NUM keeps its automaton but not its priority: its text is invalid, never dropped.
        for cls in (Lexer, IdentedLexer):
            with self.subTest(cls.__name__):
                lx = make(cls, kinds=[(1, Kind.NUM, "[0-9]+"), (1, Kind.OP, "\\+")], eof="$")
                self.assertEqual(run(lx, "12+3"), [("INVALID_TOKEN", "12", (1, 1), (1, 3)), ("OP", "+", (1, 3), (1, 4)),
                                                   ("INVALID_TOKEN", "3", (1, 4), (1, 5)), ("EOF", "$", (1, 5), (1, 6))])
                self.assertEqual({(e.message, e.start_position, e.end_position) for e in lx.errors},
                                 {("Invalid token", (1, 1), (1, 3)), ("Invalid token", (1, 4), (1, 5))})

    def test_refused_kind_gets_no_rule_entry(self):
        lx = make(kinds=[])
        for kind in (Other.X, "NAME", None):
            with self.subTest(kind=kind):
                with self.assertRaises(ValueError) as cm:
                    lx.add_token_regex(1, kind, "a")
                self.assertEqual(str(cm.exception), f"type_ must be a member of {Kind}")
                with self.assertRaises(KeyError):
                    lx.add_rule(kind, Fails("m", set()))

    def test_faulty_token_regex_passes_the_compilation_error(self):
        lx = make(kinds=[])
        cases = [("(a", ValueError), ("", ValueError), ("a{x,2}", RegexParsingException), ("\u00e9", NotImplementedError),
                 (None, TypeError)]
        for regex, exc in cases:
            with self.subTest(regex=regex):
                with self.assertRaises(exc):
                    lx.add_token_regex(1, Kind.NAME, regex)
        with self.assertRaises(KeyError):
            lx.add_rule(Kind.NAME, Fails("m", set()))

    def test_argument_checks(self):
        lx = make(kinds=[])

        class Text(str):
            pass

        cases = [(lambda: lx.add_token_regex("1", Kind.NAME, "a"), TypeError, "an integer is required"),
                 (lambda: lx.add_token_regex(2 ** 31, Kind.NAME, "a"), OverflowError, "value too large to convert to int"),
                 (lambda: lx.add_token_regex(1, Kind.NAME, Text("a")), TypeError,
                  "Argument 're' has incorrect type (expected str, got Text)"),
                 (lambda: lx.__setitem__([1, Kind.NAME], "a"), TypeError,
                  "Argument 'key' has incorrect type (expected tuple, got list)"),
                 (lambda: lx.__setitem__((1, Kind.NAME), None), TypeError,
                  "Argument 're' has incorrect type (expected str, got NoneType)"),
                 (lambda: lx.__setitem__((1,), "a"), IndexError, "tuple index out of range"),
                 (lambda: lx.__setitem__((1.0e10, Kind.NAME), "a"), OverflowError, "value too large to convert to int"),
                 (lambda: lx.__delitem__((1, Kind.NAME)), NotImplementedError,
                  "Subscript deletion not supported by vantrel.lexer.lexer.Lexer")]
        for i, (call, exc, message) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)

    def test_float_priority_truncates(self):
        lx = make(kinds=[])
        lx[1.9, Kind.IF] = "if"
        lx.add_token_regex(True, Kind.NAME, "[a-z]+")  # True is 1: takes the priority from IF
        self.assertEqual(run(lx, "if"), [("NAME", "if", (1, 1), (1, 3))])

    def test_item_assignment_reaches_an_override(self):
        calls = []

        class Mine(Lexer):
            def add_token_regex(self, priority, type_, re):
                calls.append((priority, type_, re))
                super().add_token_regex(priority, type_, re.upper())

        lx = Mine(symbol_of, " ")
        lx[7, Kind.NAME] = "ab"
        self.assertEqual(calls, [(7, Kind.NAME, "ab")])
        self.assertEqual(run(lx, "AB"), [("NAME", "AB", (1, 1), (1, 3))])
        with self.assertRaises(NotImplementedError) as cm:
            del lx[1, Kind.NAME]
        self.assertEqual(str(cm.exception), "Subscript deletion not supported by Mine")


class ConstructionTest(unittest.TestCase):
    def test_faulty_ignore_pattern(self):
        def bad_callback(kind, text):
            return None

        cases = [("(a", ValueError, "invalid regex provided"), ("", ValueError, "invalid regex provided"),
                 ("a{1,x}", RegexParsingException, None), ("\u00e9", NotImplementedError, None)]
        for pattern, exc, message in cases:
            with self.subTest(pattern=pattern):
                # Reported before the callback's signature is looked at.
                with self.assertRaises(exc) as cm:
                    Lexer(bad_callback, pattern)
                self.assertIs(type(cm.exception), exc)
                if message:
                    self.assertEqual(str(cm.exception), message)

    def test_argument_checks(self):
        class Text(str):
            pass

        for pattern, name in ((None, "NoneType"), (Text(" "), "Text"),
                              (DFA("s", None, set()), "vantrel.automaton.automaton.DFA")):
            with self.subTest(pattern=name):
                with self.assertRaises(TypeError) as cm:
                    Lexer(symbol_of, pattern)
                self.assertEqual(str(cm.exception), f"Argument 'ignore_pattern' has incorrect type (expected str, got {name})")
        with self.assertRaises(ValueError) as cm:
            Lexer(lambda kind, text: None, " ")
        self.assertEqual(str(cm.exception), "Invalid signature of function get_symbol_function")
        with self.assertRaises(ValueError) as cm:
            Lexer(None, ignore_pattern=" ", check_annotation=False)
        self.assertEqual(str(cm.exception), "get_symbol_function can not be None")

    def test_without_annotation_check(self):
        lx = Lexer(lambda kind, text: Symbol(text, True), " ", False)
        lx[1, Kind.NAME] = "[a-z]+"
        lx.set_eof_token("$", Kind.EOF)
        self.assertEqual(run(lx, "ab !"), [("NAME", "ab", (1, 1), (1, 3)), ("INVALID_TOKEN", "!", (1, 4), (1, 5)),
                                           ("EOF", "$", (1, 5), (1, 6))])
        self.assertEqual(lx.errors, {LexicalError("Invalid token", 1, 4, 1, 5)})

    def test_module_namespace(self):
        import typing

        from vantrel.lexer import lexer as module
        from vantrel.regex import engine

        self.assertIs(module.RegexParsingException, engine.RegexParsingException)
        for name in ("Callable", "Any", "Tuple", "Iterable", "Set"):
            self.assertIs(getattr(module, name), getattr(typing, name))
        # The constructor's handler reads the name at each construction: rebound to
        # ValueError, a refused pattern's ValueError passes as it is.
        try:
            module.RegexParsingException = ValueError
            with self.assertRaises(ValueError) as cm:
                Lexer(symbol_of, "(a")
            self.assertNotEqual(str(cm.exception), "invalid regex provided")
        finally:
            module.RegexParsingException = engine.RegexParsingException

    def test_classes(self):
        self.assertTrue(issubclass(Lexer, BaseLexer))
        self.assertTrue(issubclass(IdentedLexer, Lexer))
        self.assertEqual(Lexer.__module__, "vantrel.lexer.lexer")
        self.assertEqual((Lexer.__name__, IdentedLexer.__name__), ("Lexer", "IdentedLexer"))

    def test_half_built_lexers_do_not_crash(self):
        for cls in (Lexer, IdentedLexer):
            lx = cls.__new__(cls)
            calls = [lambda: lx.errors, lambda: lx.clear_errors(), lambda: lx.add_rule(Kind.NAME, Fails("m", set())),
                     lambda: lx.add_token_regex(1, Kind.NAME, "a"), lambda: lx.set_eof_token("$", Kind.EOF),
                     lambda: list(lx.tokens), lambda: lx.__setitem__((1, Kind.NAME), "a")]
            if cls is IdentedLexer:
                calls += [lambda: lx.set_ident(Kind.TAB), lambda: lx.load_text("a")]
            for i, call in enumerate(calls):
                with self.subTest(cls=cls.__name__, call=i):
                    try:
                        call()
                    except (TypeError, ValueError, AttributeError, KeyError, LexerNotTokensProvidedException):
                        pass

    def test_reinitialising_starts_afresh(self):
        lx = make(eof="$")
        run(lx, "$")
        lx.__init__(symbol_of, " ")
        self.assertEqual(lx.errors, set())
        lx.add_token_regex(1, Kind.NAME, "[0-9]+")
        self.assertEqual(run(lx, "12"), [("NAME", "12", (1, 1), (1, 3))])


class LayoutTest(unittest.TestCase):
    """The fields follow BaseLexer's (and its private scan pointer) in the specified order."""

    def test_fields_in_order(self):
        lx = make(cls=IdentedLexer, eof="$")
        lx.set_ident(Kind.TAB)
        lx.set_indent_symbol(Symbol("indent", True))
        lx.set_text_sanitize_function(str.strip)
        word = ctypes.sizeof(ctypes.c_void_p)
        size = BaseLexer.__basicsize__
        self.assertEqual(Lexer.__basicsize__, size + 3 * word)
        self.assertEqual(IdentedLexer.__basicsize__, size + 3 * word + 8 + 4 * word)
        read = lambda offset: ctypes.cast(ctypes.c_void_p.from_address(id(lx) + offset).value, ctypes.py_object).value
        rules, errors, eof = (read(size + i * word) for i in range(3))
        self.assertEqual((type(rules), type(errors), type(eof)), (dict, set, Token))
        self.assertEqual(set(rules), {k for _, k, _ in KINDS})
        counters = (ctypes.c_int32 * 2).from_address(id(lx) + size + 3 * word)
        self.assertEqual(list(counters), [0, 0])
        fields = [read(size + 3 * word + 8 + i * word) for i in range(4)]
        self.assertEqual(fields, [Kind.TAB, Symbol("indent", True), None, str.strip])


if __name__ == "__main__":
    unittest.main()
