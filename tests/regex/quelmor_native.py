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
