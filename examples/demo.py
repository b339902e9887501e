"""A tour of what vantrel can do so far: symbols, tokens, error records, the transition table,
and automata built from words, combined, made deterministic, minimised and walked."""
from vantrel.automaton.automaton import Automaton, get_word_automaton, get_word_automaton_with_value
from vantrel.common.enums import ErrorType, TokenType
from vantrel.common.table import Table
from vantrel.common.types import AST, LexicalError, Symbol, SyntaxError, Token


class Kind(TokenType):
    NUMBER = "NUMBER"
    PLUS = "PLUS"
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


def main():
    symbols_and_tokens()
    error_records()
    table()
    automata()


if __name__ == "__main__":
    main()
