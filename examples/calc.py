"""calc: a small language, end to end. Arithmetic with variables, `print`, and blocks marked by
indentation (`repeat n:` runs its block n times, `if e:` runs it when e is not 0).

The text is tokenised by an `IdentedLexer` whose token kinds are regular expressions, parsed by
an LALR(1) parser built from an attributed grammar whose reductors make the syntax tree, and
run by visitors that an `ASTWalker` hands the statements to, under a `Context` that keeps the
variables and collects semantic and runtime errors. A broken program then shows the lexical
and syntax error records with their positions, and a program that parses but fails when run
its runtime and semantic error records."""
import re

from vantrel.analysis.context import Context
from vantrel.analysis.visitor import ASTVisitor, ASTWalker, TraversalStrategy
from vantrel.common.enums import TokenType
from vantrel.common.types import AST, RuntimeError, SemanticError, Symbol
from vantrel.grammar.grammar import AttributedGrammar
from vantrel.lexer.lexer import IdentedLexer
from vantrel.parser.stelmark import ParserBuilder
from vantrel.parser.trevash import ParserType

PROGRAM = """\
width = 6
height = width + 1
repeat 3:
    width = width * 2
    print width
    if width - 24:
        print width / 4
print width * height
print (width - height) * -1
"""

BROKEN = """\
x = 2 $ 3
print (x +
  y = 1
print x / (x - x)
"""

# Right syntax, wrong when run: a division by zero and a name never assigned.
FAILS_WHEN_RUN = """\
a = 1
print a / (a - a)
print b
"""


# ---- tokens ----

class Kind(TokenType):  # every token-kind enumeration needs an INVALID_TOKEN member
    KEYWORD = "KEYWORD"
    NAME = "NAME"
    NUMBER = "NUMBER"
    OP = "OP"
    NEWLINE = "NEWLINE"
    INDENT = "INDENT"
    END = "END"
    INVALID_TOKEN = "INVALID_TOKEN"


def symbol_of(kind: Kind, text: str) -> Symbol:
    """The grammar terminal of a token: keywords and operators by their text."""
    if kind in (Kind.KEYWORD, Kind.OP):
        return Symbol(text, True)
    return Symbol(kind.name, True)


def make_lexer():
    lexer = IdentedLexer(symbol_of, " ")  # single blanks between tokens are skipped
    lexer.add_token_regex(1, Kind.KEYWORD, "print|repeat|if")  # wins over NAME on equal text
    lexer.add_token_regex(2, Kind.NAME, "[a-z_][a-z_0-9]*")
    lexer.add_token_regex(3, Kind.NUMBER, "[0-9]+")
    lexer.add_token_regex(4, Kind.OP, "[=\\+\\-\\*/:\\(\\)]")
    lexer.add_token_regex(5, Kind.NEWLINE, "\n+")  # blank lines join the line break before them
    lexer.add_token_regex(6, Kind.INDENT, "    ")  # one level of indentation
    lexer.set_ident(Kind.INDENT)
    lexer.set_indent_symbol(Symbol("INDENT", True))
    lexer.set_dedent_symbol(Symbol("DEDENT", True))
    lexer.set_eof_token("\0", Kind.END)  # the grammar's end symbol is the terminal "\0"
    # Blanks, tabs and a carriage return at a line's end go (a line of blanks would open and
    # close levels, trailing indentation would be a token); the text ends with a line feed.
    lexer.set_text_sanitize_function(
        lambda text: re.sub(r"[ \t\r]+$", "", text, flags=re.M).removesuffix("\n") + "\n")
    return lexer


# ---- syntax tree and grammar ----

class Node(AST):
    """A syntax-tree node; `parts` are its operands (nodes, or texts for names and operators)."""

    def children(self):
        return [p for p in self.parts if isinstance(p, AST)]


class Block(Node): pass
class Empty(Node): pass
class Assign(Node): pass
class Print(Node): pass
class Repeat(Node): pass
class If(Node): pass
class Binary(Node): pass
class Negate(Node): pass
class Number(Node): pass
class Name(Node): pass


def node(cls, view, *parts):
    """A node spanning the reduced symbols; a reductor's view is valid only during its call."""
    first, last = view[0], view[len(view) - 1]
    n = cls(None, *first.start_position, *last.end_position)
    n.parts = parts
    return n


def more_statements(view):
    """`stmts stmt`: the block made for the first statement grows."""
    block, stmt = view[0], view[1]
    block.parts += (stmt,)
    block.end_position = stmt.end_position
    return block


def make_parser():
    s = {name: Symbol(name) for name in ("program", "stmts", "stmt", "simple", "block", "expr", "term", "factor")}
    t = {name: Symbol(name, True) for name in ("NAME", "NUMBER", "NEWLINE", "INDENT", "DEDENT", "print", "repeat",
                                              "if", "=", "+", "-", "*", "/", ":", "(", ")")}
    g = AttributedGrammar(s["program"])

    def rule(head, body, reductor):
        g._add_attributed_production(s[head], [s.get(x) or t[x] for x in body.split()], reductor)

    rule("program", "stmts", lambda v: v[0])
    rule("stmts", "stmt", lambda v: node(Block, v, v[0]))
    rule("stmts", "stmts stmt", more_statements)
    rule("stmt", "simple NEWLINE", lambda v: v[0])
    rule("stmt", "NEWLINE", lambda v: node(Empty, v))
    rule("stmt", "repeat expr : NEWLINE block", lambda v: node(Repeat, v, v[1], v[4]))
    rule("stmt", "if expr : NEWLINE block", lambda v: node(If, v, v[1], v[4]))
    rule("block", "INDENT stmts DEDENT", lambda v: v[1])
    rule("simple", "NAME = expr", lambda v: node(Assign, v, v[0].text, v[2]))
    rule("simple", "print expr", lambda v: node(Print, v, v[1]))
    for head, op, operand in (("expr", "+", "term"), ("expr", "-", "term"), ("term", "*", "factor"),
                              ("term", "/", "factor")):
        rule(head, f"{head} {op} {operand}", lambda v: node(Binary, v, v[0], v[1].text, v[2]))
    rule("expr", "term", lambda v: v[0])
    rule("term", "factor", lambda v: v[0])
    rule("factor", "NUMBER", lambda v: node(Number, v, int(v[0].text)))
    rule("factor", "NAME", lambda v: node(Name, v, v[0].text))
    rule("factor", "( expr )", lambda v: v[1])
    rule("factor", "- factor", lambda v: node(Negate, v, v[1]))
    return ParserBuilder.build_parser_from_attributed(g, ParserType.LALR1)


# ---- running the tree ----

class Env(Context):
    """Variables, the lines printed, and the runtime errors the base Context leaves to us."""

    def __init__(self):
        super().__init__()
        self.scopes, self.output, self.runtime = [{}], [], []

    def get_runtime_errors(self):
        return list(self.runtime)

    def push_new_scope(self):
        self.scopes.append({})

    def pop_scope(self):
        self.scopes.pop()

    def clear_runtime_errors(self):
        self.runtime.clear()

    def add_runtime_error(self, ast, error):
        self.runtime.append(error)

    def lookup(self, name):
        return next((scope[name] for scope in reversed(self.scopes) if name in scope), None)

    def assign(self, name, value):
        scope = next((scope for scope in reversed(self.scopes) if name in scope), self.scopes[-1])
        scope[name] = value


class InOrder(TraversalStrategy):
    """Hands out the statements of a block, in order."""

    def __init__(self):
        super().__init__(Env)
        self.todo = []

    def init(self, root):
        super().init(root)
        self.todo = list(reversed(root.parts))

    def has_next(self):
        return bool(self.todo)

    def current(self, context):
        return self.todo.pop()

    def reset(self):
        self.todo = []


def evaluate(expr, env):
    """The value of an expression, or None after recording why there is none."""
    if isinstance(expr, Number):
        return expr.parts[0]
    if isinstance(expr, Name):
        value = env.lookup(expr.parts[0])
        if value is None:
            env.add_semantic_error(SemanticError(f"name '{expr.parts[0]}' is not defined",
                                                 *expr.start_position, *expr.end_position))
        return value
    if isinstance(expr, Negate):
        value = evaluate(expr.parts[0], env)
        return None if value is None else -value
    left, op, right = expr.parts
    a, b = evaluate(left, env), evaluate(right, env)
    if a is None or b is None:
        return None
    if op == "/" and b == 0:
        env.add_runtime_error(expr, RuntimeError(env.stack_trace, *expr.start_position, *expr.end_position,
                                                 "division by zero"))
        return None
    if op == "+":
        return a + b
    if op == "-":
        return a - b
    return a * b if op == "*" else a // b


class Run(ASTVisitor):
    """Runs one statement; a block runs under a walker of its own."""

    def __init__(self):
        super().__init__(Env)

    def visit(self, ast, context: Env):
        if isinstance(ast, Assign):
            value = evaluate(ast.parts[1], context)
            if value is not None:
                context.assign(ast.parts[0], value)
        elif isinstance(ast, Print):
            value = evaluate(ast.parts[0], context)
            if value is not None:
                context.output.append(value)
        elif isinstance(ast, (Repeat, If)):
            value = evaluate(ast.parts[0], context)
            times = 0 if value is None else (value if isinstance(ast, Repeat) else int(value != 0))
            context.push_trace(f"{type(ast).__name__.lower()} at line {ast.start_position[0]}")
            for _ in range(times):
                run_block(ast.parts[1], context)
            context.pop_trace()


def run_block(block, env):
    walker = ASTWalker(env, InOrder())
    walker.set_default_visitor(Run())
    walker.walk(block)


# ---- the whole road ----

def position(record):
    line, column = record.start_position
    return f"line {line}, column {column}"


def run(text, lexer, parser):
    lexer.clear_errors()
    parser.reset()
    lexer.load_text(text)
    tree = parser.parse(lexer.tokens)
    env = Env()
    if tree is not None:
        run_block(tree, env)
    by_position = lambda e: e.start_position  # noqa: E731
    return env.output, [e for group in (lexer.errors, parser.errors, env.errors) for e in sorted(group, key=by_position)]


def main():
    lexer, parser = make_lexer(), make_parser()
    print("== calc: a program evaluated")
    print("".join(f"  | {line}\n" for line in PROGRAM.splitlines()), end="")
    output, errors = run(PROGRAM, lexer, parser)
    print("  output:", " ".join(map(str, output)))
    assert not errors, errors

    print("\n== calc: a broken program, its errors with their positions")
    print("".join(f"  | {line}\n" for line in BROKEN.splitlines()), end="")
    _, errors = run(BROKEN, lexer, parser)
    for error in errors:
        print(f"  {position(error)}: {error}")

    # Once the syntax is right, running it reports what goes wrong on the way.
    print("\n== calc: a program that parses but fails when run, its runtime and semantic errors")
    print("".join(f"  | {line}\n" for line in FAILS_WHEN_RUN.splitlines()), end="")
    _, errors = run(FAILS_WHEN_RUN, lexer, parser)
    for error in errors:
        print(f"  {position(error)}: {error}")


if __name__ == "__main__":
    main()
