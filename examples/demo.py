"""What vantrel does: first a small language end to end (calc.py: regex token kinds, an
indentation-aware lexer, an LALR(1) parser with reductors, visitors under a context, error
records with positions), then a tour of the pieces: symbols, tokens, error records, the
transition table, automata built from words, combined, made deterministic, minimised and
walked, and a parser fed with tokens made by hand."""
import calc
from vantrel.automaton.automaton import Automaton, get_word_automaton, get_word_automaton_with_value
from vantrel.common.enums import ErrorType, TokenType
from vantrel.common.table import Table
from vantrel.common.types import AST, LexicalError, Symbol, SyntaxError, Token
from vantrel.grammar.grammar import AttributedGrammar
from vantrel.parser.stelmark import ParserBuilder
from vantrel.parser.trevash import ParserType


class Kind(TokenType):
    NUMBER = "NUMBER"
    PLUS = "PLUS"
    TIMES = "TIMES"
    INVALID_TOKEN = "INVALID_TOKEN"


def section(title):
    print(f"\n== {title}")


def symbols_and_tokens():
    section("symbols and tokens")
    number, plus, expr = Symbol("number", True), Symbol("+", True), Symbol("expr")
    print("terminals:", number, plus, "| nonterminal:", expr, "| end symbol is terminal U+0000:",
          Symbol("\0", True).is_terminal)
    tokens = [Token("12", Kind.NUMBER, number, 1, 0), Token("+", Kind.PLUS, plus, 1, 3),
              Token("345", Kind.NUMBER, number, 1, 5)]
    for t in tokens:
        print(f"  {t.type.name:<7} {t.text!r:<6} {t.start_position} -> {t.end_position}")
    print("INVALID_TOKEN equals its text:", Kind.INVALID_TOKEN == "INVALID_TOKEN")
    node = AST(expr, 1, 0, 1, 8)
    print("node", node, "spans", node.start_position, node.end_position)


def error_records():
    section("error records")
    errors = {LexicalError("Invalid token", 2, 4, 2, 5), SyntaxError("unexpected '+'", 3, 0, 3, 1),
              LexicalError("Invalid token", 2, 4, 2, 5)}
    for e in sorted(errors, key=str):
        print(" ", e)
    print("records equal by value, so the set holds", len(errors))
    print("kinds:", ", ".join(format(k, "") for k in ErrorType))


def table():
    section("two-key table")
    t = Table()
    t["q0", "a"] = "q1"
    t["q1", "b"] = "q0"
    print("items:", t.items)
    print("to_dict:", t.to_dict())


def automata():
    section("automata")
    keywords = ["if", "in", "int", "for"]
    # One word automaton per keyword, each accepting state carrying its keyword's kind.
    words = {get_word_automaton_with_value(w, w.upper(), True) for w in keywords}
    scanner = Automaton.Union(words)
    print(f"union of {len(words)} word automata: {type(scanner).__name__} with {len(scanner.states)} states")
    dfa = scanner.to_deterministic()
    print(f"deterministic: {len(dfa.states)} states; minimal: {len(dfa.minimize().states)} states")
    for word in ["int", "in", "i", "for", "fort"]:
        accepted = dfa.accept(list(word))
        for ch in word:
            dfa.walk(ch)
        # A subset state's value is the set of NFA states it stands for; the accepting ones
        # carry the keyword's kind.
        kinds = sorted(st.value for st in dfa.current_state.value if st.is_accept) if accepted else []
        dfa.reset()
        print(f"  {word!r:<7} accepted={accepted!s:<5} kinds={kinds}")
    letters = get_word_automaton("a") | get_word_automaton("b")
    ab_star = Automaton.KleeneStar(letters).to_deterministic().minimize()
    print("(a|b)* accepts '', 'abba', not 'abc':",
          ab_star.accept([]), ab_star.accept(list("abba")), ab_star.accept(list("abc")))
    ends_in_ab = Automaton.Concat(Automaton.KleeneStar(letters), get_word_automaton("ab"))
    both = (ab_star & ends_in_ab.to_deterministic()).minimize()
    print(f"(a|b)*ab: {len(both.states)} minimal states; accepts 'bab': {both.accept(list('bab'))};"
          f" its complement accepts 'ba': {Automaton.Complement(both).accept(list('ba'))}")


class Value(AST):
    """A syntax-tree node that carries the value of its subexpression."""

    def children(self):
        return []


def evaluated(view, symbol, value):
    # A reductor gets a view of the body's nodes; the new node spans them all.
    first, last = view[0], view[len(view) - 1]
    node = Value(symbol, *first.start_position, *last.end_position)
    node.value = value
    return node


def arithmetic_parser():
    expr, term, factor = Symbol("E"), Symbol("T"), Symbol("F")
    num, plus, times = Symbol("num", True), Symbol("+", True), Symbol("*", True)
    g = AttributedGrammar(expr)
    g._add_attributed_production(expr, [expr, plus, term], lambda v: evaluated(v, expr, v[0].value + v[2].value))
    g._add_attributed_production(expr, [term], lambda v: evaluated(v, expr, v[0].value))
    g._add_attributed_production(term, [term, times, factor], lambda v: evaluated(v, term, v[0].value * v[2].value))
    g._add_attributed_production(term, [factor], lambda v: evaluated(v, term, v[0].value))
    g._add_attributed_production(factor, [num], lambda v: evaluated(v, factor, int(v[0].text)))
    kinds = {"+": (Kind.PLUS, plus), "*": (Kind.TIMES, times)}

    def tokens(text):
        result, column = [], 0
        for word in text.split():
            kind, symbol = kinds.get(word, (Kind.NUMBER, num))
            column = text.index(word, column)
            result.append(Token(word, kind, symbol, 1, column))
            column += len(word)
        # The end of input is a token of the grammar's end symbol.
        result.append(Token("\0", Kind.INVALID_TOKEN, g._end_symbol, 1, column + 1))
        return result

    return ParserBuilder.build_parser_from_attributed(g, ParserType.LALR1), tokens


def parsing():
    section("LALR(1) parsing of tokens made by hand")
    parser, tokens = arithmetic_parser()
    for text in ["2 + 3 * 4", "2 * 3 + 4 * 5", "2 + * 4"]:
        parser.reset()
        root = parser.parse(tokens(text))
        if root is not None:
            print(f"  {text!r:<16} = {root.value}   (root {root}, spans {root.start_position} -> {root.end_position})")
        else:
            print(f"  {text!r:<16} not accepted: {'; '.join(str(e) for e in parser.errors)}")


def main():
    calc.main()
    symbols_and_tokens()
    error_records()
    table()
    automata()
    parsing()


if __name__ == "__main__":
    main()
