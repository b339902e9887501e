import random
import unittest

from tests.lexer import dravel_reference as reference
from tests.lexer.dravel_native import Kind, field, ignore_dfa, lexer, run_dfa, scan, slot, symbol_of, words_dfa
from vantrel.automaton.automaton import DFA, State
from vantrel.common.types import Symbol
from vantrel.lexer.dravel import BaseLexer, LexerNotInitializedException

LOWER = "abcdefghijklmnopqrstuvwxyz"


def letters():
    return lexer((1, Kind.WORD, run_dfa(LOWER, Kind.WORD)))


class ScanStepTest(unittest.TestCase):
    def test_worked_example(self):
        lx = letters()
        steps = []
        lx.initialize()
        lx.load_text("ab cd\nef")
        while slot("_move_next", lx):
            t = slot("_current", lx)
            steps.append((t.text, t.type.name, t.start_position, field(lx, "_line"), field(lx, "_column")))
        self.assertEqual(steps, [
            ("ab", "WORD", (1, 1), 1, 3),
            (" ", "INVALID_TOKEN", (1, 3), 1, 4),
            ("cd", "WORD", (1, 4), 1, 6),
            ("\n", "INVALID_TOKEN", (2, 0), 2, 1),
            ("ef", "WORD", (2, 1), 2, 3),
        ])
        self.assertIsNone(field(lx, "_current_token"))
        self.assertEqual(slot("_move_next", lx), 0)
        lx.load_text("ab cd\nef")
        self.assertEqual([(t.text, t.start_position) for t in lx.tokens], [("ab", (1, 1)), ("cd", (1, 4)), ("ef", (2, 1))])

    def test_steps(self):
        cases = [
            ("empty text", letters, "", []),
            ("longest run, no backtracking",
             lambda: lexer((1, Kind.A, words_dfa(["a"], Kind.A, "abc")), (2, Kind.ABC, words_dfa(["abc"], Kind.ABC))),
             "abd", [("ab", "INVALID_TOKEN", 1, 1), ("d", "INVALID_TOKEN", 1, 3)]),
            ("smallest priority wins",
             lambda: lexer((1, Kind.IF, words_dfa(["if"], Kind.IF, LOWER)), (2, Kind.WORD, run_dfa(LOWER, Kind.WORD))),
             "if iffy", [("if", "IF", 1, 1), (" ", "INVALID_TOKEN", 1, 3), ("iffy", "WORD", 1, 4)]),
            ("the fault state ends the run",
             lambda: lexer((1, Kind.A, words_dfa(["ab"], Kind.A))),
             "aab", [("a", "INVALID_TOKEN", 1, 1), ("ab", "A", 1, 2)]),
            ("newlines inside a valid token",
             lambda: lexer((1, Kind.WORD, run_dfa("a\n", Kind.WORD))),
             "a\na\n\naa b", [("a\na\n\naa", "WORD", 1, 1), (" ", "INVALID_TOKEN", 4, 3),
                              ("b", "INVALID_TOKEN", 4, 4)]),
            ("a character alone, then on the next line",
             letters, "\n\nab", [("\n", "INVALID_TOKEN", 2, 0), ("\n", "INVALID_TOKEN", 3, 0), ("ab", "WORD", 3, 1)]),
            ("characters outside every alphabet", letters, "é€a",
             [("é", "INVALID_TOKEN", 1, 1), ("€", "INVALID_TOKEN", 1, 2), ("a", "WORD", 1, 3)]),
        ]
        for name, make, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(scan(make(), text), expected)

    def test_text_only_kinds_without_a_priority_accept_is_an_invalid_token(self):
        # No character vanishes: text that the DFA accepts only for a kind without a priority
        # is an invalid token spanning that text, as text no kind accepts is.
        def displaced():  # NUM lost priority 1 to IF; its automaton stays in the DFA
            lx = lexer((1, Kind.NUM, run_dfa("01", Kind.NUM)), (2, Kind.WORD, run_dfa("ab", Kind.WORD)))
            lx[1, Kind.IF] = words_dfa(["x"], Kind.IF)
            return lx

        def foreign():  # the automaton's accepting states carry a kind never registered
            return lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), (2, Kind.A, run_dfa("01", Kind.NUM)))

        for name, make in (("displaced kind", displaced), ("kind never registered", foreign)):
            with self.subTest(name):
                lx = make()
                self.assertEqual(scan(lx, "0101ab1\n0a"),
                                 [("0101", "INVALID_TOKEN", 1, 1), ("ab", "WORD", 1, 5), ("1", "INVALID_TOKEN", 1, 7),
                                  ("\n", "INVALID_TOKEN", 2, 0), ("0", "INVALID_TOKEN", 2, 1), ("a", "WORD", 2, 2)])
                self.assertEqual((field(lx, "_line"), field(lx, "_column")), (2, 3))
                lx.load_text("10")
                self.assertEqual(slot("_move_next", lx), 1)
                self.assertEqual(field(lx, "_text_readed"), "")  # as after any invalid token

    def test_invalid_token_over_a_newline_moves_the_line(self):
        lx = lexer((1, Kind.A, words_dfa(["a\nb"], Kind.A)))
        self.assertEqual(scan(lx, "a\nc a\nb"),
                         [("a\n", "INVALID_TOKEN", 1, 1), ("c", "INVALID_TOKEN", 2, 1), (" ", "INVALID_TOKEN", 2, 2),
                          ("a\nb", "A", 2, 3)])
        self.assertEqual((field(lx, "_line"), field(lx, "_column")), (3, 2))

    def test_kind_of_the_empty_text_takes_no_unmatched_character(self):
        star = DFA("s", Kind.WORD, {"a"}, True)
        star.add_transition(State("s", Kind.WORD, True), State("s", Kind.WORD, True), "a")
        lx = lexer((1, Kind.WORD, star))
        self.assertEqual(scan(lx, "a\nb"), [("a", "WORD", 1, 1), ("\n", "INVALID_TOKEN", 2, 0),
                                             ("b", "INVALID_TOKEN", 2, 1)])
        self.assertEqual((field(lx, "_line"), field(lx, "_column")), (2, 2))
        self.assertEqual(field(lx, "_text_readed"), "")  # reset, as after any invalid token

    def test_dfa_and_ignore_after_a_step(self):
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), ignore=ignore_dfa("a "))
        lx.initialize()
        lx.load_text("ab a")
        slot("_move_next", lx)
        self.assertEqual(field(lx, "_text_readed"), "ab")
        self.assertTrue(lx.dfa.current_state.is_accept)      # stands in the token's final state
        ignore = field(lx, "_ignore")
        self.assertTrue(ignore.current_state.is_accept)       # walked 'a' ...
        slot("_move_next", lx)
        self.assertEqual(field(lx, "_text_readed"), "")       # invalid: both reset
        self.assertEqual(lx.dfa.current_state, lx.dfa.start_state)
        slot("_move_next", lx)                                 # 'a' alone, matched whole by the ignore
        self.assertEqual([t.text for t in lx.tokens], [])

    def test_get_token_reads_the_dfa_state_and_the_counters(self):
        lx = lexer((2, Kind.WORD, run_dfa("ab", Kind.WORD)), (1, Kind.A, words_dfa(["a"], Kind.A, "ab")))
        lx.initialize()
        lx.load_text("")
        self.assertIsNone(slot("_get_token", lx, "", 1, 1))
        t = slot("_get_token", lx, "zz", 7, 7)  # start state: not accepting
        self.assertEqual((t.text, t.type, t.start_position, t.end_position), ("zz", Kind.INVALID_TOKEN, (1, 1), (1, 3)))
        lx.dfa.walk("a")
        self.assertIs(slot("_get_token", lx, "a", 0, 0).type, Kind.A)
        lx.dfa.walk("b")
        self.assertIs(slot("_get_token", lx, "ab", 0, 0).type, Kind.WORD)

    def test_scan_follows_later_changes_of_the_dfa(self):
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)))
        lx.initialize()
        (word,) = [st for st in lx.dfa.states if st.is_accept]
        lx.dfa.extend_alphabet({"c"})
        lx.dfa.add_transition(word, word, "c")
        self.assertEqual(scan(lx, "acb c"), [("acb", "WORD", 1, 1), (" ", "INVALID_TOKEN", 1, 4),
                                             ("c", "INVALID_TOKEN", 1, 5)])

    def test_symbols(self):
        asked = []

        def callback(k: Kind, t: str) -> Symbol:
            asked.append((k, t))
            return Symbol(t.upper(), True) if k != "INVALID_TOKEN" else None

        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), callback=callback)
        tokens = scan(lx, "ab!")
        self.assertEqual(asked, [(Kind.WORD, "ab"), (Kind.INVALID_TOKEN, "!")])
        self.assertEqual(len(tokens), 2)
        self.assertEqual(slot("_get_symbol", lx, Kind.A, "x"), Symbol("X", True))
        with self.assertRaises(ValueError) as cm:
            slot("_get_symbol", lx, "WORD", "x")
        self.assertEqual(str(cm.exception), "type_ must be a subclass of TokenType")


def random_dfa(rnd, alphabet, kind, size, cls=DFA):
    """A DFA (of class `cls`) over `alphabet` with random transitions; accepting states hold
    `kind`, the start state too (a kind of the empty text) when it accepts."""
    accepting = [rnd.random() < 0.4 for _ in range(size)]

    def state(i):
        return State(f"q{i}", kind if accepting[i] else None, accepting[i])

    d = cls("q0", kind if accepting[0] else None, set(alphabet), accepting[0])
    for i in range(size):
        for c in alphabet:
            if rnd.random() < 0.5:
                d.add_transition(state(i), state(rnd.randrange(size)), c)
    return d


class AgainstReferenceTest(unittest.TestCase):
    """Random kinds, priorities, ignore automata and texts: the combined DFA, the kind sets,
    the fault state and every scan step agree with the step-by-step rendering."""

    def registrations(self, seed):
        rnd = random.Random(seed)
        plan = [(rnd.randint(-3, 3), kind, rnd.sample("ab\nc d", rnd.randint(1, 4)), rnd.randint(1, 4))
                for kind in rnd.sample([Kind.WORD, Kind.IF, Kind.NUM, Kind.A, Kind.ABC], rnd.randint(1, 5))]
        shapes = random.Random(seed + 1)
        return [(p, kind, random_dfa(shapes, alphabet, kind, size)) for p, kind, alphabet, size in plan]

    def test_random_lexers(self):
        for seed in range(80):
            with self.subTest(seed=seed):
                lx = lexer(*self.registrations(seed), ignore=random_dfa(random.Random(-seed), " \na", Kind.WORD, 3))
                lx.initialize()
                kinds, automata, priorities = [], set(), {}
                for p, kind, automaton in self.registrations(seed):
                    if kind not in kinds:
                        kinds.append(kind)
                        automata.add(automaton)
                        priorities[p] = kind
                dfa, by_state, fault = reference.initialize(automata, Kind)
                self.assertEqual(set(reference.states_by_id(lx.dfa)), set(reference.states_by_id(dfa)))
                self.assertEqual(field(lx, "_types_by_state"), by_state)
                self.assertEqual(field(lx, "_fault_state"), fault)
                scanner = reference.Scanner(dfa, by_state, fault, random_dfa(random.Random(-seed), " \na", Kind.WORD, 3),
                                            priorities)
                rnd = random.Random(seed)
                for _ in range(4):
                    text = "".join(rnd.choice("ab\nc d\u00e9") for _ in range(rnd.randint(0, 25)))
                    lx.load_text(text)
                    scanner.load(text)
                    while True:
                        more = scanner.move_next()
                        self.assertEqual(slot("_move_next", lx), more, text)
                        state = tuple(field(lx, n) for n in ("_text_position_pointer", "_line", "_column", "_text_readed"))
                        self.assertEqual(state, (scanner.pointer, scanner.line, scanner.column, scanner.readed), text)
                        if not more:
                            break
                        t = field(lx, "_current_token")
                        self.assertEqual((t.text, t.type.name, *t.start_position), scanner.token, text)
                        ignore = field(lx, "_ignore")
                        self.assertEqual((reference.is_stuck(ignore), reference.current_state(ignore)),
                                         (reference.is_stuck(scanner.ignore), reference.current_state(scanner.ignore)))


class ScanFailureTest(unittest.TestCase):
    def test_before_initialize_and_without_text(self):
        lx = letters()
        lx.load_text("ab")
        self.assertRaises(LexerNotInitializedException, slot, "_move_next", lx)
        lx.initialize()
        lx.load_text(None)
        with self.assertRaises(TypeError) as cm:
            slot("_move_next", lx)
        self.assertEqual(str(cm.exception), "object of type 'NoneType' has no len()")

    def test_half_built_ignore_automaton(self):
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), ignore=DFA.__new__(DFA))
        lx.load_text("ab")
        self.assertRaises(TypeError, list, lx.tokens)

    def test_callback_failures_leave_characters_taken(self):
        def raising(k: Kind, t: str) -> Symbol:
            raise KeyError(t)

        def odd(k: Kind, t: str) -> Symbol:
            return 42

        for callback, exc, message in ((raising, KeyError, "'ab'"),
                                       (odd, TypeError, "Cannot convert int to vantrel.common.types.Symbol")):
            with self.subTest(callback=callback.__name__):
                lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), callback=callback)
                lx.initialize()
                lx.load_text("ab ab")
                with self.assertRaises(exc) as cm:
                    slot("_move_next", lx)
                self.assertEqual(str(cm.exception), message)
                self.assertEqual((field(lx, "_text_position_pointer"), field(lx, "_column")), (2, 1))
                self.assertIsNone(field(lx, "_current_token"))

    def test_script_ignore_automaton_is_walked_through_its_override(self):
        walked = []

        class Watching(DFA):
            def walk(self, symbol):
                walked.append(symbol)
                DFA.walk(self, symbol)

        ignore = Watching("s", None, {" "})
        ignore.add_transition(State("s", None), State("f", None, True), " ")
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), ignore=ignore)
        lx.load_text("ab ba")
        self.assertEqual([t.text for t in lx.tokens], ["ab", "ba"])
        self.assertEqual(walked, ["a", "b", " ", "b", "a"])


class TokensTest(unittest.TestCase):
    def test_runs_are_lazy_and_share_one_scan(self):
        lx = lexer()
        run = lx.tokens  # nothing runs yet, though initialize would fail
        lx[1, Kind.WORD] = run_dfa("ab", Kind.WORD)
        lx.load_text("a b ab")
        first, second = run, lx.tokens
        self.assertIsNot(first, second)
        self.assertEqual(next(first).text, "a")
        self.assertEqual(next(second).text, "b")
        self.assertEqual([t.text for t in first], ["ab"])
        self.assertEqual(list(second), [])
        self.assertEqual(list(lx.tokens), [])  # no new text: nothing

    def test_a_failing_run_ends(self):
        calls = []

        def flaky(k: Kind, t: str) -> Symbol:
            calls.append(t)
            if t == "b":
                raise RuntimeError("boom")
            return None

        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), callback=flaky)
        lx.load_text("a b a")
        run = lx.tokens
        self.assertEqual(next(run).text, "a")
        self.assertRaises(RuntimeError, next, run)
        self.assertRaises(StopIteration, next, run)
        self.assertEqual([t.text for t in lx.tokens], ["a"])  # a new run goes on after 'b'
        self.assertEqual(iter(run), run)

    def test_a_callback_that_loads_a_new_text(self):
        def reload(k: Kind, t: str) -> Symbol:
            if t == "ab":
                lx.load_text("ba\nb")
            return None

        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), callback=reload)
        lx.load_text("ab ab")
        # the step that loaded the text leaves the counters at its start
        self.assertEqual([(t.text, t.start_position) for t in lx.tokens], [("ab", (1, 1)), ("ba", (1, 1)), ("b", (2, 1))])

    def test_a_run_asked_again_from_its_own_callback(self):
        runs = []

        def reentrant(k: Kind, t: str) -> Symbol:
            with self.assertRaisesRegex(ValueError, "^generator already executing$"):
                next(runs[0])
            return None

        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), callback=reentrant)
        lx.load_text("ab")
        runs.append(lx.tokens)
        self.assertEqual([t.text for t in runs[0]], ["ab"])

    def test_subclass_scan_step_through_the_table(self):
        class Mine(BaseLexer):
            pass

        lx = Mine(symbol_of, ignore_dfa())
        lx[1, Kind.WORD] = run_dfa("ab", Kind.WORD)
        lx.load_text("ab\nba")
        self.assertEqual([(t.text, t.start_position) for t in lx.tokens], [("ab", (1, 1)), ("ba", (2, 1))])


if __name__ == "__main__":
    unittest.main()
