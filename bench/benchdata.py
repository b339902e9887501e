"""The benchmark grammars and a reader for their format: a `%token` line, a `%start` line, `%%`,
then one production a line, `head : a b ... ;`.

The files are found through the environment variable BENCH_DATA, by default `../shared/bench-data`
beside the checkout (relative to the repository root)."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.environ.get("BENCH_DATA", os.path.join(ROOT, "..", "shared", "bench-data"))


def available(*names):
    """True when every named file is in DATA; otherwise says how to point at the files."""
    missing = [n for n in names if not os.path.isfile(os.path.join(DATA, n))]
    if missing:
        print("  skipped: %s not found in %s; set BENCH_DATA to the folder that holds them "
              "(for example: make bench BENCH_DATA=/path/to/bench-data, or BENCH_DATA=... python3 %s)"
              % (", ".join(missing), os.path.abspath(DATA), os.path.basename(sys.argv[0])), flush=True)
    return not missing


def read_grammar(name):
    """(start name, set of terminal names, [(head name, [body names])]) of DATA/name."""
    with open(os.path.join(DATA, name)) as f:
        text = f.read()
    head, _, rules = text.partition("%%")
    rules = rules.partition("\n%%")[0]  # a second %% ends the rules
    terminals, start = set(), None
    for line in head.splitlines():
        if line.startswith("%token"):
            terminals.update(line.split()[1:])
        elif line.startswith("%start"):
            start = line.split()[1]
    productions = []
    for line in rules.splitlines():
        line = line.strip().rstrip(";").strip()
        if not line:
            continue
        h, _, body = line.partition(":")
        productions.append((h.strip(), [n for n in body.split() if n != "%empty"]))
    return start, terminals, productions


def build_grammar(start, terminals, productions):
    """A Grammar of read_grammar's parts, and its symbols by name."""
    from vantrel.common.types import Symbol
    from vantrel.grammar.grammar import Grammar

    syms = {}

    def sym(n):
        if n not in syms:
            syms[n] = Symbol(n, n in terminals)
        return syms[n]

    g = Grammar(sym(start))
    for head, body in productions:
        g._add_production(sym(head), [sym(n) for n in body])
    return g, syms


def load_grammar(name):
    """A Grammar of DATA/name (or of a path: a name with a folder in it)."""
    return build_grammar(*read_grammar(name))[0]
