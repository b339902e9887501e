"""The builder against a step-by-step Python rendering of the documented procedures on seeded
random grammars (empty bodies, left and right recursion, unreachable symbols): the LR(0) and
LR(1) collections and their numbering, the LALR(1) lookaheads, propagation record and closure
cache, and the SLR, LR(1) and LALR(1) tables with the first conflict each raises."""
import random
import unittest

from vantrel.common.types import Symbol
from vantrel.grammar.grammar import Grammar
from vantrel.parser.oskel import LR0State
from vantrel.parser.fennick import LR1State
from vantrel.parser.stelmark import ParserBuilder as PB, ParserBuildingConflictException
import vantrel.parser.stelmark as st

from tests.parser.test_stelmark import documented_numbering
from tests.parser.test_stelmark_lalr_literal import (ACCEPT, REDUCE, SHIFT, Literal, conflict_view, describe_item,
                                                      lalr_tables, table_view)


class ScriptGrammar(Grammar):
    """A script's subclass: the builder takes its step-by-step path for it."""


def random_grammar(seed, cls=Grammar):
    rnd = random.Random(seed)
    terminals = [Symbol(t, True) for t in "abcde"[:rnd.randint(2, 5)]]
    nts = [Symbol("N%d" % i) for i in range(rnd.randint(2, 5))]
    g = cls(nts[0])
    for i, head in enumerate(nts):
        bodies = set()
        if rnd.random() < 0.4:
            bodies.add((head, rnd.choice(terminals)))  # left recursion
        if rnd.random() < 0.4:
            bodies.add((rnd.choice(terminals), head))  # right recursion
        bodies.add((rnd.choice(terminals),))  # something every nonterminal derives
        for _ in range(rnd.randint(0, 3)):
            bodies.add(tuple(rnd.choice(terminals + nts) for _ in range(rnd.randint(0, 3))))
        for body in bodies:
            g._add_production(head, list(body))
    # A nonterminal nothing reaches.
    g._add_production(Symbol("Unreached"), [terminals[0], nts[-1]])
    return g


def lr_tables(g, lr1):
    """The documented SLR (lr1 false) or LR(1) construction over the builder's own collection."""
    states = PB.get_canonical_lr1_states(g) if lr1 else PB.get_canonical_lr0_states(g)
    goto, state_cls = (PB.goto_lr1, LR1State) if lr1 else (PB.goto_lr0, LR0State)
    exc = (st.LR1ShiftReduceConflictException, st.LR1ReduceReduceConflictException) if lr1 else (
        st.SLRShiftReduceConflictException, st.SLRReduceReduceConflictException)
    by_hash = {s._hash if hasattr(s, "_hash") else hash(s): s for s in states}
    go, action = {}, {}
    from vantrel.grammar.grammar import Production
    for s in states:
        for item in s.items:
            if item.right:
                x = item.right[0]
                nxt = by_hash[hash(state_cls(goto(s.items, x, g)))]
                go[(s, x)] = nxt
                if x.is_terminal and (s, x) in action:
                    if action[(s, x)][0] != SHIFT:
                        raise exc[0](s, x, nxt, action[(s, x)][1])
                    continue
                action[(s, x)] = (SHIFT, nxt)
            elif item.head in g._non_terminals:
                for a in ([item.lookahead] if lr1 else g.follow(item.head)):
                    p = Production(item.head, item.left)
                    if (s, a) in action:
                        kind, old = action[(s, a)]
                        if kind != REDUCE:
                            raise exc[0](s, a, old, p)
                        if old != p:
                            raise exc[1](s, a, old, p)
                        continue
                    action[(s, a)] = (REDUCE, p)
            else:
                key = (s, g._end_symbol)
                if key in action and action[key][0] == REDUCE:
                    raise exc[0](s, g._end_symbol, None, action[key][1])
                action[key] = (ACCEPT, None)
    return go, action


def plain_view(go, action):
    return ([(s.index, x.symbol, t.index) for (s, x), t in go.items()],
            [(s.index, x.symbol, kind, p.index if kind == SHIFT else (None if p is None else (p._head, p._production)))
             for (s, x), (kind, p) in action.items()])


def outcome(build, view):
    try:
        return view(*build())
    except ParserBuildingConflictException as e:
        return conflict_view(e)[:3]


SEEDS = range(40)


class RandomGrammarTest(unittest.TestCase):
    def setUp(self):
        PB.clear_cache()

    def tearDown(self):
        PB.clear_cache()

    def test_collections(self):
        for seed in SEEDS:
            g = random_grammar(seed)
            for lr1 in (False, True):
                with self.subTest(seed=seed, lr1=lr1):
                    get = PB.get_canonical_lr1_states if lr1 else PB.get_canonical_lr0_states
                    self.assertEqual({s.id: s.index for s in get(g)}, documented_numbering(g, lr1))

    def test_lalr_lookaheads_record_and_cache(self):
        for seed in SEEDS:
            g = random_grammar(seed)
            PB.clear_cache()
            with self.subTest(seed=seed):
                la, record = PB.get_propagated_lookaheads(g)
                native = [(sorted(map(describe_item, k[1])), sorted(map(describe_item, v)))
                          for k, v in st._closures_lalr.items()]
                lr0_native = list(st._closures.items())
                PB.clear_cache()
                lit = Literal()
                lit_la, lit_record = lit.lalr_states(g)
                written = [(sorted(map(describe_item, k[1])), sorted(map(describe_item, v)))
                           for k, v in lit.cache.items()]
                self.assertEqual(la, lit_la)
                self.assertEqual(record, lit_record)
                self.assertEqual(native, written)
                # The LR(0) closures the two wrote: the same keys and sets, in the same order.
                self.assertEqual([(k, v) for k, v in lr0_native], list(st._closures.items()))

    def test_lookaheads_after_a_table_build(self):
        # A later build reads the closures a table build cached; its lookahead map still holds
        # one set per entry, and the same sets as a build from empty caches.
        for seed in SEEDS:
            g = random_grammar(seed)
            with self.subTest(seed=seed):
                PB.clear_cache()
                la, record = PB.get_propagated_lookaheads(g)
                PB.clear_cache()
                try:
                    PB.get_goto_action_tables_lalr(g)
                except ParserBuildingConflictException:
                    pass
                warm, warm_record = PB.get_propagated_lookaheads(g)
                self.assertEqual(warm, la)
                self.assertEqual(warm_record, record)
                self.assertEqual(len({id(v) for v in warm.values()}), len(warm))

    def test_tables(self):
        for seed in SEEDS:
            g = random_grammar(seed)
            with self.subTest(seed=seed, table="LALR"):
                self.assertEqual(outcome(lambda: PB.get_goto_action_tables_lalr(g), table_view),
                                 outcome(lambda: lalr_tables(g), table_view))
            for lr1, get in ((False, PB.get_goto_action_tables_slr), (True, PB.get_goto_action_tables_lr1)):
                with self.subTest(seed=seed, table="LR1" if lr1 else "SLR"):
                    self.assertEqual(outcome(lambda: get(g), plain_view), outcome(lambda: lr_tables(g, lr1), plain_view))


    def test_integer_core_against_the_step_by_step_path(self):
        # The same grammar as the library's own class (integer core) and as a script's subclass
        # (step by step): the same states, numbers, lookaheads, caches and tables in the same order.
        def run(g):
            PB.clear_cache()
            out = {}
            out["lr0"] = sorted((s.index, s.id) for s in PB.get_canonical_lr0_states(g))
            out["lr1"] = sorted((s.index, s.id) for s in PB.get_canonical_lr1_states(g))
            out["lr0 cache"] = list(st._closures.items())
            out["lr1 cache"] = list(st._closures_lr1.items())
            PB.clear_cache()
            la, record = PB.get_propagated_lookaheads(g)
            out["lalr"] = (la, record, [(sorted(map(describe_item, k[1])), sorted(map(describe_item, v)))
                                        for k, v in st._closures_lalr.items()], list(st._closures.items()))
            out["lalr states"] = sorted((s.index, s.id) for s in PB.get_canonical_lalr_states(g))
            for name, get in (("slr", PB.get_goto_action_tables_slr), ("lr1 tables", PB.get_goto_action_tables_lr1),
                              ("lalr tables", PB.get_goto_action_tables_lalr)):
                PB.clear_cache()
                out[name] = outcome(lambda: get(g), plain_view)
            return out

        for seed in SEEDS:
            fast, slow = run(random_grammar(seed)), run(random_grammar(seed, ScriptGrammar))
            for key in fast:
                with self.subTest(seed=seed, part=key):
                    self.assertEqual(fast[key], slow[key])


if __name__ == "__main__":
    unittest.main()
