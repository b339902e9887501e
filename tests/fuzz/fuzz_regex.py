"""Random regex texts through `RegexEngine.Parse`.

Valid texts come from a grammar of the dialect that writes each expression twice: in the
dialect and in Python's `re`, so the language of the compiled DFA is compared with
`re.fullmatch` on every short word over a small alphabet. Faulty texts are valid ones
mutated (unbalanced, bad bounds, characters outside the dialect, control and non-BMP
characters), long texts and deep nests; each must end in an exception the engine may raise
for it, and leave the shared parser, lexer and walker fit for the next compilation. Some
texts are short on purpose but have huge minimal DFAs: determinisation either compiles them
or refuses them with its size error (`too_large`), quickly; both are sound answers."""
import re
import time

from tests.fuzz.harness import Failure, driver, tolerate, too_large

# Characters the words are made of; specials are written escaped in the dialect.
POOL = ["a", "b", "c", "0", "1", "_", " ", "\t", "\n", "(", ".", "-", "*", "#", "Z"]
ESCAPABLE = set("()[]{}-*+?^|.,")
CLASSES = {
    "\\d": "[0-9]", "\\D": "[^0-9]", "\\w": "[0-9A-Za-z_]", "\\W": "[^0-9A-Za-z_]",
    "\\s": "[ \\t\\n\\r\\x0b\\x0c]", "\\S": "[^ \\t\\n\\r\\x0b\\x0c]", ".": "[^\\n]",
}
# Pieces that mutations insert: structure out of place, bad bounds, and characters outside
# the dialect's alphabet (control, Latin-1, non-BMP, a line separator).
MUTANTS = ["(", ")", "[", "]", "{", "}", "|", "*", "+", "?", "^", "-", ",", "\\", "{1,2}", "{2,}", "{x,1}",
           "{1,99999999999}", "{,}", "[^", "a-", "\x00", "\x01", "\x1b", "\x7f", "\u00e9", "\u2028", "\U0001F600",
           "\U00010000", "\ud800", "()", "[]", "\\q", "\\d"]


def py_char(c):
    return "\\x%02x" % ord(c) if ord(c) < 256 else re.escape(c)


def dialect_char(c):
    return "\\" + c if c in ESCAPABLE else c


class Gen:
    """Writes one random expression as (dialect text, Python pattern, language), the language
    being its words of length up to `n` over `alphabet`. Single characters and sets are judged
    by `re`; the words are composed here, which keeps nested closures cheap to check."""

    def __init__(self, rng, alphabet, budget, n=None):
        self.rng, self.alphabet, self.budget = rng, alphabet, budget
        self.n = n if n is not None else WORD_LENGTH.get(len(alphabet), 3)

    def of_chars(self, pattern):
        compiled = re.compile(pattern)
        return {c for c in self.alphabet if compiled.fullmatch(c)}

    def concat(self, left, right):
        return {u + v for u in left for v in right if len(u) + len(v) <= self.n}

    def star(self, lang):
        out, frontier = {""}, {""}
        while frontier:
            frontier = self.concat(frontier, lang) - out
            out |= frontier
        return out

    def repeat(self, lang, m, n):
        if m > n:
            return set()
        out, power = set(), {""}
        for k in range(n + 1):
            if k >= m:
                out |= power
            power = self.concat(power, lang)
        return out

    def char(self):
        # now and then a character outside the words' alphabet
        c = self.rng.choice(self.alphabet if self.rng.random() < 0.85 else POOL)
        return dialect_char(c), py_char(c)

    def charset(self):
        rng = self.rng
        items, py_items = [], []
        for _ in range(rng.randint(1, 3)):
            lo = rng.choice(self.alphabet if rng.random() < 0.8 else POOL)
            if rng.random() < 0.35:
                hi = rng.choice(self.alphabet if rng.random() < 0.8 else POOL)
                items.append(dialect_char(lo) + "-" + dialect_char(hi))
                if lo <= hi:
                    py_items.append(py_char(lo) + "-" + py_char(hi))
            else:
                items.append(dialect_char(lo))
                py_items.append(py_char(lo))
        complement = rng.random() < 0.3
        text = "[" + ("^" if complement else "") + "".join(items) + "]"
        if not py_items:
            return text, "[\\s\\S]" if complement else "(?!)"
        return text, "[" + ("^" if complement else "") + "".join(py_items) + "]"

    def atom(self):
        """(dialect, python, language)."""
        rng = self.rng
        self.budget -= 1
        roll = rng.random()
        if roll < 0.45 or self.budget <= 0:
            d, p = self.char()
        elif roll < 0.55:
            d = rng.choice(list(CLASSES))
            p = CLASSES[d]
        elif roll < 0.64:
            d, p = self.charset()
        elif roll < 0.7:
            return self.nested_repeat()
        else:
            d, p, lang = self.alternation()
            return "(" + d + ")", "(?:" + p + ")", lang
        return d, p, self.of_chars(p)

    def nested_repeat(self):
        """A group holding a closure under {m,n} with m >= 2, itself under {0,k}, as in
        ((b+){2,2}){0,1}: the closure's moves enter its start again from states that do not
        accept in the inner repetition."""
        rng = self.rng
        d, p, lang = self.atom()
        op = rng.choice("++*")
        d, p = f"({d}{op})", f"(?:{p}){op}"
        lang = self.star(lang) if op == "*" else self.concat(lang, self.star(lang))
        m = rng.randint(2, 3)
        n = rng.randint(m, 3)
        d, p, lang = f"({d}{{{m},{n}}})", f"(?:{p}){{{m},{n}}}", self.repeat(lang, m, n)
        k = rng.randint(1, 2)
        return f"({d}{{0,{k}}})", f"(?:(?:{p}){{0,{k}}})", self.repeat(lang, 0, k)

    def closed(self):
        rng = self.rng
        d, p, lang = self.atom()
        if rng.random() < 0.25:
            m, n = rng.randint(0, 3), rng.randint(0, 3)
            d, p, lang = f"{d}{{{m},{n}}}", f"(?:{p}){{{m},{n}}}" if m <= n else "(?!)", self.repeat(lang, m, n)
        for _ in range(rng.choice([0, 0, 0, 1, 1, 2])):
            op = rng.choice("*+?")
            d, p = d + op, f"(?:{p}){op}"
            lang = (self.star(lang) if op == "*" else self.concat(lang, self.star(lang)) if op == "+"
                    else lang | {""})
        return d, p, lang

    def concatenation(self):
        d, p, lang = self.closed()
        p = f"(?:{p})"
        for _ in range(self.rng.randint(0, 2)):
            d2, p2, lang2 = self.closed()
            d, p, lang = d + d2, p + f"(?:{p2})", self.concat(lang, lang2)
        return d, p, lang

    def alternation(self):
        d, p, lang = self.concatenation()
        for _ in range(0 if self.rng.random() < 0.6 else self.rng.randint(1, 2)):
            d2, p2, lang2 = self.concatenation()
            d, p, lang = d + "|" + d2, f"(?:{p})|(?:{p2})", lang | lang2
        return d, p, lang


WORD_LENGTH = {1: 6, 2: 5, 3: 4}


def random_valid(rng):
    """(dialect text, Python pattern, alphabet of the words, its words up to some length)."""
    alphabet = rng.sample(POOL, rng.randint(1, 3))
    d, p, lang = Gen(rng, alphabet, rng.randint(1, 10)).alternation()
    return d, p, alphabet, lang


def mutate(rng, text):
    chars = list(text)
    for _ in range(rng.randint(1, 3)):
        roll, at = rng.random(), rng.randint(0, len(chars))
        if roll < 0.4:
            chars.insert(at, rng.choice(MUTANTS))
        elif roll < 0.7 and chars:
            del chars[min(at, len(chars) - 1)]
        elif chars:
            chars[min(at, len(chars) - 1)] = rng.choice(MUTANTS)
    return "".join(chars)


def random_faulty(rng):
    roll = rng.random()
    if roll < 0.05:
        k = rng.randint(1, 3000)
        return "(" * k + "a" + ")" * (k - rng.randint(0, 1))          # deep, maybe unbalanced
    if roll < 0.08:
        # long, and faulty at its end: a valid text this long takes the engine too long to
        # compile (its time grows with the square of the length)
        unit = rng.choice(["(", "a", "[", "a|", "\\"])
        # (a backslash would escape an ending of structure, so it ends out of the alphabet)
        return unit * rng.randint(1000, 100000) + rng.choice(["\x00"] if unit == "\\" else [")", "\x00", "|", "]"])
    if roll < 0.12:
        return "".join(rng.choices(MUTANTS, k=rng.randint(0, 12)))
    return mutate(rng, random_valid(rng)[0])


def random_blow_up(rng):
    """A short text whose minimal DFA is huge, or just below the size limit: a window of
    the last letters, few states with huge subsets (overlapping closures), a wide alphabet."""
    c = rng.choice("abxz0_")
    k = rng.randint(12, 24)
    return rng.choice([
        f"[ab]*a[ab]{{{k},{k}}}",
        f".*{c}.{{{k},{k}}}",
        f"[ab]*a[ab]{{{k},{k}}}|.",
        f"({c}?){{{k * 1000},{k * 1000}}}",
        f"(({c}|[\x0c-x]{{{k // 3},{k // 3}}}){{{k // 3},{k // 3}}}{c})*",
        f"(a|b)*a(a|b){{{k // 2},{k // 2}}}(a|b)*b(a|b){{{k // 2},{k // 2}}}",
    ])


# Determinisation refuses within seconds; this bounds it generously, sanitizers included.
BLOW_UP_SECONDS = 60


def words(alphabet, n):
    out = [""]
    frontier = [""]
    for _ in range(n):
        frontier = [w + c for w in frontier for c in alphabet]
        out += frontier
    return out


def accepts(dfa, word, trans=None, finals=None):
    trans = dfa.transition_function if trans is None else trans
    finals = {s.id for s in dfa.states if s.is_accept} if finals is None else finals
    s = dfa.start_state.id
    for c in word:
        s = trans.get((s, c))
        if s is None:
            return False
    return s in finals


def check_language(dfa, lang, alphabet, n, what):
    """Compares the DFA's words up to length n over `alphabet` with `lang`."""
    trans = dfa.transition_function
    finals = {s.id for s in dfa.states if s.is_accept}
    for w in words(alphabet, n):
        if accepts(dfa, w, trans, finals) != (w in lang):
            raise Failure(f"{what}: {'accepts' if w not in lang else 'rejects'} {w!r}")


SHARED = ("lexer", "parser", "regex_walker", "regex_context")


def check_shared_objects_clean(engine, shared):
    if any(getattr(engine, k) is not obj for k, obj in zip(SHARED, shared)):
        raise Failure("a compilation replaced one of the engine's shared objects")
    p = engine.parser
    if p._parsed or p._ast is not None or p.errors or p._stack_ast_top != 0:
        raise Failure("the shared parser keeps state after a compilation")
    if engine.regex_context.get_runtime_errors():
        raise Failure("the shared regex context keeps errors after a compilation")


@driver("regex", needs=("vantrel.regex.engine",))
def regex_case(rng):
    from tests.regex.test_engine_support import minimal_size
    from vantrel.automaton.automaton import DFA
    from vantrel.regex import engine
    from vantrel.regex.engine import RegexEngine, RegexParsingException

    shared = [getattr(engine, k) for k in SHARED]
    for _ in range(rng.randint(1, 4)):
        roll = rng.random()
        if roll < 0.04:
            text = random_blow_up(rng)
            started = time.monotonic()
            try:
                dfa = RegexEngine.Parse(text)
            except Exception as e:
                if not too_large(e):
                    tolerate(e)
            else:
                if type(dfa) is not DFA:
                    raise Failure(f"Parse({text!r}) gave a {type(dfa).__name__}")
            if time.monotonic() - started > BLOW_UP_SECONDS:
                raise Failure(f"Parse({text!r}) took {time.monotonic() - started:.0f} s")
        elif roll < 0.5:
            text, pattern, alphabet, lang = random_valid(rng)
            try:
                dfa = RegexEngine.Parse(text)
            except Exception as e:
                if not too_large(e):
                    tolerate(e)
                check_shared_objects_clean(engine, shared)
                continue
            if type(dfa) is not DFA:
                raise Failure(f"Parse({text!r}) gave a {type(dfa).__name__}")
            if any(dfa.epsilon_transitions.values()):
                raise Failure(f"Parse({text!r}) has epsilon transitions")
            check_language(dfa, lang, alphabet, WORD_LENGTH[len(alphabet)], f"Parse({text!r}), re {pattern!r}")
            # Minimisation keeps the states the start cannot reach. Such a state merges with the
            # dead state, except over an empty alphabet, where [b-a]{0,1} keeps the repetition's
            # own start (and GetRegex refuses the automaton for it).
            if dfa.alphabet and len(dfa.states) <= 120 and len(dfa.states) != minimal_size(dfa):
                raise Failure(f"Parse({text!r}) has {len(dfa.states)} states, the minimal DFA {minimal_size(dfa)}")
            if dfa.alphabet and len(dfa.states) <= 8 and set(dfa.alphabet) <= set("abc01_Z"):
                check_get_regex(RegexEngine, dfa, alphabet, text)
        else:
            text = random_faulty(rng)
            try:
                RegexEngine.Parse(text)
            except (ValueError, NotImplementedError, RegexParsingException) as e:
                tolerate(e, ValueError, NotImplementedError, RegexParsingException)
                if too_large(e):
                    pass
                elif e.args:
                    raise Failure(f"Parse({text[:40]!r}): {type(e).__name__} with a message: {e}")
                if type(e) is NotImplementedError and all(c in PRINTABLE for c in text):
                    raise Failure(f"Parse({text[:40]!r}): NotImplementedError for a text of known characters")
                if isinstance(e, RegexParsingException) and "{" not in text:
                    raise Failure(f"Parse({text[:40]!r}): RegexParsingException without a repetition")
            except Exception as e:
                tolerate(e, OverflowError)
        check_shared_objects_clean(engine, shared)
    # The next compilation owes nothing to what came before.
    check_language(RegexEngine.Parse("(a|b)*c"), {"c", "ac", "bc"}, "abc", 2, "Parse('(a|b)*c') after the case")


PRINTABLE = set("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t\n\r\x0b\x0c")


def check_get_regex(RegexEngine, dfa, alphabet, text):
    if not any(s.is_accept for s in dfa.states):
        return
    try:
        back = RegexEngine.GetRegex(dfa)
    except ValueError as e:
        tolerate(e, ValueError)
        raise Failure(f"GetRegex(Parse({text!r})): {e}") from e
    except Exception as e:
        tolerate(e)
    try:
        compiled = re.compile(back)
    except re.error as e:
        raise Failure(f"GetRegex(Parse({text!r})) = {back!r}, which re refuses: {e}") from e
    trans = dfa.transition_function
    finals = {s.id for s in dfa.states if s.is_accept}
    for w in words(alphabet, 4):
        if accepts(dfa, w, trans, finals) != (compiled.fullmatch(w) is not None):
            raise Failure(f"GetRegex(Parse({text!r})) = {back!r} disagrees on {w!r}")
