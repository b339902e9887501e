"""A grammar read while other code changes it.

Parser builds may read one grammar from several threads, and script code runs in the middle of
every reading (a symbol's hash, a finaliser): a production added meanwhile, in this thread or
another, must show in every answer given after the addition.
"""
import gc
import os
import threading
import unittest

from tests.grammar.test_grammar import N, T, run_python
from vantrel.common.types import Symbol
from vantrel.grammar.grammar import Grammar

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class HandOver(Symbol):
    """A terminal whose next hash, once armed, waits while another thread runs `work`."""
    work = None

    def __hash__(self):
        work, HandOver.work = HandOver.work, None
        if work is not None:
            done = threading.Event()
            thread = threading.Thread(target=lambda: (work(), done.set()))
            thread.start()
            done.wait()
            thread.join()
        return Symbol.__hash__(self)

    def __eq__(self, other):
        return Symbol.__eq__(self, other)


def copy_of(g):
    """A fresh grammar of g's start symbol and productions."""
    h = Grammar(g._start_symbol)
    for head, bodies in g.to_dict().items():
        for body in bodies:
            h._add_production(head, body)
    return h


def answers(g):
    """Everything the grammar computes, as texts."""
    def texts(symbols):
        return sorted(s.symbol for s in symbols)

    nonterminals = sorted(g._non_terminals, key=lambda s: s.symbol)
    return ([(s.symbol, texts(g.first([s])), texts(g.follow(s)), g._derives_in_epsilon(s)) for s in nonterminals],
            {s.symbol: texts(v) for s, v in g._make_firsts().items()},
            {s.symbol: texts(v) for s, v in g._make_follows().items()}, g._id())


class ReadWhileAddedTest(unittest.TestCase):
    def test_sets_computed_while_another_thread_adds_a_production(self):
        # The reading hashes x after it has read S's productions; the other thread adds one to S.
        calls = {"first": lambda g: g.first([N("S")]), "follow": lambda g: g.follow(N("A")),
                 "_derives_in_epsilon": lambda g: g._derives_in_epsilon(N("S")),
                 "_make_firsts": lambda g: g._make_firsts(), "_make_follows": lambda g: g._make_follows()}
        for name, call in calls.items():
            with self.subTest(call=name):
                g = Grammar(N("S"))
                g._add_production(N("S"), [N("A")])
                g._add_production(N("A"), [T("a"), HandOver("x", True)])
                HandOver.work = lambda: g._add_production(N("S"), [T("b"), N("A")])
                call(g)
                self.assertIsNone(HandOver.work)
                self.assertEqual(answers(g), answers(copy_of(g)))
                self.assertEqual(sorted(s.symbol for s in g.first([N("S")])), ["a", "b"])

    def test_id_computed_while_a_collection_adds_productions(self):
        # Where the interpreter collects at allocations, a finaliser runs inside the id's
        # computation; this one adds a production at each collection while the id is computed.
        g = Grammar(N("S"))
        g._add_production(N("S"), [N("A")])
        g._add_production(N("A"), [T("a")])
        added = []

        def add():
            added.append(T(f"t{len(added)}"))
            g._add_production(N("S"), [added[-1]])

        during_collections(add, g._id)
        self.assertEqual(g._id(), copy_of(g)._id())

    def test_augmented_while_a_collection_renews_the_bodies(self):
        # The finaliser gives every production a fresh body list of the same symbols, dropping
        # the one the copy is being made from. Run with the system allocator, so that a sanitizer
        # build sees a use after free.
        code = """if True:
            import sys
            sys.path.insert(0, %r)
            from tests.grammar.test_grammar import augment, grammar
            from tests.grammar.test_grammar_threads import during_collections
            g = grammar("S", [("S", ["a S b", "c"])])

            def renew():
                for productions in g._productions_by_symbol.values():
                    for p in productions:
                        p.__init__(p._head, list(p._production))

            aug = during_collections(renew, lambda: augment(g))
            print(sorted((h.symbol, sorted(" ".join(s.symbol for s in b) for b in bodies))
                         for h, bodies in aug.to_dict().items()))
        """ % ROOT
        self.assertEqual(run_python(code, "0", PYTHONMALLOC="malloc"),
                         "[('S', ['a S b', 'c']), (\"S'\", ['S'])]")


class Collected:
    """Garbage whose finaliser runs `fire`."""
    def __init__(self, fire):
        self.fire, self.cycle = fire, self

    def __del__(self):
        self.fire()


def during_collections(action, call):
    """call(), with `action` run by a finaliser at each collection until it returns. The
    collector's threshold is 1 meanwhile, and the interpreter's stores of freed lists and pairs
    are kept empty: where the interpreter collects at allocations, almost every list or pair
    made comes with a collection."""
    on, hoard = [True], []

    def drain(n):
        hoard.append(([[] for _ in range(n)], [(i, i) for i in range(n)]))

    def fire():
        if on[0]:
            action()
            drain(100)
            Collected(fire)

    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        drain(2000)
        Collected(fire)
        return call()
    finally:
        on[0] = False
        gc.set_threshold(*threshold)
        gc.collect()


if __name__ == "__main__":
    unittest.main()
