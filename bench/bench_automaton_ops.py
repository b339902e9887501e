"""Benchmarks of the automaton operations: a keyword scanner united from word automata,
intersection and complement at growing sizes, and the content identifier of a large
automaton. Each line gives the size, the time and how the time grew against the previous
size (a ratio near the size ratio means linear growth)."""
import random
import sys
import time

from vantrel.automaton import automaton as m
from vantrel.automaton.automaton import DFA, State, Automaton


def timed(fn, repeat=3):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None or dt < best else best
    return best, out


def keywords(n, rnd):
    letters = "abcdefghijklmnopqrstuvwxyz_"
    words = set()
    while len(words) < n:
        words.add("".join(rnd.choice(letters) for _ in range(rnd.randint(2, 10))))
    return sorted(words)


def cycle_dfa(n, k, modulus):
    """Words over {a, b} whose count of a's is a multiple of `modulus`, spread over n states."""
    a = DFA("0", None, {"a", "b"}, True)
    states = [State(str(i), None, i % modulus == 0) for i in range(n)]
    for i in range(n):
        a.add_transition(states[i], states[(i + 1) % n], "a")
        a.add_transition(states[i], states[(i + k) % n], "b")
    return a


def chain_dfa(n):
    a = DFA("0", None, {"a", "b"})
    for i in range(n):
        a.add_transition(State(str(i), None), State(str(i + 1), None, i % 7 == 0), "a" if i % 3 else "b")
    return a


def report(title, rows):
    print(title)
    prev = None
    for size, dt, extra in rows:
        growth = "" if prev is None else "  x%.2f for x%.2f size" % (dt / prev[1], size / prev[0])
        print("  %8d  %8.4f s%s%s" % (size, dt, extra, growth))
        prev = (size, dt)


def main():
    rnd = random.Random(7)
    quick = "--quick" in sys.argv

    rows = []
    for n in (250, 500, 1000) if not quick else (100, 200):
        words = keywords(n, rnd)
        autos = [m.get_word_automaton_with_value(w, w.upper(), True) for w in words]
        dt, u = timed(lambda: Automaton.Union(set(autos)))
        rows.append((n, dt, "  %6d states, %.0f words/s" % (len(u.states), n / dt)))
    report("union of word automata (keyword scanner)", rows)

    rows = []
    for n in (250, 500, 1000) if not quick else (100, 200):
        words = keywords(n, rnd)
        dt, u = timed(lambda: m.get_words_automaton_with_value(words, "KW", True), repeat=1)
        rows.append((n, dt, "  %6d states" % len(u.states)))
    report("get_words_automaton_with_value, words -> NFA", rows)

    rows = []
    for n in (100, 200, 400, 800) if not quick else (50, 100):
        a, b = cycle_dfa(n, 3, 2), cycle_dfa(n // 2 + 1, 5, 3)
        dt, x = timed(lambda: a & b, repeat=1)
        rows.append((n, dt, "  %7d product states" % len(x.states)))
    report("intersection of two cyclic DFAs", rows)

    rows = []
    for n in (5000, 10000, 20000, 40000) if not quick else (1000, 2000):
        a = chain_dfa(n)
        dt, c = timed(lambda: Automaton.Complement(a), repeat=1)
        rows.append((n, dt, "  %6d states" % len(c.states)))
    report("complement of an incomplete DFA", rows)

    rows = []
    for n in (25000, 50000, 100000, 200000) if not quick else (2000, 4000):
        a = chain_dfa(n)
        dt, _ = timed(lambda: a.id)
        rows.append((n, dt, "  %.0f transitions/s" % (n / dt)))
    report("content identifier of a chain", rows)

    rows = []
    for n in (25000, 50000, 100000) if not quick else (2000, 4000):
        a = chain_dfa(n)
        a.add_transition(State(str(n), None), State("0", None), "a")
        dt, _ = timed(lambda: (a.is_empty, a.is_finite), repeat=1)
        rows.append((n, dt, ""))
    report("is_empty and is_finite of a long cycle", rows)


if __name__ == "__main__":
    main()
