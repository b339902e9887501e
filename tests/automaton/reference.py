"""Straightforward Python versions of the subset construction and the minimisation, step by
step as the procedures are described (full passes, whole-partition walks), used to check
the fast versions on many small automata. Also random automata to feed both."""
import hashlib
import random

from vantrel.automaton.automaton import DFA, NFA, State


def digest(ids):
    return hashlib.sha256("".join(sorted(ids)).encode()).hexdigest()


def epsilon_closure(eps, sid):
    seen, todo = {sid}, [sid]
    while todo:
        for t in eps.get(todo.pop(), ()):
            if t not in seen:
                seen.add(t)
                todo.append(t)
    return seen


def subsets(nfa):
    """(state ids in registration order with accept flags, transition items in table order)."""
    trans = nfa.transition_function
    eps = nfa.epsilon_transitions
    own = {s.id: s for s in nfa.states}
    alphabet = list(nfa.alphabet)
    members = {}

    def build(ids):
        s = State(digest(ids), {own[i] for i in ids}, any(own[i].is_accept for i in ids))
        members.setdefault(s.id, set(ids))
        return s

    start = build(epsilon_closure(eps, nfa.start_state.id))
    table = {}
    found = {start}

    def build_new_state(d, current):
        known = {x.id for x in current}
        for a in alphabet:
            succ = set()
            for m in members[d.id]:
                if (m, a) in trans:
                    succ |= epsilon_closure(eps, trans[m, a])
            if not succ:
                continue
            n = build(succ)
            table.setdefault((d.id, a), n.id)
            if n.id not in known:
                return n
        return None

    while True:
        for d in found:
            n = build_new_state(d, found)
            if n is not None:
                found.add(n)
                break
        else:
            break
    return as_registered([start] + [s for s in found if s.id != start.id]), list(table.items())


def minimise(dfa, initial=None):
    """Same shape of result as `subsets`; completes and restores `dfa` like the real one."""
    completed = not dfa.is_complete
    if completed:
        dfa.make_complete()
    trans = dfa.transition_function
    alphabet = list(dfa.alphabet)
    own = {s.id: s for s in dfa.states}

    def preimage(block, a):
        ids = {b.id for b in block}
        return {own[src] for (src, sym), tgt in trans.items() if sym == a and tgt in ids}

    if not initial:
        finals = dfa.finals
        rest = dfa.states - finals
        partition, queue = [finals, rest], []
        if len(finals) <= len(rest):
            queue.append(finals)
        if len(rest) <= len(finals):
            queue.append(rest)
    else:
        partition, queue = list(initial), list(initial)
    while queue:
        b = queue.pop()
        if not any(y == b for y in partition):
            continue
        for a in alphabet:
            p = preimage(b, a)
            i = 0
            while i < len(partition):
                y = partition[i]
                inter = y & p
                if not inter or inter == y:
                    i += 1
                    continue
                partition[i] = inter
                rest = y - inter
                partition.append(rest)
                if any(q == y for q in queue):
                    queue += [rest, inter]
                elif len(rest) < len(inter):
                    queue.append(rest)
                elif len(inter) < len(rest):
                    queue.append(inter)
                else:
                    queue += [rest, inter]
                i += 1
    ids, blocks = {}, []
    for block in partition:
        if not block:
            continue
        new = digest([s.id for s in block])
        for s in block:
            ids[s.id] = new
        blocks.append(State(new, set(block), any(s.is_accept for s in block)))
    table = {}
    for (src, sym), tgt in trans.items():
        table[ids[src], sym] = ids[tgt]
    start = ids[dfa.start_state.id]
    found = set(blocks)
    order = [s for s in found if s.id == start] + [s for s in found if s.id != start]
    if completed:
        dfa.restore_to_before_complete()
    return as_registered(order), list(table.items())


def as_registered(order):
    """What the `states` property shows of an automaton whose states entered in this order."""
    shown = set()
    for s in order:
        shown.add(State(s.id, None, s.is_accept))
    start = order[0].id
    return [(s.id, s.is_accept) for s in shown if s.id == start] + [(s.id, s.is_accept) for s in shown if s.id != start]


def registered(automaton):
    """The same shape read from a real automaton: states in the order their set yields them
    when built like the result's (start first), and the table's items."""
    states = automaton.states
    start = automaton.start_state.id
    order = [s for s in states if s.id == start] + [s for s in states if s.id != start]
    return [(s.id, s.is_accept) for s in order], list(automaton.transition_function.items())


def random_dfa(rng, n_max=7, k_max=3, density=0.7):
    n = rng.randint(1, n_max)
    alphabet = {"abcdef"[i] for i in range(rng.randint(1, k_max))}
    ids = ["q%d" % i for i in range(n)]
    accept = {i: rng.random() < 0.4 for i in ids}
    dfa = DFA(ids[0], None, alphabet, accept[ids[0]])
    states = {i: State(i, None, accept[i]) for i in ids}
    for i in ids:
        for a in sorted(alphabet):
            if rng.random() < density:
                dfa.add_transition(states[i], states[rng.choice(ids)], a)
    return dfa


def random_nfa(rng, n_max=7, k_max=3, density=0.5, eps_density=0.25):
    n = rng.randint(1, n_max)
    alphabet = {"abcdef"[i] for i in range(rng.randint(1, k_max))}
    ids = ["n%d" % i for i in range(n)]
    states = {i: State(i, None, rng.random() < 0.3) for i in ids}
    nfa = NFA(ids[0], None, alphabet, states[ids[0]].is_accept)
    for i in ids:
        for a in sorted(alphabet):
            if rng.random() < density:
                nfa.add_transition(states[i], states[rng.choice(ids)], a)
        for j in ids:
            if rng.random() < eps_density:
                nfa.add_epsilon_transition(states[i], states[j])
    if not nfa.epsilon_transitions:
        nfa.add_epsilon_transition(states[ids[0]], states[rng.choice(ids)])
    return nfa
