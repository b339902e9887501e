"""Objects whose constructor never ran, and script overrides that return odd things, raise
errors: they never crash the interpreter."""
import ctypes
import itertools
import unittest

from tests.analysis.native import slot
from vantrel.analysis.context import Context
from vantrel.analysis.lexical import LexicalRule
from vantrel.analysis.visitor import ASTChildrenSelector, ASTVisitor, ASTWalker, TraversalStrategy
from vantrel.common.enums import TokenType
from vantrel.common.types import AST, Symbol, Token

CLASSES = (Context, LexicalRule, ASTVisitor, ASTChildrenSelector, TraversalStrategy, ASTWalker)
# Number of slots of each operation table, and which of them return an int.
SLOTS = {Context: 11, LexicalRule: 2, ASTVisitor: 2, ASTChildrenSelector: 2, TraversalStrategy: 10, ASTWalker: 5}
INT_SLOTS = {(TraversalStrategy, 2)}
# Arity of each slot after the object itself.
ARITY = {
    Context: [0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2],
    LexicalRule: [1, 1],
    ASTVisitor: [2, 1],
    ASTChildrenSelector: [1, 2],
    TraversalStrategy: [1, 1, 0, 1, 0, 1, 2, 2, 1, 1],
    ASTWalker: [1, 2, 2, 1, 1],
}


class Kinds(TokenType):
    A = 1


def pool():
    return [None, AST(None, 0, 0, 0, 1), Token("ab", Kinds.A, Symbol("a", True), 1, 1), Token.__new__(Token),
            Context(), Context.__new__(Context), "x", 5, AST, ASTVisitor(Context), ASTChildrenSelector(Context)]


def own_methods(cls):
    return [name for name, v in vars(cls).items() if callable(v) and not name.startswith("__")]


class UnconstructedTest(unittest.TestCase):
    def test_every_method_on_an_unconstructed_object(self):
        values = pool()
        for cls in CLASSES:
            for name in own_methods(cls):
                for n in range(3):
                    for args in itertools.product(values, repeat=n):
                        obj = cls.__new__(cls)
                        try:
                            getattr(obj, name)(*args)
                        except Exception:
                            pass
            for name, v in vars(cls).items():
                if type(v).__name__ == "getset_descriptor" and not name.startswith("__"):
                    with self.assertRaises(AttributeError):
                        getattr(cls.__new__(cls), name)

    def test_every_slot_on_an_unconstructed_object(self):
        values = pool()
        for cls in CLASSES:
            for index in range(SLOTS[cls]):
                restype = ctypes.c_int if (cls, index) in INT_SLOTS else ctypes.py_object
                for args in itertools.product(values, repeat=ARITY[cls][index]):
                    try:
                        slot(cls, index, cls.__new__(cls), *args, restype=restype)
                    except Exception:
                        pass

    def test_every_slot_with_odd_overrides(self):
        values = pool()
        odd = [None, 5, "x", (), [1], AST(None, 0, 0, 0, 1)]
        for cls in CLASSES:
            names = own_methods(cls)
            for result in odd:
                # Every overridable operation of a script subclass returns `result`.
                body = {name: (lambda r: lambda self, *a, **k: r)(result) for name in names}
                body["__init__"] = lambda self, *a: None
                script = type("Odd" + cls.__name__, (cls,), body)
                for index in range(SLOTS[cls]):
                    restype = ctypes.c_int if (cls, index) in INT_SLOTS else ctypes.py_object
                    for args in itertools.product(values[:3], repeat=ARITY[cls][index]):
                        try:
                            slot(cls, index, script(), *args, restype=restype)
                        except Exception:
                            pass


if __name__ == "__main__":
    unittest.main()
