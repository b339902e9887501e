"""Random automata through every automaton operation; each result's language is compared
with a brute-force simulation on every word up to a short length."""
import itertools

from tests.fuzz.harness import Failure, driver, tolerate
from vantrel.automaton import automaton as fa
from vantrel.automaton.automaton import DFA, NFA, Automaton, State

# Texts that end up as state ids: plain, blank, control and non-BMP characters, and ids
# whose concatenations coincide ("a" + "b" == "ab"), which the joined-id rule must refuse.
ODD_IDS = ["", " ", "a b", "\x00", "\t\n", "é", "\U0001d538", "\r\n", "ab", "a", "b"]
# Refusals the library documents for inputs that are valid but cannot be represented.
REFUSED = ("would become one state with id", "is already the id of a state")


def random_ids(rng, count):
    ids = []
    while len(ids) < count:
        text = rng.choice(ODD_IDS) if rng.random() < 0.15 else f"q{rng.randrange(20)}"
        if text not in ids:
            ids.append(text)
    return ids


def random_value(rng):
    return rng.choice([None, 0, "v", frozenset({1}), {1, 2}, ("t",)])


def random_automaton(rng, alphabet, deterministic=None, max_states=5):
    """A DFA or an NFA over `alphabet` with up to `max_states` states."""
    if deterministic is None:
        deterministic = rng.random() < 0.4
    count = rng.randint(1, max_states)
    ids = random_ids(rng, count)
    accept = {i: rng.random() < 0.4 for i in ids}
    states = {i: State(i, random_value(rng), accept[i]) for i in ids}
    cls = DFA if deterministic else NFA
    a = cls(ids[0], states[ids[0]].value, set(alphabet), accept[ids[0]])
    density = rng.random()
    for i in ids:
        for c in alphabet:
            if rng.random() < density:
                a.add_transition(states[i], states[rng.choice(ids)], c)
    if not deterministic:
        for _ in range(rng.randint(0, 2 * count)):
            a.add_epsilon_transition(states[rng.choice(ids)], states[rng.choice(ids)])
    return a


class Snapshot:
    """The language-relevant content of an automaton, read through its public properties."""

    def __init__(self, a):
        self.trans = a.transition_function
        self.eps = a.epsilon_transitions
        self.start = a.start_state.id
        self.finals = {s.id for s in a.finals}
        self.ids = {s.id for s in a.states}
        self.alphabet = set(a.alphabet)

    def key(self):
        return (self.trans, {k: set(v) for k, v in self.eps.items()}, self.start, self.finals, self.ids, self.alphabet)

    def closure(self, ids):
        seen, todo = set(ids), list(ids)
        while todo:
            for t in self.eps.get(todo.pop(), ()):
                if t not in seen:
                    seen.add(t)
                    todo.append(t)
        return seen

    def accepts(self, word):
        current = self.closure({self.start})
        for c in word:
            step = {self.trans[s, c] for s in current if (s, c) in self.trans}
            current = self.closure(step)
            if not current:
                return False
        return bool(current & self.finals)

    def useful_graph(self):
        """Useful states (reachable and co-reachable) and their symbol edges (closure-widened)."""
        edges = {i: set() for i in self.ids}
        for (s, c), t in self.trans.items():
            if c in self.alphabet and s in edges:
                edges[s] |= self.closure({t})
        reach = set(self.closure({self.start}))
        todo = list(reach)
        while todo:
            for t in edges.get(todo.pop(), ()):
                if t not in reach:
                    reach.add(t)
                    todo.append(t)
        # a state is co-reachable when its closure holds a final state or it leads to one
        co = {i for i in self.ids if self.closure({i}) & self.finals}
        changed = True
        while changed:
            changed = False
            for s, ts in edges.items():
                if s not in co and ts & co:
                    co.add(s)
                    changed = True
        useful = reach & co
        return useful, {s: edges[s] & useful for s in useful}

    def is_empty(self):
        return not (self.closure({self.start}) & self.finals) and not self.useful_graph()[0]

    def is_finite(self):
        useful, adj = self.useful_graph()
        state = {}

        def cyclic(v):
            state[v] = 1
            for w in adj[v]:
                if state.get(w) == 1 or (w not in state and cyclic(w)):
                    return True
            state[v] = 2
            return False

        return not any(v not in state and cyclic(v) for v in useful)


def words(alphabet, length):
    symbols = sorted(alphabet)
    for n in range(length + 1):
        yield from itertools.product(symbols, repeat=n)


def language(a, alphabet, length):
    snap = Snapshot(a)
    return {w for w in words(alphabet, length) if snap.accepts(w)}


def expect_language(what, a, expected, alphabet, length):
    got = language(a, alphabet, length)
    if got != expected:
        extra, missing = sorted(got - expected)[:3], sorted(expected - got)[:3]
        raise Failure(f"{what}: wrong language; accepts {extra} wrongly, misses {missing}")
    if isinstance(a, DFA):
        for w in words(alphabet, length):
            if a.accept(list(w)) != (w in expected):
                raise Failure(f"{what}: accept({list(w)}) disagrees with its own transitions")


def unchanged(what, a, before):
    if Snapshot(a).key() != before.key():
        raise Failure(f"{what} changed its operand")


def operation(rng, alphabet, length):
    """One operation on random operands: (name, result factory, expected language, alphabet)."""
    a = random_automaton(rng, alphabet)
    b = random_automaton(rng, rng.choice([alphabet, alphabet[:1] or "a", alphabet + "z"]))
    la, lb = Snapshot(a), Snapshot(b)
    both = sorted(set(alphabet) | set(b.alphabet))
    L = lambda snap, sigma: {w for w in words(sigma, length) if snap.accepts(w)}  # noqa: E731
    in_a, in_b = L(la, both), L(lb, both)
    ops = {
        "to_deterministic": lambda: (a.to_deterministic() if isinstance(a, NFA) else a.minimize(), L(la, alphabet), alphabet),
        "minimize": lambda: ((a.to_deterministic() if isinstance(a, NFA) else a).minimize(), L(la, alphabet), alphabet),
        "Union": lambda: (Automaton.Union({a, b}), in_a | in_b, both),
        "|": lambda: (a | b, in_a | in_b, both),
        "Intersection": lambda: (Automaton.Intersection({a, b}), in_a & in_b, both),
        "&": lambda: (a & b, in_a & in_b, both),
        "Complement": lambda: (Automaton.Complement(a), set(words(alphabet, length)) - L(la, alphabet), alphabet),
        "Concat": lambda: (Automaton.Concat(a, b), concat(in_a, in_b, length), both),
        "+": lambda: (a + b, concat(in_a, in_b, length), both),
        "KleeneStar": lambda: (Automaton.KleeneStar(a), star(L(la, alphabet), length), alphabet),
        "PositiveClosure": lambda: (Automaton.PositiveClosure(a), plus(L(la, alphabet), length), alphabet),
        "Optional": lambda: (Automaton.Optional(a), L(la, alphabet) | {()}, alphabet),
        "Reverse": lambda: (Automaton.Reverse(a), {w[::-1] for w in L(la, alphabet)}, alphabet),
        "create": lambda: (recreate(a), L(la, alphabet), alphabet),
    }
    name = rng.choice(sorted(ops))
    return name, ops[name], (a, la), (b, lb)


def concat(x, y, length):
    return {u + v for u in x for v in y if len(u) + len(v) <= length}


def plus(x, length):
    result, frontier = set(x), set(x)
    while frontier:
        frontier = concat(frontier, x, length) - result
        result |= frontier
    return result


def star(x, length):
    return plus(x, length) | {()}


def recreate(a):
    states = a.states
    if isinstance(a, DFA):
        return fa.create_dfa(states, a_table(a), a.start_state.id, a.alphabet)
    return fa.create_nfa(states, a_table(a), a.epsilon_transitions, a.start_state.id, a.alphabet)


def a_table(a):
    from vantrel.common.table import Table
    t = Table()
    t.from_dict(a.transition_function)
    return t


@driver("automaton")
def automaton_case(rng):
    alphabet = rng.choice(["a", "ab", "abc"])
    length = 4 if len(alphabet) < 3 else 3
    name, run, (a, la), (b, lb) = operation(rng, alphabet, length)
    try:
        result, expected, sigma = run()
    except ValueError as e:
        if any(r in str(e) for r in REFUSED):
            return
        tolerate(e)
    expect_language(name, result, expected, sigma, length)
    unchanged(name, a, la)
    unchanged(name, b, lb)
    # a few more operations on the result: completion round trip, properties, words
    before = Snapshot(result)
    try:
        result.make_complete()
        expect_language(f"{name} then make_complete", result, expected, sigma, length)
        result.restore_to_before_complete()
    except ValueError as e:
        if not any(r in str(e) for r in REFUSED):
            tolerate(e)
    if Snapshot(result).key() != before.key():
        raise Failure(f"{name}: make_complete then restore_to_before_complete does not restore")
    for prop in ("is_empty", "is_finite"):
        if getattr(result, prop) != getattr(before, prop)():
            raise Failure(f"{name}: {prop} is {getattr(result, prop)}, the language says otherwise")
    if result.id != result.id:
        raise Failure(f"{name}: id differs between two reads")
    word = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 3)))
    expect_language("get_word_automaton", fa.get_word_automaton(word), {tuple(word)} if len(word) <= length else set(),
                    alphabet, length)
    some = sorted({"".join(rng.choice(alphabet) for _ in range(rng.randint(0, 3))) for _ in range(3)})
    expect_language("get_words_automaton", fa.get_words_automaton(some), {tuple(w) for w in some}, alphabet, length)
