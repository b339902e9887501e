"""Grammar analysis speed: construction, FIRST, FOLLOW and the identifier on the bench grammars."""
import sys
import time

import vantrel.grammar.grammar  # noqa: F401  (loaded here, so no timing counts the import)
from benchdata import available, build_grammar, read_grammar


def timed(label, fn, repeat=1):
    t = time.perf_counter()
    for _ in range(repeat):
        r = fn()
    dt = time.perf_counter() - t
    print("  %-44s %10.3f ms%s" % (label, dt * 1000, "" if repeat == 1 else "  (%d calls, %.2f us each)" % (repeat, dt / repeat * 1e6)))
    return r


def bench(name, copies=1):
    start, terminals, prods = read_grammar(name)
    if copies > 1:  # disjoint renamed copies joined under one start: the cost as the grammar grows
        big = []
        for c in range(copies):
            rn = lambda n: n if n in terminals else "%s_%d" % (n, c)
            big += [(rn(h), [rn(n) for n in body]) for h, body in prods]
            big.append(("ROOT", [rn(start)]))
        prods, start = big, "ROOT"
    print("%s x%d: %d productions" % (name, copies, len(prods)))
    g, syms = timed("construction", lambda: build_grammar(start, terminals, prods))
    nts = [s for s in syms.values() if not s.is_terminal]
    timed("first analysis + FIRST of every nonterminal", lambda: [g.first([s]) for s in nts])
    timed("FOLLOW of every nonterminal", lambda: [g.follow(s) for s in nts])
    timed("_id (first call)", g._id)
    timed("_id (cached)", g._id, 10000)
    end = g._end_symbol
    seqs = [body[1:] + [end] for ps in g._productions_by_symbol.values() for p in ps for body in [p._production] if body]
    timed("first(rest + lookahead) of every production", lambda: [g.first(s) for s in seqs])
    g._add_production(g._start_symbol, [g._start_symbol])
    timed("first after one more production", lambda: g.first([g._start_symbol]))


if __name__ == "__main__":
    if not available("c.y", "python.y"):
        sys.exit(0)
    bench("c.y")
    bench("python.y")
    for k in (4, 16):
        bench("python.y", k)
