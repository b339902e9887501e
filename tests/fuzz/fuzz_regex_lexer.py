"""Random `Lexer`s and `IdentedLexer`s of `vantrel.lexer.lexer`: token kinds from random regexes
with priorities, an ignore pattern, lexical rules and an end-of-input token, over random texts
in several runs.

The `Lexer` stream is compared with a tokenizer written here from the scanning rule: take the
longest run of characters along which some kind can still reach a word of its own (no going
back to an earlier accepting point); the kind is the accepting one of smallest priority, else
the token is invalid; a character that no kind can take is invalid alone, also where a kind
matches the empty text; a token the ignore pattern matches whole is dropped. It walks the kinds'
own DFAs, whose languages are first checked against `re`. The `IdentedLexer` stream is checked
for its invariants: what it delivers besides IDENT and DEDENT is the `Lexer` stream with tokens
left out, the levels balance, positions never go back. Now and then a kind's regex, or the
union of the kinds, is too large to determinise on purpose: the lexer refuses it with
determinisation's size error and stays fit for the next compilation."""
import re

from tests.fuzz.fuzz_lexer import random_text
from tests.fuzz.fuzz_regex import Gen, check_language, random_blow_up
from tests.fuzz.harness import Failure, driver, tolerate, too_large

ALPHABET = ["a", "b", "z", " ", "\n", "\t", "\r"]
IGNORES = [(" ", " "), ("[ \t]", "[ \\t]"), ("( |\r)+", "(?: |\\r)+"), ("\n", "\\n"), ("a b", "a b")]


class Scanner:
    """The expected tokens of texts, from the kinds' DFAs."""

    def __init__(self, kinds, ignore):
        """`kinds` in the order of registration: a later kind takes an earlier one's priority,
        whose text then scans as invalid."""
        holder = {priority: kind for priority, kind, _ in kinds}
        self.kinds = []  # (priority, kind, start, transitions, finals, live, holds its priority)
        for priority, kind, dfa in sorted(kinds, key=lambda k: k[0]):
            trans = dfa.transition_function
            finals = {s.id for s in dfa.states if s.is_accept}
            back = {}
            for (s, _), t in trans.items():
                back.setdefault(t, set()).add(s)
            live, todo = set(finals), list(finals)
            while todo:
                for s in back.get(todo.pop(), ()):
                    if s not in live:
                        live.add(s)
                        todo.append(s)
            self.kinds.append((priority, kind, dfa.start_state.id, trans, finals, live, holder[priority] is kind))
        self.ignore = re.compile(ignore)

    def scan(self, text, invalid):
        """[(kind, text, line, column)] of the tokens not ignored."""
        out, pos, line, col = [], 0, 1, 1
        starts = [k[2] for k in self.kinds]
        while pos < len(text):
            start, states = pos, starts
            while pos < len(text):
                c = text[pos]
                nxt = [k[3].get((s, c)) if s is not None else None for k, s in zip(self.kinds, states)]
                if not any(s is not None and s in k[5] for k, s in zip(self.kinds, nxt)):
                    break
                states, pos = nxt, pos + 1
            taken = text[start:pos]
            alone = not taken
            if alone:
                taken, states = text[pos], starts
                if taken == "\n":
                    line, col = line + 1, 0
                pos += 1
            if alone:  # nothing was matched, whatever the start states accept
                kind = invalid
            else:
                kind = next((k[1] for k, s in zip(self.kinds, states) if s in k[4] and k[6]), invalid)
            if not self.ignore.fullmatch(taken):
                out.append((kind, taken, line, col))
            col += len(taken)
            if "\n" in taken and not alone:  # an invalid token over newlines moves the line too
                line += taken.count("\n")
                col = len(taken) - taken.rindex("\n")
        return out


def token_kinds(rng, Kind, RegexEngine):
    """[(priority, kind, regex, dfa)] of kinds whose language is not empty (the empty word may be in it)."""
    out = []
    members = [Kind.K0, Kind.K1, Kind.K2, Kind.K3]
    priorities = rng.sample(range(1, 20), 4)
    if rng.random() < 0.25:  # a later kind takes an earlier kind's priority
        later = rng.randrange(1, 4)
        priorities[later] = priorities[rng.randrange(later)]
    for priority, kind in zip(priorities, members[: rng.randint(1, 4)]):
        if rng.random() < 0.15:
            regex, lang, alphabet = "\t", {"\t"}, ["\t", "a"]
        else:
            alphabet = rng.sample(ALPHABET, rng.randint(1, 3))
            regex, _, lang = Gen(rng, alphabet, rng.randint(1, 5), n=3).alternation()
        try:
            dfa = RegexEngine.Parse(regex)
        except Exception as e:
            if not too_large(e):
                tolerate(e)
            continue
        if not any(s.is_accept for s in dfa.states):
            continue
        check_language(dfa, lang, alphabet, 3, f"Parse({regex!r})")
        out.append((priority, kind, regex, dfa))
    return out


def span(t):
    return (tuple(t.start_position), tuple(t.end_position))


@driver("lexer", needs=("vantrel.lexer.lexer",))
def lexer_case(rng):
    from vantrel.analysis.lexical import LexicalRule
    from vantrel.common.enums import TokenType
    from vantrel.common.types import LexicalError, Symbol
    from vantrel.lexer.lexer import IdentedLexer, Lexer
    from vantrel.regex.engine import RegexEngine

    class Kind(TokenType):
        K0 = "K0"
        K1 = "K1"
        K2 = "K2"
        K3 = "K3"
        EOF = "EOF"
        INVALID_TOKEN = "INVALID_TOKEN"

    class Refuse(LexicalRule):
        def __init__(self, msg, bad):
            super().__init__(msg)
            self.message, self.bad = msg, bad

        def _check(self, text):
            return self.bad not in text

    def symbol_of(kind: Kind, text: str) -> Symbol:
        return Symbol(kind.name, True)

    kinds = token_kinds(rng, Kind, RegexEngine)
    if not kinds:
        return
    ignore, ignore_py = rng.choice(IGNORES)
    idented = rng.random() < 0.35
    lx = (IdentedLexer if idented else Lexer)(symbol_of, ignore)
    roll = rng.random()
    if roll < 0.03:
        too_large_kind(rng, (IdentedLexer if idented else Lexer)(symbol_of, ignore), Kind, RegexEngine)
    elif roll < 0.05:
        too_large_union(rng, symbol_of, Kind, RegexEngine)
    for priority, kind, regex, _ in kinds:
        if rng.random() < 0.5:
            lx.add_token_regex(priority, kind, regex)
        else:
            lx[priority, kind] = regex
    rules = {}
    for _ in range(rng.randint(0, 2)):
        kind = rng.choice(kinds)[1]
        bad = rng.choice("abz")
        rule = Refuse(f"no {bad} in {kind.name}", bad)
        lx.add_rule(kind, rule)
        rules.setdefault(kind, []).append(rule)
    eof = rng.random() < 0.6
    if eof:
        lx.set_eof_token(rng.choice(["$", "EOF", "\0"]), Kind.EOF)
    indent, dedent = Symbol("INDENT", True), Symbol("DEDENT", True)
    if idented:
        tab = next((k for _, k, regex, _ in kinds if regex == "\t"), rng.choice(kinds)[1])
        lx.set_ident(tab)
        lx.set_indent_symbol(indent)
        lx.set_dedent_symbol(dedent)
    scanner = Scanner([(p, k, d) for p, k, _, d in kinds], ignore_py)

    expected_errors = set()
    loaded = False
    for _ in range(rng.randint(1, 3)):
        text = ""
        if not loaded or rng.random() < 0.8:
            text = random_text(rng)
            if len(text) > 3000:
                text = text[:3000]
            lx.load_text(text)
            loaded = True
        if rng.random() < 0.2:
            lx.clear_errors()
            expected_errors.clear()
        want = scanner.scan(text, Kind.INVALID_TOKEN)
        got = list(lx.tokens)
        if eof:
            if not got or got[-1].type != Kind.EOF:
                raise Failure("the run does not end with the end-of-input token")
            end = got.pop()
        for t in got:
            if t.end_position != (t.start_position[0], t.start_position[1] + len(t.text)) and t.text:
                raise Failure(f"token {t.text!r} spans {span(t)}")
        for a, b in zip(got, got[1:]):
            if tuple(b.start_position) < tuple(a.start_position):
                raise Failure(f"positions go back: {a.text!r} {span(a)} then {b.text!r} {span(b)}")
        if idented:
            check_idented(got, want, indent, dedent, text)
            delivered = [t for t in got if not (t.text in ("IDENT", "DEDENT") and t.symbol in (indent, dedent))]
            want = [(t.type, t.text, *t.start_position) for t in delivered]
        else:
            stream = [(t.type, t.text, *t.start_position) for t in got]
            if stream != want:
                diff = next(i for i, (x, y) in enumerate(zip(stream + [None], want + [None])) if x != y)
                raise Failure(f"text {text[:80]!r}: token {diff} is {(stream + [None])[diff]!r}, "
                              f"expected {(want + [None])[diff]!r}")
        if eof:
            line, col = (got[-1].start_position if got else (1, 1))
            if not idented and span(end) != ((line, col + 1), (line, col + 2)):
                raise Failure(f"end-of-input token at {span(end)} after a last token at {(line, col)}")
        # the error records: invalid tokens and refused texts of the delivered tokens (rules see
        # every token that is not ignored, delivered or not, so only a subset is checked here)
        for kind, tx, line, col in want:
            if kind == Kind.INVALID_TOKEN:
                expected_errors.add(("Invalid token", (line, col), (line, col + len(tx))))
            for rule in rules.get(kind, ()):
                if rule.bad in tx:
                    expected_errors.add((rule.message, (line, col), (line, col + len(tx))))
        errors = lx.errors
        if any(not isinstance(e, LexicalError) for e in errors):
            raise Failure(f"errors holds {errors!r}")
        records = {(e.message, tuple(e.start_position), tuple(e.end_position)) for e in errors}
        missing = expected_errors - records
        if missing and not idented:
            raise Failure(f"text {text[:80]!r}: error records missing: {sorted(missing)[:3]}")


def compiles_afterwards(RegexEngine):
    dfa = RegexEngine.Parse("(a|b)*c")
    check_language(dfa, {"c", "ac", "bc"}, "abc", 2, "Parse('(a|b)*c') after a refusal")


def too_large_kind(rng, lx, Kind, RegexEngine):
    """A kind whose regex may be too large to determinise, on a lexer of its own: registered,
    or refused with the size error."""
    regex = random_blow_up(rng)
    try:
        if rng.random() < 0.5:
            lx.add_token_regex(0, Kind.K3, regex)
        else:
            lx[0, Kind.K3] = regex
    except Exception as e:
        if not too_large(e):
            tolerate(e)
    compiles_afterwards(RegexEngine)


def too_large_union(rng, symbol_of, Kind, RegexEngine):
    """Kinds small alone whose union follows three letters at once: initialize refuses."""
    from vantrel.lexer.lexer import Lexer
    lx = Lexer(symbol_of, " ")
    for priority, (kind, letter) in enumerate(zip([Kind.K0, Kind.K1, Kind.K2], rng.sample("abz0_", 3))):
        lx.add_token_regex(priority, kind, f".*{letter}.{{7,7}}")
    lx.load_text("ab")
    try:
        list(lx.tokens)
    except Exception as e:
        if not too_large(e):
            tolerate(e)
    else:
        raise Failure("the union of three 8-letter windows was not refused")
    compiles_afterwards(RegexEngine)


def check_idented(got, plain, indent, dedent, text):
    level = 0
    rest = iter(plain)
    for t in got:
        if t.text == "IDENT" and t.symbol == indent:
            level += 1
        elif t.text == "DEDENT" and t.symbol == dedent:
            level -= 1
            if level < 0:
                raise Failure(f"text {text[:80]!r}: more DEDENTs than IDENTs")
        else:
            item = (t.type, t.text, *t.start_position)
            if not any(item == p for p in rest):
                raise Failure(f"text {text[:80]!r}: {item!r} is not a token of the plain lexer (in order)")
    if level:
        raise Failure(f"text {text[:80]!r}: {level} level(s) left open at the end")
