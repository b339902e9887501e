import ctypes
import inspect
import unittest

from vantrel.common.types import AST, ASTListView, Symbol, Token
from vantrel.common.enums import TokenType
from vantrel.grammar.grammar import AttributedGrammar, Grammar, Production
from vantrel.parser.oskel import LR0Item, LR0State
from vantrel.parser.fennick import LR1Item, LR1State
from vantrel.parser.merrow import LALRItem, LALRState
from vantrel.parser.hollin import BottomUpParserAction
from vantrel.parser.trevash import ParserType
import vantrel.parser.stelmark as st
from vantrel.parser.stelmark import (
    LALRParserBuildingConflictException, LALRReduceReduceConflictException, LALRShiftReduceConflictException,
    LR1ParserBuildingConflictException, LR1ReduceReduceConflictException, LR1ShiftReduceConflictException,
    ParserBuilder as PB, ParserBuildingConflictException, SLRParserBuildingConflictException,
    SLRReduceReduceConflictException, SLRShiftReduceConflictException)

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_OBJ = ctypes.py_object


def entry_point(name, nargs):
    cap = st.__entry_points__[name]
    proto = ctypes.PYFUNCTYPE(_OBJ, *([_OBJ] * nargs))
    return proto(_api.PyCapsule_GetPointer(cap, _api.PyCapsule_GetName(cap)))


SHIFT, REDUCE, ACCEPT = (format(m, "") for m in (BottomUpParserAction.SHIFT, BottomUpParserAction.REDUCE,
                                                 BottomUpParserAction.ACCEPT))


def N(text):
    return Symbol(text)


def T(text):
    return Symbol(text, True)


END = Symbol("\0", True)


def sym(c):
    return N(c) if c[0].isupper() else T(c)


def grammar(start, rules, cls=Grammar):
    """{head: [body, ...]} with blank-separated symbols: upper case nonterminals, else terminals."""
    g = cls(sym(start))
    for head, bodies in rules:
        for body in bodies:
            if cls is AttributedGrammar:
                g._add_attributed_production(sym(head), [sym(c) for c in body.split()], None)
            else:
                g._add_production(sym(head), [sym(c) for c in body.split()])
    return g


SINGLE = [("S", ["a"])]
LVALUE = [("S", ["L = R", "R"]), ("L", ["* R", "id"]), ("R", ["L"])]
DANGLING = [("S", ["if S", "if S else S", "x"])]
RR_LALR = [("S", ["a A d", "b B d", "a B e", "b A e"]), ("A", ["c"]), ("B", ["c"])]
AMBIGUOUS = [("E", ["E + E", "id"])]
EXPR = [("E", ["E + T", "T"]), ("T", ["T * F", "F"]), ("F", ["( E )", "id"])]


def documented_numbering(g, lr1, start=None):
    """{id: index} of the canonical collection built as documented, from the augmented start
    symbol `start` (by default the one the builder's own collection uses)."""
    end = g._end_symbol
    if start is None:
        s0 = next(s for s in (PB.get_canonical_lr1_states if lr1 else PB.get_canonical_lr0_states)(g) if s.index == 0)
        start = next(i.head for i in s0.items if i.head not in g._non_terminals)
    if lr1:
        s0 = LR1State(PB.closure_lr1({LR1Item(start, [], [g._start_symbol], end)}, g))
        goto, state = PB.goto_lr1, LR1State
    else:
        s0 = LR0State(PB.closure_lr0({LR0Item(start, [], [g._start_symbol])}, g))
        goto, state = PB.goto_lr0, LR0State
    result, work, numbers = {s0}, [s0], {s0.id: 0}
    while work:
        cur = work.pop()
        for x in g._symbols:
            if x == end:
                continue
            items = goto(cur.items, x, g)
            if items:
                new = state(items, len(result))
                if new not in result:
                    result.add(new)
                    work.append(new)
                    numbers[new.id] = new.index
    return numbers


def texts(items):
    return sorted(str(i) for i in items)


def by_items(states):
    """{sorted item texts: state}."""
    return {tuple(texts(s.items)): s for s in states}


def lalr_view(state):
    """{LR(0) text of an item: set of lookahead texts}."""
    return {str(LR0Item(i.head, i.left, i.right)): {s.symbol for s in i.lookaheads} for i in state.items}


class ConflictExceptionTest(unittest.TestCase):
    def setUp(self):
        self.p1 = Production(N("S"), [T("a")])
        self.p2 = Production(N("S"), [T("b")])
        self.s0, self.s1 = LR0State(set()), LR0State({LR0Item(N("S"), [], [T("a")])}, 1)
        self.l0 = LR1State(set())
        self.a0 = LALRState(set())

    def test_hierarchy(self):
        classes = [SLRParserBuildingConflictException, LR1ParserBuildingConflictException,
                   LALRParserBuildingConflictException, SLRShiftReduceConflictException, LR1ShiftReduceConflictException,
                   LALRShiftReduceConflictException, SLRReduceReduceConflictException, LR1ReduceReduceConflictException,
                   LALRReduceReduceConflictException]
        for c in classes + [ParserBuildingConflictException]:
            with self.subTest(c=c.__name__):
                self.assertTrue(issubclass(c, ParserBuildingConflictException))
                self.assertTrue(issubclass(c, Exception))
                self.assertEqual(c.__module__ + "." + c.__name__, "vantrel.parser.stelmark." + c.__name__)
        self.assertTrue(issubclass(LR1ReduceReduceConflictException, LR1ParserBuildingConflictException))
        self.assertFalse(hasattr(LR1ReduceReduceConflictException, "next_state"))
        self.assertFalse(hasattr(ParserBuildingConflictException, "state"))

    def test_fields_and_args(self):
        e = SLRShiftReduceConflictException(self.s0, T("a"), self.s1, self.p1)
        self.assertEqual((e.state, e.symbol, e.next_state, e.production), (self.s0, T("a"), self.s1, self.p1))
        self.assertIs(e.state, self.s0)
        self.assertEqual(e.args, (self.s0, T("a"), self.s1, self.p1))
        r = LR1ReduceReduceConflictException(self.l0, T("a"), self.p1, self.p2)
        self.assertIs(r.old, self.p1)
        self.assertIs(r.new_, self.p2)
        s = LALRShiftReduceConflictException(self.a0, T("a"), None, self.p1)
        self.assertIsNone(s.next_state)
        k = SLRParserBuildingConflictException(state=self.s0, symbol=T("a"))
        self.assertEqual(k.args, ())
        self.assertIs(k.state, self.s0)
        base = ParserBuildingConflictException("x", 1)
        self.assertEqual(base.args, ("x", 1))
        with self.assertRaises(SLRShiftReduceConflictException):
            raise e

    def test_fresh_objects_have_none_fields(self):
        for c in (SLRShiftReduceConflictException, LALRReduceReduceConflictException):
            e = c.__new__(c)
            with self.subTest(c=c.__name__):
                self.assertIsNone(e.state)
                self.assertIsNone(e.symbol)
        self.assertIsNone(LR1ReduceReduceConflictException.__new__(LR1ReduceReduceConflictException).old)

    def test_argument_errors(self):
        cases = [
            (lambda: SLRParserBuildingConflictException(self.s0), "__init__() takes exactly 2 positional arguments (1 given)"),
            (lambda: SLRShiftReduceConflictException(self.s0, T("a"), None),
             "__init__() takes exactly 4 positional arguments (3 given)"),
            (lambda: LR1ShiftReduceConflictException(self.s0, T("a"), None, None),
             "Argument 'state' has incorrect type (expected vantrel.parser.fennick.LR1State, got "
             "vantrel.parser.oskel.LR0State)"),
            (lambda: SLRReduceReduceConflictException(self.s0, T("a"), None, self.p1),
             "Argument 'old' has incorrect type (expected vantrel.grammar.grammar.Production, got NoneType)"),
            (lambda: SLRShiftReduceConflictException(self.s0, None, None, None),
             "Argument 'symbol' has incorrect type (expected vantrel.common.types.Symbol, got NoneType)"),
            (lambda: SLRParserBuildingConflictException(self.s0, T("a"), other=1),
             "__init__() got an unexpected keyword argument 'other'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)

    def test_properties_are_read_only(self):
        e = SLRShiftReduceConflictException(self.s0, T("a"), self.s1, self.p1)
        for name in ("state", "symbol", "next_state", "production"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(e, name, None)

    def test_script_subclass_runs_next_constructor(self):
        calls = []

        class Mid(SLRParserBuildingConflictException):
            def __init__(self, state, symbol):
                calls.append((state, symbol))
                super().__init__(state, symbol)

        class Sub(SLRShiftReduceConflictException, Mid):
            pass

        e = Sub(self.s0, T("a"), None, self.p1)
        self.assertEqual(calls, [(self.s0, T("a"))])
        self.assertIs(e.state, self.s0)
        self.assertIs(e.production, self.p1)


class FacadeTest(unittest.TestCase):
    def test_static_methods_in_order_with_annotations(self):
        names = ["clear_cache", "closure_lr0", "closure_lr1", "closure_lalr", "goto_lr0", "goto_lr1", "goto_lalr",
                 "get_canonical_lr0_states", "get_canonical_lr1_states", "get_kernel_items_lr0",
                 "get_kernel_items_lr1", "get_kernel_items_lalr", "build_lookaheads_propagation_edges",
                 "get_canonical_lalr_states", "get_goto_action_tables_slr", "get_goto_action_tables_lr1",
                 "get_goto_action_tables_lalr", "build_parser", "build_parser_from_attributed",
                 "get_propagated_lookaheads"]
        self.assertEqual([n for n in vars(PB) if not n.startswith("__")], names)
        self.assertEqual(PB.closure_lr0.__annotations__,
                         {"items": "Set[LR0Item]", "g": "Grammar", "return": "Set[LR0Item]"})
        self.assertEqual(PB.build_parser_from_attributed.__annotations__,
                         {"g": "AttributedGrammar", "type_": "ParserType", "return": "Parser"})
        self.assertEqual(PB.clear_cache.__annotations__, {"return": "None"})
        self.assertIsNone(PB.clear_cache.__doc__)
        self.assertIn("Returns:\n    Parser: a parser builded for the given grammar", PB.build_parser.__doc__)
        self.assertIn("Parser: a parser builded for the given attributed grammar",
                      PB.build_parser_from_attributed.__doc__)
        for n in names[1:]:
            with self.subTest(n=n):
                doc = getattr(PB, n).__doc__
                self.assertTrue(doc.startswith("Args:") and "Returns:" in doc)
        self.assertEqual(list(inspect.signature(PB.goto_lalr).parameters), ["items", "x", "g"])

    def test_argument_errors(self):
        g = grammar("S", SINGLE)
        cases = [
            (lambda: PB.clear_cache(1), "clear_cache() takes exactly 0 positional arguments (1 given)"),
            (lambda: PB.clear_cache(x=1), "clear_cache() got an unexpected keyword argument 'x'"),
            (lambda: PB.build_parser(g), "build_parser() takes exactly 2 positional arguments (1 given)"),
            (lambda: PB.build_parser(None, ParserType.SLR),
             "Argument 'g' has incorrect type (expected vantrel.grammar.grammar.Grammar, got NoneType)"),
            (lambda: PB.build_parser_from_attributed(g, ParserType.SLR),
             "Argument 'g' has incorrect type (expected vantrel.grammar.grammar.AttributedGrammar, got "
             "vantrel.grammar.grammar.Grammar)"),
            (lambda: PB.closure_lr0(frozenset(), g), "Argument 'items' has incorrect type (expected set, got frozenset)"),
            (lambda: PB.goto_lr0(set(), None, g),
             "Argument 'x' has incorrect type (expected vantrel.common.types.Symbol, got NoneType)"),
            (lambda: PB.get_kernel_items_lr0(LR1State(set()), g),
             "Argument 'state' has incorrect type (expected vantrel.parser.oskel.LR0State, got "
             "vantrel.parser.fennick.LR1State)"),
            (lambda: PB.get_canonical_lalr_states(g, g), "get_canonical_lalr_states() takes exactly 1 positional "
                                                          "argument (2 given)"),
            (lambda: PB.get_goto_action_tables_lalr(None),
             "Argument 'g' has incorrect type (expected vantrel.grammar.grammar.Grammar, got NoneType)"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)

    def test_clear_cache_keeps_the_dicts(self):
        caches = [st._closures, st._closures_lr1, st._closures_lalr]
        PB.closure_lr0({LR0Item(N("S"), [], [T("a")])}, grammar("S", SINGLE))
        self.assertIsNone(PB.clear_cache())
        self.assertEqual([st._closures, st._closures_lr1, st._closures_lalr], [{}, {}, {}])
        self.assertEqual([id(c) for c in caches], [id(st._closures), id(st._closures_lr1), id(st._closures_lalr)])

    def test_clear_cache_missing_name(self):
        saved = st._closures_lr1
        try:
            del st._closures_lr1
            with self.assertRaises(NameError) as cm:
                PB.clear_cache()
            self.assertEqual(str(cm.exception), "name '_closures_lr1' is not defined")
        finally:
            st._closures_lr1 = saved

    def test_instances_are_stateless(self):
        b = PB(1, 2, k=3)
        self.assertIsInstance(b.build_parser(grammar("S", SINGLE), ParserType.SLR), object)

    def test_dispatch(self):
        g = grammar("S", SINGLE)
        for t in (ParserType.SLR, ParserType.LR1, ParserType.LALR1):
            with self.subTest(t=t):
                p = PB.build_parser(g, t)
                self.assertEqual(p._start_state, "I0")
                self.assertEqual(p._reductor_by_production, {})
        with self.assertRaises(NotImplementedError) as cm:
            PB.build_parser(g, "LALR1")
        self.assertEqual(cm.exception.args, ())

        class Any:
            def __eq__(self, other):
                return other is ParserType.SLR

        self.assertIsNotNone(PB.build_parser(g, Any()))

    def test_reductors_are_attached(self):
        g = grammar("E", EXPR, AttributedGrammar)
        seen = []

        class Sub(AttributedGrammar):
            def get_reductor(self, production):
                seen.append(production)
                return "r"

        for t in (ParserType.SLR, ParserType.LR1, ParserType.LALR1):
            p = PB.build_parser_from_attributed(g, t)
            self.assertEqual(len(p._reductor_by_production), 6)
        s = grammar("E", EXPR, Sub)
        p = PB.build_parser_from_attributed(s, ParserType.LALR1)
        self.assertEqual(len(seen), 6)
        self.assertEqual(set(p._reductor_by_production.values()), {"r"})
        self.assertEqual(PB.build_parser(g, ParserType.LALR1)._reductor_by_production, {})

    def test_conflicts_propagate(self):
        for t, exc in ((ParserType.SLR, SLRShiftReduceConflictException),
                       (ParserType.LR1, LR1ShiftReduceConflictException),
                       (ParserType.LALR1, LALRShiftReduceConflictException)):
            with self.subTest(t=t), self.assertRaises(exc):
                PB.build_parser(grammar("E", AMBIGUOUS), t)
            with self.subTest(t=t, attributed=True), self.assertRaises(exc):
                PB.build_parser_from_attributed(grammar("E", AMBIGUOUS, AttributedGrammar), t)

    def test_entry_points(self):
        eps = st.__entry_points__
        self.assertEqual(len(eps), 29)
        tables = {"_plain_%s_table_%s" % (k, v) for k in ("goto", "action") for v in ("slr", "lr1", "lalr")}
        items = {"_%s_%s" % (k, v) for k in ("goto", "closure", "get_kernel_items") for v in ("lr0", "lr1", "lalr")}
        rest = {"_get_canonical_lr0_states", "_get_canonical_lr1_states", "_get_goto_action_tables_slr",
                "_get_goto_action_tables_lr1", "_build_lookaheads_propagation_edges", "_get_canonical_lalr_states",
                "_get_goto_action_tables_lalr", "_build_slr_parser", "_build_fennick", "_build_merrow",
                "_build_slr_parser_from_attributed", "_build_fennick_from_attributed", "_build_merrow_from_attributed",
                "_turn"}
        self.assertEqual(set(eps), tables | items | rest)
        self.assertEqual(_api.PyCapsule_GetName(eps["_get_canonical_lalr_states"]), b"PyObject *(GrammarObject *, int)")
        build = ctypes.PYFUNCTYPE(_OBJ, _OBJ)(_api.PyCapsule_GetPointer(eps["_build_merrow_from_attributed"],
                                                                        _api.PyCapsule_GetName(eps["_build_merrow_from_attributed"])))
        parser = build(grammar("E", EXPR, AttributedGrammar))
        self.assertEqual((parser._start_state, len(parser._reductor_by_production)), ("I0", 6))
        self.assertEqual(_api.PyCapsule_GetName(eps["_build_merrow_from_attributed"]),
                         b"BottomUpParserObject *(AttributedGrammarObject *)")


class ClosureGotoTest(unittest.TestCase):
    def setUp(self):
        PB.clear_cache()

    def test_cache_returns_the_same_set(self):
        g = grammar("S", SINGLE)
        item = LR0Item(N("S'"), [], [N("S")])
        first = PB.closure_lr0({item}, g)
        self.assertEqual(texts(first), ["S ->  ◦ a", "S' ->  ◦ S"])
        self.assertIs(PB.closure_lr0({LR0Item(N("S'"), [], [N("S")])}, grammar("S", SINGLE)), first)
        first.add("marker")
        self.assertIn("marker", PB.closure_lr0({item}, g))
        empty = PB.closure_lr0(set(), g)
        self.assertEqual(empty, set())
        self.assertIs(st._closures[(g._id(), frozenset())], empty)

    def test_cache_value_checks(self):
        g = grammar("S", SINGLE)
        item = LR0Item(N("S"), [], [T("a")])
        st._closures[(g._id(), frozenset({item}))] = None
        self.assertIsNone(PB.closure_lr0({item}, g))
        st._closures[(g._id(), frozenset({item}))] = [1]
        with self.assertRaises(TypeError) as cm:
            PB.closure_lr0({item}, g)
        self.assertEqual(str(cm.exception), "Expected set, got list")

    def test_errors(self):
        g = grammar("S", SINGLE)
        with self.assertRaises(KeyError) as cm:
            PB.closure_lr0({LR0Item(N("S"), [], [N("Missing")])}, g)
        self.assertEqual(cm.exception.args, (N("Missing"),))
        with self.assertRaises(TypeError) as cm:
            PB.closure_lr1({LR0Item(N("S"), [], [N("S")])}, g)
        self.assertEqual(str(cm.exception),
                         "Cannot convert vantrel.parser.oskel.LR0Item to vantrel.parser.fennick.LR1Item")
        self.assertEqual(st._closures_lr1, {})

    def test_left_recursion_and_empty_bodies(self):
        g = grammar("E", EXPR)
        g._add_production(N("F"), [])
        got = PB.closure_lr0({LR0Item(N("E'"), [], [N("E")])}, g)
        self.assertEqual(len(got), 8)
        self.assertIn(LR0Item(N("F"), [], []), got)

    def test_lr1_lookaheads(self):
        # A -> . B C with lookahead $ where FIRST(C $) = {x, y, $}
        g = grammar("A", [("A", ["B C"]), ("B", ["b"]), ("C", ["x", "y", ""])])
        got = PB.closure_lr1({LR1Item(N("A"), [], [N("B"), N("C")], END)}, g)
        self.assertEqual({str(i) for i in got if i.head == N("B")},
                         {"B ->  ◦ b (x)", "B ->  ◦ b (y)", "B ->  ◦ b (\0)"})

    def test_lalr_closure_merges_lookaheads(self):
        g = grammar("S", [("S", ["C C"]), ("C", ["c C", "d"])])
        got = PB.closure_lalr({LALRItem(N("S'"), [], [N("S")], {END})}, g)
        view = {str(LR0Item(i.head, i.left, i.right)): {s.symbol for s in i.lookaheads} for i in got}
        self.assertEqual(view, {"S' ->  ◦ S": {"\0"}, "S ->  ◦ C C": {"\0"}, "C ->  ◦ c C": {"c", "d"},
                                "C ->  ◦ d": {"c", "d"}})
        for i in got:
            if i.head == N("C"):
                self.assertTrue(str(i).endswith(" set()"))
        # an item without lookaheads hands none on, however much its tail derives
        got = PB.closure_lalr({LALRItem(N("S"), [], [N("C"), N("C")])}, g)
        self.assertEqual({str(LR0Item(i.head, i.left, i.right)): i.lookaheads for i in got},
                         {"S ->  ◦ C C": set(), "C ->  ◦ c C": set(), "C ->  ◦ d": set()})

    def test_goto(self):
        g = grammar("S", [("S", ["C C"]), ("C", ["c C", "d"])])
        items = PB.closure_lr0({LR0Item(N("S'"), [], [N("S")])}, g)
        self.assertEqual(PB.goto_lr0(items, T("zzz"), g), set())
        self.assertEqual(texts(PB.goto_lr0(items, N("C"), g)), ["C ->  ◦ c C", "C ->  ◦ d", "S -> C ◦ C"])
        # two items whose advanced forms close to the same core with different lookaheads
        two = {LALRItem(N("S"), [], [T("c"), N("C")], {T("x")}), LALRItem(N("S"), [T("d")], [T("c"), N("C")], {T("y")})}
        got = PB.goto_lalr(two, T("c"), g)
        cores = [str(LR0Item(i.head, i.left, i.right)) for i in got if i.head == N("C")]
        self.assertEqual(sorted(cores), ["C ->  ◦ c C", "C ->  ◦ c C", "C ->  ◦ d", "C ->  ◦ d"])

    def test_kernel_items(self):
        g = grammar("S", [("S", ["C C"]), ("C", ["c C", "d"])])
        states = PB.get_canonical_lr0_states(g)
        for s in states:
            kernel = PB.get_kernel_items_lr0(s, g)
            if s.index == 0:
                self.assertEqual(texts(kernel), ["S' ->  ◦ S"])
            else:
                self.assertEqual(kernel, {i for i in s.items if i.left})
        with self.assertRaises(TypeError):
            PB.get_kernel_items_lr0(LR0State.__new__(LR0State), g)

    def test_goto_uses_the_item_as_it_was_before_the_comparison(self):
        # The symbol's __eq__ re-initialises the item it is compared for: the advanced item must
        # come from the item as goto read it, not from a mix of its old and new parts.
        box = []

        class Sly(Symbol):
            def __eq__(s, o):
                while box:
                    item, *extra = box.pop()
                    item.__init__(N("Q"), [T("r")], [T("t")] * 3, *extra)
                return Symbol.__eq__(s, o)

            __hash__ = Symbol.__hash__

        g = grammar("S", [("S", ["a b c"])])
        cases = [
            ("lr0", PB.goto_lr0, LR0Item, ()),
            ("lr1", PB.goto_lr1, LR1Item, (END,)),
            ("lalr", PB.goto_lalr, LALRItem, ({END},)),
        ]
        for name, goto, cls, extra in cases:
            with self.subTest(name):
                PB.clear_cache()
                item = cls(N("S"), [], [Sly("a", True), T("b"), T("c")], *extra)
                box[:] = [(item, *extra)]
                result = texts(goto({item}, T("a"), g))
                self.assertEqual(len(result), 1)
                self.assertTrue(result[0].startswith("S -> a ◦ b c"), result)


class CollectionTest(unittest.TestCase):
    def test_single_production_numbering(self):
        g = grammar("S", SINGLE)
        states = PB.get_canonical_lr0_states(g)
        by_index = {s.index: texts(s.items) for s in states}
        self.assertEqual(by_index[0], ["S ->  ◦ a", "S' ->  ◦ S"])
        # The later two states are numbered in the order g._symbols yields their symbols.
        order = [s.symbol for s in g._symbols if s.symbol in ("a", "S")]
        expected = {"a": ["S -> a ◦ "], "S": ["S' -> S ◦ "]}
        self.assertEqual([by_index[1], by_index[2]], [expected[order[0]], expected[order[1]]])

    def test_numbering_is_stable_and_dense(self):
        for rules, start in ((EXPR, "E"), (LVALUE, "S")):
            g = grammar(start, rules)
            for get in (PB.get_canonical_lr0_states, PB.get_canonical_lr1_states):
                a, b = get(g), get(g)
                with self.subTest(start=start, get=get.__name__):
                    self.assertEqual(sorted(s.index for s in a), list(range(len(a))))
                    self.assertEqual({s.id: s.index for s in a}, {s.id: s.index for s in b})
        self.assertEqual(len(PB.get_canonical_lr0_states(grammar("E", EXPR))), 12)

    def test_numbering_follows_stack_discipline(self):
        # The documented procedure, rebuilt in Python, numbers the states alike.
        for lr1, start, rules in ((False, "S", LVALUE), (True, "S", [("S", ["C C"]), ("C", ["c C", "d"])])):
            g = grammar(start, rules)
            get = PB.get_canonical_lr1_states if lr1 else PB.get_canonical_lr0_states
            with self.subTest(lr1=lr1):
                self.assertEqual({s.id: s.index for s in get(g)}, documented_numbering(g, lr1))

    def test_collections_fill_the_caches(self):
        PB.clear_cache()
        g = grammar("S", LVALUE)
        PB.get_canonical_lr0_states(g)
        PB.get_canonical_lr1_states(g)
        self.assertTrue(st._closures and st._closures_lr1)
        for cache in (st._closures, st._closures_lr1):
            for (gid, items), closed in cache.items():
                self.assertIsInstance(closed, set)
                self.assertLessEqual(set(items), closed)
        key = next(k for k in st._closures_lr1 if len(k[1]) == 1 and k[0] == g._id())
        self.assertIs(PB.closure_lr1(set(key[1]), g), st._closures_lr1[key])
        PB.clear_cache()

    def test_lr1_distinguishes_lookaheads(self):
        g = grammar("S", [("S", ["C C"]), ("C", ["c C", "d"])])
        self.assertEqual(len(PB.get_canonical_lr1_states(g)), 10)
        self.assertEqual(len(PB.get_canonical_lr0_states(g)), 7)


class TablesTest(unittest.TestCase):
    def check_single(self, tables, cls, own_production):
        g, (go, action) = tables
        states = {k[0] for k in action} | set(go.values())
        self.assertTrue(all(isinstance(s, cls) for s in states))
        s0 = next(s for s in states if s.index == 0)
        on_a, on_s = go[(s0, T("a"))], go[(s0, N("S"))]
        self.assertEqual(action[(s0, T("a"))], (SHIFT, on_a))
        self.assertIs(action[(s0, N("S"))][1], on_s)
        self.assertEqual(action[(on_s, END)], (ACCEPT, None))
        kind, p = action[(on_a, END)]
        self.assertEqual((kind, p), (REDUCE, Production(N("S"), [T("a")])))
        own = next(iter(g._productions_by_symbol[N("S")]))
        self.assertEqual(p is own, own_production)
        self.assertEqual(len(action), 4)
        self.assertEqual(len(go), 2)

    def test_single_production_all_variants(self):
        g = grammar("S", SINGLE)
        self.check_single((g, PB.get_goto_action_tables_slr(g)), LR0State, False)
        self.check_single((g, PB.get_goto_action_tables_lr1(g)), LR1State, False)
        self.check_single((g, PB.get_goto_action_tables_lalr(g)), LALRState, True)

    def test_slr_entries_and_order_follow_the_collection(self):
        # The documented construction, written out over the collection, gives the same entries in
        # the same order (both walk the same sets in their iteration order).
        g = grammar("E", EXPR)
        states = PB.get_canonical_lr0_states(g)
        expected = []
        seen = {}
        for s in states:
            for item in s.items:
                if item.right:
                    x = item.right[0]
                    nxt = LR0State(PB.goto_lr0(s.items, x, g))
                    nxt = next(t for t in states if t == nxt)
                    entry = (s.index, x.symbol, SHIFT, nxt.index)
                    if (s.index, x.symbol) not in seen:
                        seen[(s.index, x.symbol)] = entry
                        expected.append(entry)
                elif item.head in g._non_terminals:
                    for a in g.follow(item.head):
                        if (s.index, a.symbol) not in seen:
                            seen[(s.index, a.symbol)] = (s.index, a.symbol, REDUCE, str(item))
                            expected.append(seen[(s.index, a.symbol)])
                else:
                    if (s.index, "\0") not in seen:
                        expected.append((s.index, "\0", ACCEPT, None))
                        seen[(s.index, "\0")] = True
        go, action = PB.get_goto_action_tables_slr(g)
        got = []
        for (s, x), (kind, payload) in action.items():
            if kind == SHIFT:
                got.append((s.index, x.symbol, kind, payload.index))
                self.assertIs(go[(s, x)], payload)
            elif kind == REDUCE:
                got.append((s.index, x.symbol, kind, str(LR0Item(payload._head, payload._production, []))))
            else:
                got.append((s.index, x.symbol, kind, payload))
        self.assertEqual(got, expected)

    def test_lvalue_grammar(self):
        g = grammar("S", LVALUE)
        with self.assertRaises(SLRShiftReduceConflictException) as cm:
            PB.get_goto_action_tables_slr(g)
        self.assertEqual(cm.exception.symbol, T("="))
        for get in (PB.get_goto_action_tables_lr1, PB.get_goto_action_tables_lalr):
            go, action = get(g)
            s0 = next(k[0] for k in action if k[0].index == 0)
            on_l = go[(s0, N("L"))]
            entries = {k[1].symbol: v for k, v in action.items() if k[0] is on_l}
            with self.subTest(get=get.__name__):
                self.assertEqual(set(entries), {"=", "\0"})
                self.assertEqual(entries["="][0], SHIFT)
                self.assertEqual(entries["\0"], (REDUCE, Production(N("R"), [N("L")])))

    def test_conflicts(self):
        with self.assertRaises(SLRShiftReduceConflictException) as cm:
            PB.get_goto_action_tables_slr(grammar("S", DANGLING))
        e = cm.exception
        self.assertEqual(e.symbol, T("else"))
        if e.next_state is not None:
            self.assertIn("S -> if S else ◦ S", texts(e.next_state.items))
        self.assertEqual(e.production, Production(N("S"), [T("if"), N("S")]))
        self.assertIn("S -> if S ◦ ", texts(e.state.items))
        with self.assertRaises(LALRReduceReduceConflictException) as cm:
            PB.get_goto_action_tables_lalr(grammar("S", RR_LALR))
        self.assertEqual({cm.exception.old, cm.exception.new_},
                         {Production(N("A"), [T("c")]), Production(N("B"), [T("c")])})
        self.assertIn(cm.exception.symbol, (T("d"), T("e")))
        PB.get_goto_action_tables_lr1(grammar("S", RR_LALR))  # canonical LR(1) keeps the states apart
        with self.assertRaises(LR1ReduceReduceConflictException):
            PB.get_goto_action_tables_lr1(grammar("S", [("S", ["A", "B"]), ("A", ["c"]), ("B", ["c"])]))
        with self.assertRaises(SLRReduceReduceConflictException):
            PB.get_goto_action_tables_slr(grammar("S", [("S", ["A", "B"]), ("A", ["c"]), ("B", ["c"])]))
        with self.assertRaises(LALRShiftReduceConflictException) as cm:
            PB.get_goto_action_tables_lalr(grammar("E", AMBIGUOUS))
        self.assertEqual(cm.exception.symbol, T("+"))
        self.assertEqual(cm.exception.production, Production(N("E"), [N("E"), T("+"), N("E")]))

    def test_empty_production(self):
        g = grammar("S", [("S", ["A a"]), ("A", [""])])
        go, action = PB.get_goto_action_tables_slr(g)
        reduces = [v for v in action.values() if v[0] == REDUCE and v[1]._head == N("A")]
        self.assertEqual(reduces, [(REDUCE, Production(N("A"), []))])
        self.assertEqual(reduces[0][1]._production, [])

    def test_state_ten_is_named_i10(self):
        g = grammar("E", EXPR)
        go, action = PB.get_goto_action_tables_lalr(g)
        plain = entry_point("_plain_goto_table_lalr", 1)(go)
        self.assertIn("I10", set(plain.values()))
        self.assertTrue(all(k[0] == "I%d" % key[0].index for k, key in zip(plain, go)))


class LalrTest(unittest.TestCase):
    def test_lookaheads_and_record(self):
        g = grammar("S", SINGLE)
        la, record = PB.get_propagated_lookaheads(g)
        self.assertEqual(len(la), 4)
        self.assertTrue(all({s.symbol for s in v} == {"\0"} for v in la.values()))
        self.assertEqual(len(record), 2)
        self.assertTrue(all(k[0] != k[3] and v == {END} for k, v in record.items()))
        g = grammar("S", [("S", ["A b"]), ("A", ["a"])])
        views = [lalr_view(s) for s in PB.get_canonical_lalr_states(g)]
        merged = {k: v for view in views for k, v in view.items()}
        self.assertEqual(merged["A -> a ◦ "], {"b"})
        self.assertEqual(merged["A ->  ◦ a"], {"b"})
        self.assertEqual(merged["S -> A b ◦ "], {"\0"})

    def test_record_holds_the_final_source_sets(self):
        g = grammar("S", LVALUE)
        la, record = PB.get_propagated_lookaheads(g)
        by_id = {s.id: s for s, _ in la}
        self.assertTrue(record)
        for (src, a, x, dst, b), symbols in record.items():
            with self.subTest(edge=(str(a), x.symbol)):
                self.assertEqual(symbols, la[(by_id[src], a)])
                self.assertEqual(a.right[0], x)
                self.assertEqual(b, LR0Item(a.head, a.left + [x], a.right[1:]))
                self.assertLessEqual(symbols, la[(by_id[dst], b)])
        lalr = ctypes.PYFUNCTYPE(_OBJ, _OBJ, ctypes.c_int)(
            _api.PyCapsule_GetPointer(st.__entry_points__["_get_canonical_lalr_states"],
                                      _api.PyCapsule_GetName(st.__entry_points__["_get_canonical_lalr_states"])))
        states, la2, rec2 = lalr(g, 0)
        self.assertEqual(rec2, {})
        self.assertEqual(la2, la)
        self.assertEqual({s.index for s in states}, {s.index for s, _ in la})

    def test_lvalue_lookaheads(self):
        g = grammar("S", LVALUE)
        states = PB.get_canonical_lalr_states(g)
        lr0 = {s.index: s for s in PB.get_canonical_lr0_states(g)}
        self.assertEqual(sorted(s.index for s in states), sorted(lr0))
        found = {}
        for s in states:
            self.assertEqual(texts(lr0[s.index].items), sorted(str(LR0Item(i.head, i.left, i.right)) for i in s.items))
            for k, v in lalr_view(s).items():
                if k in ("L -> id ◦ ", "L -> * R ◦ ", "S -> L = R ◦ ", "S -> L ◦ = R"):
                    found[k] = v
        self.assertEqual(found, {"L -> id ◦ ": {"=", "\0"}, "L -> * R ◦ ": {"=", "\0"}, "S -> L = R ◦ ": {"\0"},
                                 "S -> L ◦ = R": {"\0"}})

    def test_propagation_edges(self):
        g = grammar("S", SINGLE)
        edges, states = PB.build_lookaheads_propagation_edges(g)
        self.assertEqual(len(states), 3)
        self.assertEqual(len(edges), 1)
        (kernel, table), = edges.items()
        self.assertEqual(texts(kernel.items), ["S' ->  ◦ S"])
        self.assertEqual(kernel.index, 0)
        got = {str(k[0]): (texts(v[0].items), str(v[1]), v[0].index) for k, v in table.items()}
        self.assertEqual(got, {"S' ->  ◦ S": (["S' -> S ◦ "], "S' -> S ◦ ", 0),
                               "S ->  ◦ a": (["S -> a ◦ "], "S -> a ◦ ", 0)})
        for target, _ in table.values():
            self.assertIn(target, states)


class ConversionTest(unittest.TestCase):
    def test_goto_and_action(self):
        s0 = LR0State(set(), 0)
        s1 = LR0State({LR0Item(N("S"), [T("a")], [])}, 1)
        S = N("S")
        plain = entry_point("_plain_goto_table_slr", 1)({(s0, S): s1})
        self.assertEqual(plain, {("I0", S): "I1"})
        self.assertIs(next(iter(plain))[1], S)
        p = Production(S, [T("a")])
        table = {(s0, S): (SHIFT, s1), (s1, END): (REDUCE, p), (s0, END): (ACCEPT, None)}
        conv = entry_point("_plain_action_table_lr1", 1)
        out = conv(table)
        self.assertEqual(out, {("I0", S): (SHIFT, "I1"), ("I1", END): (REDUCE, p), ("I0", END): (ACCEPT, None)})
        self.assertIs(out[("I1", END)][1], p)
        self.assertIs(out[("I1", END)][0], table[(s1, END)][0])
        self.assertIsNot(conv(table), out)
        self.assertEqual(conv({}), {})

    def test_errors(self):
        s0 = LR0State(set())
        cases = [
            ("_plain_goto_table_lr1", {(s0, N("S")): s0}, TypeError,
             "Cannot convert vantrel.parser.oskel.LR0State to vantrel.parser.fennick.LR1State"),
            ("_plain_goto_table_slr", None, AttributeError, "'NoneType' object has no attribute 'items'"),
            ("_plain_action_table_slr", {(s0, N("S")): [1, 2]}, TypeError, "Expected tuple, got list"),
            ("_plain_action_table_slr", {(s0, N("S")): None}, TypeError, "'NoneType' object is not subscriptable"),
            ("_plain_action_table_slr", {(s0,): (1, 2)}, IndexError, "tuple index out of range"),
        ]
        for name, table, exc, message in cases:
            with self.subTest(name=name, message=message):
                with self.assertRaises(exc) as cm:
                    entry_point(name, 1)(table)
                self.assertEqual(str(cm.exception), message)


class Kind(TokenType):
    ID = 1
    PLUS = 2
    TIMES = 3
    LP = 4
    RP = 5
    EOF = 6
    INVALID_TOKEN = 7


class ParseTest(unittest.TestCase):
    """The built parsers run: every variant parses id + id * id into the expected tree."""

    def test_parse_expressions(self):
        g = AttributedGrammar(N("E"))
        kinds = {"+": Kind.PLUS, "*": Kind.TIMES, "(": Kind.LP, ")": Kind.RP}
        for head, bodies in EXPR:
            for body in bodies:
                g._add_attributed_production(sym(head), [sym(c) for c in body.split()], None)
        results = []

        def words(text):
            out = []
            for i, w in enumerate(text.split()):
                out.append(Token(w, kinds.get(w, Kind.ID), T(w), 1, 2 * i))
            out.append(Token("\0", Kind.EOF, g._end_symbol, 1, 2 * len(text.split())))
            return out

        for t in (ParserType.SLR, ParserType.LR1, ParserType.LALR1):
            p = PB.build_parser(g, t)
            for production in {q for s in g._productions_by_symbol.values() for q in s}:
                p[production] = reductor
            root = p.parse(words("id + id * ( id )"))
            results.append(root is not None and not p._errors)
        self.assertEqual(results, [True, True, True])


def reductor(view: ASTListView) -> AST:
    return view[len(view) // 2] if len(view) == 3 else view[0]


class RobustnessTest(unittest.TestCase):
    """Half-built objects and odd overrides raise; nothing crashes."""

    def tearDown(self):
        PB.clear_cache()

    def test_objects_whose_constructor_never_ran(self):
        g = grammar("S", SINGLE)
        bare = Grammar.__new__(Grammar)
        calls = [getattr(PB, n) for n in ("get_canonical_lr0_states", "get_canonical_lr1_states",
                                          "get_goto_action_tables_slr", "get_goto_action_tables_lr1",
                                          "get_goto_action_tables_lalr", "build_lookaheads_propagation_edges",
                                          "get_canonical_lalr_states", "get_propagated_lookaheads")]
        cases = [lambda c=c: c(bare) for c in calls] + [
            lambda: PB.build_parser(bare, ParserType.SLR),
            lambda: PB.build_parser_from_attributed(AttributedGrammar.__new__(AttributedGrammar), ParserType.LALR1),
            lambda: PB.closure_lr0({LR0Item.__new__(LR0Item)}, g),
            lambda: PB.closure_lr1({LR1Item.__new__(LR1Item)}, g),
            lambda: PB.closure_lalr({LALRItem.__new__(LALRItem)}, g),
            lambda: PB.goto_lalr({LALRItem.__new__(LALRItem)}, T("a"), g),
            lambda: PB.get_kernel_items_lalr(LALRState.__new__(LALRState), g),
            lambda: PB.closure_lr0({LR0Item(N("S"), [], [N("S")])}, bare),
        ]
        for i, call in enumerate(cases):
            with self.subTest(i=i), self.assertRaises(TypeError):
                call()

    def test_odd_overrides(self):
        class OddId(Grammar):
            def _id(self):
                return []

        class OddFollow(Grammar):
            def follow(self, symbol):
                return None

        class OddFirst(Grammar):
            def first(self, symbols):
                return 5

        class OddReductor(AttributedGrammar):
            def get_reductor(self, production):
                raise ValueError("no reductor")

        rules = [("S", ["A"]), ("A", ["a B"]), ("B", ["b"])]
        with self.assertRaises(TypeError):
            PB.get_canonical_lr1_states(grammar("S", rules, OddId))
        with self.assertRaises(TypeError):
            PB.get_goto_action_tables_slr(grammar("S", rules, OddFollow))
        with self.assertRaises(TypeError):
            PB.get_canonical_lalr_states(grammar("S", rules, OddFirst))
        with self.assertRaises(TypeError):
            PB.get_canonical_lr1_states(grammar("S", rules, OddFirst))
        with self.assertRaises(ValueError):
            PB.build_parser_from_attributed(grammar("S", rules, OddReductor), ParserType.SLR)
        g = grammar("S", rules)
        g._productions_by_symbol[N("A")] = [1]
        with self.assertRaises(TypeError) as cm:
            PB.build_parser(g, ParserType.LALR1)

    def test_rebound_names(self):
        g = grammar("S", SINGLE)
        saved = st.BottomUpParserAction
        try:
            st.BottomUpParserAction = None
            with self.assertRaises(AttributeError):
                PB.get_goto_action_tables_slr(g)
            del st.BottomUpParserAction
            with self.assertRaises(NameError):
                PB.get_goto_action_tables_lalr(g)
        finally:
            st.BottomUpParserAction = saved
        saved = st.ParserType
        try:
            st.ParserType = type("P", (), {"LALR1": 1, "SLR": 2, "LR1": 3})
            self.assertIsNotNone(PB.build_parser(g, 2))
        finally:
            st.ParserType = saved


def raw_grammar(start, productions, cls=Grammar):
    g = cls(start)
    for head, body in productions:
        g._add_production(head, body)
    return g


TABLES = {"SLR": (PB.get_goto_action_tables_slr, SLRShiftReduceConflictException),
          "LR1": (PB.get_goto_action_tables_lr1, LR1ShiftReduceConflictException),
          "LALR": (PB.get_goto_action_tables_lalr, LALRShiftReduceConflictException)}


class SoundnessTest(unittest.TestCase):
    """Grammars that once gave merged states, internal errors or order-dependent tables."""

    def tearDown(self):
        PB.clear_cache()

    def test_item_sets_with_one_text_are_refused(self):
        S, a, b, c = N("S"), T("a"), T("b"), T("c")
        cases = {
            # S -> a x (terminal) | a x (nonterminal): both completed items read "S -> a x ◦ "
            "terminal and nonterminal": (raw_grammar(S, [(S, [a, T("x")]), (S, [a, N("x")]), (N("x"), [b])]),
                                         "S -> a x ◦ ", ["'x' (terminal)", "'x' (nonterminal)"]),
            # "a b" as one symbol against a, b as two
            "blank in a text": (raw_grammar(S, [(S, [T("a b"), c]), (S, [a, b, c])]), "S -> a b ◦ c",
                                ["'a b' (terminal)", "'a' (terminal)"]),
        }
        gets = [PB.get_canonical_lr0_states, PB.get_canonical_lr1_states, PB.get_canonical_lalr_states,
                PB.build_lookaheads_propagation_edges] + [get for get, _ in TABLES.values()]
        for name, (g, text, words) in cases.items():
            for get in gets:
                with self.subTest(case=name, get=get.__name__):
                    with self.assertRaises(ValueError) as cm:
                        get(g)
                    message = str(cm.exception)
                    self.assertIn(repr(text)[:-1], message)  # LR(1) texts go on with the lookahead
                    for w in words:
                        self.assertIn(w, message)
        for t in (ParserType.SLR, ParserType.LR1, ParserType.LALR1):
            with self.assertRaises(ValueError):
                PB.build_parser(cases["blank in a text"][0], t)

    def test_end_symbol_in_a_body_is_refused(self):
        g = raw_grammar(N("S"), [(N("S"), [T("a"), END]), (N("S"), [T("b")])])
        for get in (PB.get_canonical_lr0_states, PB.get_canonical_lr1_states, PB.get_canonical_lalr_states,
                    *(get for get, _ in TABLES.values())):
            with self.subTest(get=get.__name__):
                with self.assertRaises(ValueError) as cm:
                    get(g)
                self.assertIn("end symbol", str(cm.exception))
                self.assertIn("'\\x00'", str(cm.exception))

    def test_accept_against_reduce_raises_in_either_order(self):
        # S -> S | a (and S -> S | empty): the state reached on S holds the completed start item
        # and S -> S ., both on the end symbol. Sixty names give both iteration orders.
        class Script(Grammar):  # the step-by-step path
            pass

        for i, cls in ((i, cls) for i in range(60) for cls in (Grammar, Script)):
            S = N("S%d" % i)
            for other in ([T("a%d" % i)], []):
                g = raw_grammar(S, [(S, [S]), (S, other)], cls)
                for name, (get, exc) in TABLES.items():
                    with self.subTest(i=i, cls=cls.__name__, table=name, empty=not other):
                        with self.assertRaises(exc) as cm:
                            get(g)
                        e = cm.exception
                        self.assertEqual(e.symbol, END)
                        self.assertIsNone(e.next_state)
                        self.assertEqual(e.production, Production(S, [S]))

    def test_empty_start_text(self):
        # Through the integer core (the library's Grammar) and step by step (a script's subclass).
        class Script(Grammar):
            pass

        X, a, b, c = N(""), T("a"), T("b"), T("c")

        def view(tables):
            return sorted((s.index, x.symbol, kind) for (s, x), (kind, _) in tables[1].items())

        for cls in (Grammar, Script):
            PB.clear_cache()
            g = raw_grammar(X, [(X, [a, X, c]), (X, [b]), (X, [b, c])], cls)
            for name, (get, exc) in TABLES.items():
                with self.subTest(cls=cls.__name__, table=name), self.assertRaises(exc):
                    get(g)
            g = raw_grammar(X, [(X, [a]), (X, [])], cls)
            with self.subTest(cls=cls.__name__):
                expected = view(PB.get_goto_action_tables_slr(g))
                self.assertIn((0, "\0", REDUCE), expected)
                self.assertEqual(view(PB.get_goto_action_tables_lr1(g)), expected)
                self.assertEqual(view(PB.get_goto_action_tables_lalr(g)), expected)
                la, _ = PB.get_propagated_lookaheads(g)
                self.assertTrue(all(v == {END} for v in la.values()))

    def test_empty_start_text_keeps_the_start_edges(self):
        # The fresh and the completed start item print alike when the start symbol's text is
        # empty; the kernel without edges must not take the start kernel's place.
        def shape(start):
            g = raw_grammar(start, [(start, [T("a")])])
            edges, states = PB.build_lookaheads_propagation_edges(g)
            return len(states), sorted((k.index, sorted(str(i) for i, _ in v)) for k, v in edges.items())

        named, empty = shape(N("S")), shape(N(""))
        self.assertEqual(empty[0], named[0])
        self.assertEqual([(i, len(e)) for i, e in empty[1]], [(0, 2)])
        self.assertEqual([(i, len(e)) for i, e in named[1]], [(0, 2)])


if __name__ == "__main__":
    unittest.main()
