"""Reaching BaseLexer's fields and operation table as the lexers and the regex engine do,
and small token automata for the tests."""
import ctypes

from vantrel.automaton.automaton import DFA, State
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.dravel import BaseLexer

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_P = ctypes.c_void_p
_O = ctypes.py_object
_I = ctypes.c_int32


class _Layout(ctypes.Structure):
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t), ("ob_type", _P), ("ops", _P),
        ("_text", _P), ("_text_readed", _P), ("_text_position_pointer", _I), ("_line", _I), ("_column", _I),
        ("_fault_state", _P), ("_automatons", _P), ("_initialized", ctypes.c_int), ("_priorites", _P),
        ("_priorities_sorted", _P), ("_dfa_transition_function", _P), ("_dfa", _P),
        ("_get_symbol_function", _P), ("_types_by_state", _P), ("_current_token", _P), ("_ignore", _P),
        ("_enum_type", _P),
    ]


_INTS = {"_text_position_pointer", "_line", "_column", "_initialized"}


def field(lexer, name):
    """A field of a BaseLexer, read from the instance layout."""
    value = getattr(_Layout.from_address(id(lexer)), name)
    if name in _INTS:
        return value
    return ctypes.cast(value, _O).value


def automaton_table(automaton):
    """The dict inside an automaton's transition Table (fields after the header and the
    table pointer: _states_by_id, _alphabet, _start_state, _current_state, _trans_func)."""
    words = ctypes.sizeof(ctypes.c_ssize_t) + 2 * ctypes.sizeof(_P)
    table = ctypes.c_void_p.from_address(id(automaton) + words + 4 * ctypes.sizeof(_P)).value
    head = ctypes.sizeof(ctypes.c_ssize_t) + 2 * ctypes.sizeof(_P)
    return ctypes.cast(ctypes.c_void_p.from_address(table + head).value, _O).value


_SLOTS = {
    "_get_token": (0, _O, [_O, _O, _I, _I]),
    "_add_token": (1, ctypes.c_int, [_O, _I, _O, _O]),
    "_get_symbol": (2, _O, [_O, _O, _O]),
    "_get_dfa_state_values": (3, _O, [_O, _O]),
    "_move_next": (4, ctypes.c_int, [_O]),
    "_current": (5, _O, [_O]),
    "_is_fault_state": (6, ctypes.c_int, [_O, _O]),
    "initialize": (7, ctypes.c_int, [_O]),
    "load_text": (8, ctypes.c_int, [_O, _O]),
}


def _call(table_name, name, *args):
    index, restype, argtypes = _SLOTS[name]
    capsule = getattr(BaseLexer, "__" + table_name + "__")
    table = _api.PyCapsule_GetPointer(capsule, b"vantrel." + table_name.encode())
    address = ctypes.c_void_p.from_address(table + index * ctypes.sizeof(_P)).value
    return ctypes.cast(address, ctypes.PYFUNCTYPE(restype, *argtypes))(*args)


def slot(name, *args):
    """Calls an operation through BaseLexer's table, the lexer first."""
    return _call("ops", name, *args)


def body(name, *args):
    """Calls BaseLexer's own body of an operation."""
    return _call("bodies", name, *args)


# ---- fixtures ----


class Kind(TokenType):
    WORD = "WORD"
    IF = "IF"
    NUM = "NUM"
    A = "A"
    ABC = "ABC"
    INVALID_TOKEN = "INVALID_TOKEN"


def symbol_of(kind: Kind, text: str) -> Symbol:
    return Symbol(text, True)


def run_dfa(chars, kind):
    """Runs of one or more of `chars`; the accepting state holds `kind`."""
    d = DFA("s", None, set(chars))
    for c in chars:
        d.add_transition(State("s", None), State("f", kind, True), c)
        d.add_transition(State("f", kind, True), State("f", kind, True), c)
    return d


def words_dfa(words, value, alphabet=None):
    """Exactly the given words; accepting states hold `value`."""
    letters = set(alphabet or "".join(words))
    d = DFA("", None, letters)
    for w in words:
        for i, c in enumerate(w):
            last = i == len(w) - 1
            d.add_transition(State(w[:i], None), State(w[: i + 1], value if last else None, last), c)
    return d


def ignore_dfa(chars=" \n"):
    """One character of `chars`."""
    d = DFA("s", None, set(chars))
    for c in chars:
        d.add_transition(State("s", None), State("f", None, True), c)
    return d


def lexer(*registrations, ignore=None, callback=symbol_of):
    lx = BaseLexer(callback, ignore if ignore is not None else ignore_dfa())
    for priority, kind, automaton in registrations:
        lx[priority, kind] = automaton
    return lx


def scan(lx, text):
    """Every step of `_move_next` after initialising: (text, kind name, line, column) per token."""
    lx.initialize()
    lx.load_text(text)
    out = []
    while slot("_move_next", lx):
        t = field(lx, "_current_token")
        out.append((t.text, t.type.name, t.start_position[0], t.start_position[1]))
    return out
