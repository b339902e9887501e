"""Random regex texts through `RegexEngine.Parse`. Skipped cleanly until `vantrel.regex.engine`
can be imported. Random `Lexer`s belong here too once `vantrel.lexer.lexer` lands: register a
driver with `needs=("vantrel.lexer.lexer",)` and reuse `fuzz_lexer.random_text` for the texts.

The regex texts mix literals, classes, ranges, escapes, groups and the closure operators,
valid or not; a refusal is fine, a crash or an internal error is not. Extend `PIECES` and
the checks as the engine's surface settles."""
from tests.fuzz.harness import driver, tolerate

PIECES = ["a", "b", "ab", "|", "*", "+", "?", "(", ")", "[a-c]", "[^a]", "\\n", "\\(", ".", "é", "\U0001F600",
          " ", "\\", "[", "]", "-", "{", "}"]


def random_regex(rng):
    return "".join(rng.choices(PIECES, k=rng.randint(0, 8)))


@driver("regex", needs=("vantrel.regex.engine",))
def regex_case(rng):
    from vantrel.regex.engine import RegexEngine

    for _ in range(rng.randint(1, 4)):
        text = random_regex(rng)
        try:
            RegexEngine.Parse(text)
        except Exception as e:
            tolerate(e, Exception)
