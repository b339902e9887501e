"""The native translation core against the step-by-step translation: random regexes give the
same automata, and whatever a script could observe sends a translation down the step-by-step
path."""
import hashlib
import random
import unittest

from tests.lexer.dravel_native import field
from tests.regex.quelmor_native import parse
from tests.regex.test_quelmor_nodes import add_char
from vantrel.automaton import automaton
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.lexer import Lexer
from vantrel.regex import quelmor
from vantrel.regex.engine import RegexEngine
from vantrel.regex.quelmor import CharSetExplicitAST, ConcatenationAST, OrAST

LETTERS = "abc"


def random_regex(rng, depth=0):
    """A random regex over a few letters, with every operator, class, set and repetition."""
    roll = rng.randrange(12 if depth < 4 else 4)
    if roll == 0:
        return rng.choice(LETTERS)
    if roll == 1:
        return rng.choice(["\\d", "\\w", ".", "\\s"])
    if roll == 2:
        return "[" + "".join(rng.sample(LETTERS + "xy", rng.randint(1, 3))) + "]"
    if roll == 3:
        return rng.choice(["[a-c]", "[^ab]", "[^x-z]", "[ab-d]"])
    inner = random_regex(rng, depth + 1)
    if roll in (4, 5):
        return "".join(random_regex(rng, depth + 1) for _ in range(rng.randint(2, 4)))
    if roll in (6, 7):
        return inner + "|" + random_regex(rng, depth + 1)
    if roll == 8:
        return "(" + inner + ")" + rng.choice("*+?")
    if roll == 9:
        low = rng.randint(0, 2)
        return "(" + inner + "){%d,%d}" % (low, rng.choice([low, low + 1, low + 2, max(low - 1, 0)]))
    return "(" + inner + ")"


def value_of(value):
    if isinstance(value, set):
        return frozenset((s.id, s.is_accept, value_of(s.value)) for s in value)
    return value


def content(a):
    """Everything a caller can read of an automaton, values nested to the bottom."""
    return {"start": (a.start_state.id, a.start_state.is_accept, value_of(a.start_state.value)),
            "states": {s.id: (s.is_accept, value_of(s.value)) for s in a.states},
            "transitions": a.transition_function, "epsilons": a.epsilon_transitions,
            "alphabet": a.alphabet, "id": a.id, "complete": a.is_complete, "class": type(a)}


def step_by_step(fn):
    """Runs fn with a replaced (equal) `sha256` in the automaton module, which a script could
    observe, so every translation takes the step-by-step path."""
    original = automaton.sha256
    automaton.sha256 = lambda data=b"": hashlib.sha256(data)
    try:
        return fn()
    finally:
        automaton.sha256 = original


class DifferentialTest(unittest.TestCase):
    def test_random_regexes(self):
        rng = random.Random(1717)
        regexes = ["ab|cd|ef", "(a|b)*a(a|b){3,3}", "a|a", "(a|a)b", "(a{0,0}){2,2}", "x{2,4}y",
                   "(ab|a)*b+", "a{3,1}", "[^abc]+", "\\d+\\.\\w*"]
        regexes += [random_regex(rng) for _ in range(150)]
        # an automaton of over a thousand states, which determinisation gathers another way
        words = ["".join(rng.choice("abcxy") for _ in range(rng.randint(3, 6))) for _ in range(100)]
        regexes.append("(" + "|".join(words) + ")+[^a]")
        native_before = quelmor._translations()[0]
        for regex in regexes:
            with self.subTest(regex=regex):
                # the translation itself, epsilon moves included
                self.assertEqual(content(parse(regex).automaton),
                                 step_by_step(lambda: content(parse(regex).automaton)))
                # and the minimal DFA built from it
                self.assertEqual(content(RegexEngine.Parse(regex)),
                                 step_by_step(lambda: content(RegexEngine.Parse(regex))))
        self.assertGreater(quelmor._translations()[0] - native_before, 100)


class IdentifierOrderTest(unittest.TestCase):
    def test_orders_the_core_sorts_without_texts(self):
        # Operands whose ids share one length are ordered by id; symbols of several characters
        # (a set node holds any strings) order their texts otherwise: "b!" sorts before "b"
        # once ") ---> " follows. Their identifiers show in the ids of the concatenation.
        def set_node(members):
            node = CharSetExplicitAST(1, 1, 1, 2)
            for c in members:
                add_char(node, c)
            return node

        cases = {
            "several characters": lambda: ConcatenationAST([OrAST(set_node(["b", "b!", "c"]), parse("d")), parse("e")],
                                                           None, 1, 1, 1, 2),
            "ids of one length, not hex": lambda: ConcatenationAST([set_node(["x", "y"]), parse("z")], None, 1, 1, 1, 2),
            "one code point of several bytes": lambda: ConcatenationAST(
                [OrAST(set_node(["\u00e9", "z", "\U0001f600"]), parse("e")), parse("f")], None, 1, 1, 1, 2),
        }
        for name, make in cases.items():
            with self.subTest(name):
                before = quelmor._translations()[0]
                native = content(make().automaton)
                self.assertGreater(quelmor._translations()[0], before)
                self.assertEqual(native, step_by_step(lambda: content(make().automaton)))


class ClassTextTest(unittest.TestCase):
    def test_rebound_class_texts(self):
        # the core reads the class texts when they are plain texts, and as the sets they make
        # otherwise; either way it must build what the step-by-step path builds
        cases = [({}, "[ -~]x|[b-a]y|[!-/0]+"),
                 ({"digits": "102"}, "\\d+\\D|\\w"),
                 ({"digits": ["1", "é", "2"]}, "\\d+|\\W"),
                 ({"printable": "abcé \\n"}, "[^a]+|.\\S|\\W"),
                 ({"printable": ("a", "b", "c"), "whitespace": "b"}, "[^a]*\\S\\s"),
                 ({"ascii_letters": "xyz", "whitespace": "\\t"}, "\\w+\\s|\\W")]
        for names, regex in cases:
            with self.subTest(names=names, regex=regex):
                saved = {name: getattr(quelmor, name) for name in names}
                try:
                    for name, value in names.items():
                        setattr(quelmor, name, value)
                    before = quelmor._translations()[0]
                    native = content(RegexEngine.Parse(regex))
                    self.assertGreater(quelmor._translations()[0], before)
                    self.assertEqual(native, step_by_step(lambda: content(RegexEngine.Parse(regex))))
                finally:
                    for name, value in saved.items():
                        setattr(quelmor, name, value)


class LexerTest(unittest.TestCase):
    def test_random_kind_sets(self):
        # the kinds' automata come from the core; the lexer's DFA and its scan must not differ
        rng = random.Random(17)
        kinds = TokenType("CoreKinds", [("K%d" % i, "K%d" % i) for i in range(6)] + [("INVALID_TOKEN", "X")])

        def symbol_of(kind: kinds, text: str) -> Symbol:
            return Symbol(kind.name, True)

        for _ in range(16):
            regexes = [random_regex(rng, 2) for _ in range(rng.randint(1, 6))]
            # kinds of equal automata are told apart by the union in the order of the lexer's
            # set of automata, which follows their addresses: not a fixed order
            if len({RegexEngine.Parse(regex).id for regex in regexes}) < len(regexes):
                continue
            text = "".join(rng.choice("abcxy1 ") for _ in range(30))

            def build():
                lexer = Lexer(symbol_of, " ")
                for i, regex in enumerate(regexes):
                    lexer.add_token_regex(i + 1, kinds["K%d" % i], regex)
                lexer.load_text(text)
                tokens = [(t.text, t.type, t.start_position, t.is_error) for t in lexer.tokens]
                return content(lexer.dfa), field(lexer, "_types_by_state"), tokens

            with self.subTest(regexes=regexes):
                before = quelmor._translations()[0]
                native = build()
                # one native compilation per kind (none for a leaf) and the initialisation
                self.assertGreater(quelmor._translations()[0], before)
                self.assertEqual(native, step_by_step(build))


class LexerFallbackTest(unittest.TestCase):
    def test_initialisation(self):
        kinds = TokenType("LeafKinds", [("AB", "AB"), ("X", "X"), ("INVALID_TOKEN", "I")])

        def symbol_of(kind: kinds, text: str) -> Symbol:
            return Symbol(kind.name, True)

        def initialised():
            lexer = Lexer(symbol_of, " ")
            lexer.add_token_regex(1, kinds.AB, "[ab]")  # leaves: compiled step by step
            lexer.add_token_regex(2, kinds.X, "x")
            lexer.load_text("ab x")
            before = quelmor._translations()[0]
            tokens = [t.text for t in lexer.tokens]
            return quelmor._translations()[0] - before, tokens

        self.assertEqual(initialised(), (1, ["a", "b", "x"]))
        self.assertEqual(step_by_step(initialised), (0, ["a", "b", "x"]))


class FallbackTest(unittest.TestCase):
    def ran(self, fn):
        """(native, step-by-step) translations that fn ran."""
        before = quelmor._translations()
        fn()
        after = quelmor._translations()
        return after[0] - before[0], after[1] - before[1]

    def test_native_by_default(self):
        self.assertEqual(self.ran(lambda: RegexEngine.Parse("ab|c")), (1, 0))

    def test_replaced_sha256(self):
        native, slow = self.ran(lambda: step_by_step(lambda: RegexEngine.Parse("ab|c")))
        self.assertEqual(native, 0)
        self.assertGreater(slow, 0)

    def test_script_node_class(self):
        class MyChar(quelmor.CharAST):
            pass

        node = quelmor.OrAST(MyChar("x", 1, 1, 1, 2), parse("yz"))
        native, slow = self.ran(lambda: node.automaton)
        self.assertEqual((native, slow), (0, 1))
        self.assertEqual(content(node.automaton), step_by_step(lambda: content(node.automaton)))

    def test_leaf_at_the_root(self):
        # a leaf's DFA is cheap: the step-by-step path builds it
        native, slow = self.ran(lambda: RegexEngine.Parse("[ab]"))
        self.assertEqual(native, 0)
        self.assertGreater(slow, 0)

    def test_errors_are_the_step_by_step_ones(self):
        for regex, error in [("a{1,2000000000}", ValueError), ("(ab){1,50000}", ValueError)]:
            with self.subTest(regex=regex):
                with self.assertRaises(error) as native:
                    RegexEngine.Parse(regex)
                with self.assertRaises(error) as slow:
                    step_by_step(lambda: RegexEngine.Parse(regex))
                self.assertEqual(str(native.exception), str(slow.exception))


if __name__ == "__main__":
    unittest.main()
