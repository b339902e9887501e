"""Random grammars through the parser builder (SLR, LR(1), LALR(1)) and the built parsers over
random token streams, with error recovery and reuse of one parser for several texts."""
import re

from tests.fuzz.harness import Failure, driver, tolerate

NEEDS = ("vantrel.parser.stelmark", "vantrel.parser.parser", "vantrel.grammar.grammar")
# Nonterminal and terminal texts: plain, holding blanks, empty, and texts shared by a
# terminal and a nonterminal.
NONTERMINALS = ["S", "A", "B", "C", "A B", " ", "x"]
TERMINALS = ["a", "b", "c", "A", "a b", "", "+"]


REFUSALS = re.compile(r"names the end symbol|share (one|the) identity")


class Runaway(Exception):
    """Raised by the reductors when a parse reduces without bound."""


def random_grammar(rng, Grammar, Symbol):
    nts = rng.sample(NONTERMINALS, rng.randint(1, 4))
    if "S" not in nts:
        nts[0] = "S"
    ts = rng.sample(TERMINALS, rng.randint(1, 4))
    g = Grammar(Symbol("S"))
    productions = 0
    # every nonterminal gets a production: a terminal, epsilon, or only itself again (which
    # leaves it non-productive unless another production helps)
    for head in nts:
        shape = rng.random()
        body = [Symbol(rng.choice(ts), True)] if shape < 0.6 else [] if shape < 0.8 else [Symbol(head)] * 2
        g._add_production(Symbol(head), body)
    for _ in range(rng.randint(1, 8)):
        head = rng.choice(nts)
        shape = rng.random()
        if shape < 0.15:
            body = []                                        # epsilon
        elif shape < 0.3:
            body = [Symbol(head)] + [Symbol(rng.choice(ts), True)]   # left recursion
        elif shape < 0.45:
            body = [Symbol(rng.choice(ts), True), Symbol(head)]      # right recursion
        else:
            body = [Symbol(t, True) if rng.random() < 0.5 else Symbol(n)
                    for t, n in zip(rng.choices(ts, k=3), rng.choices(nts, k=3))][: rng.randint(1, 3)]
        if rng.random() < 0.05:
            body.append(g._end_symbol)                        # the end symbol in a body
        g._add_production(Symbol(head), body)
        productions += 1
    return g, ts


@driver("grammar", needs=NEEDS)
def grammar_case(rng):
    from vantrel.common.enums import TokenType
    from vantrel.common.types import AST, ASTListView, Symbol, Token
    from vantrel.grammar.grammar import Grammar
    from vantrel.parser.parser import ParsingException
    from vantrel.parser.stelmark import ParserBuilder, ParserBuildingConflictException
    from vantrel.parser.trevash import ParserType

    class Kind(TokenType):
        T = 1
        EOF = 2
        INVALID_TOKEN = 3

    g, ts = random_grammar(rng, Grammar, Symbol)
    kind = rng.choice([ParserType.SLR, ParserType.LR1, ParserType.LALR1])
    try:
        p = ParserBuilder.build_parser(g, kind)
    except ParserBuildingConflictException:
        return
    except ValueError as e:
        # the builder's refusals of grammars it cannot build tables for
        tolerate(e, ValueError)
        if not REFUSALS.search(str(e)):
            raise Failure(f"builder ValueError: {e}") from e
        return
    finally:
        if rng.random() < 0.5:
            ParserBuilder.clear_cache()
    count = [0]
    bound = [0]

    def reductor_for(head):
        def reduce(view: ASTListView) -> AST:
            count[0] += 1
            if count[0] > bound[0]:
                raise Runaway()
            if len(view) and rng.random() < 0.5:
                return view[0]
            return AST(head, 1, 0, 1, 1)
        return reduce

    for productions in g._productions_by_symbol.values():
        for production in productions:
            p[production] = reductor_for(production._head)
    for turn in range(rng.randint(1, 3)):  # one parser, several texts
        if turn and rng.random() < 0.8:
            p.reset()
        words = [rng.choice(ts + ["zz"]) for _ in range(rng.randint(0, 8))]
        tokens = [Token(w or "?", Kind.T, Symbol(w, True), 1, 4 * i) for i, w in enumerate(words)]
        tokens.append(Token("\0", Kind.EOF, g._end_symbol, 1, 4 * len(words)))
        count[0], bound[0] = 0, 200 + 50 * len(tokens)
        try:
            p.parse(tokens)
            errors = p.errors
            if not isinstance(errors, list):
                raise AssertionError(f"errors is {type(errors).__name__}")
        except Runaway:
            raise Failure(f"the parse of {words!r} keeps reducing without a shift ({kind})")
        except ParsingException:
            p.reset()
        except ValueError as e:
            if "already readed" not in str(e):  # a parse after the end without a reset
                tolerate(e)
        except Exception as e:
            tolerate(e, ParsingException)
