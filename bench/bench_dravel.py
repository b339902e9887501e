"""Base lexer speed: characters per second of a `tokens` run over JSON-like text, and how the
cost grows with the text (it should stay linear)."""
import random
import time

from vantrel.automaton.automaton import DFA, State
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.dravel import BaseLexer


class J(TokenType):
    PUNCT = "PUNCT"
    STRING = "STRING"
    NUMBER = "NUMBER"
    KEYWORD = "KEYWORD"
    SPACE = "SPACE"
    INVALID_TOKEN = "INVALID_TOKEN"


SYMBOLS = {}


def symbol(kind: J, text: str) -> Symbol:
    s = SYMBOLS.get(text)
    if s is None:
        s = SYMBOLS[text] = Symbol(text if kind == J.PUNCT else kind.name, True)
    return s


def one_of(chars, kind):
    d = DFA("s", None, set(chars))
    for c in chars:
        d.add_transition(State("s", None), State("f", kind, True), c)
    return d


def runs(chars, kind, first=None):
    first = first or chars
    d = DFA("s", None, set(chars) | set(first))
    for c in first:
        d.add_transition(State("s", None), State("f", kind, True), c)
    for c in chars:
        d.add_transition(State("f", kind, True), State("f", kind, True), c)
    return d


def string_dfa():
    body = "abcdefghijklmnopqrstuvwxyz0123456789 _-"
    d = DFA("s", None, set(body) | {'"'})
    d.add_transition(State("s", None), State("in", None), '"')
    for c in body:
        d.add_transition(State("in", None), State("in", None), c)
    d.add_transition(State("in", None), State("end", J.STRING, True), '"')
    return d


def keywords_dfa(words, kind):
    d = DFA("", None, set("".join(words)))
    for w in words:
        for i, c in enumerate(w):
            last = i == len(w) - 1
            d.add_transition(State(w[:i], None), State(w[: i + 1], kind if last else None, last), c)
    return d


def build():
    lx = BaseLexer(symbol, runs(" \n\t", None))
    lx[1, J.KEYWORD] = keywords_dfa(["true", "false", "null"], J.KEYWORD)
    lx[2, J.PUNCT] = one_of("{}[]:,", J.PUNCT)
    lx[3, J.STRING] = string_dfa()
    lx[4, J.NUMBER] = runs("0123456789", J.NUMBER, "-0123456789")
    lx[5, J.SPACE] = runs(" \n\t", J.SPACE)
    t = time.perf_counter()
    lx.initialize()
    return lx, time.perf_counter() - t


def document(size, seed=7):
    rnd = random.Random(seed)
    parts, total = ["["], 1
    while total < size:
        key = "".join(rnd.choice("abcdefghij") for _ in range(rnd.randint(3, 10)))
        value = rnd.choice([str(rnd.randint(-999, 99999)), '"' + key.upper().lower() + ' x"', "true", "false", "null"])
        item = '\n  {"%s": %s, "n": [%d, %d]},' % (key, value, rnd.randint(0, 99), rnd.randint(0, 9999))
        parts.append(item)
        total += len(item)
    parts.append("\n]")
    return "".join(parts)


def run(lx, text):
    lx.load_text(text)
    t = time.perf_counter()
    n = sum(1 for _ in lx.tokens)
    return n, time.perf_counter() - t


def keyword_lexer(n):
    """One kind per keyword: `initialize` over n kinds."""
    rnd = random.Random(n)
    words = sorted({"".join(rnd.choice("abcdefghijklmnop") for _ in range(rnd.randint(3, 9))) for _ in range(n)})
    members = {f"K{i}": f"K{i}" for i in range(len(words))}
    members["INVALID_TOKEN"] = "INVALID_TOKEN"
    kinds = TokenType("Keywords%d" % n, members)

    def callback(k: kinds, t: str) -> Symbol:
        return None

    lx = BaseLexer(callback, runs(" ", None))
    for i, w in enumerate(words):
        lx[i, kinds[f"K{i}"]] = keywords_dfa([w], kinds[f"K{i}"])
    return lx


def main():
    for n in (100, 200, 400, 800):
        lx = keyword_lexer(n)
        t = time.perf_counter()
        lx.initialize()
        print(f"initialize with {n:>3} keyword kinds: {(time.perf_counter() - t) * 1e3:7.1f} ms, "
              f"{len(lx.dfa.states)} states")

    lx, init = build()
    print(f"initialize: {init * 1e3:.2f} ms, {len(lx.dfa.states)} states in the combined DFA")
    for size in (1 << 18, 1 << 19, 1 << 20):
        text = document(size)
        best = min(run(lx, text) for _ in range(3))
        n, secs = best
        print(f"{len(text):>8} chars {n:>7} tokens  {secs * 1e3:8.1f} ms  "
              f"{len(text) / secs / 1e6:6.2f} M chars/s  {n / secs / 1e6:5.2f} M tokens/s")


if __name__ == "__main__":
    main()
