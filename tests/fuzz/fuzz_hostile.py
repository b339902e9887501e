"""Hostile scripts: objects whose constructor never ran, and script code that changes or
re-initialises an object while one of its operations runs (overrides, the __hash__ and
__eq__ of ids and symbols, a replaced `sha256`). Refusals are fine; a crash, a SystemError or
an error reported as an internal one is not."""
import gc
import hashlib
import importlib

from tests.fuzz.harness import driver, tolerate
from tests.fuzz.fuzz_automaton import random_automaton
from vantrel.automaton import automaton as fa
from vantrel.automaton.automaton import DFA, NFA, Automaton, State
from vantrel.common import types as types_module
from vantrel.common.table import Table
from vantrel.common.types import Symbol
from vantrel.grammar.grammar import AttributedGrammar, Grammar

MODULES = ["vantrel.common.table", "vantrel.common.types", "vantrel.automaton.automaton", "vantrel.grammar.grammar",
           "vantrel.parser.oskel", "vantrel.parser.fennick", "vantrel.parser.merrow", "vantrel.parser.parser",
           "vantrel.parser.stelmark", "vantrel.analysis.context", "vantrel.analysis.visitor",
           "vantrel.analysis.lexical", "vantrel.lexer.dravel", "vantrel.regex.syntax", "vantrel.regex.engine",
           "vantrel.lexer.lexer"]
# Methods that only end the process or wait; never called at random.
SKIP = {"__init_subclass__", "__subclasshook__", "__reduce__", "__reduce_ex__", "__getstate__", "__setstate__",
        "__sizeof__", "__format__", "__dir__", "__class__", "__delattr__", "__setattr__"}


class Chaos:
    """Called from script code inside operations; now and then changes one of its targets."""

    def __init__(self, rng, rate):
        self.rng, self.rate, self.targets, self.busy, self.fired = rng, rate, [], False, 0

    def __call__(self, *_):
        if self.busy or not self.targets or self.rng.random() >= self.rate:
            return
        self.busy = True
        try:
            target = self.rng.choice(self.targets)
            mutations = AUTOMATON_MUTATIONS if isinstance(target, Automaton) else GRAMMAR_MUTATIONS
            self.rng.choice(mutations)(self.rng, target)
            self.fired += 1
        except Exception:
            pass
        finally:
            self.busy = False


def reinit(rng, a):
    base = DFA if isinstance(a, DFA) else NFA
    base.__init__(a, rng.choice(["z", "q0", "s"]), None, set(rng.choice(["a", "ab", "yz"])))


AUTOMATON_MUTATIONS = [
    reinit,
    lambda rng, a: a.add_transition(State(rng.choice(["q0", "q1", "n"]), None, True), State("q1", None), "a"),
    lambda rng, a: a.add_epsilon_transition(State("q0", None), State(rng.choice(["q1", "e"]), None)),
    lambda rng, a: a.make_complete(),
    lambda rng, a: a.restore_to_before_complete(),
    lambda rng, a: a.extend_alphabet({rng.choice("abxy")}),
    lambda rng, a: a.reset(),
    lambda rng, a: gc.collect(),
]


def grammar_reinit(rng, g):
    type(g).__mro__[-3].__init__(g, Symbol(rng.choice("SAB")))


GRAMMAR_MUTATIONS = [
    grammar_reinit,
    lambda rng, g: g._add_production(Symbol(rng.choice("SAB")), [Symbol(rng.choice("aAB"), rng.random() < 0.5)]),
    lambda rng, g: setattr(g, rng.choice(["_productions_by_symbol", "_symbols", "_terminals", "_non_terminals"]),
                           rng.choice([None, {}, set(), []])),
    lambda rng, g: g.first([Symbol("S")]),
    lambda rng, g: gc.collect(),
]


class Hook:
    """The chaos that hashing and comparing an Evil* object runs (None: nothing)."""
    chaos = None


def chaotic(base):
    """A subclass of `base` whose __hash__ and __eq__ run the chaos first."""
    def __hash__(self):
        if Hook.chaos:
            Hook.chaos()
        return base.__hash__(self)

    def __eq__(self, other):
        if Hook.chaos:
            Hook.chaos()
        return base.__eq__(self, other)

    return type("Evil" + base.__name__, (base,), {"__hash__": __hash__, "__eq__": __eq__})


EvilStr = chaotic(str)
EvilSymbol = chaotic(Symbol)
EvilValue = chaotic(object)


class EvilTargets(list):
    """Epsilon targets given to create_nfa as a list whose iteration runs the chaos."""

    def __iter__(self):
        for item in list.__iter__(self):
            if Hook.chaos:
                Hook.chaos()
            yield item


AUTOMATON_OVERRIDES = ["next", "closure", "has_transition", "make_complete", "restore_to_before_complete",
                       "add_transition", "reset", "extend_alphabet"]
DFA_OVERRIDES = ["walk", "accept", "minimize"]
NFA_OVERRIDES = ["add_epsilon_transition", "to_deterministic"]
GRAMMAR_OVERRIDES = ["_derives_in_epsilon", "_make_firsts", "_make_follows", "_add_production", "_id", "first",
                     "follow", "to_dict"]


def hostile_class(rng, base, names, chaos):
    """A subclass of `base` overriding some of `names`: each runs the base operation, then chaos."""
    namespace = {}
    for name in rng.sample(names, rng.randint(1, len(names))):
        def op(self, *args, _name=name):
            result = getattr(base, _name)(self, *args)
            chaos()
            return result
        namespace[name] = op
    return type("Hostile" + base.__name__, (base,), namespace)


def evil_automaton(rng, chaos):
    """A random automaton of a hostile subclass; its alphabet (and, when made through
    create_dfa / create_nfa, its table keys) may hold EvilStr symbols."""
    plain = random_automaton(rng, rng.choice(["a", "ab"]), max_states=4)
    deterministic = isinstance(plain, DFA)
    base = DFA if deterministic else NFA
    cls = hostile_class(rng, base, AUTOMATON_OVERRIDES + (DFA_OVERRIDES if deterministic else NFA_OVERRIDES), chaos)
    odd = EvilStr if rng.random() < 0.6 else str
    trans, eps = plain.transition_function, plain.epsilon_transitions
    start = plain.start_state
    a = cls(start.id, start.value, {odd(c) for c in plain.alphabet}, start.is_accept)
    by_id = {s.id: State(s.id, EvilValue() if rng.random() < 0.3 else s.value, s.is_accept) for s in plain.states}
    if rng.random() < 0.3:
        # through the module functions, which take the table as given
        t = Table()
        t.from_dict({(f, odd(c)): to for (f, c), to in trans.items()})
        sigma = {odd(c) for c in plain.alphabet}
        if deterministic:
            made = fa.create_dfa(set(by_id.values()), t, start.id, sigma)
        else:
            if rng.random() < 0.5:
                eps = {f: EvilTargets(ts) for f, ts in eps.items()}
            made = fa.create_nfa(set(by_id.values()), t, eps, start.id, sigma)
        a.__init__(start.id, start.value, set(), start.is_accept)
        return made if rng.random() < 0.5 else a
    for (f, c), t in trans.items():
        a.add_transition(by_id[f], by_id[t], c)
    for f, ts in eps.items():
        for t in ts:
            a.add_epsilon_transition(by_id[f], by_id[t])
    return a


def automaton_operations(rng, a, b):
    return rng.choice([
        lambda: a.to_deterministic() if isinstance(a, NFA) else a.minimize(),
        lambda: (a.to_deterministic() if isinstance(a, NFA) else a).minimize(),
        lambda: a.minimize([set(a.states)]) if isinstance(a, DFA) else a.to_deterministic(),
        lambda: a.minimize([set(a.states), set(list(a.states)[:1])]) if isinstance(a, DFA) else a.is_empty,
        lambda: Automaton.Union({a, b}), lambda: Automaton.Intersection({a, b}), lambda: a | b, lambda: a & b,
        lambda: Automaton.Complement(a), lambda: Automaton.Concat(a, b), lambda: a + b,
        lambda: Automaton.KleeneStar(a), lambda: Automaton.PositiveClosure(a), lambda: Automaton.Optional(a),
        lambda: Automaton.Reverse(a), lambda: a.id, lambda: a.is_empty, lambda: a.is_finite,
        lambda: a.accept(list("abab")) if isinstance(a, DFA) else a.closure(a.start_state),
        lambda: (a.make_complete(), a.restore_to_before_complete()),
        lambda: (a.states, a.finals, a.transition_function, a.epsilon_transitions, a.alphabet),
        lambda: fa.create_dfa(a.states, table_of(a), a.start_state.id, a.alphabet),
        lambda: fa.create_nfa(a.states, table_of(a), a.epsilon_transitions, a.start_state.id, a.alphabet),
    ])


def table_of(a):
    t = Table()
    t.from_dict(a.transition_function)
    return t


def evil_sha256(chaos):
    def sha256(*args, **kwargs):
        chaos()
        return hashlib.sha256(*args, **kwargs)
    return sha256


@driver("reentry")
def reentry_case(rng):
    """Automata and grammars changed under their own running operations."""
    chaos = Chaos(rng, rng.choice([0.05, 0.3, 1.0]))
    saved = fa.sha256, types_module.sha256
    Hook.chaos = chaos
    try:
        if rng.random() < 0.3:
            fa.sha256 = evil_sha256(chaos)
        if rng.random() < 0.2:
            types_module.sha256 = evil_sha256(chaos)
        if rng.random() < 0.7:
            a, b = evil_automaton(rng, chaos), evil_automaton(rng, chaos)
            chaos.targets = [a, b]
            run = automaton_operations(rng, a, b)
        else:
            g = evil_grammar(rng, chaos)
            chaos.targets = [g]
            run = grammar_operations(rng, g)
        for _ in range(rng.randint(1, 3)):
            try:
                run()
            except Exception as e:
                tolerate(e, Exception)
    finally:
        fa.sha256, types_module.sha256 = saved
        Hook.chaos = None
        chaos.targets = []


def evil_grammar(rng, chaos):
    base = rng.choice([Grammar, AttributedGrammar])
    cls = hostile_class(rng, base, GRAMMAR_OVERRIDES, chaos)
    make = EvilSymbol if rng.random() < 0.6 else Symbol
    names = "SABC"
    g = cls(make("S"))
    for _ in range(rng.randint(1, 6)):
        head = make(rng.choice(names))
        body = [make(c, c.islower()) for c in rng.choices(names + "ab", k=rng.randint(0, 3))]
        if base is AttributedGrammar:
            g._add_attributed_production(head, body, None)
        else:
            g._add_production(head, body)
    return g


def grammar_operations(rng, g):
    from vantrel.parser.stelmark import ParserBuilder
    from vantrel.parser.trevash import ParserType

    def build():
        try:
            kind = rng.choice([ParserType.SLR, ParserType.LR1, ParserType.LALR1])
            return ParserBuilder.build_parser(g, kind)
        finally:
            ParserBuilder.clear_cache()

    return rng.choice([
        lambda: g.first([Symbol("S"), Symbol("a", True)]), lambda: g.follow(Symbol("A")),
        lambda: g._id(), lambda: g.to_dict(), lambda: g._make_firsts(), lambda: g._make_follows(),
        lambda: g._derives_in_epsilon(Symbol("B")), lambda: (g._symbols, g._terminals, g._non_terminals), build,
    ])


# ---- objects whose constructor never ran ----

def library_classes():
    found = []
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__.startswith("vantrel") and value not in found:
                found.append(value)
    return found


def argument_pool(rng, bare):
    a = DFA("s", None, {"a"}, True)
    return [None, 0, -1, 2 ** 40, "", "a", "\0", [], {}, set(), (), [Symbol("a", True)], {State("s", None)},
            Symbol("a"), Symbol("b", True), State("s", None), a, Grammar(Symbol("S")), bare, type(bare), Table()]


@driver("half-built")
def half_built_case(rng):
    classes = library_classes()
    cls = rng.choice(classes)
    try:
        bare = cls.__new__(cls)
    except Exception as e:
        tolerate(e, Exception)
        return
    pool = argument_pool(rng, bare)
    names = [n for n in dir(bare) if n not in SKIP]
    for name in rng.sample(names, min(len(names), rng.randint(1, 8))):
        try:
            attr = getattr(bare, name)
        except Exception as e:
            tolerate(e, Exception)
            continue
        if not callable(attr) or isinstance(attr, type):
            continue
        for _ in range(2):
            args = [rng.choice(pool) for _ in range(rng.randint(0, 3))]
            try:
                attr(*args)
            except Exception as e:
                tolerate(e, Exception)
    for op in (repr, str, hash, len, iter, bool, lambda o: o == pool[rng.randrange(len(pool))],
               lambda o: o[rng.choice(pool)], lambda o: o | pool[rng.randrange(len(pool))]):
        try:
            op(bare)
        except Exception as e:
            tolerate(e, Exception)
