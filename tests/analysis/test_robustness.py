"""Objects whose constructor never ran, and script overrides that return odd things, raise
errors: they never crash the interpreter."""
import ctypes
import gc
import itertools
import unittest

from tests.analysis.native import field, slot
from vantrel.analysis.context import Context
from vantrel.analysis.lexical import LexicalRule
from vantrel.analysis.visitor import ASTChildrenSelector, ASTVisitor, ASTWalker, TraversalStrategy
from vantrel.common.enums import TokenType
from vantrel.common.types import AST, LexicalError, Symbol, Token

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


class Kids(AST):
    """A node that carries its children in an attribute."""

    def __init__(self, *kids):
        super().__init__(None, 0, 0, 0, 1)
        self.kids = list(kids)


class Stack(TraversalStrategy):
    """Script strategy: pre-order from an explicit stack; logs its resets."""

    def __init__(self):
        super().__init__(Context)
        self.stack = []
        self.resets = 0

    def init(self, root):
        self.stack.append(root)

    def has_next(self):
        return bool(self.stack)

    def current(self, context):
        top = self.stack.pop()
        self.stack.extend(reversed(getattr(top, "kids", [])))
        return top

    def reset(self):
        self.resets += 1
        self.stack.clear()


def walker_strategy(walker):
    return field(walker, 2)


class Calls(ASTVisitor):
    def __init__(self, fn):
        super().__init__(Context)
        self.fn = fn

    def visit(self, ast, context: Context):
        self.fn(ast, context)


class ReplacedUnderfootTest(unittest.TestCase):
    """Script code run by an operation (an override, a visitor, a destructor, a metaclass's
    __eq__) re-runs constructors and drops what the operation was using."""

    def test_reentrant_walks(self):
        walker = ASTWalker(Context(), Stack())
        visited = []

        def visit(ast, context):
            visited.append(ast)
            if len(visited) < 4:
                walker.walk(Kids(Kids()))

        walker.set_default_visitor(Calls(visit))
        outer = Kids(Kids(), Kids())
        walker.walk(outer)
        # The inner walks share the strategy and drain the outer walk's nodes too.
        self.assertEqual(len(visited), 9)
        self.assertTrue(all(any(v is n for v in visited) for n in [outer] + outer.kids))
        self.assertEqual(walker_strategy(walker).resets, 4)

    def test_visitor_replaces_the_walker_fields(self):
        first, second = Stack(), Stack()
        walker = ASTWalker(Context(), first)

        def replace(ast, context):
            walker.__init__(Context(), second)
            gc.collect()

        walker.set_default_visitor(Calls(replace))
        walker.walk(Kids(Kids(), Kids()))
        # The walk goes on with the fields as they are now: the new strategy has nothing.
        self.assertEqual((first.resets, second.resets), (0, 1))

        def drop(ast, context):
            walker.__init__(None, None)
            gc.collect()

        walker = ASTWalker(Context(), Stack())
        walker.set_default_visitor(Calls(drop))
        with self.assertRaisesRegex(AttributeError, "'NoneType' object has no attribute 'has_next'"):
            walker.walk(Kids(Kids()))

    def test_strategy_replaces_the_walker_fields(self):
        class Replaces(Stack):
            def current(self, context):
                walker.__init__(None, Stack())
                gc.collect()
                return super().current(context)

        walker = ASTWalker(Context(), Replaces())
        seen = []
        walker.set_default_visitor(Calls(lambda ast, context: seen.append(context)))
        walker.walk(Kids())
        self.assertEqual(seen, [])  # the default visitor went with the old fields

    def test_metaclass_eq_reclasses_the_node_during_the_lookup(self):
        class Meta(type):
            def __hash__(cls):
                return 7

            def __eq__(cls, other):
                if victims:
                    victims.pop().__class__ = Kids
                    gc.collect()
                return False

        Stored, Local = Meta("Stored", (AST,), {}), Meta("Local", (AST,), {})
        strategy = TraversalStrategy(Context)
        slot(TraversalStrategy, 6, strategy, Stored, ASTChildrenSelector(Context))
        victims = [Local(None, 0, 0, 0, 1)]
        with self.assertRaises(KeyError) as cm:
            strategy._get_selector(victims[0])
        self.assertIs(cm.exception.args[0], Local)  # the class the node had when asked

        walker = ASTWalker(Context(), Stack())
        slot(ASTWalker, 1, walker, Stored, Calls(lambda ast, context: self.fail("wrong visitor")))
        victims.append(Local(None, 0, 0, 0, 1))
        walker.walk(victims[0])

    def test_destructor_re_runs_the_context_constructor(self):
        class Reinit:
            def __init__(self, context):
                self.context = context

            def __del__(self):
                self.context.__init__()
                self.context.push_trace("after")

        for op in ("pop_trace", "reset", "clear_errors", "clear_semantic_errors"):
            with self.subTest(op=op):
                c = Context()
                if op == "clear_semantic_errors":
                    slot(Context, 9, c, Reinit(c))  # the table slot takes any object
                else:
                    slot(Context, 1, c, Reinit(c))
                try:
                    getattr(c, op)()
                except NotImplementedError:
                    pass
                self.assertEqual(c.stack_trace, ["after"])

    def test_override_re_runs_the_constructor_during_errors(self):
        class Reinit(Context):
            def get_runtime_errors(self):
                self.__init__()
                gc.collect()
                return ["r"]

        c = Reinit()
        c.add_semantic_error(None)
        self.assertEqual(c.errors, [None, "r"])  # the semantic errors were copied first

    def test_rule_re_runs_constructors_during_check(self):
        class Reinit(LexicalRule):
            def _check(self, text):
                token.__init__("longer", Kinds.A, Symbol("a", True), 9, 2)
                self.__init__("new")
                gc.collect()
                return False

        token = Token("ab", Kinds.A, Symbol("a", True), 1, 1)
        # The message and the span are read after _check ran.
        self.assertEqual(Reinit("old").check(token), LexicalError("new", 9, 2, 9, 8))

        class Drops(LexicalRule):
            def _check(self, text):
                held.clear()
                gc.collect()
                return False

        held = [Token("ab", Kinds.A, Symbol("a", True), 1, 1)]
        self.assertEqual(slot(LexicalRule, 1, Drops("m"), held[0]), LexicalError("m", 1, 1, 1, 3))

    def test_signature_check_re_runs_the_strategy_constructor(self):
        class Ann:
            def __ne__(self, other):
                strategy.__init__(Context)
                gc.collect()
                return False

        class Selector(ASTChildrenSelector):
            def select_children(self, ast, context):
                return []

        Selector.select_children.__annotations__["context"] = Ann()
        strategy = TraversalStrategy(Context)
        selector = Selector(Context)
        strategy.add_selector(AST, selector)
        strategy.set_default_selector(selector)
        self.assertIs(strategy._get_selector(AST(None, 0, 0, 0, 1)), selector)


if __name__ == "__main__":
    unittest.main()
