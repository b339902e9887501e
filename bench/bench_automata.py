"""Minimisation and subset construction at growing sizes: time per size and the growth
factor from one size to the next (about 2x per doubling means near-linear or n log n)."""
import hashlib
import random
import time

from vantrel.automaton.automaton import NFA, State, create_dfa
from vantrel.common.table import Table


def random_dfa(n, k, seed):
    rng = random.Random(seed)
    ids = ["s%d" % i for i in range(n)]
    symbols = ["c%d" % j for j in range(k)]
    states = {State(i, None, rng.random() < 0.3) for i in ids}
    table = Table()
    # A few classes of equivalent states, so that minimisation has merging to do.
    table.from_dict({(i, a): ids[rng.randrange(n)] for i in ids for a in symbols})
    return create_dfa(states, table, ids[0], set(symbols))


def last_symbol_nfa(n, long_ids=False):
    """(a|b)*a(a|b){n}: the loop through epsilon moves, then n + 1 positions. With `long_ids`
    every id is a 64-digit hex digest, as the ids of compiled regexes are."""
    name = (lambda s: hashlib.sha256(s.encode()).hexdigest()) if long_ids else (lambda s: s)
    nfa = NFA(name("loop"), None, {"a", "b"})
    loop = State(name("loop"), None)
    for sym in "ab":
        back = State(name("back-" + sym), None)
        nfa.add_transition(loop, back, sym)
        nfa.add_epsilon_transition(back, loop)
    prev = State(name("p0"), None)
    nfa.add_epsilon_transition(loop, prev)
    for i in range(n + 1):
        nxt = State(name("p%d" % (i + 1)), None, i == n)
        if i == 0:
            nfa.add_transition(prev, nxt, "a")
        else:
            nfa.add_transition(prev, nxt, "a")
            nfa.add_transition(prev, nxt, "b")
        prev = nxt
    return nfa


def timed(fn, repeat=3):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - t
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def report(title, rows):
    print(title)
    prev, prev_size = None, 0
    for label, size, seconds in rows:
        growth = "" if prev is None else "  x%.2f" % (seconds / prev)
        if prev is not None and size >= 4 * prev_size:
            growth += " (x%.2f per doubling)" % ((seconds / prev) ** 0.5)
        print("  %-22s %9d  %8.3f s  %6.2f us/state%s" % (label, size, seconds, seconds / size * 1e6, growth))
        prev, prev_size = seconds, size


def main():
    for k in (2, 64):
        rows = []
        for n in (1000, 4000, 16000, 64000) if k == 2 else (1000, 4000, 16000):
            dfa = random_dfa(n, k, seed=n + k)
            seconds, result = timed(dfa.minimize, repeat=3 if n * k < 500000 else 1)
            rows.append(("n=%d k=%d -> %d" % (n, k, len(result.states)), n, seconds))
        report("minimize, random complete DFA over %d symbols (growth per 4x states)" % k, rows)
    rows = []
    for n in range(8, 15):
        nfa = last_symbol_nfa(n)
        seconds, result = timed(nfa.to_deterministic, repeat=3)
        rows.append(("n=%d" % n, len(result.states), seconds))
    report("to_deterministic, (a|b)*a(a|b){n} (states of the result; growth per doubling)", rows)
    rows = []
    for n in range(8, 15):
        dfa = last_symbol_nfa(n).to_deterministic()
        seconds, result = timed(dfa.minimize, repeat=3)
        rows.append(("n=%d -> %d" % (n, len(result.states)), len(dfa.states), seconds))
    report("minimize the subset DFA of (a|b)*a(a|b){n} (growth per doubling)", rows)
    # Ids as long as a compiled regex's: each subset hashes and holds n + 4 members, so some
    # growth of the cost per state in n is in the result itself.
    rows = []
    for n in range(8, 15):
        nfa = last_symbol_nfa(n, long_ids=True)
        seconds, result = timed(nfa.to_deterministic, repeat=3)
        rows.append(("n=%d" % n, len(result.states), seconds))
    report("to_deterministic, the same with 64-digit ids", rows)


if __name__ == "__main__":
    main()
