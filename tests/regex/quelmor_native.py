"""Reaching quelmor's entry points as the regex engine does, and driving its lexer, parser
and walker over a regex text."""
import ctypes

from vantrel.common.types import Symbol, Token
from vantrel.regex import quelmor
from vantrel.regex.enums import ReTokenType

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]


def entry_point(name):
    """The exported C function `name`, callable without arguments."""
    capsule = quelmor.__entry_points__[name]
    address = _api.PyCapsule_GetPointer(capsule, _api.PyCapsule_GetName(capsule))
    return ctypes.PYFUNCTYPE(ctypes.py_object)(address)


def signature_of(name):
    return _api.PyCapsule_GetName(quelmor.__entry_points__[name]).decode()


build_regex_lexer = entry_point("_build_regex_lexer")
build_quelmor = entry_point("_build_quelmor")
get_regex_ast_walker = entry_point("_get_regex_ast_walker")

_lexer = None
_parser = None


def shared():
    """One lexer and one parser for the tests of a process, as the engine keeps them."""
    global _lexer, _parser
    if _lexer is None:
        _lexer = build_regex_lexer()
        _parser = build_quelmor()
    return _lexer, _parser


def lex(text, lexer=None):
    lexer = lexer or shared()[0]
    lexer.load_text(text)
    return list(lexer.tokens)


def end_token(tokens):
    """The end token the engine feeds: one column after the start of the last token."""
    line, column = tokens[-1].start_position if tokens else (1, 1)
    return Token("\0", ReTokenType.SYMBOL, Symbol("\0", True), line, column + 1)


def parse(text):
    """The regex syntax tree of `text`, or None when the parser does not accept it."""
    lexer, parser = shared()
    tokens = lex(text, lexer)
    tokens.append(end_token(tokens))
    try:
        return parser.parse(tokens)
    finally:
        parser.reset()


def accepts(automaton, word):
    dfa = automaton.to_deterministic() if hasattr(automaton, "to_deterministic") else automaton
    return dfa.accept(list(word))


_HEAD = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p)
_PTR = ctypes.sizeof(ctypes.c_void_p)


def view_of(items):
    """An ASTListView over `items`, pointed the way the parser points its own."""
    from vantrel.common.types import ASTListView

    view = ASTListView()
    data = list(items)
    _api.Py_IncRef.argtypes = [ctypes.py_object]
    _api.Py_IncRef(data)  # the view's reference
    base = id(view) + _HEAD + _PTR
    old = ctypes.c_void_p.from_address(base).value
    ctypes.c_void_p.from_address(base).value = id(data)
    if old:  # the reference the view held (None's at first)
        _api.Py_DecRef.argtypes = [ctypes.c_void_p]
        _api.Py_DecRef(old)
    ctypes.c_int32.from_address(base + _PTR).value = 0
    ctypes.c_int32.from_address(base + _PTR + 4).value = len(data)
    return view


def slot(cls, index, *args, restype=ctypes.py_object, argtypes=None):
    """Calls entry `index` of the operation table of `cls`, the object first."""
    capsule = cls.__ops__
    table = _api.PyCapsule_GetPointer(capsule, b"vantrel.ops")
    address = ctypes.c_void_p.from_address(table + index * _PTR).value
    argtypes = argtypes or [ctypes.py_object] * len(args)
    return ctypes.cast(address, ctypes.PYFUNCTYPE(restype, *argtypes))(*args)


def field(obj, index):
    """Object field `index` of a PostOrderStrategy or RegexContext (0: first after the ops pointer)."""
    address = ctypes.c_void_p.from_address(id(obj) + _HEAD + _PTR + index * _PTR).value
    return ctypes.cast(address, ctypes.py_object).value
