"""Symbol callbacks of many shapes, written under postponed evaluation of annotations: every
annotation below is a text that only this module's globals resolve (Kind, Symbol)."""
from __future__ import annotations

import functools
import inspect
import types

from tests.lexer.dravel_native import Kind
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol


def good(kind: Kind, text: str) -> Symbol: ...
def good_after_one(extra: int, kind: Kind, text: str) -> Symbol: ...
def wrong(kind: Kind, text: str) -> Kind: ...
def wrong_after_one(extra: int, kind: Kind, text: str) -> Kind: ...
def unknown(kind: Kind, text: str) -> Nowhere: ...  # noqa: F821
def unknown_after_one(extra: int, kind: Kind, text: str) -> Nowhere: ...  # noqa: F821


def _logged(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper


def shapes(two, after_one):
    """Each shape of callable standing for `two` (kind, text), or for `after_one` with its first
    argument given, by name."""
    class Callable:
        __call__ = after_one

    return {
        "function": two,
        "bound method": types.MethodType(after_one, object()),
        "staticmethod object": staticmethod(two),
        "functools.wraps decorator": _logged(two),
        "partial": functools.partial(after_one, 0),
        "nested partial": functools.partial(functools.partial(after_one), 0),
        "lru_cache": functools.lru_cache(two),
        "callable object": Callable(),
    }


_TEXTS = inspect.Signature([inspect.Parameter("kind", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation="Kind"),
                            inspect.Parameter("text", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation="str")],
                           return_annotation="Symbol")


class CCall:
    """Declares annotation texts, but its call is C code: nothing it leads to has the globals
    of a module."""
    __signature__ = _TEXTS
    __call__ = staticmethod(print)


def unresolvable():
    """Callables whose declared annotation texts have no namespace to be resolved in, by name."""
    partial = functools.partial(print)
    partial.__signature__ = _TEXTS
    return {"object with a C __call__": CCall(), "partial of a builtin": partial}


def with_local_classes():
    """Callbacks whose annotation texts name classes defined in here, which the module's globals
    do not hold, by the annotation that fails."""
    class LocalKind(TokenType):
        WORD = "WORD"
        INVALID_TOKEN = "INVALID_TOKEN"

    class LocalText(str):
        pass

    class LocalSymbol(Symbol):
        pass

    def first(kind: LocalKind, text: str) -> Symbol: ...
    def second(kind: Kind, text: LocalText) -> Symbol: ...
    def result(kind: Kind, text: str) -> LocalSymbol: ...
    return {"first parameter": (first, "'LocalKind'"), "second parameter": (second, "'LocalText'"),
            "return type": (result, "'LocalSymbol'")}
