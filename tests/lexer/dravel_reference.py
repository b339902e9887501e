"""A plain Python rendering of the base lexer's combined DFA, kind sets, fault state and scan
step, written step by step without shortcuts, to compare the module with on random lexers."""
import ctypes

from vantrel.automaton import automaton as _automaton
from vantrel.common.enums import TokenType

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_W = ctypes.sizeof(ctypes.c_void_p)

union = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)(
    _api.PyCapsule_GetPointer(_automaton.__entry_points__["_automaton_union"], b"NFA (object automatons)"))


def _object_at(address):
    return ctypes.cast(ctypes.c_void_p.from_address(address).value, ctypes.py_object).value


# Automaton fields after the header and the table pointer: _states_by_id, _alphabet,
# _start_state, _current_state, _trans_func, _epsilons, _closures, the completion list,
# then the int flags _is_complete and _is_stuck.
def states_by_id(a):
    return _object_at(id(a) + 3 * _W)


def current_state(a):
    return _object_at(id(a) + 6 * _W)


def table(a):
    return _object_at(id(_object_at(id(a) + 7 * _W)) + 3 * _W)


def is_stuck(a):
    return ctypes.c_int.from_address(id(a) + 11 * _W + ctypes.sizeof(ctypes.c_int)).value


def kinds_of(state):
    """The kinds a state accepts, through nested sets, counting accepting members only."""
    value = state.value
    if not isinstance(value, set):
        return {value} if isinstance(value, TokenType) and state.is_accept else set()
    out, stack = set(), [[0, list(value)]]
    while stack:
        top = stack[-1]
        while top[0] < len(top[1]):
            member = top[1][top[0]]
            top[0] += 1
            if not member.is_accept:
                continue
            if isinstance(member.value, set):
                stack.append([0, list(member.value)])
                break
            if isinstance(member.value, TokenType):
                out.add(member.value)
        else:
            stack.pop()
    return out


def initialize(automatons, enum):
    """(combined DFA, kind set per state id, fault state) of the registered automata."""
    d = union(automatons).to_deterministic()
    d.make_complete()
    blocks, order, rejecting = {}, [], set()
    for s in states_by_id(d).values():
        if not s.is_accept:
            rejecting.add(s)
            continue
        kinds = set()
        for m in s.value:
            if isinstance(m.value, set):
                kinds.update(n.value for n in m.value if isinstance(n.value, enum))
            elif isinstance(m.value, enum):
                kinds.add(m.value)
        if frozenset(kinds) not in blocks:
            blocks[frozenset(kinds)] = set()
            order.append(blocks[frozenset(kinds)])
        blocks[frozenset(kinds)].add(s)
    dfa = d.minimize(order + [rejecting])
    moves = table(dfa)
    by_state, fault = {}, None
    for s in states_by_id(dfa).values():
        by_state[s.id] = kinds_of(s)
        if fault is None and not s.is_accept and all(to == s.id for (frm, _), to in moves.items() if frm == s.id):
            fault = s
    return dfa, by_state, fault


class Scanner:
    """The scan step over the DFA `initialize` gave, on an ignore automaton of its own. A
    character taken alone is an invalid token, also where the start state accepts; an invalid
    token over newlines moves the line."""

    def __init__(self, dfa, by_state, fault, ignore, priorities):
        self.dfa, self.by_state, self.fault, self.ignore = dfa, by_state, fault, ignore
        self.priorities = priorities

    def load(self, text):
        self.text, self.pointer, self.line, self.column, self.readed, self.token = text, 0, 1, 1, "", None

    def _kind(self, state):
        """The kind of smallest priority the state accepts; invalid when it accepts none, or
        only kinds without a priority."""
        if not state.is_accept:
            return "INVALID_TOKEN"
        for p in sorted(self.priorities):
            if self.priorities[p] in self.by_state[state.id]:
                return self.priorities[p].name
        return "INVALID_TOKEN"

    def _move(self, text):
        self.column += len(text)
        if "\n" in text:
            self.line += text.count("\n")
            self.column = len(text) - text.rindex("\n")

    def move_next(self):
        self.token, self.readed = None, ""
        self.dfa.reset()
        last = self.dfa.start_state
        while self.token is None and self.pointer < len(self.text):
            start = self.pointer
            self.ignore.reset()
            while True:
                ch = self.text[self.pointer]
                self.dfa.walk(ch)
                if is_stuck(self.dfa) or (self.fault is not None and current_state(self.dfa).id == self.fault.id):
                    break
                self.ignore.walk(ch)
                last = current_state(self.dfa)
                self.pointer += 1
                if self.pointer >= len(self.text):
                    break
            self.readed = self.text[start:self.pointer]
            alone = not self.readed
            if alone:
                self.readed = self.text[self.pointer]
                self.ignore.walk(self.readed)
                if self.readed == "\n":
                    self.line, self.column = self.line + 1, 0
                self.pointer += 1
            # a character taken alone matched nothing, whatever the start state accepts
            kind = "INVALID_TOKEN" if alone else self._kind(last)
            self.token = (self.readed, kind, self.line, self.column)
            if alone:
                self.column += 1
            else:
                self._move(self.readed)
            if kind == "INVALID_TOKEN":
                self.readed = ""
                self.dfa.reset()
                last = self.dfa.start_state
        return self.token is not None
