"""The compiled scan against the step-by-step one, and what must keep it honest: registrations
after `initialize`, automata changed after it, rebound names, callbacks that watch."""
import ctypes
import random
import unittest

from tests.lexer import dravel_reference as reference
from tests.lexer.dravel_native import Kind, field, ignore_dfa, lexer, run_dfa, scan, slot, symbol_of, words_dfa
from tests.lexer.test_dravel_scan import random_dfa
from vantrel.automaton.automaton import DFA, State
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol, Token
from vantrel.lexer import dravel

ALPHABET = "ab\nc d\u00e9\u20ac\U0001d538"


class StepByStep(DFA):
    """A DFA of a script's class: the scan cannot compile it and walks it step by step."""


def ignore_pair(seed):
    """The same random ignore automaton twice: of our DFA class, and of a script's."""
    return tuple(random_dfa(random.Random(-seed), " \na\u00e9", Kind.WORD, 3, cls) for cls in (DFA, StepByStep))


class _HashAlike(TokenType):
    def __hash__(self):
        return 7


# Kind's members again, hashing alike: every set lookup among them compares members.
HashedAlike = _HashAlike("HashedAlike", [m.name for m in Kind])


def registrations(seed, kinds=Kind):
    rnd = random.Random(seed)
    pool = ALPHABET if seed % 2 else "ab\u00e9"  # odd seeds: wide alphabets; even: kinds that overlap
    plan = [(rnd.randint(-3, 3), kinds[kind.name], rnd.sample(pool, rnd.randint(1, min(5, len(pool)))),
             rnd.randint(1, 4))
            for kind in rnd.sample([Kind.WORD, Kind.IF, Kind.NUM, Kind.A, Kind.ABC, Kind.INVALID_TOKEN],
                                   rnd.randint(1, 5))]
    shapes = random.Random(seed + 1)
    return [(p, kind, random_dfa(shapes, alphabet, kind, size)) for p, kind, alphabet, size in plan]


def steps(lx, text, calls):
    """Every `_move_next` with what it leaves behind: token, counters, automata, exception."""
    lx.load_text(text)
    out = []
    while True:
        try:
            more = slot("_move_next", lx)
        except KeyError as e:
            out.append(("raised", str(e), field(lx, "_text_position_pointer"), field(lx, "_column")))
            continue
        t = field(lx, "_current_token")
        ignore = field(lx, "_ignore")
        out.append((more, t and (t.text, t.type, t.symbol, t.start_position, t.end_position),
                    field(lx, "_text_position_pointer"), field(lx, "_line"), field(lx, "_column"),
                    field(lx, "_text_readed"), lx.dfa.current_state.id, reference.is_stuck(lx.dfa),
                    ignore.current_state.id, reference.is_stuck(ignore)))
        if not more:
            return out, list(calls)


def run(lx, text):
    lx.load_text(text)
    out = []
    tokens = lx.tokens
    while True:
        try:
            t = next(tokens)
        except StopIteration:
            return out
        except KeyError as e:
            out.append(("raised", str(e), field(lx, "_text_position_pointer")))
            tokens = lx.tokens
            continue
        out.append((t.text, t.type, t.symbol, t.start_position, t.end_position))


class CompiledAgainstStepByStepTest(unittest.TestCase):
    """Random kinds, priorities, alphabets beyond ASCII and beyond the basic plane, ignore
    automata and texts: the compiled scan and the step-by-step scan (forced by an ignore
    automaton of a script's class) agree on every step, every `tokens` run, every symbol asked
    and every exception."""

    def make(self, seed, ignore, kinds):
        calls = []

        def callback(k: kinds, t: str) -> Symbol:
            calls.append((k, t))
            if t == "c\u00e9":
                raise KeyError("no symbol for " + t)
            return Symbol(t, True) if len(t) % 2 else None

        lx = lexer(*registrations(seed, kinds), ignore=ignore, callback=callback)
        lx.initialize()
        return lx, calls

    def test_random_lexers(self):
        for kinds, seeds in ((Kind, range(120)), (HashedAlike, range(80))):
            for seed in seeds:
                fast_ignore, slow_ignore = ignore_pair(seed)
                fast, fast_calls = self.make(seed, fast_ignore, kinds)
                slow, slow_calls = self.make(seed, slow_ignore, kinds)
                rnd = random.Random(seed)
                for i in range(4):
                    text = "".join(rnd.choice(ALPHABET) for _ in range(rnd.randint(0, 30)))
                    with self.subTest(kinds=kinds.__name__, seed=seed, text=text):
                        self.assertEqual(steps(fast, text, fast_calls), steps(slow, text, slow_calls))
                        self.assertEqual(run(fast, text), run(slow, text))
                        self.assertEqual(fast_calls, slow_calls)


class IdsOfTheTableTest(unittest.TestCase):
    def test_ids_equal_to_the_states_but_other_objects(self):
        # The table names its states by texts equal to, but not the same objects as, the
        # states' own ids: every entry must still be read.
        def fresh(text):
            return "".join(list(text))

        ignore = DFA(fresh("start"), None, {" ", "\n"})
        for c in " \n":
            ignore.add_transition(State(fresh("start"), None), State(fresh("final"), None, True), c)
        (start,) = [s for s in ignore.states if s.id == "start"]
        key = next(k for k in ignore.transition_function if k[1] == " ")
        self.assertIsNot(key[0], start.id)
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), ignore=ignore)
        lx.load_text("ab ba\nab")
        self.assertEqual([t.text for t in lx.tokens], ["ab", "ba", "ab"])


class TokensBuiltByTheScanTest(unittest.TestCase):
    def test_same_as_the_constructor_makes(self):
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)))
        lx.load_text("ab\nba!")
        for t in lx.tokens:
            with self.subTest(text=t.text):
                made = Token(t.text, t.type, t.symbol, *t.start_position)
                self.assertIs(type(t), Token)
                self.assertEqual((t.text, t.type, t.symbol, t.start_position, t.end_position, t.is_error, t.children()),
                                 (made.text, made.type, made.symbol, made.start_position, made.end_position,
                                  made.is_error, made.children()))
                self.assertEqual(str(t), str(made))


class RegistrationAfterInitializeTest(unittest.TestCase):
    def test_a_priority_given_away_later_changes_no_scan(self):
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)))
        lx.initialize()
        lx[1, Kind.A] = words_dfa(["a"], Kind.A)      # takes priority 1 from WORD
        lx[0, Kind.NUM] = run_dfa("01", Kind.NUM)     # a new kind, never in the DFA
        self.assertEqual(field(lx, "_priorites"), {1: Kind.A, 0: Kind.NUM})
        self.assertEqual(scan(lx, "ab"), [("ab", "WORD", 1, 1)])
        lx.load_text("ab")
        self.assertEqual([t.text for t in lx.tokens], ["ab"])
        lx.dfa.walk("a")
        self.assertIs(slot("_get_token", lx, "a", 1, 1).type, Kind.WORD)


class ChangesAfterInitializeTest(unittest.TestCase):
    def test_ignore_automaton_changed_between_runs(self):
        ignore = ignore_dfa(" ")
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), ignore=ignore)
        lx.load_text("ab\nba")
        self.assertEqual([t.text for t in lx.tokens], ["ab", "\n", "ba"])
        ignore.extend_alphabet({"\n"})
        ignore.add_transition(State("s", None), State("f", None, True), "\n")
        lx.load_text("ab\nba")
        self.assertEqual([t.text for t in lx.tokens], ["ab", "ba"])

    def test_dfa_changed_by_the_callback_mid_run(self):
        def widen(k: Kind, t: str) -> Symbol:
            if t == "ab":
                (word,) = [s for s in lx.dfa.states if s.is_accept]
                lx.dfa.extend_alphabet({"c"})
                lx.dfa.add_transition(word, word, "c")
            return None

        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), callback=widen)
        lx.load_text("ac ab ac")
        self.assertEqual([t.text for t in lx.tokens], ["a", "c", "ab", "ac"])

    def test_token_type_rebound_in_the_namespace(self):
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)))
        lx.initialize()
        lx.load_text("ab ab")
        self.assertEqual(slot("_move_next", lx), 1)
        saved = dravel.TokenType
        try:
            class Other:
                pass

            dravel.TokenType = Other
            with self.assertRaises(ValueError) as cm:
                slot("_move_next", lx)
            self.assertEqual(str(cm.exception), "type_ must be a subclass of TokenType")
        finally:
            dravel.TokenType = saved
        self.assertEqual([t.text for t in lx.tokens], ["ab"])

    def test_callback_still_asked_for_dropped_tokens(self):
        asked = []

        def watching(k: Kind, t: str) -> Symbol:
            asked.append(t)
            return None

        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), (2, Kind.NUM, run_dfa(" ", Kind.NUM)),
                   ignore=run_dfa(" ", None), callback=watching)
        lx.load_text("ab  b")
        self.assertEqual([t.text for t in lx.tokens], ["ab", "b"])
        self.assertEqual(asked, ["ab", "  ", "b"])

    def test_callback_failing_on_a_dropped_token(self):
        def refusing(k: Kind, t: str) -> Symbol:
            if t == " ":
                return "not a symbol"
            return None

        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)), callback=refusing)
        lx.load_text("ab b")
        run = lx.tokens
        self.assertEqual(next(run).text, "ab")
        with self.assertRaises(TypeError):
            next(run)
        self.assertEqual((field(lx, "_text_position_pointer"), field(lx, "_column")), (3, 3))
        self.assertEqual([t.text for t in lx.tokens], ["b"])


class ScanStepEntryPointTest(unittest.TestCase):
    """`_scan_step`, exported for compiled subclasses."""

    def test_steps_with_and_without_skipping(self):
        capsule = dravel.__entry_points__["_scan_step"]
        api = ctypes.pythonapi
        api.PyCapsule_GetPointer.restype = ctypes.c_void_p
        api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        name = b"int (BaseLexerObject *, int skip_ignored)"
        step = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int)(api.PyCapsule_GetPointer(capsule, name))
        lx = lexer((1, Kind.WORD, run_dfa("ab", Kind.WORD)))
        lx.initialize()
        for skip, expected in ((0, ["ab", " ", "b", "\n", "a"]), (1, ["ab", "b", "a"])):
            with self.subTest(skip=skip):
                lx.load_text("ab b\na")
                texts = []
                while step(lx, skip):
                    texts.append(field(lx, "_current_token").text)
                self.assertEqual(texts, expected)
                self.assertIsNone(field(lx, "_current_token"))


if __name__ == "__main__":
    unittest.main()
