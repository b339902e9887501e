"""Straightforward reference code for the automaton operation tests: the content identifier,
acceptance by breadth-first simulation, bounded languages and random automata. It reads
automata only through their public properties."""
import hashlib
import itertools
import random

from vantrel.automaton.automaton import DFA, NFA, State


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def ref_id(a):
    trans = sorted("(%s,%s) ---> %s" % (f, s, t) for (f, s), t in a.transition_function.items())
    eps = sorted("%s --e--> {%s}" % (f, ",".join(sorted(ts))) for f, ts in a.epsilon_transitions.items())
    states = sorted("%s ACCEPTING: %s" % (q.id, q.is_accept) for q in a.states)
    text = "START: %s STATES: %s TRANSITIONS: %s EPSILONS: %s" % (
        a.start_state.id, "-".join(states), "-".join(trans), "-".join(eps))
    return sha(text)


class Sim:
    """Subset simulation over state ids."""

    def __init__(self, a):
        self.trans = a.transition_function
        self.eps = a.epsilon_transitions
        self.accepting = {q.id for q in a.states if q.is_accept}
        self.start = self.close({a.start_state.id})

    def close(self, ids):
        todo, seen = list(ids), set(ids)
        while todo:
            for t in self.eps.get(todo.pop(), ()):
                if t not in seen:
                    seen.add(t)
                    todo.append(t)
        return frozenset(seen)

    def step(self, ids, sym):
        return self.close({self.trans[q, sym] for q in ids if (q, sym) in self.trans})

    def accepts(self, word):
        cur = self.start
        for sym in word:
            cur = self.step(cur, sym)
        return bool(cur & self.accepting)

    def language(self, alphabet, n):
        """The accepted words of at most n symbols over `alphabet` (one-character symbols)."""
        out = set()
        level = {"": self.start}
        for _ in range(n + 1):
            nxt = {}
            for w, cur in level.items():
                if cur & self.accepting:
                    out.add(w)
                for sym in alphabet:
                    s = self.step(cur, sym)
                    if s:
                        nxt[w + sym] = s
            level = nxt
        return out


def accepts(a, word):
    return Sim(a).accepts(word)


def language(a, alphabet, n):
    return Sim(a).language(sorted(alphabet), n)


def all_words(alphabet, n):
    return {"".join(p) for k in range(n + 1) for p in itertools.product(sorted(alphabet), repeat=k)}


def random_automaton(rng, nfa=None, states=None, alphabet="ab", name="q"):
    """A small random DFA or NFA with some unreachable states and dead ends; every state
    carries its own id as value."""
    if nfa is None:
        nfa = rng.random() < 0.5
    n = states or rng.randint(1, 5)
    ids = ["%s%d" % (name, i) for i in range(n)]
    acc = {i: rng.random() < 0.35 for i in ids}
    cls = NFA if nfa else DFA
    a = cls(ids[0], ids[0], set(alphabet), acc[ids[0]])
    mk = {i: State(i, i, acc[i]) for i in ids}
    for i in ids:
        for sym in alphabet:
            if rng.random() < 0.6:
                a.add_transition(mk[i], mk[rng.choice(ids)], sym)
        if nfa and rng.random() < 0.4:
            a.add_epsilon_transition(mk[i], mk[rng.choice(ids)])
    return a


def rng(seed):
    return random.Random(seed)


def entry(name, signature):
    """A callable for one of the module's exported C entry points (PyObject * arguments,
    ints where the signature says so)."""
    import ctypes
    from vantrel.automaton import automaton as m
    cap = m.__entry_points__[name]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    if get_name(cap).decode() != signature:
        raise AssertionError("signature of %s is %r" % (name, get_name(cap).decode()))
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    args = [a for a in signature[signature.index("(") + 1:-1].split(", ") if a]
    types = [ctypes.c_int if a.split()[0] == "int" else ctypes.py_object for a in args]
    return ctypes.PYFUNCTYPE(ctypes.py_object, *types)(get(cap, signature.encode()))


def ids(a):
    return {q.id for q in a.states}


def states_of(a):
    """Copies of an automaton's states by id."""
    return {q.id: q for q in a.states}
