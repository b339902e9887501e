"""One lexer, or one parser, shared by several threads against the rule that each belongs to
one thread at a time.

A lexer (a `Lexer` or an `IdentedLexer`) is scanned, loaded, initialised, given kinds and
rules, initialised anew and cleared by several threads at once, which also hand half-read
token runs to one another, while the main thread builds fresh lexers and swaps them in (each
round starts all threads at once on a fresh lexer, the moment a first scan compiles its plan).
A parser is made to parse (token lists, token streams, the tokens of a lexer the threads share
too), reset, drawn, given reductors and constructed anew by several threads at once. Script
code inside the objects' own work (the symbol callback, a lexical rule, a kind's `__eq__`, the
sanitising function, a token stream, a reductor) now and then does the same to the shared
object, or naps there. The switch interval is cut to a microsecond. Exceptions and wrong
tokens or trees are the documented answers; a crash, a hang, a sanitizer report or an internal
error is not. Afterwards, used by one thread alone, the lexer initialised anew scans
as a fresh lexer does, and the parser, reset, parses as a fresh parser does."""
import gc
import random
import sys
import threading
import time

from tests.fuzz.harness import Failure, driver, internal

NEEDS = ("vantrel.lexer.lexer", "vantrel.parser.stelmark", "vantrel.analysis.lexical")
SWITCH_INTERVAL = 1e-6
# Each round ends when its threads have done their operations or this time has passed.
ROUND_SECONDS = 0.02
ROUNDS = 16
CASE_SECONDS = 0.5  # no round starts after this
# A thread that has not ended its round this long after the others is hung.
BARRIER_SECONDS = 20.0
TEXT_CHARS = "ab01_ \t\n$(+*"
REGEXES = ("[a-z]+", "[0-9]+", "a|b", "ab*", "[a-c]{1,2}", "_+", "\\(|\\)", "\\+|\\*", "[ab][01]", "b?a")
EXPRESSION = "1+2*(3+4)*5+(6)"
TOKEN_BOUND = 400  # tokens read from one run; the texts are far shorter
MAX_DEPTH = 2  # how deep script code may go on meddling from inside meddling


class World:
    """What every case shares, made once per process: the enumerations, callbacks and the
    grammar."""
    made = None

    @classmethod
    def get(cls):
        if cls.made is None:
            cls.made = cls()
        return cls.made

    def __init__(self):
        from vantrel.analysis.lexical import LexicalRule
        from vantrel.common.enums import TokenType
        from vantrel.common.types import AST, Symbol
        from vantrel.grammar.grammar import AttributedGrammar

        class Kind(TokenType):
            A = "A"
            B = "B"
            C = "C"
            D = "D"
            NL = "NL"
            TAB = "TAB"
            EOF = "EOF"
            INVALID_TOKEN = "INVALID_TOKEN"

        class Hooked(TokenType):
            """Comparing two kinds runs script code (in the scan plan's compilation too)."""

            def __eq__(self, other):
                meddle("kind")
                return TokenType.__eq__(self, other)

            __hash__ = TokenType.__hash__

        HookedKind = Hooked("HookedKind", [(k.name, k.value) for k in Kind])

        def symbol_plain(kind: Kind, text: str) -> Symbol:
            return symbol_of(kind, text)

        def symbol_hooked(kind: HookedKind, text: str) -> Symbol:
            return symbol_of(kind, text)

        def symbol_calc(kind: Kind, text: str) -> Symbol:
            meddle("symbol")
            return self.terminals.get("num" if kind.name == "A" else text, self.invalid)

        class Rule(LexicalRule):
            def _check(self, text):
                meddle("rule")
                return "0" not in text

        class Value(AST):
            def __init__(self, view, value):
                super().__init__(None, *view[0].start_position, *view[len(view) - 1].end_position)
                self.value = value

        self.Symbol, self.Rule, self.Value = Symbol, Rule, Value
        self.kinds = {"plain": (Kind, symbol_plain), "hooked": (HookedKind, symbol_hooked)}
        self.indent, self.dedent = Symbol("INDENT", True), Symbol("DEDENT", True)
        E, T, F = Symbol("E"), Symbol("T"), Symbol("F")
        self.terminals = {t: Symbol(t, True) for t in ("num", "+", "*", "(", ")")}
        self.end, self.invalid = Symbol("\0", True), Symbol("invalid", True)
        self.symbol_calc = symbol_calc
        num, plus, times, lp, rp = (self.terminals[t] for t in ("num", "+", "*", "(", ")"))

        def value(v, i):
            x = getattr(v[i], "value", None)
            return x if isinstance(x, int) else 0

        self.productions = [
            (E, [E, plus, T], lambda v: Value(v, value(v, 0) + value(v, 2))), (E, [T], lambda v: v[0]),
            (T, [T, times, F], lambda v: Value(v, value(v, 0) * value(v, 2))), (T, [F], lambda v: v[0]),
            (F, [num], lambda v: Value(v, int(v[0].text) if v[0].text.isdigit() else 0)),
            (F, [lp, E, rp], lambda v: v[1])]

        def hooked(reductor):
            def reduce(view):
                meddle("reductor")
                return reductor(view)
            return reduce

        self.grammars = {}
        for name, wrap in (("plain", lambda r: r), ("hooked", hooked)):
            g = AttributedGrammar(E)
            for head, body, reductor in self.productions:
                g._add_attributed_production(head, body, wrap(reductor))
            self.grammars[name] = g
        self.parsers = {}

    def parser(self, kind, how):
        """A fresh parser: built once per table kind and reductors, then constructed anew
        from the tables and given the reductors of the built one."""
        from vantrel.parser.stelmark import ParserBuilder
        from vantrel.parser.trevash import ParserType
        if (kind, how) not in self.parsers:
            built = ParserBuilder.build_parser_from_attributed(self.grammars[how], ParserType[kind])
            # The built parser keys its reductors by the productions' hashes.
            productions = {hash(a[1]): a[1] for a in built._action_table.values() if a[0] == "REDUCE"}
            reductors = {productions[h]: r for h, r in built._reductor_by_production.items()}
            self.parsers[kind, how] = (type(built), built._start_state, dict(built._goto_table),
                                       dict(built._action_table), reductors)
        cls, start, goto, action, reductors = self.parsers[kind, how]
        p = cls(start, dict(goto), dict(action))
        attach(p, reductors)
        return p


def attach(p, reductors):
    from vantrel.common.types import AST, ASTListView
    def declared(reductor):
        def reduce(view: ASTListView) -> AST:
            return reductor(view)
        return reduce

    for production, reductor in reductors.items():
        p[production] = declared(reductor)


# ---- what a case shares between its threads ----

class Shared:
    """The case's shared object (in `box`, swapped by other threads), its failures and the
    half-read token runs the threads hand to one another."""

    def __init__(self, world, what, spec):
        self.world, self.what, self.spec, self.box, self.failures, self.runs = world, what, spec, None, [], []
        self.lock = threading.Lock()  # guards the lists only, never the shared object
        self.reinit = False

    def fail(self, text):
        with self.lock:
            self.failures.append(text)


local = threading.local()


def state():
    return getattr(local, "state", None)


class ThreadState:
    def __init__(self, rng, shared, rate, nap=0.0):
        self.rng, self.shared, self.rate, self.nap, self.depth = rng, shared, rate, nap, 0


def meddle(where):
    """Script code inside the shared object's own work: now and then does one of the thread's
    operations on the shared object, else lets another thread run."""
    st = state()
    if st is None:
        return
    if st.depth >= MAX_DEPTH or st.rng.random() >= st.rate:
        # A nap inside a callback keeps the object mid-operation while the others go on.
        if st.nap and where == "symbol" and st.rng.random() < 0.5:
            time.sleep(st.nap)
        elif st.rng.random() < 0.3:
            time.sleep(0)
        return
    st.depth += 1
    try:
        ops = LEXER_OPS if st.shared.what == "lexer" else PARSER_OPS
        run_op(st, pick(st.rng, ops))
    finally:
        st.depth -= 1


def symbol_of(kind, text):
    """The symbol callback of every lexer: a symbol by kind or by text, or now and then none."""
    meddle("symbol")
    st = state()
    r = st.rng.random() if st else 1.0
    if r < 0.05:
        return None
    w = World.get()
    if kind.name == "INVALID_TOKEN":
        return w.Symbol("invalid", True)
    return w.Symbol(kind.name if r < 0.5 else text, True)


def run_op(st, op):
    """Runs one operation; the library may raise anything but an internal error."""
    try:
        op(st)
    except Failure as f:
        st.shared.fail(str(f))
    except Exception as e:
        if internal(e):
            st.shared.fail(f"{op.__name__}: internal error: {type(e).__name__}: {e}")


def pick(rng, ops):
    return rng.choices(ops[0], ops[1])[0]


# ---- lexers ----

def random_text(rng):
    if rng.random() < 0.15:
        return "".join(rng.choices(["a", "\n", "\t", "\tb", "\n\t\ta"], k=rng.randint(1, 6)))
    return "".join(rng.choices(TEXT_CHARS, k=rng.randint(0, 24)))


def fresh_lexer(world, lexer_spec):
    """A lexer made from the case's description, with its regexes compiled."""
    from vantrel.lexer.lexer import IdentedLexer, Lexer
    cls_name, kinds_name, ignore, regs, eof = lexer_spec
    Kind, symbol = world.kinds[kinds_name]
    lx = (IdentedLexer if cls_name == "IdentedLexer" else Lexer)(symbol, ignore)
    fill(lx, lexer_spec, world)
    return lx


def fill(lx, lexer_spec, world):
    cls_name, kinds_name, ignore, regs, eof = lexer_spec
    Kind, _ = world.kinds[kinds_name]
    for priority, kind, regex in regs:
        lx.add_token_regex(priority, Kind[kind], regex)
    if eof:
        lx.set_eof_token("\0", Kind.EOF)
    if cls_name == "IdentedLexer":
        lx.add_token_regex(20, Kind.NL, "\n")
        lx.add_token_regex(21, Kind.TAB, "\t")
        lx.set_ident(Kind.TAB)
        lx.set_indent_symbol(world.indent)
        lx.set_dedent_symbol(world.dedent)


def lexer_spec(rng):
    kinds = ("A", "B", "C", "D")[: rng.randint(1, 4)]
    regs = tuple((p, k, rng.choice(REGEXES)) for p, k in zip(rng.sample(range(1, 12), len(kinds)), kinds))
    return (rng.choice(["Lexer", "Lexer", "IdentedLexer"]), rng.choice(["plain", "plain", "hooked"]),
            rng.choice([" ", "[ \t]", "_", "\n"]), regs, rng.random() < 0.7)


def lexer(st):
    return st.shared.box


def kind_of(st):
    return st.shared.world.kinds[st.shared.spec[1]][0]


def read(st, run, limit=TOKEN_BOUND):
    for _, token in zip(range(limit), run):
        token.text, token.type, token.symbol, token.start_position  # noqa: B018 - reads them


def op_scan(st):
    lx = lexer(st)
    lx.load_text(random_text(st.rng))
    read(st, lx.tokens)


def op_load_text(st):
    lexer(st).load_text(random_text(st.rng))


def op_tokens(st):
    read(st, lexer(st).tokens)


def op_initialize(st):
    lexer(st).initialize()


def op_partial(st):
    """Reads a few tokens and leaves the run for any thread to go on with."""
    run = lexer(st).tokens
    read(st, run, st.rng.randint(0, 3))
    with st.shared.lock:
        st.shared.runs.append(run)
        if len(st.shared.runs) > 6:
            st.shared.runs.pop(0)


def op_resume(st):
    """Goes on with a run another thread (or a lexer since swapped out) started."""
    with st.shared.lock:
        run = st.rng.choice(st.shared.runs) if st.shared.runs else None
    if run is not None:
        read(st, run, st.rng.randint(1, 40))


def op_add_kind(st):
    Kind = kind_of(st)
    priority, kind = st.rng.randint(1, 12), st.rng.choice([Kind.A, Kind.B, Kind.C, Kind.D])
    regex = st.rng.choice(REGEXES)
    if st.rng.random() < 0.5:
        lexer(st).add_token_regex(priority, kind, regex)
    else:
        lexer(st)[priority, kind] = regex


def op_eof(st):
    lexer(st).set_eof_token(st.rng.choice(["\0", "$"]), kind_of(st).EOF)


def op_errors(st):
    lx = lexer(st)
    if st.rng.random() < 0.5:
        lx.clear_errors()
    else:
        len(lx.errors)


def op_rule(st):
    Kind = kind_of(st)
    lexer(st).add_rule(st.rng.choice([Kind.A, Kind.B, Kind.INVALID_TOKEN]), st.shared.world.Rule("zero"))


def op_dfa(st):
    lexer(st).dfa  # noqa: B018 - the property is the operation


def op_reinit(st):
    """Initialises the shared lexer anew, as a fresh one, in place."""
    lx = lexer(st)
    spec = st.shared.spec
    lx.__init__(st.shared.world.kinds[spec[1]][1], spec[2])
    fill(lx, spec, st.shared.world)


def op_swap(st):
    st.shared.box = fresh_lexer(st.shared.world, st.shared.spec)


def op_indent(st):
    lx = lexer(st)
    if not hasattr(lx, "set_ident"):
        return
    w, Kind = st.shared.world, kind_of(st)
    r = st.rng.random()
    if r < 0.3:
        lx.set_ident(st.rng.choice([Kind.TAB, Kind.A]))
    elif r < 0.6:
        lx.set_indent_symbol(st.rng.choice([w.indent, w.dedent]))
    elif r < 0.8:
        lx.set_dedent_symbol(w.dedent)
    else:
        def sanitize(text):
            meddle("sanitize")
            return text.rstrip(" ") + "\n"
        lx.set_text_sanitize_function(sanitize)


def op_collect(st):
    gc.collect()


def op_sleep(st):
    time.sleep(0)


LEXER_OPS = ([op_scan, op_load_text, op_tokens, op_initialize, op_partial, op_resume, op_add_kind, op_eof,
              op_errors, op_rule, op_dfa, op_reinit, op_swap, op_indent, op_collect, op_sleep],
             [10, 5, 5, 6, 4, 4, 4, 1, 3, 1, 1, 1, 2, 2, 0.2, 2])
# A round's first operation, all threads at once on a fresh lexer.
LEXER_FIRST = ([op_initialize, op_scan, op_load_text, op_tokens, op_partial], [3, 4, 2, 2, 1])


# ---- parsers ----

def token_list(rng, world, good):
    from vantrel.common.types import Token
    Kind, _ = world.kinds["plain"]
    if good:
        words = [c for c in EXPRESSION]
    else:
        words = rng.choices(["1", "+", "*", "(", ")", "2"], k=rng.randint(0, 10))
    tokens = []
    for i, w in enumerate(words):
        sym = world.terminals["num" if w.isdigit() else w]
        tokens.append(Token(w, Kind.A, sym, 1, i + 1))
    tokens.append(Token("\0", Kind.EOF, world.end, 1, len(words) + 1))
    return tokens


def stream(st, tokens):
    for t in tokens:
        meddle("stream")
        yield t


def parser(st):
    return st.shared.box


def op_parse(st):
    tokens = st.rng.choice(st.shared.inputs)
    p = parser(st)
    r = p.parse(stream(st, tokens) if st.rng.random() < 0.3 else tokens)
    if r is not None:
        getattr(r, "value", None)


def op_parse_lexed(st):
    """Parses the tokens of a lexer that the threads share too."""
    lx = st.shared.calc
    lx.load_text(st.rng.choice([EXPRESSION, "2*(3", "1+", "(4)*5)", "7 $ 8"]))
    r = parser(st).parse(lx.tokens)
    if r is not None:
        getattr(r, "value", None)


def op_reset(st):
    parser(st).reset()


def op_draw(st):
    parser(st).set_draw_parse_tree_flag(st.rng.random() < 0.5)


def op_tree(st):
    tree = parser(st).parse_tree
    depth = 0
    while tree is not None and depth < 50:
        tree = tree.childrens[0] if tree.childrens else None
        depth += 1


def op_parse_errors(st):
    p = parser(st)
    len(p.errors), p.syntax_errors  # noqa: B018 - the property is the operation


def op_reductor(st):
    world = st.shared.world
    cls, start, goto, action, reductors = world.parsers[st.shared.spec]
    production = st.rng.choice(list(reductors))
    attach_one = {production: reductors[production]}
    attach(parser(st), attach_one)


def op_parser_reinit(st):
    st.shared.reinit = True
    world = st.shared.world
    cls, start, goto, action, reductors = world.parsers[st.shared.spec]
    p = parser(st)
    p.__init__(start, dict(goto), dict(action))
    if st.rng.random() < 0.8:
        attach(p, reductors)


def op_parser_swap(st):
    st.shared.box = st.shared.world.parser(*st.shared.spec)


PARSER_OPS = ([op_parse, op_parse_lexed, op_reset, op_draw, op_tree, op_parse_errors, op_reductor, op_parser_reinit,
               op_parser_swap, op_collect, op_sleep],
              [10, 3, 5, 2, 2, 2, 1, 0.5, 1, 0.2, 2])
PARSER_FIRST = ([op_parse, op_parse_lexed, op_reset], [3, 1, 1])


# ---- the case ----

def worker(st, plan, start, end, first, ops):
    """Does its operations in each round, all threads starting at once."""
    local.state = st
    try:
        for count in plan:
            start.wait()
            try:
                run_op(st, pick(st.rng, first))
                for _ in range(count):
                    if time.monotonic() >= st.shared.deadline:
                        break
                    run_op(st, pick(st.rng, ops))
            finally:
                with st.shared.lock:
                    st.shared.done += 1
            end.wait()
    except threading.BrokenBarrierError:
        pass  # the main thread gave up on the round and says why
    except BaseException as e:  # noqa: B902 - reported by the main thread
        st.shared.fail(f"a thread ended with {type(e).__name__}: {e}")
        start.abort()
    finally:
        local.state = None


def rounds(rng, shared, first, ops, fresh):
    """Runs the case's rounds: each on a fresh object, all threads starting on it at once,
    the main thread swapping fresh ones in meanwhile. The threads live across the rounds
    (starting a thread is slow under the sanitizer)."""
    n, count = rng.choice([2, 3, 3, 4, 4]), rng.randint(2, 12)
    plans = [[rng.randint(0, count) for _ in range(ROUNDS)] for _ in range(n)]
    start = threading.Barrier(n + 1, timeout=BARRIER_SECONDS)
    end = threading.Barrier(n + 1, timeout=BARRIER_SECONDS)
    states = [ThreadState(random.Random(rng.getrandbits(64)), shared, rng.choice([0.0, 0.02, 0.1]),
                          rng.choice([0.0, 0.0002, 0.0002, 0.001])) for _ in range(n)]
    threads = [threading.Thread(target=worker, args=(st, plan, start, end, first, ops), daemon=True)
               for st, plan in zip(states, plans)]
    swaps, pause = rng.choice([0, 1, 2, 3, 6]), rng.choice([0.0, 0.0, 0.0001])
    for t in threads:
        t.start()
    began = time.monotonic()
    try:
        for _ in range(ROUNDS):
            if time.monotonic() - began >= CASE_SECONDS:
                start.abort()  # the threads end here
                break
            shared.box, shared.done = fresh(), 0
            shared.deadline = time.monotonic() + ROUND_SECONDS
            start.wait()
            for _ in range(swaps):
                if shared.done == n:
                    break
                try:
                    shared.box = fresh()
                except Exception as e:
                    if internal(e):
                        shared.fail(f"a fresh object: internal error: {type(e).__name__}: {e}")
                if pause:
                    time.sleep(pause)
            end.wait()
    except threading.BrokenBarrierError:
        if not shared.failures:
            shared.fail(f"a thread did not end its round within {BARRIER_SECONDS:g} s")
    finally:
        start.abort()
        end.abort()
        limit = time.monotonic() + BARRIER_SECONDS
        for t in threads:
            t.join(max(0.0, limit - time.monotonic()))
        if any(t.is_alive() for t in threads) and not shared.failures:
            shared.fail(f"a thread did not end within {BARRIER_SECONDS:g} s of its last round")
    if shared.failures:
        raise Failure("; ".join(shared.failures[:3]))


def lexer_case(rng, world):
    spec = lexer_spec(rng)
    shared = Shared(world, "lexer", spec)
    texts = [random_text(rng) for _ in range(3)]
    kept = []  # every lexer the case shared, checked afterwards

    def fresh():
        lx = fresh_lexer(world, spec)
        kept.append(lx)
        return lx

    rounds(rng, shared, LEXER_FIRST, LEXER_OPS, fresh)
    shared.runs.clear()
    # Alone again, a lexer initialised anew scans as a fresh one does.
    alone = ThreadState(rng, shared, 0.0)
    local.state = alone
    try:
        lone = fresh_lexer(world, spec)
        want = [scan_alone(lone, text) for text in texts]
        for lx in {id(x): x for x in kept[-2:] + [shared.box]}.values():
            lx.__init__(world.kinds[spec[1]][1], spec[2])
            fill(lx, spec, world)
            got = [scan_alone(lx, text) for text in texts]
            if got != want:
                raise Failure(f"a shared {spec[0]} initialised anew scans {got} where a fresh one scans {want}; "
                              f"kinds {spec}")
    finally:
        local.state = None


def scan_alone(lx, text):
    lx.load_text(text)
    tokens = [(t.type.name, t.text, tuple(t.start_position), tuple(t.end_position)) for t in lx.tokens]
    return tokens, sorted((e.message, tuple(e.start_position)) for e in lx.errors)


def parser_case(rng, world):
    spec = (rng.choice(["SLR", "LR1", "LALR1"]), rng.choice(["plain", "hooked"]))
    shared = Shared(world, "parser", spec)
    world.parser(*spec)
    shared.inputs = [token_list(rng, world, good) for good in (True, True, False, False, rng.random() < 0.5)]
    shared.calc = calc_lexer(world)
    kept = []

    def fresh():
        p = world.parser(*spec)
        kept.append(p)
        return p

    rounds(rng, shared, PARSER_FIRST, PARSER_OPS, fresh)
    # Alone again, a shared parser reset parses as a fresh one does (unless a thread
    # constructed it anew, which may have left it without reductors).
    want = outcome(world.parser(*spec), shared.inputs[0])
    if want[0] != "ok":
        raise Failure(f"a fresh {spec} parser alone: {want}")
    if not shared.reinit:
        for p in {id(x): x for x in kept[-2:] + [shared.box]}.values():
            p.reset()
            p.set_draw_parse_tree_flag(False)
            got = outcome(p, shared.inputs[0])
            if got != want:
                raise Failure(f"a shared {spec} parser reset parses {got} where a fresh one gives {want}")


def calc_lexer(world):
    from vantrel.lexer.lexer import Lexer
    Kind, _ = world.kinds["plain"]
    lx = Lexer(world.symbol_calc, " ")
    lx.add_token_regex(1, Kind.A, "[0-9]+")
    lx.add_token_regex(2, Kind.B, "\\+|\\*|\\(|\\)")
    lx.set_eof_token("\0", Kind.EOF)
    return lx


def outcome(p, tokens):
    try:
        r = p.parse(tokens)
        return ("ok", getattr(r, "value", r))
    except Exception as e:
        if internal(e):
            raise Failure(f"internal error: {type(e).__name__}: {e}") from e
        return ("raised", type(e).__name__, str(e))


@driver("shared", needs=NEEDS)
def shared_case(rng):
    world = World.get()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL)
    try:
        if rng.random() < 0.75:
            lexer_case(rng, world)
        else:
            parser_case(rng, world)
    finally:
        sys.setswitchinterval(interval)
