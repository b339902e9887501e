"""Parser builder speed: SLR, LALR(1) and LR(1) tables for the C and Python grammars, and the
throughput of an LALR(1) JSON parser on a generated 1 MB document.

Usage: bench_stelmark.py [c|python|json ...] (default: all); BENCH_LR1=0 skips canonical LR(1)."""
import os
import re
import subprocess
import sys
import time

from vantrel.common.types import Symbol, Token
from vantrel.common.enums import TokenType
from vantrel.grammar.grammar import AttributedGrammar, Grammar
from vantrel.parser.stelmark import ParserBuilder
from vantrel.parser.trevash import ParserType

from benchdata import DATA, available, load_grammar


def load(name):
    return load_grammar(name)


def timed(label, fn):
    ParserBuilder.clear_cache()
    t = time.perf_counter()
    result = fn()
    dt = time.perf_counter() - t
    print(f"  {label:<34} {dt:8.3f} s", flush=True)
    return result


def bench_grammar(name):
    g = load(name + ".y")
    print(f"{name}.y: {sum(len(s) for s in g._productions_by_symbol.values())} productions")
    lr0 = timed("canonical LR(0) collection", lambda: ParserBuilder.get_canonical_lr0_states(g))
    print(f"    {len(lr0)} LR(0) states")
    try:
        timed("SLR tables", lambda: ParserBuilder.get_goto_action_tables_slr(g))
    except Exception as e:  # these grammars are not SLR
        print(f"    SLR: {type(e).__name__}")
    go, action = timed("LALR(1) tables", lambda: ParserBuilder.get_goto_action_tables_lalr(g))
    print(f"    {len({k[0] for k in action})} LALR(1) states, {len(action)} actions")
    timed("LALR(1) parser (plain tables)", lambda: ParserBuilder.build_parser(g, ParserType.LALR1))
    if os.environ.get("BENCH_LR1", "1") != "0":
        go, action = timed("LR(1) tables", lambda: ParserBuilder.get_goto_action_tables_lr1(g))
        print(f"    {len({k[0] for k in action})} LR(1) states, {len(action)} actions")


# JSON: value : object | array | STRING | NUMBER | TRUE | FALSE | NULL, ...
JSON_RULES = [
    ("value", [["object"], ["array"], ["STRING"], ["NUMBER"], ["TRUE"], ["FALSE"], ["NULL"]]),
    ("object", [["LBRACE", "RBRACE"], ["LBRACE", "members", "RBRACE"]]),
    ("members", [["pair"], ["members", "COMMA", "pair"]]),
    ("pair", [["STRING", "COLON", "value"]]),
    ("array", [["LBRACKET", "RBRACKET"], ["LBRACKET", "elements", "RBRACKET"]]),
    ("elements", [["value"], ["elements", "COMMA", "value"]]),
]
PUNCT = {"{": "LBRACE", "}": "RBRACE", "[": "LBRACKET", "]": "RBRACKET", ",": "COMMA", ":": "COLON"}
TOKEN_RE = re.compile(r'\s*(?:(?P<p>[{}\[\],:])|(?P<s>"(?:[^"\\]|\\.)*")|(?P<n>-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)'
                      r'|(?P<k>true|false|null))')


class JsonKind(TokenType):
    TOKEN = 1
    INVALID_TOKEN = 2


def tokens(text, syms):
    out = []
    line, line_start = 1, 0
    pos = 0
    end = len(text.rstrip())
    while pos < end:
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise ValueError("bad JSON at %d" % pos)
        kind = m.lastgroup
        word = m.group(kind)
        start = m.start(kind)
        nl = text.count("\n", pos, start)
        if nl:
            line += nl
            line_start = text.rfind("\n", pos, start) + 1
        if kind == "p":
            name = PUNCT[word]
        elif kind == "s":
            name = "STRING"
        elif kind == "n":
            name = "NUMBER"
        else:
            name = word.upper()
        col = start - line_start
        out.append(Token(word, JsonKind.TOKEN, syms[name], line, col))
        pos = m.end()
    out.append(Token("\0", JsonKind.TOKEN, syms["\0"], line, 0))
    return out


def bench_json():
    terminals = {"LBRACE", "RBRACE", "LBRACKET", "RBRACKET", "COMMA", "COLON", "STRING", "NUMBER", "TRUE", "FALSE",
                 "NULL"}
    syms = {n: Symbol(n, True) for n in terminals}
    for head, _ in JSON_RULES:
        syms[head] = Symbol(head)
    g = AttributedGrammar(syms["value"])
    syms["\0"] = g._end_symbol

    def first_child(view):
        return view[0]

    for head, bodies in JSON_RULES:
        for body in bodies:
            g._add_attributed_production(syms[head], [syms[n] for n in body], first_child)
    parser = timed("JSON LALR(1) parser", lambda: ParserBuilder.build_parser_from_attributed(g, ParserType.LALR1))
    # Growth: the same parser over documents of a quarter, a half and the full megabyte.
    for size in (250_000, 500_000, 1_000_000):
        text = subprocess.run([sys.executable, os.path.join(DATA, "gen_json.py"), str(size)], capture_output=True,
                              text=True, check=True).stdout
        t = time.perf_counter()
        toks = tokens(text, syms)
        t_lex = time.perf_counter() - t
        parser.reset()
        t = time.perf_counter()
        root = parser.parse(toks)
        dt = time.perf_counter() - t
        assert root is not None, "the JSON document did not parse"
        print(f"  JSON: {len(text)} bytes, {len(toks)} tokens; hand tokenizer {t_lex:.3f} s; parse {dt:.3f} s, "
              f"{len(toks) / dt:,.0f} tokens/s, {len(text) / dt / 1e6:.2f} MB/s")


def main(argv):
    which = argv or ["c", "python", "json"]
    for w in which:
        if not available("gen_json.py" if w == "json" else w + ".y"):
            continue
        if w == "json":
            bench_json()
        else:
            bench_grammar(w)


if __name__ == "__main__":
    main(sys.argv[1:])
