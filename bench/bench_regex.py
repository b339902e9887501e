"""Regex engine speed: the module's import (it builds the shared regex parser and lexer), one
compilation of typical token regexes beside the standard `re` compiling the same text, how
the cost of `(a|b)*a(a|b){n,n}` grows with its 2^(n+1)-state minimal DFA, and regex text
from minimal DFAs. Figures are medians of interleaved runs."""
import hashlib
import os
import re
import statistics
import subprocess
import sys
import time

from vantrel.regex.engine import RegexEngine

KEYWORDS = ["and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del", "elif", "else",
            "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda", "nonlocal", "not",
            "or", "pass", "raise", "return", "try", "while", "with", "yield", "case", "match", "type", "print",
            "exec", "begin", "end", "then", "loop", "until", "repeat", "goto", "switch", "default", "static",
            "const", "volatile", "inline"]
TOKENS = [
    ("identifier", "[a-zA-Z_][a-zA-Z0-9_]*"),
    ("number", "\\d+(\\.\\d+)?([eE][\\+\\-]?\\d+)?"),
    # A backslash before a special character escapes it, so the escapes are spelt out.
    ("string with escapes", r'"([^\"]|\"|\n|\t)*"'),
    ("50 keywords", "|".join(KEYWORDS)),
]


def median_time(fn, runs):
    samples = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples)


def interleaved(cases, rounds):
    """Median seconds of each callable, the callables taking turns within every round."""
    samples = [[] for _ in cases]
    for _ in range(rounds):
        for i, fn in enumerate(cases):
            t = time.perf_counter()
            fn()
            samples[i].append(time.perf_counter() - t)
    return [statistics.median(s) for s in samples]


def fresh_import_ms(module, rounds=7):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    env = dict(os.environ)
    out = []
    for _ in range(rounds):
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
        out.append(float(r.stdout) * 1e3)
    return statistics.median(out)


def bench_import():
    engine = fresh_import_ms("vantrel.regex.engine")
    quelmor = fresh_import_ms("vantrel.regex.quelmor")
    stdlib = fresh_import_ms("re, json, decimal")
    print(f"import vantrel.regex.engine: {engine:6.1f} ms (target < 50); its dependencies up to quelmor "
          f"{quelmor:6.1f} ms, so the load-time builds take {engine - quelmor:6.1f} ms; "
          f"yardstick import re, json, decimal {stdlib:5.1f} ms")


def bench_tokens():
    cases = []
    for _, text in TOKENS:
        cases.append(lambda text=text: RegexEngine.Parse(text))
        cases.append(lambda text=text: (re.purge(), re.compile(text)))
    times = interleaved(cases, 41)
    for k, (name, text) in enumerate(TOKENS):
        ours, yard = times[2 * k], times[2 * k + 1]
        states = len(RegexEngine.Parse(text).states)
        print(f"Parse {name:<20} {ours * 1e3:7.3f} ms (target < 1)  {states:4d} states   "
              f"re.compile {yard * 1e3:6.3f} ms  ratio {ours / yard:6.1f}")


def bench_growth():
    previous = None
    print("(a|b)*a(a|b){n,n}:   n   DFA states   ms/compile   us/state   growth per step")
    for n in range(8, 15):
        text = f"(a|b)*a(a|b){{{n},{n}}}"
        runs = 5 if n <= 11 else 3
        secs = median_time(lambda: RegexEngine.Parse(text), runs)
        states = len(RegexEngine.Parse(text).states)
        growth = f"{secs / previous:5.2f}" if previous else "    -"
        target = "  (target < 50 ms)" if n == 11 else ""
        print(f"{'':20} {n:3d} {states:12d} {secs * 1e3:12.1f} {secs / states * 1e6:10.1f}   {growth}{target}")
        previous = secs


def bench_get_regex():
    for text in ["[a-zA-Z_][a-zA-Z0-9_]*", "\\d+(\\.\\d+)?", "(a|b)*abb", "(a|b)*a(a|b){3,3}", "(ab|ba|c)*d{1,4}"]:
        dfa = RegexEngine.Parse(text)
        secs = median_time(lambda: RegexEngine.GetRegex(dfa), 21)
        out = RegexEngine.GetRegex(dfa)
        print(f"GetRegex of Parse({text!r}): {len(dfa.states):3d} states, {secs * 1e3:8.3f} ms, "
              f"{len(out)} characters")


def bench_growth_floor():
    """What the result itself costs per state: every subset state holds its NFA states in a
    new set, which minimisation copies, and is named by the digest of their joined ids. The
    yardstick makes just those sets and digests, from the members that Parse found."""
    print("(a|b)*a(a|b){n,n}:   n   members/state   Parse us/state   sets+digests us/state   ratio")
    for n in range(8, 15):
        text = f"(a|b)*a(a|b){{{n},{n}}}"
        dfa = RegexEngine.Parse(text)
        groups = [list(next(iter(s.value)).value) for s in dfa.states]
        ids = [[m.id for m in g] for g in groups]

        def floor():
            for g, i in zip(groups, ids):
                set(set(g))
                hashlib.sha256("".join(sorted(i)).encode()).hexdigest()

        runs = 5 if n <= 11 else 3
        ours, yard = interleaved([lambda: RegexEngine.Parse(text), floor], runs)
        states = len(groups)
        print(f"{'':20} {n:3d} {sum(map(len, groups)) / states:15.1f} {ours / states * 1e6:16.1f} "
              f"{yard / states * 1e6:23.1f} {ours / yard:7.1f}")


def main():
    bench_import()
    bench_tokens()
    bench_growth()
    bench_growth_floor()
    bench_get_regex()


if __name__ == "__main__":
    main()
