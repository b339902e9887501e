"""Random texts and token automata through the base lexer: control characters, characters
outside the BMP, CRLF, long lines, the empty text, and callbacks that load a new text or
re-initialise the lexer while it scans."""
from tests.fuzz.harness import Failure, driver, tolerate

CHARS = ["a", "b", "\n", "\r", " ", "\t", "\x00", "\x1b", "é", "\U0001F600", "\U00010000", "\u2028", "z"]


def token_dfa(rng, DFA, State, kind):
    """Runs of, or exact words over, a few characters; accepting states hold `kind`."""
    chars = rng.sample(CHARS, rng.randint(1, 4))
    if rng.random() < 0.5:
        d = DFA("s", None, set(chars))
        for c in chars:
            d.add_transition(State("s", None), State("f", kind, True), c)
            d.add_transition(State("f", kind, True), State("f", kind, True), c)
        return d
    word = "".join(rng.choices(chars, k=rng.randint(1, 3)))
    d = DFA("", None, set(word))
    for i, c in enumerate(word):
        last = i == len(word) - 1
        d.add_transition(State(word[:i], None), State(word[: i + 1], kind if last else None, last), c)
    return d


def random_text(rng):
    shape = rng.random()
    if shape < 0.05:
        return ""
    if shape < 0.1:
        return rng.choice(CHARS) * rng.randint(1000, 20000)  # one long line (or many line ends)
    text = "".join(rng.choices(CHARS, k=rng.randint(1, 60)))
    return text.replace("\n", "\r\n") if rng.random() < 0.3 else text


@driver("dravel", needs=("vantrel.lexer.dravel",))
def lexer_case(rng):
    from vantrel.automaton.automaton import DFA, State
    from vantrel.common.enums import TokenType
    from vantrel.common.types import Symbol
    from vantrel.lexer import dravel
    from vantrel.lexer.dravel import BaseLexer, LexerNotInitializedException

    refusals = tuple(v for v in vars(dravel).values() if isinstance(v, type) and issubclass(v, Exception))

    class Kind(TokenType):
        ONE = "ONE"
        TWO = "TWO"
        THREE = "THREE"
        INVALID_TOKEN = "INVALID_TOKEN"

    holder = {}
    texts = [random_text(rng) for _ in range(3)]
    meddle = [5 if rng.random() < 0.3 else 0]  # how many more times the callback meddles

    def symbol_of(kind: Kind, text: str) -> Symbol:
        lx = holder.get("lexer")
        if meddle[0] and lx is not None and rng.random() < 0.2:
            meddle[0] -= 1
            action = rng.random()
            if action < 0.5:
                lx.load_text(rng.choice(texts))
            elif action < 0.8:
                lx.initialize()
            else:
                lx[rng.randint(1, 4), rng.choice([Kind.ONE, Kind.TWO])] = token_dfa(rng, DFA, State, Kind.ONE)
        return Symbol(text, True)

    ignore = token_dfa(rng, DFA, State, None) if rng.random() < 0.7 else DFA("s", None, set())
    lx = BaseLexer(symbol_of, ignore)
    holder["lexer"] = lx
    for priority, kind in zip(rng.sample(range(1, 6), 3), [Kind.ONE, Kind.TWO, Kind.THREE]):
        if rng.random() < 0.8:
            lx[priority, kind] = token_dfa(rng, DFA, State, kind)
    try:
        if rng.random() < 0.95:
            lx.initialize()
        for text in texts[: rng.randint(1, 3)]:
            lx.load_text(text)
            scanned = 0
            for token in lx.tokens:
                scanned += 1
                if scanned > 4 * 20000 + 100:
                    raise Failure("the scan does not end")
                if not isinstance(token.text, str) or not token.text:
                    raise Failure(f"token with text {token.text!r}")
    except Failure:
        raise
    except LexerNotInitializedException:
        pass
    except Exception as e:
        tolerate(e, ValueError, TypeError, KeyError, *refusals)
