"""Parser builds, regex compilations and lexer scans in several threads at once.

The switch interval is cut to a microsecond, so threads change inside operations; some
grammars are written with symbols whose `__hash__` and `__eq__` sleep, so a switch also falls
inside the builder's item sets; a thread clears the builder's caches now and then, and the
main thread collects garbage. Each thread builds its own grammars and lexers. Every result (a
parser's tables and reductors, the builder's tables, a refusal's type and arguments, a DFA, a
token stream with its error records) must equal the one the same input gives in the main
thread alone, before or after the threaded part; a grammar with several conflicts may name
any one of them (`other_conflict`)."""
import gc
import sys
import threading
import time

from tests.fuzz.fuzz_grammar import random_grammar
from tests.fuzz.fuzz_regex import mutate, random_valid
from tests.fuzz.harness import Failure, driver, internal

NEEDS = ("vantrel.parser.stelmark", "vantrel.lexer.lexer", "vantrel.regex.engine")
SWITCH_INTERVAL = 1e-6
# How long the threads go on repeating their work (each does all of it at least once).
THREADED_SECONDS = 0.4
KINDS = ("K0", "K1", "K2")
TEXT_CHARS = "ab01_ c\n\t("
VARIANT = {"SLR": "SLR", "LR1": "LR1", "LALR1": "LALR"}


class GrammarSpec:
    """Stands in for the grammar (and tuples for its symbols) while `random_grammar` writes one
    down, so that each thread can build a grammar of its own from it."""
    _end_symbol = ("\0", True, "end")

    def __init__(self, start):
        self.start, self.productions = start, []

    def _add_production(self, head, body):
        self.productions.append((head, tuple(body)))

    def text(self):
        def name(s):
            return "$" if s is self._end_symbol else repr(s[0]) if s[1] else s[0]
        return "; ".join(f"{name(h)} -> {' '.join(map(name, b)) or 'ε'}" for h, b in self.productions)


def spec_symbol(text, terminal=False):
    return (text, terminal)


def symbol_classes():
    from vantrel.common.types import Symbol

    class SlowSymbol(Symbol):
        """Hashing and comparing let other threads run."""

        def __hash__(self):
            time.sleep(0)
            return Symbol.__hash__(self)

        def __eq__(self, other):
            time.sleep(0)
            return Symbol.__eq__(self, other)

    return {"Symbol": Symbol, "SlowSymbol": SlowSymbol}


def reductor(tag):
    def reduce(view):
        return None
    reduce.tag = tag
    return reduce


def make_grammar(spec, sym, attributed):
    from vantrel.grammar.grammar import AttributedGrammar, Grammar
    g = (AttributedGrammar if attributed else Grammar)(sym(*spec.start))

    def symbol(s):
        return g._end_symbol if s is spec._end_symbol else sym(*s)

    for i, (head, body) in enumerate(spec.productions):
        if attributed:
            g._add_attributed_production(symbol(head), [symbol(s) for s in body], reductor(i))
        else:
            g._add_production(symbol(head), [symbol(s) for s in body])
    return g


def canon(v):
    """`v` with symbols, productions, items and states written out by content."""
    from vantrel.common.types import Symbol
    from vantrel.grammar.grammar import Production
    if v is None or isinstance(v, (str, int, float)):
        return v
    if isinstance(v, Symbol):
        return ("symbol", v.symbol, v.is_terminal)
    if isinstance(v, Production):
        return ("production", canon(v._head), canon(list(v._production)))
    if isinstance(v, (tuple, list)):
        return tuple(canon(x) for x in v)
    if isinstance(v, (set, frozenset)):
        return ("set", tuple(sorted((canon(x) for x in v), key=repr)))
    if isinstance(v, dict):
        return ("dict", tuple(sorted(((canon(k), canon(x)) for k, x in v.items()), key=repr)))
    if callable(v) and hasattr(v, "tag"):
        return ("reductor", v.tag)
    name = type(v).__name__
    if name.endswith("State") and hasattr(v, "items"):
        return (name, v.index, canon(v.items))
    if name.endswith("Item"):
        look = v.lookahead if hasattr(v, "lookahead") else getattr(v, "lookaheads", None)
        return (name, canon(v.head), canon(list(v.left)), canon(list(v.right)), canon(look))
    raise Failure(f"no content form for a {name}")


def outcome(run, *args):
    """("ok", the result's form) or ("raised", type, arguments' form)."""
    try:
        return ("ok", run(*args))
    except Exception as e:
        if internal(e):
            raise Failure(f"internal error: {type(e).__name__}: {e}") from e
        return ("raised", type(e).__name__, canon(e.args))


def build(job, specs, classes):
    from vantrel.parser.stelmark import ParserBuilder
    from vantrel.parser.trevash import ParserType
    index, sym, kind, how = job
    g = make_grammar(specs[index], classes[sym], how == "attributed")
    kind = ParserType[kind]
    if how == "tables":
        fn = {ParserType.SLR: ParserBuilder.get_goto_action_tables_slr, ParserType.LR1:
              ParserBuilder.get_goto_action_tables_lr1, ParserType.LALR1: ParserBuilder.get_goto_action_tables_lalr}
        return canon(fn[kind](g))
    p = (ParserBuilder.build_parser_from_attributed if how == "attributed" else ParserBuilder.build_parser)(g, kind)
    return (p._start_state, canon(p._goto_table), canon(p._action_table), canon(p._goto_table_optimized),
            canon(p._action_table_optimized), canon(p._reductor_by_production))


def compile_regex(text):
    from vantrel.regex.engine import RegexEngine
    d = RegexEngine.Parse(text)
    return (type(d).__name__, d.id, d.start_state.id, tuple(sorted(d.alphabet)),
            tuple(sorted((s.id, s.is_accept) for s in d.states)), canon(d.transition_function),
            canon(d.epsilon_transitions))


def scan(spec, Kind):
    from vantrel.common.types import Symbol
    from vantrel.lexer.lexer import Lexer
    kinds, ignore, eof, texts = spec

    def symbol_of(kind: Kind, text: str) -> Symbol:
        time.sleep(0)
        return Symbol(kind.name, True)

    lx = Lexer(symbol_of, ignore)
    for priority, kind, regex in kinds:
        lx.add_token_regex(priority, Kind[kind], regex)
    if eof:
        lx.set_eof_token("\0", Kind.EOF)
    runs = []
    for text in texts:
        lx.load_text(text)
        runs.append(tuple((t.type.name, t.text, tuple(t.start_position), tuple(t.end_position), t.symbol.symbol)
                          for t in lx.tokens))
    errors = tuple((e.message, tuple(e.start_position), tuple(e.end_position)) for e in lx.errors)
    return tuple(runs), errors


def grammar_jobs(rng):
    specs = [random_grammar(rng, GrammarSpec, spec_symbol)[0] for _ in range(rng.randint(1, 4))]
    jobs = set()
    for _ in range(rng.randint(3, 8)):
        jobs.add((rng.randrange(len(specs)), rng.choice(["Symbol", "SlowSymbol"]),
                  rng.choice(["SLR", "LR1", "LALR1"]), rng.choice(["parser", "parser", "attributed", "tables"])))
    return specs, sorted(jobs)


def regex_text(rng):
    text = random_valid(rng)[0]
    return mutate(rng, text) if rng.random() < 0.2 else text


def lexer_spec(rng):
    kinds = [(p, k, random_valid(rng)[0]) for p, k in zip(rng.sample(range(1, 9), 3), KINDS[: rng.randint(1, 3)])]
    texts = tuple("".join(rng.choices(TEXT_CHARS, k=rng.randint(0, 30))) for _ in range(rng.randint(1, 3)))
    return (tuple(kinds), rng.choice([" ", "[ \t]", "\n", "c"]), rng.random() < 0.5, texts)


def worker(jobs, run, results, deadline):
    """Runs the jobs in turn, each at least once, until the deadline."""
    try:
        while True:
            for job in jobs:
                results.append((job, outcome(run, job)))
            if time.monotonic() >= deadline:
                return
    except BaseException as e:  # noqa: B902 - reported by the main thread
        results.append((None, e))


def clearer(stop, pause):
    from vantrel.parser.stelmark import ParserBuilder
    while not stop.wait(pause):
        ParserBuilder.clear_cache()


def describe(job, specs):
    if isinstance(job, tuple) and len(job) == 4 and isinstance(job[0], int):
        index, sym, kind, how = job
        return f"{how} {kind} with {sym}s of [{specs[index].text()}]"
    return repr(job)


@driver("threads", needs=NEEDS)
def threads_case(rng):
    from vantrel.common.enums import TokenType
    from vantrel.parser.stelmark import ParserBuilder

    class Kind(TokenType):
        K0 = "K0"
        K1 = "K1"
        K2 = "K2"
        EOF = "EOF"
        INVALID_TOKEN = "INVALID_TOKEN"

    classes = symbol_classes()
    specs, jobs = grammar_jobs(rng)
    regexes = [regex_text(rng) for _ in range(rng.randint(0, 4))]
    lexers = [lexer_spec(rng) for _ in range(rng.randint(0, 2))]
    runs = {"build": lambda job: build(job, specs, classes), "regex": compile_regex,
            "scan": lambda job: scan(job, Kind)}

    # (kind of run, its jobs) per thread; a grammar may be built in several threads at once
    plan = [("build", rng.sample(jobs, rng.randint(1, len(jobs)))) for _ in range(rng.randint(2, 4))]
    plan += [("regex", rng.sample(regexes, len(regexes))) for _ in range(rng.randint(1, 2)) if regexes]
    plan += [("scan", [spec]) for spec in lexers]

    def alone():
        if rng.random() < 0.5:
            ParserBuilder.clear_cache()
        return {key: outcome(runs[key[0]], key[1]) for key in dict.fromkeys((w, j) for w, todo in plan for j in todo)}

    before = rng.random() < 0.5
    expected = alone() if before else None
    results = [[] for _ in plan]
    stop = threading.Event()
    deadline = time.monotonic() + THREADED_SECONDS
    workers = [threading.Thread(target=worker, args=(todo, runs[what], out, deadline))
               for (what, todo), out in zip(plan, results)]
    threads = workers + [threading.Thread(target=clearer, args=(stop, rng.uniform(0.0005, 0.02)))
                         for _ in range(rng.random() < 0.7)]
    collect = rng.random() < 0.5
    interval = sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL)
    try:
        for t in threads:
            t.start()
        while any(t.is_alive() for t in workers):
            time.sleep(0.005)
            if collect:
                gc.collect()
    finally:
        stop.set()
        for t in threads:
            t.join()
        sys.setswitchinterval(interval)
    if expected is None:
        expected = alone()

    automata = {}
    for (what, _), out in zip(plan, results):
        for job, got in out:
            if job is None:
                raise Failure(f"a {what} thread ended with {type(got).__name__}: {got}") from got
            want = expected[what, job]
            if got != want and not other_conflict(got, want, job, specs, automata):
                raise Failure(f"{what} of {describe(job, specs)} in a thread differs from the same "
                              f"{'before' if before else 'after'} alone:\n  thread: {summary(got, want)}\n"
                              f"  alone:  {summary(want, got)}")


def other_conflict(got, want, job, specs, automata):
    """Whether `got` names another conflict of the grammar than `want` does. Which conflict
    is met first (and so its kind) hangs on the order of the item sets, which the builder's
    caches change."""
    index, _, kind, _ = job
    names = tuple(VARIANT[kind] + c for c in ("ShiftReduceConflictException", "ReduceReduceConflictException"))
    if not (got[0] == want[0] == "raised" and got[1] in names and want[1] in names and len(got[2]) == 4):
        return False
    if (index, kind) not in automata:
        automata[index, kind] = automaton(specs[index], kind)
    states, follow = automata[index, kind]
    state, symbol, a, b = got[2]
    if state not in states or not symbol[2]:
        return False
    items = state[2][1]

    def lookahead(item):
        return follow.get(item[1], ()) if kind == "SLR" else item[4][1] if kind == "LALR1" else (item[4],)

    def reduces(production):
        return any(item[1:4] == (production[1], production[2], ()) and symbol in lookahead(item) for item in items)

    if "ReduceReduce" in got[1]:
        return a != b and reduces(a) and reduces(b)
    if a is None:  # the reduction meets the accept of the augmented start
        shifts = symbol == ("symbol", "\0", True) and any(
            not item[3] and item[1][1] == specs[index].start[0] + "'" for item in items)
    else:
        shifts = a in states and any(item[3][:1] == (symbol,) for item in items)
    return shifts and reduces(b)


def automaton(spec, kind):
    """The content forms of the grammar's states and its follow sets, built alone."""
    from vantrel.common.types import Symbol
    from vantrel.parser.stelmark import ParserBuilder
    g = make_grammar(spec, Symbol, False)
    fn = {"SLR": ParserBuilder.get_canonical_lr0_states, "LR1": ParserBuilder.get_canonical_lr1_states,
          "LALR1": ParserBuilder.get_canonical_lalr_states}[kind]
    follow = {canon(h): canon(g.follow(h))[1] for h in {Symbol(*head) for head, _ in spec.productions}}
    return set(canon(list(fn(g)))), follow


def summary(a, b):
    """`a` shortened to where it differs from `b`."""
    if a[0] != b[0] or a[0] == "raised":
        return repr(a)[:300]
    x, y = a[1], b[1]
    for i, (p, q) in enumerate(zip(x, y)):
        if p != q:
            return f"part {i}: {repr(p)[:300]}"
    return f"{len(x)} parts"
