"""The benchmark grammars beside the checkout (shared/bench-data) and a reader for their format:
a `%token` line, a `%start` line, `%%`, then one production a line, `head : a b ... ;`."""
import os

DATA = os.environ.get("BENCH_DATA", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared",
                                                 "bench-data"))


def read_grammar(name):
    """(start name, set of terminal names, [(head name, [body names])]) of DATA/name."""
    with open(os.path.join(DATA, name)) as f:
        text = f.read()
    head, _, rules = text.partition("%%")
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
