"""What the engine tests share: calling the module's entry points through their capsules,
and the language of an automaton, by brute force over short words."""
import ctypes
import itertools

from vantrel.regex import engine

_name = ctypes.pythonapi.PyCapsule_GetName
_name.restype, _name.argtypes = ctypes.c_char_p, [ctypes.py_object]
_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_pointer.restype, _pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


def entry_point(name):
    """The entry point `name` as a Python callable of one argument."""
    capsule = engine.__entry_points__[name]
    address = _pointer(capsule, _name(capsule))
    restype = ctypes.c_int if name == "_is_normalized" else ctypes.py_object
    fn = ctypes.PYFUNCTYPE(restype, ctypes.py_object)(address)
    # The caller's exception, if any, is raised by ctypes (a Python-API function type).
    if restype is ctypes.c_int:
        return lambda arg: bool(fn(arg))
    return fn


def fresh_walker():
    """A new regex walker and context pair, as the module made its own at load."""
    from vantrel.regex import quelmor
    capsule = quelmor.__entry_points__["_get_regex_ast_walker"]
    address = _pointer(capsule, _name(capsule))
    return ctypes.PYFUNCTYPE(ctypes.py_object)(address)()


def words(alphabet, n):
    """Every word over `alphabet` of length 0 to n."""
    for k in range(n + 1):
        for w in itertools.product(sorted(alphabet), repeat=k):
            yield "".join(w)


def accepts(automaton, word):
    """Whether a DFA or NFA accepts `word`, read from its tables."""
    trans = automaton.transition_function
    eps = automaton.epsilon_transitions
    finals = {s.id for s in automaton.states if s.is_accept}

    def close(ids):
        todo, seen = list(ids), set(ids)
        while todo:
            for t in eps.get(todo.pop(), ()):
                if t not in seen:
                    seen.add(t)
                    todo.append(t)
        return seen

    current = close({automaton.start_state.id})
    for ch in word:
        current = close({trans[(i, ch)] for i in current if (i, ch) in trans})
    return bool(current & finals)


def language(automaton, alphabet, n=4):
    return {w for w in words(alphabet, n) if accepts(automaton, w)}


def minimal_size(dfa):
    """States of the minimal complete DFA for the language of `dfa` (Moore's refinement over
    its reachable states, a dead state added when some word falls off its table)."""
    trans = dfa.transition_function
    alphabet = sorted(dfa.alphabet)
    finals = {s.id for s in dfa.states if s.is_accept}
    dead = object()
    reach, todo = {dfa.start_state.id}, [dfa.start_state.id]
    while todo:
        s = todo.pop()
        for a in alphabet:
            t = trans.get((s, a), dead)
            if t not in reach:
                reach.add(t)
                if t is not dead:
                    todo.append(t)
    step = {(s, a): (dead if s is dead else trans.get((s, a), dead)) for s in reach for a in alphabet}
    block = {s: s in finals for s in reach}
    while True:
        sig = {s: (block[s],) + tuple(block[step[(s, a)]] for a in alphabet) for s in reach}
        names = {}
        refined = {s: names.setdefault(sig[s], len(names)) for s in reach}
        if len(names) == len(set(block.values())):
            return len(names)
        block = refined
