"""Parse driver speed: 1 MB of generated JSON, tokenised once, parsed into Python values by the
reductors of an LALR(1) parser from `ParserBuilder`.

Beside it, in the same run, the yardstick: a stdlib `re` tokenizer over the same text (one
`finditer` over a master pattern, one namedtuple per token, line and column kept). The figure
that counts is the parse time over the yardstick's time (lex + parse should together stay within
half of the yardstick; the parse is one half of that). A second parse with pass-through reductors
shows the driver's own share.

Usage: bench_parse_driver.py [size in bytes] (default 1000000); BENCH_RUNS sets the number of
interleaved runs (default 5); BENCH_DATA the folder of gen_json.py."""
import collections
import json
import os
import re
import runpy
import statistics
import sys
import time

from vantrel.common.enums import TokenType
from vantrel.common.types import AST, ASTListView, Symbol, Token
from vantrel.grammar.grammar import AttributedGrammar
from vantrel.parser.stelmark import ParserBuilder
from vantrel.parser.trevash import ParserType

from bench_stelmark import JSON_RULES, PUNCT  # the same JSON grammar as the builder's benchmark

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.environ.get("BENCH_DATA", os.path.join(ROOT, "..", "shared", "bench-data"))

TERMINALS = ["LBRACE", "RBRACE", "LBRACKET", "RBRACKET", "COMMA", "COLON", "STRING", "NUMBER", "TRUE", "FALSE", "NULL"]
MASTER = re.compile(r'(?P<ws>\s+)|(?P<p>[{}\[\],:])|(?P<s>"(?:[^"\\\n]|\\.)*")'
                    r'|(?P<n>-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)|(?P<k>true|false|null)|(?P<bad>.)')


class Json(TokenType):
    PUNCT = 1
    STRING = 2
    NUMBER = 3
    KEYWORD = 4
    INVALID_TOKEN = 5


# ---- the yardstick: a stdlib `re` tokenizer ----

Tok = collections.namedtuple("Tok", "kind text line column")


def re_tokenize(text):
    out = []
    append = out.append
    line, line_start = 1, 0
    for m in MASTER.finditer(text):
        kind = m.lastgroup
        if kind == "ws":
            nl = text.count("\n", m.start(), m.end())
            if nl:
                line += nl
                line_start = text.rfind("\n", m.start(), m.end()) + 1
            continue
        append(Tok(kind, m.group(), line, m.start() - line_start))
    return out


# ---- the parser's input: the same tokens as `Token`s, made once ----

def vantrel_tokens(text, syms):
    kinds = {"p": Json.PUNCT, "s": Json.STRING, "n": Json.NUMBER, "k": Json.KEYWORD}
    out = []
    last = (1, 0)
    for t in re_tokenize(text):
        if t.kind == "bad":
            raise ValueError("not JSON at line %d" % t.line)
        name = PUNCT[t.text] if t.kind == "p" else {"s": "STRING", "n": "NUMBER"}.get(t.kind) or t.text.upper()
        out.append(Token(t.text, kinds[t.kind], syms[name], t.line, t.column))
        last = (t.line, t.column + len(t.text))
    out.append(Token("\0", Json.PUNCT, syms["\0"], *last))
    return out


# ---- reductors building Python values ----

class Value(AST):
    """A node carrying the Python value of what it spans."""

    __slots__ = ("value",)


def value_node(symbol, first, last, value):
    node = Value(symbol, *first.start_position, *last.end_position)
    node.value = value
    return node


def json_grammar(value_reductors):
    syms = {n: Symbol(n, True) for n in TERMINALS}
    for head, _ in JSON_RULES:
        syms[head] = Symbol(head)
    g = AttributedGrammar(syms["value"])
    syms["\0"] = g._end_symbol
    for head, bodies in JSON_RULES:
        for body in bodies:
            key = (head, " ".join(body))
            g._add_attributed_production(syms[head], [syms[n] for n in body], value_reductors(syms, key))
    return g, syms


def values(syms, key):
    head, body = key
    s = syms[head]
    if head == "value" and body in ("object", "array"):
        return lambda v: v[0]
    if body == "STRING":
        def string(v):
            t = v[0]
            text = t.text[1:-1]
            return value_node(s, t, t, text if "\\" not in text else json.loads(t.text))
        return string
    if body == "NUMBER":
        def number(v):
            t = v[0]
            x = t.text
            return value_node(s, t, t, float(x) if "." in x or "e" in x or "E" in x else int(x))
        return number
    if body in ("TRUE", "FALSE", "NULL"):
        constant = {"TRUE": True, "FALSE": False, "NULL": None}[body]
        return lambda v: value_node(s, v[0], v[0], constant)
    if body in ("LBRACE RBRACE", "LBRACKET RBRACKET"):
        empty = dict if body.startswith("LBRACE ") else list
        return lambda v: value_node(s, v[0], v[1], empty())
    if body in ("LBRACE members RBRACE", "LBRACKET elements RBRACKET"):
        def container(v):
            node = v[1]
            return value_node(s, v[0], v[2], node.value)
        return container
    if body == "pair":
        def members(v):
            pair = v[0]
            return value_node(s, pair, pair, {pair.value[0]: pair.value[1]})
        return members
    if body == "members COMMA pair":
        def more_members(v):
            node, pair = v[0], v[2]
            node.value[pair.value[0]] = pair.value[1]
            return node
        return more_members
    if body == "STRING COLON value":
        return lambda v: value_node(s, v[0], v[2], (json.loads(v[0].text), v[2].value))
    if body == "value":
        return lambda v: value_node(s, v[0], v[0], [v[0].value])
    if body == "elements COMMA value":
        def more_elements(v):
            node = v[0]
            node.value.append(v[2].value)
            return node
        return more_elements
    raise AssertionError(key)


def pass_through(syms, key):
    def first(view: ASTListView) -> AST:
        return view[0]
    return first


def load_text(size):
    # Run as a file: nothing is written beside the shared data.
    return runpy.run_path(os.path.join(DATA, "gen_json.py"))["make"](size)


def main(argv):
    if not os.path.isfile(os.path.join(DATA, "gen_json.py")):
        print(f"bench_parse_driver: no gen_json.py in {os.path.abspath(DATA)}; set BENCH_DATA to the folder "
              "that holds it. Skipped.")
        return 0
    size = int(argv[0]) if argv else 1_000_000
    runs = int(os.environ.get("BENCH_RUNS", "5"))
    text = load_text(size)

    g, syms = json_grammar(values)
    parser = ParserBuilder.build_parser_from_attributed(g, ParserType.LALR1)
    g2, syms2 = json_grammar(pass_through)
    bare = ParserBuilder.build_parser_from_attributed(g2, ParserType.LALR1)
    ParserBuilder.clear_cache()
    toks = vantrel_tokens(text, syms)
    toks2 = vantrel_tokens(text, syms2)

    # Check once that the values are right.
    root = parser.parse(toks)
    assert root is not None and not parser.syntax_errors, "the JSON document did not parse"
    assert root.value == json.loads(text), "the reductors built other values than json.loads"
    del root

    def time_re():
        t = time.perf_counter()
        re_tokenize(text)
        return time.perf_counter() - t

    def time_parse(p, ts):
        p.reset()
        t = time.perf_counter()
        r = p.parse(ts)
        dt = time.perf_counter() - t
        assert r is not None
        return dt

    yard, parse, driver = [], [], []
    for _ in range(runs):
        yard.append(time_re())
        parse.append(time_parse(parser, toks))
        driver.append(time_parse(bare, toks2))
    y, p, d = statistics.median(yard), statistics.median(parse), statistics.median(driver)
    n = len(toks)
    print(f"JSON {len(text):,} bytes, {n:,} tokens; medians of {runs} interleaved runs")
    print(f"  re tokenizer (yardstick)        {y * 1e3:8.1f} ms  {n / y / 1e6:6.2f} M tokens/s")
    print(f"  parse into values (reductors)   {p * 1e3:8.1f} ms  {n / p / 1e6:6.2f} M tokens/s  "
          f"ratio {p / y:.2f} of the yardstick")
    print(f"  parse, pass-through reductors   {d * 1e3:8.1f} ms  {n / d / 1e6:6.2f} M tokens/s  "
          f"ratio {d / y:.2f} of the yardstick")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
