"""End to end: JSON text tokenised by our lexers, and lexed and parsed into Python values by the
public `Lexer` and an LALR(1) parser, beside a stdlib `re` master-pattern tokenizer in the same
run. Figures are medians of interleaved runs; the ratio to the `re` tokenizer is
what to compare, not the absolute times.

Data: `gen_json.py` of the benchmark data folder (env BENCH_DATA, default `../shared/bench-data`
beside the checkout).

To add a contender, write a function that takes nothing and returns a `tokens(text)` callable
giving an iterable of the results (build the lexer or parser once, outside the timing), and
decorate it with `@contender("name")`; every table below then includes it. Each table times
the results kept in a list (what a caller holding the tokens pays, allocation included) and
the first one also streamed (each result dropped at once: the scanner's own cost). Lexing and
parsing consumes the tokens as they come and keeps only the values, so it can take less time
than lexing with the tokens kept."""
import gc
import importlib.util
import itertools
import json
import os
import re
import statistics
import sys
import time
import tracemalloc

from bench_dravel import J  # the JSON token kinds
from vantrel.automaton.automaton import DFA, State
from vantrel.common.types import AST, Symbol
from vantrel.grammar.grammar import AttributedGrammar
from vantrel.lexer.dravel import BaseLexer
from vantrel.lexer.lexer import Lexer
from vantrel.parser.stelmark import ParserBuilder
from vantrel.parser.trevash import ParserType

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.environ.get("BENCH_DATA", os.path.join(ROOT, "..", "shared", "bench-data"))
RUNS = 5

# ---- the yardstick: one finditer over named groups, one small object per token ----

JSON_PATTERN = re.compile(r"""
    (?P<STRING>"(?:[^"\\\n]|\\.)*")
  | (?P<NUMBER>-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)
  | (?P<KEYWORD>true|false|null)
  | (?P<PUNCT>[{}\[\]:,])
  | (?P<SPACE>[ \t\r\n]+)
  | (?P<INVALID>.)
""", re.VERBOSE | re.DOTALL)


class ReToken:
    __slots__ = ("kind", "text", "line", "column")

    def __init__(self, kind, text, line, column):
        self.kind, self.text, self.line, self.column = kind, text, line, column


def re_tokenize(text):
    line, line_start = 1, 0
    for m in JSON_PATTERN.finditer(text):
        kind = m.lastgroup
        if kind == "SPACE":
            value = m.group()
            n = value.count("\n")
            if n:
                line += n
                line_start = m.start() + value.rindex("\n") + 1
            continue
        yield ReToken(kind, m.group(), line, m.start() - line_start + 1)


# ---- the JSON token kinds as hand-built DFAs for the BaseLexer ----


PRINTABLE = "".join(chr(c) for c in range(32, 127))
DIGITS = "0123456789"
SPACES = " \t\r\n"


class Builder:
    def __init__(self, kind, alphabet):
        self.kind, self.dfa = kind, DFA("s", None, set(alphabet))

    def edge(self, a, b, chars, accept=False):
        for c in chars:
            self.dfa.add_transition(State(a, None, a in self.accepting), State(b, self.kind if accept else None, accept), c)

    def build(self, edges, accepting):
        self.accepting = set(accepting)
        for a, b, chars in edges:
            self.edge(a, b, chars, b in self.accepting)
        return self.dfa


def string_dfa():
    body = "".join(c for c in PRINTABLE if c not in '"\\')
    return Builder(J.STRING, PRINTABLE).build([
        ("s", "in", '"'), ("in", "in", body), ("in", "esc", "\\"), ("esc", "in", PRINTABLE), ("in", "end", '"'),
    ], ["end"])


def number_dfa():
    return Builder(J.NUMBER, DIGITS + "-.eE+").build([
        ("s", "minus", "-"), ("s", "zero", "0"), ("minus", "zero", "0"), ("s", "int", DIGITS[1:]),
        ("minus", "int", DIGITS[1:]), ("int", "int", DIGITS), ("int", "dot", "."), ("zero", "dot", "."),
        ("dot", "frac", DIGITS), ("frac", "frac", DIGITS), ("int", "e", "eE"), ("zero", "e", "eE"),
        ("frac", "e", "eE"), ("e", "sign", "+-"), ("e", "exp", DIGITS), ("sign", "exp", DIGITS), ("exp", "exp", DIGITS),
    ], ["zero", "int", "frac", "exp"])


def keyword_dfa():
    edges, accepting = [], []
    for w in ("true", "false", "null"):
        for i, c in enumerate(w):
            edges.append((w[:i] or "s", w[: i + 1], c))
        accepting.append(w)
    return Builder(J.KEYWORD, "truefalsn").build(edges, accepting)


def punct_dfa():
    return Builder(J.PUNCT, "{}[]:,").build([("s", "p", "{}[]:,")], ["p"])


def space_dfa(kind=J.SPACE):
    return Builder(kind, SPACES).build([("s", "w", SPACES), ("w", "w", SPACES)], ["w"])


def json_base_lexer():
    symbols = {kind: Symbol(kind.name, True) for kind in J}

    def symbol(kind: J, text: str) -> Symbol:
        return symbols[kind]

    lx = BaseLexer(symbol, space_dfa(None))
    lx[1, J.KEYWORD] = keyword_dfa()
    lx[2, J.PUNCT] = punct_dfa()
    lx[3, J.STRING] = string_dfa()
    lx[4, J.NUMBER] = number_dfa()
    lx[5, J.SPACE] = space_dfa()
    lx.initialize()
    return lx


# ---- the same kinds as regex text for the public Lexer, and a JSON grammar over them ----

# A backslash stands for itself only before an ordinary character, so a set of the backslash
# alone is written as the complement of every other printable character.
BACKSLASH = "[^ -\\[\\]-~\t\n\r\x0b\x0c]"
JSON_REGEXES = [
    (1, J.KEYWORD, "true|false|null"),
    (2, J.PUNCT, "[\\{\\}\\[\\]:\\,]"),
    (3, J.STRING, '"([^\\\\"\n]|' + BACKSLASH + '(["/bfnrt]|' + BACKSLASH + '|u[0-9a-fA-F]{4,4}))*"'),
    (4, J.NUMBER, "\\-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][\\+\\-]?[0-9]+)?"),
    # Also the ignore pattern: a run of blanks is then one scan step, skipped whole.
    (5, J.SPACE, "[ \t\r\n]+"),
]


def json_lexer(end=True):
    by_kind = {kind: Symbol(kind.name, True) for kind in J}
    by_text = {c: Symbol(c, True) for c in "{}[]:,"}

    def symbol(kind: J, text: str) -> Symbol:
        return by_text[text] if kind is J.PUNCT else by_kind[kind]

    lx = Lexer(symbol, "[ \t\r\n]+")
    for priority, kind, regex in JSON_REGEXES:
        lx[priority, kind] = regex
    if end:  # SPACE tokens are never delivered, so the kind is free for the end token
        lx.set_eof_token("\0", J.SPACE)
    lx.initialize()
    return lx


class Value(AST):
    """A node carrying the Python value of what it spans."""

    def children(self):
        return []


def json_parser():
    def t(name):
        return Symbol(name, True)

    value, obj, members, pair, arr, elements = (Symbol(n) for n in ("value", "object", "members", "pair", "array",
                                                                     "elements"))
    string, number, keyword = t("STRING"), t("NUMBER"), t("KEYWORD")
    lbrace, rbrace, lbracket, rbracket, colon, comma = (t(c) for c in "{}[]:,")
    keywords = {"true": True, "false": False, "null": None}

    def node(v):
        n = Value(None, 0, 0, 0, 1)
        n.value = v
        return n

    def text_of(token):
        text = token.text
        return json.loads(text) if "\\" in text else text[1:-1]

    def number_of(text):
        return float(text) if "." in text or "e" in text or "E" in text else int(text)

    g = AttributedGrammar(value)
    rules = [
        (value, [string], lambda v: node(text_of(v[0]))),
        (value, [number], lambda v: node(number_of(v[0].text))),
        (value, [keyword], lambda v: node(keywords[v[0].text])),
        (value, [obj], lambda v: v[0]),
        (value, [arr], lambda v: v[0]),
        (obj, [lbrace, rbrace], lambda v: node({})),
        (obj, [lbrace, members, rbrace], lambda v: v[1]),
        (members, [pair], lambda v: node(dict((v[0].value,)))),
        (members, [members, comma, pair], lambda v: v[0].value.update((v[2].value,)) or v[0]),
        (pair, [string, colon, value], lambda v: node((text_of(v[0]), v[2].value))),
        (arr, [lbracket, rbracket], lambda v: node([])),
        (arr, [lbracket, elements, rbracket], lambda v: v[1]),
        (elements, [value], lambda v: node([v[0].value])),
        (elements, [elements, comma, value], lambda v: v[0].value.append(v[2].value) or v[0]),
    ]
    for head, body, reductor in rules:
        g._add_attributed_production(head, body, reductor)
    return ParserBuilder.build_parser_from_attributed(g, ParserType.LALR1)


# ---- contenders ----

CONTENDERS = {}


def contender(name):
    def register(make):
        CONTENDERS[name] = make
        return make
    return register


@contender("re tokenizer")
def make_re():
    return re_tokenize


def lexer_tokens(lx):
    def tokens(text):
        lx.load_text(text)
        return lx.tokens
    return tokens


@contender("BaseLexer")
def make_base_lexer():
    return lexer_tokens(json_base_lexer())


@contender("Lexer (regex kinds)")
def make_lexer():
    return lexer_tokens(json_lexer(end=False))


PARSERS = {"Lexer + LALR(1) parse"}


@contender("Lexer + LALR(1) parse")
def make_lexer_parser():
    """Lexes and parses; its results stand for the tokens that were parsed."""
    lx, parser = json_lexer(), json_parser()
    counts = {}

    def tokens(text):
        lx.load_text(text)
        parser.reset()
        root = parser.parse(lx.tokens)
        if root is None:
            raise SystemExit(f"the JSON text did not parse: {parser.errors[:3]}")
        if id(text) not in counts:
            if root.value != json.loads(text):
                raise SystemExit("the parsed value differs from json.loads")
            lx.load_text(text)
            counts[id(text)] = sum(1 for _ in lx.tokens) - 1
        return itertools.repeat(None, counts[id(text)])
    return tokens


YARDSTICK = "re tokenizer"

# ---- measuring ----


def load_generator():
    path = os.path.join(DATA, "gen_json.py")
    if not os.path.exists(path):
        return None
    found = importlib.util.spec_from_file_location("gen_json", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def kept(results):
    return len(list(results))


def streamed(results):
    return sum(1 for _ in results)


def timed(tokens, text, consume):
    gc.collect()
    t = time.perf_counter()
    n = consume(tokens(text))
    return time.perf_counter() - t, n


def medians(runs, text, repeat=RUNS, consume=kept):
    """Median seconds and token count per contender, the contenders interleaved in each round."""
    times = {name: [] for name in runs}
    counts = {}
    for _ in range(repeat):
        for name, tokens in runs.items():
            secs, n = timed(tokens, text, consume)
            times[name].append(secs)
            counts[name] = n
    return {name: (statistics.median(ts), counts[name]) for name, ts in times.items()}


def table(title, runs, text, repeat=RUNS, consume=kept):
    result = medians(runs, text, repeat, consume)
    base = result[YARDSTICK][0]
    print(f"\n{title}: {len(text):,} chars, median of {repeat} interleaved runs")
    print(f"  {'':<22}{'ms':>9}{'tokens':>10}{'M tokens/s':>12}{'ratio':>8}")
    for name, (secs, n) in result.items():
        print(f"  {name:<22}{secs * 1e3:9.1f}{n:>10}{n / secs / 1e6:12.2f}{secs / base:8.2f}")
    return result


def main():
    gen = load_generator()
    if gen is None:
        print(f"bench_end_to_end: no benchmark data at {DATA} (set BENCH_DATA to the folder holding gen_json.py);"
              " nothing measured")
        return 0
    runs = {name: make() for name, make in CONTENDERS.items()}
    only = set(sys.argv[1:])
    if only:
        runs = {k: v for k, v in runs.items() if k in only or k == YARDSTICK}

    json_text = gen.make(1_000_000)
    table("JSON, about 1 MB, results kept", runs, json_text)
    table("JSON, about 1 MB, results streamed", runs, json_text, consume=streamed)

    # Cost per token against token length: 1-character tokens, then 100-character strings,
    # streamed, so that the figure is the scanner's and not the allocator's.
    short = "[]{}:," * (600_000 // 6)
    long_ = ('"' + "abcdefghij" * 9 + "klmnopqr" + '"') * 6_000
    # These texts are token runs, not JSON documents: the contenders that parse sit out.
    scanners = {name: tokens for name, tokens in runs.items() if name not in PARSERS}
    per = {}
    for label, text in (("1-char tokens", short), ("100-char tokens", long_)):
        per[label] = table(label + ", streamed", scanners, text, consume=streamed)
    print("\n  cost per token, 100-char over 1-char tokens (streamed):")
    for name in scanners:
        one = per["1-char tokens"][name][0] / per["1-char tokens"][name][1]
        hundred = per["100-char tokens"][name][0] / per["100-char tokens"][name][1]
        print(f"  {name:<22}{one * 1e9:8.0f} ns {hundred * 1e9:8.0f} ns  x{hundred / one:.2f}")

    # Peak memory of one run (tracemalloc), beside the size of the text.
    print(f"\n  peak memory of one run over {len(json_text):,} chars, results kept (tracemalloc):")
    for name, tokens in runs.items():
        tracemalloc.start()
        kept(tokens(json_text))
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        print(f"  {name:<22}{peak / 2 ** 20:8.1f} MB")

    # Linearity: ns per character over growing texts.
    sizes = (1 << 18, 1 << 19, 1 << 20, 1 << 22)
    texts = [gen.make(s) for s in sizes]
    for how, consume in (("kept", kept), ("streamed", streamed)):
        print(f"\n  linearity, ns per character, results {how} (median of 3):")
        print(f"  {'':<22}" + "".join(f"{s >> 10:>8} KB" for s in sizes))
        rows = {name: [] for name in runs}
        for text in texts:
            for name, (secs, _) in medians(runs, text, 3, consume).items():
                rows[name].append(secs / len(text) * 1e9)
        for name, row in rows.items():
            print(f"  {name:<22}" + "".join(f"{v:11.1f}" for v in row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
