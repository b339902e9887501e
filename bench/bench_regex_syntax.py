"""Regex syntax speed: building the regex parser (LALR(1) tables of the 27-production grammar)
and the regex lexer (120 token words), and lexing + parsing + translating typical token regexes
into automata. Each figure stands beside the stdlib `re` compiling the same work (cache purged),
interleaved in one run; the ratio is what we compare."""
import ctypes
import keyword
import re
import statistics
import sys
import time

from vantrel.common.types import Symbol, Token
from vantrel.regex import quelmor
from vantrel.regex.enums import ReTokenType

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]


def entry_point(name):
    capsule = quelmor.__entry_points__[name]
    return ctypes.PYFUNCTYPE(ctypes.py_object)(_api.PyCapsule_GetPointer(capsule, _api.PyCapsule_GetName(capsule)))


build_regex_lexer = entry_point("_build_regex_lexer")
build_quelmor = entry_point("_build_quelmor")
get_regex_ast_walker = entry_point("_get_regex_ast_walker")

KEYWORDS = sorted(set(keyword.kwlist) | {"int", "float", "str", "list", "dict", "set", "tuple", "bool", "bytes",
                                         "print", "range", "len", "open", "super", "object", "type"})[:50]
# (name, dialect text, the same language for `re`)
REGEXES = [
    ("identifier", "[a-zA-Z_][a-zA-Z_0-9]*", "[a-zA-Z_][a-zA-Z_0-9]*"),
    ("number", "\\d+(\\.\\d+)?([eE][\\-\\+]?\\d+)?", r"\d+(\.\d+)?([eE][-+]?\d+)?"),
    ("string with escapes", '"([^\\"]|\\\\S|\\\\s)*"', r'"([^\\"]|\\\S|\\\s)*"'),
    ("50 keywords", "|".join(KEYWORDS), "|".join(KEYWORDS)),
    ("(a|b)*a(a|b){12,12}", "(a|b)*a(a|b){12,12}", "(a|b)*a(a|b){12,12}"),
]
TYPICAL = ("identifier", "number", "string with escapes")


def timed(fn, rounds):
    """Median seconds of `rounds` calls of `fn`."""
    samples = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples)


def interleaved(ours, yardstick, rounds, repeat=5):
    """Medians of interleaved runs of two callables."""
    a, b = [], []
    for _ in range(repeat):
        a.append(timed(ours, rounds))
        b.append(timed(yardstick, rounds))
    return statistics.median(a), statistics.median(b)


def main():
    lexer = build_regex_lexer()
    parser = build_quelmor()
    walker, context = get_regex_ast_walker()

    def lex(text):
        lexer.load_text(text)
        tokens = list(lexer.tokens)
        line, column = tokens[-1].start_position
        tokens.append(Token("\0", ReTokenType.SYMBOL, Symbol("\0", True), line, column + 1))
        return tokens

    def parse(tokens):
        root = parser.parse(tokens)
        parser.reset()
        return root

    def translate(text):
        root = parse(lex(text))
        walker.walk(root)
        return root.automaton

    def re_compile(text, flags=0):
        re.purge()
        return re.compile(text, flags)

    print(f"python {sys.version.split()[0]}")
    words = "|".join(re.escape(w) for w in ["\\d", "\\D", "\\s", "\\S", "\\w", "\\W", ".", "*", "+", "|", "?", "^",
                                             "(", ")", "[", "]", "-", "{", "}", ","]) + "|[ -~]"
    t_parser, y_parser = interleaved(build_quelmor, lambda: re_compile(words), 3)
    t_lexer, y_lexer = interleaved(build_regex_lexer, lambda: re_compile(words), 3)
    print(f"_build_quelmor      {t_parser * 1e3:8.2f} ms   (re.compile of the token words {y_parser * 1e3:.3f} ms,"
          f" ratio {t_parser / y_parser:.0f})")
    print(f"_build_regex_lexer  {t_lexer * 1e3:8.2f} ms   (ratio {t_lexer / y_lexer:.0f})")
    total = t_parser + t_lexer
    print(f"both builders       {total * 1e3:8.2f} ms   target < 20 ms: {'met' if total < 0.020 else 'MISSED'}")
    print()
    print(f"{'regex':24} {'lex+parse+translate':>20} {'re.compile':>12} {'ratio':>7}")
    for name, text, python in REGEXES:
        rounds = 20 if "{12" in text or "keywords" in name else 200
        ours, yard = interleaved(lambda: translate(text), lambda: re_compile(python), rounds)
        mark = ""
        if name in TYPICAL:
            mark = "  target < 0.2 ms: " + ("met" if ours < 0.0002 else "MISSED")
        print(f"{name:24} {ours * 1e3:17.3f} ms {yard * 1e3:9.3f} ms {ours / yard:7.1f}{mark}")
    print()
    print("where the time of a typical regex goes (medians, ms):")
    print(f"{'regex':24} {'lex':>8} {'parse':>8} {'walk':>8} {'automaton':>10}")
    for name, text, _ in REGEXES:
        if name not in TYPICAL:
            continue
        tokens = lex(text)
        root = parse(list(tokens))
        parts = [timed(lambda: lex(text), 200), timed(lambda: parse(list(tokens)), 200),
                 timed(lambda: walker.walk(root), 200), timed(lambda: root.automaton, 200)]
        print(f"{name:24} " + " ".join(f"{p * 1e3:8.3f}" for p in parts[:3]) + f" {parts[3] * 1e3:10.3f}")
    growth(translate)


def growth(translate):
    """Long literals and nested closures at doubling sizes. The identifiers of combined automata
    hash their operands' whole content at every step, so a fold of n items costs about n^2
    and n nested closures about n^3 (their result alone holds n^2 / 2 epsilon moves): the
    factor per doubling is near 4 and 8 where the cost is what the ids demand."""
    literal = lambda n: "".join("abc"[i % 3] for i in range(n))
    families = [("literal of n characters", literal, [75, 150, 300, 600]),
                ("n nested stars (...(a)*...)*", lambda n: "(" * n + "a" + ")*" * n, [25, 50, 100, 200])]
    for title, make, sizes in families:
        print()
        print(f"{title}: lex+parse+translate (median of interleaved runs), factor per doubling")
        previous = None
        for n in sizes:
            text = make(n)
            rounds = 3 if n >= 300 or "stars" in title and n >= 200 else 9
            ours, _ = interleaved(lambda: translate(text), lambda: None, rounds, repeat=3)
            factor = f"x{ours / previous:5.2f}" if previous else ""
            print(f"  n = {n:5}  {ours * 1e3:10.2f} ms  {factor}")
            previous = ours
    print("  (a translation may build at most 2000000 states and moves; beyond it raises ValueError)")


if __name__ == "__main__":
    main()
