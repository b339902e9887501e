"""The builder against script code that re-initialises the items it is working on.

Symbol comparisons and grammar overrides run script code in the middle of every operation;
the items of the closure caches are within its reach. Each case re-initialises those items
with fresh lists of the same content while an operation runs: the operation must give the
tables it gives without the interference (and, under the sanitizer, touch no freed list).
"""
import unittest

from vantrel.common.types import Symbol
from vantrel.grammar.grammar import Grammar
from vantrel.parser.oskel import LR0Item, LR0State
from vantrel.parser.fennick import LR1Item
import vantrel.parser.stelmark as st
from vantrel.parser.stelmark import ParserBuilder as PB


class Arm:
    """Re-initialises the LR(0) and LR(1) items of the closure caches at every fifth call, for
    a bounded number of calls."""
    left = 0

    @classmethod
    def fire(cls):
        if cls.left <= 0:
            return
        cls.left -= 1
        if cls.left % 5:
            return
        for cache in (st._closures, st._closures_lr1):
            for closed in list(cache.values()):
                for item in list(closed or ()):
                    extra = (item.lookahead,) if isinstance(item, LR1Item) else ()
                    if type(item) in (LR0Item, LR1Item):
                        item.__init__(item.head, list(item.left), list(item.right), *extra)


class Sly(Symbol):
    def __eq__(self, other):
        Arm.fire()
        return Symbol.__eq__(self, other)

    __hash__ = Symbol.__hash__


class Meddling(Grammar):
    def follow(self, symbol):
        Arm.fire()
        return Grammar.follow(self, symbol)

    def first(self, symbols):
        Arm.fire()
        return Grammar.first(self, symbols)


def sym(c):
    # A new object for every occurrence, so that equal symbols are compared, not just matched
    # by identity.
    return Sly(c, not c[0].isupper())


EXPR = [("E", ["E + T", "T"]), ("T", ["T * F", "F"]), ("F", ["( E )", "id"])]
EMPTY = [("S", ["A B c"]), ("A", ["a", ""]), ("B", ["b", ""])]


def grammar(cls, start, rules):
    g = cls(sym(start))
    for head, bodies in rules:
        for body in bodies:
            g._add_production(sym(head), [sym(c) for c in body.split()])
    return g


def plain(tables):
    """A table pair in a form that compares across runs: state ids for states."""
    go, action = tables

    def name(x):
        return x.id if hasattr(x, "id") and not isinstance(x, Symbol) else x

    return ({(k[0].id, k[1]): v.id for k, v in go.items()},
            {(k[0].id, k[1]): (v[0], name(v[1])) for k, v in action.items()})


class ReentryTest(unittest.TestCase):
    def run_both(self, make, op, shots=2000):
        PB.clear_cache()
        Arm.left = 0
        quiet = op(make())
        PB.clear_cache()
        Arm.left = shots
        try:
            noisy = op(make())
        finally:
            Arm.left = 0
            PB.clear_cache()
        return quiet, noisy

    def test_tables_while_items_are_reinitialised(self):
        ops = {
            "slr": lambda g: plain(PB.get_goto_action_tables_slr(g)),
            "lr1": lambda g: plain(PB.get_goto_action_tables_lr1(g)),
            "lalr": lambda g: plain(PB.get_goto_action_tables_lalr(g)),
            "lr0 states": lambda g: sorted((s.index, s.id) for s in PB.get_canonical_lr0_states(g)),
            "lr1 states": lambda g: sorted((s.index, s.id) for s in PB.get_canonical_lr1_states(g)),
            "edges": lambda g: sorted((k.index, len(v)) for k, v in PB.build_lookaheads_propagation_edges(g)[0].items()),
            "lalr lookaheads": lambda g: sorted((k[0].index, str(k[1]), sorted(map(str, v)))
                                                for k, v in PB.get_propagated_lookaheads(g)[0].items()),
        }
        for gcls in (Grammar, Meddling):
            for rules, start in ((EXPR, "E"), (EMPTY, "S")):
                for name, op in ops.items():
                    with self.subTest(grammar=gcls.__name__, start=start, op=name):
                        quiet, noisy = self.run_both(lambda: grammar(gcls, start, rules), op)
                        self.assertEqual(quiet, noisy)

    def test_kernel_items_while_items_are_reinitialised(self):
        g = grammar(Meddling, "E", EXPR)
        states = PB.get_canonical_lr0_states(g)
        quiet = sorted(sorted(map(str, PB.get_kernel_items_lr0(s, g))) for s in states)
        Arm.left = 2000
        try:
            noisy = sorted(sorted(map(str, PB.get_kernel_items_lr0(s, g))) for s in states)
        finally:
            Arm.left = 0
            PB.clear_cache()
        self.assertEqual(quiet, noisy)


class DroppedProductionsTest(unittest.TestCase):
    """Script code run by an item's constructor (a replaced `sha256`) re-initialises the grammar
    being built, dropping every production it held, at one call after another: the build
    goes on with the productions it read (under the sanitizer: no freed production is read)."""

    def test_build_survives_the_grammar_dropping_its_productions(self):
        import hashlib
        import vantrel.parser.oskel as oskel
        from vantrel.parser.trevash import ParserType

        for at in range(1, 40, 3):
            with self.subTest(at=at):
                E, T, a, plus = Symbol("E"), Symbol("T"), Symbol("a", True), Symbol("+", True)
                g = Grammar(E)
                for head, body in ((E, [E, plus, T]), (E, [T]), (T, [a])):
                    g._add_production(head, body)
                calls = [0]

                def hashing(data=b""):
                    calls[0] += 1
                    if calls[0] == at:
                        g.__init__(E)
                    return hashlib.sha256(data)

                PB.clear_cache()
                oskel.sha256 = hashing
                try:
                    PB.build_parser(g, ParserType.SLR)
                except KeyError:
                    pass  # the grammar had no productions left when the build began
                finally:
                    oskel.sha256 = hashlib.sha256
                    PB.clear_cache()


if __name__ == "__main__":
    unittest.main()
