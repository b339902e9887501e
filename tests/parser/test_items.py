import ctypes
import gc
import hashlib
import unittest
import weakref

from vantrel.common.types import Symbol
from vantrel.parser import fennick, merrow, oskel
from vantrel.parser.fennick import LR1Item, LR1State
from vantrel.parser.merrow import LALRItem, LALRState
from vantrel.parser.oskel import LR0Item, LR0State

S, E, T = Symbol("S"), Symbol("E"), Symbol("T")
a, b, plus, end = Symbol("a", True), Symbol("b", True), Symbol("+", True), Symbol("$", True)
SYMBOL = "vantrel.common.types.Symbol"
ARG = "Argument '{}' has incorrect type (expected {}, got {})"


def hash32(text):
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[4:8], "big", signed=True)


def held_lookaheads(item):
    """The set an LALRItem holds now (the builder reads and writes it directly)."""
    address = ctypes.c_void_p.from_address(id(item) + LALRItem.__basicsize__ - ctypes.sizeof(ctypes.c_void_p))
    return ctypes.cast(address, ctypes.py_object).value


class LR0ItemTest(unittest.TestCase):
    def test_identity_texts_and_hashes(self):
        cases = [
            ((S, [], [a]), "S ->  ◦ a", -1591839322),
            ((E, [E, plus], [T]), "E -> E + ◦ T", -1306006857),
            ((S, [a, b], []), "S -> a b ◦ ", None),
            ((S, [], []), "S ->  ◦ ", None),
            ((Symbol("é"), [Symbol("\U0001F600")], [Symbol("Ａ"), Symbol("\x7f", True)]), "é -> \U0001F600 ◦ Ａ \x7f", None),
            ((Symbol("ÿ"), [], [Symbol("\u0100")]), "ÿ ->  ◦ \u0100", None),
        ]
        for args, text, h in cases:
            with self.subTest(text=text):
                item = LR0Item(*args)
                self.assertEqual((str(item), repr(item), item.id), (text, text, text))
                self.assertEqual(hash(item), h if h is not None else hash32(text))

    def test_sides_are_own_lists(self):
        given = [E, plus]
        item = LR0Item(E, given, (T,))
        same = LR0Item(E, (E, plus), [T])
        self.assertEqual(item, same)
        self.assertEqual(hash(item), hash(same))
        self.assertEqual((type(item.left), type(item.right)), (list, list))
        given.append(T)
        item.left.append(T)
        item.right.clear()
        self.assertEqual((item.left, item.right), ([E, plus], [T]))
        self.assertEqual(item, same)
        self.assertIsNot(item.left, item.left)
        self.assertIs(item.head, E)

    def test_one_pass_iterables(self):
        item = LR0Item(head=S, right=iter([a]), left=(s for s in [E, b]))
        self.assertEqual(item.left, [E, b])
        self.assertEqual(item.right, [a])
        self.assertEqual(item.id, "S -> E b ◦ a")

    def test_equality_by_value(self):
        item = LR0Item(E, [E, plus], [T])
        cases = [
            (LR0Item(Symbol("E"), [Symbol("E"), Symbol("+", True)], [Symbol("T")]), True),
            (LR0Item(T, [E, plus], [T]), False),
            (LR0Item(E, [E], [plus, T]), False),
            (LR0Item(E, [E, plus], []), False),
            (LR0Item(E, [E, plus], [Symbol("T", True)]), False),  # same text, other flag
            ("E -> E + ◦ T", False),
            (None, False),
            (LR0State({item}), False),
        ]
        for other, equal in cases:
            with self.subTest(other=other):
                self.assertIs(item == other, equal)
                self.assertIs(other == item, equal)
                self.assertIs(item != other, not equal)
        flagged = LR0Item(E, [E, plus], [Symbol("T", True)])
        self.assertEqual((flagged.id, hash(flagged)), (item.id, hash(item)))
        with self.assertRaises(TypeError):
            item < item

    def test_never_equal_to_items_with_lookaheads(self):
        core = LR0Item(S, [], [a])
        for other in (LR1Item(S, [], [a], end), LALRItem(S, [], [a])):
            with self.subTest(cls=type(other).__name__):
                self.assertFalse(core == other)
                self.assertFalse(other == core)
                self.assertTrue(core != other and other != core)
        self.assertFalse(LR1Item(S, [], [a], end) == LALRItem(S, [], [a]))
        self.assertFalse(LALRItem(S, [], [a]) == LR1Item(S, [], [a], end))

    def test_script_subclass_never_equals_items_with_lookaheads(self):
        # Against a subclass the interpreter asks the subclass's equality, not LR1Item's.
        class Core(LR0Item):
            pass

        core = Core(S, [], [a])
        self.assertTrue(core == LR0Item(S, [], [a]) and LR0Item(S, [], [a]) == core)
        for other in (LR1Item(S, [], [a], end), LALRItem(S, [], [a]), type("Sub", (LR1Item,), {})(S, [], [a], end)):
            with self.subTest(cls=type(other).__name__):
                self.assertFalse(core == other)
                self.assertFalse(other == core)
                self.assertTrue(core != other and other != core)
                self.assertEqual(len({core, other}), 2)

    def test_argument_errors(self):
        class Surrogate(Symbol):
            def __str__(self):
                return "\ud800"

        nameless = Symbol.__new__(Symbol)
        cases = [
            ((), {}, TypeError, "__init__() takes exactly 3 positional arguments (0 given)"),
            ((S, [], [], []), {}, TypeError, "__init__() takes exactly 3 positional arguments (4 given)"),
            ((S, [], []), {"dot": 1}, TypeError, "__init__() got an unexpected keyword argument 'dot'"),
            ((S, [], []), {"head": S}, TypeError, "__init__() got multiple values for keyword argument 'head'"),
            ((None, [], []), {}, TypeError, ARG.format("head", SYMBOL, "NoneType")),
            (("S", [], []), {}, TypeError, ARG.format("head", SYMBOL, "str")),
            ((S, [a, 1], []), {}, TypeError, "Cannot convert int to " + SYMBOL),
            ((S, [], [None]), {}, TypeError, "Cannot convert NoneType to " + SYMBOL),
            ((S, [1], 5), {}, TypeError, "Cannot convert int to " + SYMBOL),  # left is walked first
            ((S, 5, [1]), {}, TypeError, "'int' object is not iterable"),
            ((S, [a, nameless], []), {}, TypeError, "sequence item 1: expected str instance, NoneType found"),
            ((nameless, [], []), {}, TypeError, None),
            ((Surrogate("S"), [], []), {}, UnicodeEncodeError, None),
        ]
        for args, kwargs, exc, text in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(exc) as cm:
                    LR0Item(*args, **kwargs)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)

    def test_elements_are_checked_before_texts_are_joined(self):
        # LR0Item checks both sides before joining; LR1Item and LALRItem check and join the
        # left side before they look at the right one.
        nameless = Symbol.__new__(Symbol)
        no_text = "sequence item 0: expected str instance, NoneType found"
        cannot = "Cannot convert int to " + SYMBOL
        makers = [
            (LR0Item, lambda l, r: LR0Item(S, l, r)),
            (LR1Item, lambda l, r: LR1Item(S, l, r, end)),
            (LALRItem, lambda l, r: LALRItem(S, l, r)),
        ]
        for cls, make in makers:
            cases = [
                (([nameless, 1], []), cannot),
                (([], [nameless, 1]), cannot),
                (([nameless], [1]), cannot if cls is LR0Item else no_text),
                (([nameless], [a]), no_text),
            ]
            for (left, right), text in cases:
                with self.subTest(cls=cls.__name__, left=left, right=right):
                    with self.assertRaises(TypeError) as cm:
                        make(left, right)
                    self.assertEqual(str(cm.exception), text)

    def test_symbol_subclasses_and_their_text_forms(self):
        class Named(Symbol):
            def __str__(self):
                return "<" + self.symbol + ">"

        item = LR0Item(Named("S"), [Named("E")], [a])
        # The head shows its string form, the sides their text field.
        self.assertEqual(item.id, "<S> -> E ◦ a")
        self.assertEqual(item, LR0Item(Named("S"), [E], [a]))

    def test_failed_reconstruction_keeps_the_item(self):
        item = LR0Item(S, [E], [a])
        with self.assertRaises(TypeError):
            item.__init__(T, [E], [1])
        self.assertEqual((item.id, item.head, item.left, item.right), ("S -> E ◦ a", S, [E], [a]))

    def test_unconstructed_item(self):
        for cls in (LR0Item, LR1Item, LALRItem):
            with self.subTest(cls=cls.__name__):
                bare = cls.__new__(cls)
                self.assertEqual((bare.id, bare.head, hash(bare)), (None, None, 0))
                with self.assertRaises(TypeError):
                    str(bare)
                with self.assertRaises(TypeError):
                    repr(bare)
                with self.assertRaises(TypeError):
                    bare.left
                self.assertTrue(bare == cls.__new__(cls))
                self.assertFalse(bare == cls(S, [], [a], *([end] if cls is LR1Item else [])))

    def test_script_subclass(self):
        class Marked(LR0Item):
            def __str__(self):
                return "marked " + super().__str__()

        item = Marked(S, [], [a])
        self.assertEqual((str(item), repr(item), item.id), ("marked S ->  ◦ a", "marked S ->  ◦ a", "S ->  ◦ a"))
        self.assertEqual(item, LR0Item(S, [], [a]))
        self.assertEqual(hash(item), hash(LR0Item(S, [], [a])))

    def test_subclasses_of_items_with_lookaheads(self):
        for cls, extra in ((LR1Item, (end,)), (LALRItem, ({end},))):
            with self.subTest(cls=cls.__name__):
                sub = type("Sub", (cls,), {})
                item = sub(S, [], [a], *extra)
                self.assertEqual(item.id, cls(S, [], [a], *extra).id)
                self.assertTrue(item == cls(S, [], [a], *extra) and cls(S, [], [a], *extra) == item)
                self.assertEqual(hash(item), hash(cls(S, [], [a], *extra)))

    def test_cycles_through_a_subclass_are_collected(self):
        class Linked(LR0Item):
            pass

        item = Linked(S, [], [a])
        item.state = LR0State({item})
        ref = weakref.ref(item)
        del item
        gc.collect()
        self.assertIsNone(ref())

    def test_cycles_through_every_held_field_are_collected(self):
        class Tied(Symbol):
            pass

        def through_head(s):
            s.back = LR0Item(s, [], [a])

        def through_side(s):
            s.back = LR1State({LR1Item(S, [E], [s], end)})

        def through_lookahead(s):
            s.back = LR1Item(S, [], [a], s)

        def through_lookahead_set(s):
            # The builder writes grown lookahead sets straight into the item.
            item = LALRItem(S, [], [a])
            held_lookaheads(item).add(s)
            s.back = LALRState({item})

        for tie in (through_head, through_side, through_lookahead, through_lookahead_set):
            with self.subTest(tie=tie.__name__):
                s = Tied("x", True)
                tie(s)
                ref = weakref.ref(s)
                del s
                gc.collect()
                self.assertIsNone(ref())


class LR1ItemTest(unittest.TestCase):
    def test_identity_and_fields(self):
        item = LR1Item(S, [], [a], end)
        self.assertEqual((str(item), repr(item), item.id), ("S ->  ◦ a ($)",) * 3)
        self.assertEqual(hash(item), -382811723)
        self.assertIs(item.lookahead, end)
        self.assertIs(item.head, S)
        self.assertIsInstance(item, LR0Item)
        item2 = LR1Item(E, iter([E, plus]), [T], lookahead=a)
        self.assertEqual((item2.id, item2.left, hash(item2)), ("E -> E + ◦ T (a)", [E, plus], hash32("E -> E + ◦ T (a)")))

    def test_equality(self):
        item = LR1Item(S, [E], [a], end)
        cases = [
            (LR1Item(S, [E], [a], Symbol("$", True)), True),
            (LR1Item(S, [E], [a], b), False),
            (LR1Item(S, [E], [a], Symbol("$")), False),
            (LR1Item(T, [E], [a], end), False),
            (LR1Item(S, [], [E, a], end), False),
            (LR0Item(S, [E], [a]), False),
            ("S -> E ◦ a ($)", False),
        ]
        for other, equal in cases:
            with self.subTest(other=other):
                self.assertIs(item == other, equal)
                self.assertIs(other == item, equal)
                self.assertIs(item != other, not equal)
        self.assertNotEqual(item.id, LR1Item(S, [E], [a], b).id)

    def test_argument_errors(self):
        cases = [
            ((S, [], []), "__init__() takes exactly 4 positional arguments (3 given)"),
            ((S, [], [], end, end), "__init__() takes exactly 4 positional arguments (5 given)"),
            ((None, [], [], None), ARG.format("head", SYMBOL, "NoneType")),
            ((S, [], [], None), ARG.format("lookahead", SYMBOL, "NoneType")),
            ((S, 5, [], "$"), ARG.format("lookahead", SYMBOL, "str")),
            ((S, [1], 5, end), "'int' object is not iterable"),  # both sides are copied first
            ((S, [1], [], end), "Cannot convert int to " + SYMBOL),
            ((S, [a], [2.5], end), "Cannot convert float to " + SYMBOL),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    LR1Item(*args)
                self.assertEqual(str(cm.exception), text)
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'lookaheads'"):
            LR1Item(S, [], [], end, lookaheads=end)


class LALRItemTest(unittest.TestCase):
    def test_identity_texts(self):
        cases = [
            ((S, [], [a]), "S ->  ◦ a set()", 1973614139),
            ((S, [], [a], set()), "S ->  ◦ a set()", 1973614139),
            ((S, [], [a], {end}), "S ->  ◦ a {$}", None),
            ((S, [E], [], {b, end, a, plus}), "S -> E ◦  {$, +, a, b}", None),
            ((S, [], [a], {1}), "S ->  ◦ a {1}", None),
        ]
        for args, text, h in cases:
            with self.subTest(text=text):
                item = LALRItem(*args)
                self.assertEqual((str(item), item.id), (text, text))
                self.assertEqual(hash(item), h if h is not None else hash32(text))

    def test_equal_sets_give_equal_texts(self):
        symbols = [Symbol(c, True) for c in "qwertyuiopasdfghjkl"]
        one = LALRItem(S, [], [a], set(symbols))
        grown = set()
        for s in reversed(symbols + [Symbol(str(n), True) for n in range(40)]):
            grown.add(s)
        for n in range(40):
            grown.discard(Symbol(str(n), True))
        other = LALRItem(S, [], [a], grown)
        self.assertEqual((one.id, hash(one)), (other.id, hash(other)))

    def test_lookahead_sets_are_copies(self):
        given = {a}
        item = LALRItem(S, [], [a], given)
        given.add(b)
        item.lookaheads.add(end)
        self.assertEqual(item.lookaheads, {a})
        self.assertIsNot(item.lookaheads, item.lookaheads)
        self.assertIsNot(held_lookaheads(item), given)
        self.assertEqual(item, LALRItem(S, [], [a], {a}))

    def test_default_set_stays_empty(self):
        for _ in range(50):
            held_lookaheads(LALRItem(S, [], [a])).add(end)
        self.assertEqual(LALRItem(S, [], [a]).lookaheads, set())
        self.assertEqual(LALRItem(S, [], [a]).id, "S ->  ◦ a set()")

    def test_changed_lookaheads_change_equality_not_identity(self):
        grown = LALRItem(S, [], [a])
        held_lookaheads(grown).add(a)
        built = LALRItem(S, [], [a], {a})
        self.assertEqual(grown, built)
        self.assertEqual(grown.lookaheads, {a})
        self.assertEqual((grown.id, hash(grown)), ("S ->  ◦ a set()", 1973614139))
        self.assertNotEqual(grown.id, built.id)
        self.assertNotEqual(hash(grown), hash(built))
        # A state's identity keeps the texts too.
        self.assertEqual(LALRState({grown}), LALRState({LALRItem(S, [], [a])}))

    def test_equality(self):
        item = LALRItem(S, [], [a], {a})
        cases = [
            (LALRItem(S, [], [a], {Symbol("a", True)}), True),
            (LALRItem(S, [], [a], {b}), False),
            (LALRItem(S, [], [a]), False),
            (LALRItem(S, [a], [], {a}), False),
            (LR0Item(S, [], [a]), False),
            (LR1Item(S, [], [a], a), False),
        ]
        for other, equal in cases:
            with self.subTest(other=other):
                self.assertIs(item == other, equal)
                self.assertIs(other == item, equal)
                self.assertIs(item != other, not equal)

    def test_argument_errors(self):
        class Sub(set):
            pass

        cases = [
            ((S, []), "__init__() takes at least 3 positional arguments (2 given)"),
            ((S, [], [], set(), set()), "__init__() takes at most 4 positional arguments (5 given)"),
            ((None, [], [], None), ARG.format("head", SYMBOL, "NoneType")),
            ((S, [], [], None), ARG.format("lookaheads", "set", "NoneType")),
            ((S, 5, [], frozenset()), ARG.format("lookaheads", "set", "frozenset")),
            ((S, [], [], Sub()), ARG.format("lookaheads", "set", "Sub")),
            ((S, [], [], [a]), ARG.format("lookaheads", "set", "list")),
            ((S, [1], 5), "'int' object is not iterable"),
            ((S, [a], [None], {a}), "Cannot convert NoneType to " + SYMBOL),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    LALRItem(*args)
                self.assertEqual(str(cm.exception), text)

    def test_member_text_failure(self):
        class Bad:
            def __repr__(self):
                raise ValueError("no text")

        with self.assertRaisesRegex(ValueError, "no text"):
            LALRItem(S, [], [a], {Bad()})


class ScriptCodeTest(unittest.TestCase):
    """Script code that re-initialises the very objects an operation is reading."""

    KINDS = [(LR0Item, ()), (LR1Item, (end,)), (LALRItem, ({end},))]

    def test_symbol_equality_reinitialising_the_compared_items(self):
        # The symbol's equality drops the field being compared (a two-element side or a
        # lookahead set) while the comparison walks it.
        compared = []

        class Sly(Symbol):
            def __eq__(self, other):
                while compared:
                    item, extra = compared.pop()
                    type(item).__init__(item, Symbol("q" * 40), [Symbol("r" * 40)], [], *extra)
                return Symbol.__eq__(self, other)

            __hash__ = Symbol.__hash__

        def sly(text, terminal=False):
            return Sly(text, terminal)

        cases = [
            (LR0Item, lambda: (sly("S"), [E], [a]), ()),
            (LR0Item, lambda: (S, [sly("E"), sly("F")], [a]), ()),
            (LR0Item, lambda: (S, [E], [sly("a", True), sly("b", True)]), ()),
            (LR1Item, lambda: (S, [sly("E"), sly("F")], [a], end), (end,)),
            (LR1Item, lambda: (S, [E], [a], sly("$", True)), (end,)),
            (LALRItem, lambda: (S, [E, sly("F")], [a], {end}), ({end},)),
            (LALRItem, lambda: (S, [E], [a], {sly("$", True), sly("%", True)}), ({end},)),
        ]
        for cls, args, extra in cases:
            with self.subTest(cls=cls.__name__, args=args()):
                x, y = cls(*args()), cls(*args())
                compared[:] = [(x, extra), (y, extra)]
                self.assertIs(x == y, True)
                self.assertEqual(x.left, [Symbol("r" * 40)])

    def test_item_text_reinitialising_other_items_and_the_state(self):
        state = LR0State.__new__(LR0State)
        others = [LR0Item(Symbol("x" * 30 + str(n)), [], []) for n in range(6)]

        class Busy(LR0Item):
            def __str__(self):
                for n, other in enumerate(others):
                    other.__init__(Symbol("y" * 30 + str(n)), [], [])
                state.__init__(set(), 9)
                return "busy"

        items = {Busy(S, [], [a]), *others}
        state.__init__(items, 3)
        self.assertEqual((len(state.id), state.index, len(state.items)), (64, 3, 7))

    def test_text_forms_reinitialising_the_item_under_construction(self):
        for cls, extra in self.KINDS:
            item = cls.__new__(cls)

            class Shown(Symbol):
                def __str__(self):
                    cls.__init__(item, Symbol("q" * 40), [Symbol("r" * 40)], [], *extra)
                    return "shown"

                __repr__ = __str__
                __hash__ = Symbol.__hash__

            suffix = {LR0Item: "", LR1Item: " ($)", LALRItem: " {$}"}[cls]
            cases = [((Shown("S"), [E], [a], *extra), "shown -> E ◦ a" + suffix)]
            if cls is LR1Item:
                cases.append(((S, [E], [a], Shown("$", True)), "S -> E ◦ a (shown)"))
            if cls is LALRItem:
                cases.append(((S, [E], [a], {Shown("$", True), a}), "S -> E ◦ a {a, shown}"))
            for args, text in cases:
                with self.subTest(cls=cls.__name__, text=text):
                    item.__init__(*args)
                    self.assertEqual((item.id, item.left, hash(item)), (text, [E], hash32(text)))


class ModuleTest(unittest.TestCase):
    def test_second_initialisation_is_refused(self):
        import importlib.util

        for module in (oskel, fennick, merrow):
            name = module.__name__.rsplit(".", 1)[1]
            with self.subTest(module=name):
                spec = importlib.util.spec_from_file_location(module.__name__, module.__file__)
                fresh = importlib.util.module_from_spec(spec)
                text = f"^Module '{name}' has already been imported. Re-initialisation is not supported.$"
                with self.assertRaisesRegex(RuntimeError, text):
                    spec.loader.exec_module(fresh)

    def test_namespace(self):
        import typing

        for module in (oskel, fennick, merrow):
            with self.subTest(module=module.__name__):
                self.assertIs(module.Sequence, typing.Sequence)
                self.assertIs(module.Set, typing.Set)
                self.assertIs(module.sha256, hashlib.sha256)
        self.assertEqual(LR0Item.__module__ + "." + LR0Item.__name__, "vantrel.parser.oskel.LR0Item")
        self.assertEqual(LR1Item.__module__, "vantrel.parser.fennick")
        self.assertEqual(LALRState.__module__, "vantrel.parser.merrow")
        self.assertTrue(issubclass(LR1Item, LR0Item) and issubclass(LALRItem, LR0Item))
        for state in (LR1State, LALRState):
            self.assertFalse(issubclass(state, LR0State))

    def test_layouts(self):
        # The builder reads the fields at these places (the public headers declare them).
        word = ctypes.sizeof(ctypes.c_void_p)
        item = object.__basicsize__ + 5 * word
        state = object.__basicsize__ + 3 * word
        self.assertEqual((LR0Item.__basicsize__, LR1Item.__basicsize__, LALRItem.__basicsize__),
                         (item, item + word, item + word))
        self.assertEqual({LR0State.__basicsize__, LR1State.__basicsize__, LALRState.__basicsize__}, {state})

    def test_replaced_sha256_is_used(self):
        def salted(data):
            return hashlib.sha256(b"x" + data)

        made = {}
        for module, make in ((oskel, lambda: LR0Item(S, [], [a])),
                             (fennick, lambda: LR1Item(S, [], [a], end)),
                             (merrow, lambda: LALRItem(S, [], [a]))):
            module.sha256 = salted
            try:
                made[module.__name__] = make()
            finally:
                module.sha256 = hashlib.sha256
        for item in made.values():
            with self.subTest(item=str(item)):
                h = int.from_bytes(hashlib.sha256(b"x" + item.id.encode()).digest()[4:8], "big", signed=True)
                self.assertEqual(hash(item), h)

        oskel.sha256 = salted
        try:
            state = LR0State(set())
        finally:
            oskel.sha256 = hashlib.sha256
        self.assertEqual(state.id, hashlib.sha256(b"x").hexdigest())


if __name__ == "__main__":
    unittest.main()
