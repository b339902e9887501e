"""The LALR(1) states, their closure cache and the LALR(1) tables against a step-by-step Python
rendering of the documented procedure, compared within one process."""
import unittest

from vantrel.parser.oskel import LR0Item, LR0State
from vantrel.parser.hollin import BottomUpParserAction
import vantrel.parser.stelmark as st
from vantrel.parser.stelmark import (LALRParserBuildingConflictException, LALRReduceReduceConflictException,
                                     LALRShiftReduceConflictException, ParserBuilder as PB)

from tests.parser.test_stelmark import AMBIGUOUS, EXPR, LVALUE, RR_LALR, SINGLE, grammar

SHIFT, REDUCE, ACCEPT = (format(m, "") for m in (BottomUpParserAction.SHIFT, BottomUpParserAction.REDUCE,
                                                 BottomUpParserAction.ACCEPT))

GRAMMARS = {
    "single": ("S", SINGLE),
    "lvalue": ("S", LVALUE),
    "expr": ("E", EXPR),
    "cc": ("S", [("S", ["C C"]), ("C", ["c C", "d"])]),
    "empty": ("S", [("S", ["A a A b", "B b B a"]), ("A", [""]), ("B", [""])]),
    "nested": ("S", [("S", ["A y S B", "x"]), ("A", ["a", ""]), ("B", ["z", "w B"])]),
}
CONFLICTS = {"ambiguous": ("E", AMBIGUOUS), "rr": ("S", RR_LALR)}


class Item:
    """An LALR item as the builder sees it: equal by its current lookaheads, hashed by the
    lookaheads it was made with."""

    def __init__(self, head, left, right, las=None):
        self.head, self.left, self.right = head, tuple(left), tuple(right)
        self.las = set(las or ())
        self._hash = hash((self.head, self.left, self.right, frozenset(self.las)))

    def __hash__(self):
        return self._hash

    def __eq__(self, other):
        return (self.head, self.left, self.right, self.las) == (other.head, other.left, other.right, other.las)


def describe(head, left, right, las):
    return (head.symbol, tuple(s.symbol for s in left), tuple(s.symbol for s in right),
            tuple(sorted(s.symbol for s in las)))


def describe_item(item):
    if isinstance(item, Item):
        return describe(item.head, item.left, item.right, item.las)
    return describe(item.head, item.left, item.right, item.lookaheads)


class Literal:
    def __init__(self):
        self.cache = {}

    def closure(self, items, g):
        result = set(items)
        by_kernel = {}
        key = (g._id(), frozenset(items))
        if key in self.cache:
            return self.cache[key]
        for it in items:
            by_kernel[(it.head, it.left, it.right)] = it
        while True:
            change = False
            for it in list(result):
                if not it.right or it.right[0].is_terminal:
                    continue
                x = it.right[0]
                for p in g._productions_by_symbol[x]:
                    new = Item(x, [], p._production)
                    kernel = (new.head, new.left, new.right)
                    exists = kernel in by_kernel
                    rep = by_kernel[kernel] if exists else new
                    current = set(rep.las)
                    for a in it.las:
                        for b in g.first(list(it.right[1:]) + [a]):
                            if b not in current:
                                current.add(b)
                                change = True
                    rep.las = current
                    if not exists:
                        result.add(rep)
                        change = True
                    by_kernel[kernel] = rep
            if not change:
                break
        self.cache[key] = result
        return result

    def lalr_states(self, g):
        lookaheads, record = {}, {}
        edges, states = PB.build_lookaheads_propagation_edges(g)
        kernels = {s: PB.get_kernel_items_lr0(s, g) for s in states}
        for s in states:
            kernel = kernels[s]
            (only,) = kernel if len(kernel) == 1 else (None,)
            if only is not None and only.head not in g._non_terminals and not only.left:
                lalr = {Item(only.head, [], [g._start_symbol], {g._end_symbol})}
            else:
                lalr = {Item(k.head, k.left, k.right) for k in kernel}
            for it in self.closure(lalr, g):
                lookaheads[(s, LR0Item(it.head, list(it.left), list(it.right)))] = it.las
        change = True
        while change:
            change = False
            for s in states:
                lalr = {Item(k.head, k.left, k.right, lookaheads[(s, k)]) for k in kernels[s]}
                for it in self.closure(lalr, g):
                    entry = lookaheads.setdefault((s, LR0Item(it.head, list(it.left), list(it.right))), set())
                    for a in list(it.las):
                        if a not in entry:
                            entry.add(a)
                            change = True
            for k, table in edges.items():
                for (a_item, x), (t, b_item) in table.items():
                    source = LR0State(PB.closure_lr0(k.items, g), k.index)
                    if not lookaheads[(source, a_item)]:
                        continue
                    target = LR0State(PB.closure_lr0(t.items, g), t.index)
                    src, dst = lookaheads[(source, a_item)], lookaheads[(target, b_item)]
                    for a in list(src):
                        record.setdefault((source.id, a_item, x, target.id, b_item), set()).update(src)
                        if a not in dst:
                            dst.add(a)
                            change = True
        return lookaheads, record


def lalr_tables(g):
    """The documented table construction over the module's own LALR(1) states."""
    go, action = {}, {}
    las_by, prod_by, by_kernel = {}, {}, {}
    for s in PB.get_canonical_lalr_states(g):
        cores = set()
        for i in s.items:
            c = LR0Item(i.head, i.left, i.right)
            cores.add(c)
            las_by[(s, c)] = i.lookaheads
            if not c.right and c.head in g._non_terminals:
                for p in g._productions_by_symbol[i.head]:
                    if p._head == c.head and p._production == c.left:
                        prod_by[c] = p
                        break
        by_kernel[LR0State(cores, s.index)] = s
    for lstate, s in by_kernel.items():
        for c in lstate.items:
            if c.right:
                x = c.right[0]
                target = by_kernel[LR0State(PB.goto_lr0(lstate.items, x, g))]
                go[(s, x)] = target
                if x.is_terminal and (s, x) in action:
                    if action[(s, x)][0] != SHIFT:
                        raise LALRShiftReduceConflictException(s, x, target, action[(s, x)][1])
                    continue
                action[(s, x)] = (SHIFT, target)
                continue
            for a in las_by[(s, c)]:
                if a == g._end_symbol and c.head not in g._non_terminals:
                    action[(s, a)] = (ACCEPT, None)
                    continue
                p = prod_by[c]
                if (s, a) in action:
                    kind, old = action[(s, a)]
                    if kind != REDUCE:
                        raise LALRShiftReduceConflictException(s, a, old, p)
                    if old != p:
                        raise LALRReduceReduceConflictException(s, a, old, p)
                    continue
                action[(s, a)] = (REDUCE, p)
    return go, action


def table_view(go, action):
    def payload(kind, p):
        if kind == SHIFT:
            return p.index
        if kind == REDUCE:
            return id(p)
        return p
    return ([(s.index, x.symbol, t.index) for (s, x), t in go.items()],
            [(s.index, x.symbol, kind, payload(kind, p)) for (s, x), (kind, p) in action.items()])


def conflict_view(e):
    return (type(e), e.state.index, e.symbol.symbol, tuple(
        id(v) if not hasattr(v, "index") else v.index for v in e.args[2:]))


class LalrLiteralTest(unittest.TestCase):
    def setUp(self):
        PB.clear_cache()

    def tearDown(self):
        PB.clear_cache()

    def test_states_and_cache_match_the_procedure(self):
        # A second build meets the entries of the first one in the cache, as the procedure does.
        for name, (start, rules) in GRAMMARS.items():
            g = grammar(start, rules)
            PB.clear_cache()
            lit = Literal()
            for run in range(2):
                with self.subTest(grammar=name, run=run):
                    la, record = PB.get_propagated_lookaheads(g)
                    native = [(sorted(map(describe_item, key[1])), sorted(map(describe_item, value)))
                              for key, value in st._closures_lalr.items()]
                    self.assertTrue(all(key[0] == g._id() for key in st._closures_lalr))
                    lit_la, lit_record = lit.lalr_states(g)
                    written = [(sorted(map(describe_item, key[1])), sorted(map(describe_item, value)))
                               for key, value in lit.cache.items()]
                    self.assertEqual(native, written)
                    self.assertEqual(la, lit_la)
                    self.assertEqual(record, lit_record)

    def test_tables_match_the_procedure_in_order(self):
        for name, (start, rules) in GRAMMARS.items():
            with self.subTest(grammar=name):
                g = grammar(start, rules)
                got = table_view(*PB.get_goto_action_tables_lalr(g))
                self.assertEqual(got, table_view(*lalr_tables(g)))
        for name, (start, rules) in CONFLICTS.items():
            with self.subTest(grammar=name):
                g = grammar(start, rules)
                with self.assertRaises(LALRParserBuildingConflictException) as native:
                    PB.get_goto_action_tables_lalr(g)
                with self.assertRaises(LALRParserBuildingConflictException) as written:
                    lalr_tables(g)
                self.assertEqual(conflict_view(native.exception), conflict_view(written.exception))

    def test_reduce_payloads_are_the_grammars_own(self):
        g = grammar("S", GRAMMARS["nested"][1])
        own = {id(p) for ps in g._productions_by_symbol.values() for p in ps}
        _, action = PB.get_goto_action_tables_lalr(g)
        reduces = [p for kind, p in action.values() if kind == REDUCE]
        self.assertTrue(reduces)
        self.assertTrue(all(id(p) in own for p in reduces))


if __name__ == "__main__":
    unittest.main()
