"""Reductors written under postponed evaluation of annotations: their annotations are texts,
which the reductor check does not resolve."""
from __future__ import annotations

import functools

from vantrel.common.types import AST, ASTListView


def reduce(view: ASTListView) -> AST:
    return view[0]


def reduce_after_one(extra: int, view: ASTListView) -> AST:
    return view[0]


def shapes(one, after_one):
    """The shapes of callable that have no annotations of their own, standing for `one` (view)
    or for `after_one` with its first argument given, by name."""
    class Callable:
        __call__ = after_one

    return {
        "partial": functools.partial(after_one, 0),
        "lru_cache": functools.lru_cache(one),
        "staticmethod object": staticmethod(one),
        "callable object": Callable(),
    }
