import hashlib
import unittest

from vantrel.common.types import Symbol
from vantrel.parser.fennick import LR1Item, LR1State
from vantrel.parser.merrow import LALRItem, LALRState
from vantrel.parser.oskel import LR0Item, LR0State

S, E, T = Symbol("S"), Symbol("E"), Symbol("T")
a, b, plus, end = Symbol("a", True), Symbol("b", True), Symbol("+", True), Symbol("$", True)
ARG = "Argument '{}' has incorrect type (expected {}, got {})"

# Each state class with a maker of its items from (head, left, right).
KINDS = [
    (LR0State, lambda h, l, r: LR0Item(h, l, r)),
    (LR1State, lambda h, l, r: LR1Item(h, l, r, end)),
    (LALRState, lambda h, l, r: LALRItem(h, l, r, {end, a})),
]


def expected_id(items):
    return hashlib.sha256("-".join(sorted(str(i) for i in items)).encode()).hexdigest()


def hash32(text):
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[4:8], "big", signed=True)


def many(make):
    """Items of many cores, among them texts that sort differently as code points and as UTF-16."""
    heads = [Symbol(t) for t in ("E", "T", "F", "é", "\U0001F600", "\uff21")]
    return [make(h, [E] * k, [plus, T][: k % 3]) for h in heads for k in range(5)]


class StateTest(unittest.TestCase):
    def test_known_identities(self):
        empty = LR0State(set())
        self.assertEqual(empty.id, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
        self.assertEqual(hash(empty), 1363701775)
        one = LR0State({LR0Item(E, [E, plus], [T])}, 3)
        self.assertEqual(one.id, "ca1333b1b227eab7bd5101aa85ea01029837ca514df74d1e55d91110eb4834e3")
        self.assertEqual((hash(one), one.index), (1595221515, 3))

    def test_identity_is_the_digest_of_sorted_texts(self):
        for cls, make in KINDS:
            with self.subTest(cls=cls.__name__):
                items = many(make)
                forward, backward = set(), set()
                for i in items:
                    forward.add(i)
                for i in reversed(items):
                    backward.add(make(i.head, i.left, i.right))
                one, other = cls(forward), cls(backward, 9)
                self.assertEqual(one.id, expected_id(items))
                self.assertEqual(hash(one), hash32(one.id))
                self.assertEqual((one.id, hash(one)), (other.id, hash(other)))
                self.assertTrue(one == other and not one != other)

    def test_numbered_state_found_by_unnumbered(self):
        for cls, make in KINDS:
            with self.subTest(cls=cls.__name__):
                items = {make(S, [], [a]), make(S, [a], [])}
                numbered = cls(items, 7)
                table = {numbered: "I7"}
                probe = cls(set(items))
                self.assertEqual((probe.index, table[probe]), (0, "I7"))
                self.assertIn(probe, {numbered})
                self.assertNotEqual(probe, cls({make(S, [], [a])}, 7))

    def test_fields_and_copies(self):
        item = LR0Item(S, [], [a])
        given = {item}
        state = LR0State(given, index=-4)
        given.add(LR0Item(S, [a], []))
        state.items.add(LR0Item(T, [], []))
        self.assertEqual(state.items, {item})
        self.assertIs(next(iter(state.items)), item)
        self.assertIsNot(state.items, state.items)
        self.assertEqual(state.index, -4)
        self.assertEqual(state, LR0State({item}))
        self.assertTrue(str(state).startswith("<vantrel.parser.oskel.LR0State object at "))
        self.assertEqual(repr(state), str(state))

    def test_classes_are_unrelated(self):
        items = {LR1Item(S, [], [a], end)}
        lr0, lr1 = LR0State(items), LR1State(items)
        self.assertEqual(lr0.id, lr1.id)
        self.assertFalse(lr0 == lr1 or lr1 == lr0)
        self.assertTrue(lr0 != lr1)
        for other in (None, lr0.id, LR1Item(S, [], [a], end)):
            self.assertFalse(lr0 == other)
        with self.assertRaises(TypeError):
            lr0 < lr0

        class Sub(LR1State):
            pass

        self.assertTrue(Sub(items, 2) == lr1 and lr1 == Sub(set(items)))

    def test_lalr_state_keeps_identity_when_lookaheads_grow(self):
        # The item equality changes; the state's identity does not.
        item = LALRItem(S, [], [a])
        state = LALRState({item})
        before = (state.id, hash(state))
        self.assertEqual(before[0], expected_id(["S ->  ◦ a set()"]))
        self.assertEqual(LALRState({LALRItem(S, [], [a])}), state)
        self.assertNotEqual(LALRState({LALRItem(S, [], [a], {end})}), state)

    def test_index_conversion(self):
        class Integral:
            def __index__(self):
                return 11

        cases = [(2.7, 2), (-2.7, -2), (True, 1), (Integral(), 11), (2147483647, 2147483647),
                 (-2147483648, -2147483648)]
        for given, index in cases:
            with self.subTest(given=given):
                self.assertEqual(LR0State(set(), given).index, index)
        errors = [
            ("3", TypeError, ARG.format("index", "int", "str")),
            (None, TypeError, ARG.format("index", "int", "NoneType")),
            (2147483648, OverflowError, "value too large to convert to int"),
            (-2147483649, OverflowError, "value too large to convert to int"),
            (float("nan"), ValueError, None),
            (float("inf"), OverflowError, None),
            # A complex number counts as a number: int() refuses it in its own words.
            (1j, TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'complex'"),
        ]
        for given, exc, text in errors:
            with self.subTest(given=given):
                with self.assertRaises(exc) as cm:
                    LR0State(set(), given)
                if text:
                    self.assertEqual(str(cm.exception), text)

    def test_argument_errors(self):
        class SubSet(set):
            pass

        lr0 = LR0Item(S, [], [a])
        cases = [
            (LR0State, (), {}, "__init__() takes at least 1 positional argument (0 given)"),
            (LR0State, (set(), 1, 2), {}, "__init__() takes at most 2 positional arguments (3 given)"),
            (LR0State, (set(),), {"number": 1}, "__init__() got an unexpected keyword argument 'number'"),
            (LR0State, (set(),), {"items": set()}, "__init__() got multiple values for keyword argument 'items'"),
            (LR0State, ("abc", "x"), {}, ARG.format("index", "int", "str")),
            (LR0State, ([lr0],), {}, ARG.format("items", "set", "list")),
            (LR0State, (frozenset(),), {}, ARG.format("items", "set", "frozenset")),
            (LR0State, (SubSet(),), {}, ARG.format("items", "set", "SubSet")),
            (LR0State, (None, 2), {}, ARG.format("items", "set", "NoneType")),
            (LR0State, ({lr0, "x"},), {}, "Cannot convert str to vantrel.parser.oskel.LR0Item"),
            (LR0State, ({None},), {}, "Cannot convert NoneType to vantrel.parser.oskel.LR0Item"),
            (LR1State, ({lr0},), {}, "Cannot convert vantrel.parser.oskel.LR0Item to vantrel.parser.fennick.LR1Item"),
            (LALRState, ({LR1Item(S, [], [], a)},), {},
             "Cannot convert vantrel.parser.fennick.LR1Item to vantrel.parser.merrow.LALRItem"),
            (LR0State, ({LR0Item.__new__(LR0Item)},), {}, "__str__ returned non-string (type NoneType)"),
        ]
        for cls, args, kwargs, text in cases:
            with self.subTest(cls=cls.__name__, args=args, kwargs=kwargs):
                with self.assertRaises(TypeError) as cm:
                    cls(*args, **kwargs)
                self.assertEqual(str(cm.exception), text)
        with self.assertRaisesRegex(OverflowError, "value too large"):
            LALRState({LALRItem(S, [], [])}, 1 << 40)

    def test_item_subclass_text_forms(self):
        class Shown(LR0Item):
            def __str__(self):
                return "shown"

        class Odd(LR0Item):
            def __str__(self):
                return 5

        self.assertEqual(LR0State({Shown(S, [], [a]), LR0Item(S, [], [])}).id, expected_id(["shown", "S ->  ◦ "]))
        class Lone(LR0Item):
            def __str__(self):
                return "\ud800"

        with self.assertRaisesRegex(TypeError, "__str__ returned non-string"):
            LR0State({Odd(S, [], [a])})
        with self.assertRaises(UnicodeEncodeError):
            LR0State({Lone(S, [], [a]), LR0Item(S, [], [])})

    def test_set_changed_while_texts_are_gathered(self):
        items = set()

        class Growing(LR0Item):
            def __str__(self):
                items.add(LR0Item(T, [], [str_count()]))
                return super().__str__()

        counter = iter(range(1000))

        def str_count():
            return Symbol(str(next(counter)), True)

        items.add(Growing(S, [], [a]))
        items.add(LR0Item(E, [], []))
        with self.assertRaises(RuntimeError) as cm:
            LR0State(items)
        self.assertEqual(str(cm.exception), "set changed size during iteration")

    def test_failed_reconstruction_keeps_the_state(self):
        state = LR0State({LR0Item(S, [], [a])}, 5)
        before = (state.id, state.index, hash(state), state.items)
        with self.assertRaises(OverflowError):
            state.__init__(set(), 1 << 33)
        with self.assertRaises(TypeError):
            state.__init__({1}, 2)
        self.assertEqual((state.id, state.index, hash(state), state.items), before)

    def test_unconstructed_state(self):
        for cls, _ in KINDS:
            with self.subTest(cls=cls.__name__):
                bare = cls.__new__(cls)
                self.assertEqual((bare.id, bare.index, hash(bare)), (None, 0, 0))
                with self.assertRaises(TypeError):
                    bare.items
                self.assertFalse(bare == cls(set()))
                self.assertTrue(bare == cls.__new__(cls))


if __name__ == "__main__":
    unittest.main()
