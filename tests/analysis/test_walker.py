import gc
import unittest
import weakref

from tests.analysis.native import field, slot
from vantrel.analysis.context import Context
from vantrel.analysis.visitor import ASTChildrenSelector, ASTVisitor, ASTWalker, TraversalStrategy
from vantrel.common.types import AST

WALK, ADD_UNCHECKED, ADD_VISITOR, SET_DEFAULT, SET_DEFAULT_UNCHECKED = range(5)
CONTEXT, VISITORS, STRATEGY, DEFAULT_VISITOR = range(4)
SIGNATURE = "visitor.visit incorrect signature, second param must be of type "


class RC(Context):
    def __init__(self):
        super().__init__()
        self.runtime = []

    def get_runtime_errors(self):
        return list(self.runtime)

    def clear_runtime_errors(self):
        self.runtime.clear()

    def add_runtime_error(self, ast, error):
        self.runtime.append(error)


class A(AST):
    pass


class SubA(A):
    pass


class B(AST):
    pass


class N(AST):
    pass


def node(cls=N, *children):
    n = cls(None, 0, 0, 0, 1)
    n.kids = list(children)
    return n


class Kids(ASTChildrenSelector):
    def __init__(self):
        super().__init__(RC)

    def select_children(self, ast, context: RC):
        return ast.kids


class PreOrder(TraversalStrategy):
    """Script strategy: pre-order from an explicit stack, children through the selectors."""

    def __init__(self, log=None):
        super().__init__(RC)
        self.stack = []
        self.log = log if log is not None else []

    def init(self, root):
        super().init(root)
        self.log.append("init")
        self.stack.append(root)

    def has_next(self):
        return bool(self.stack)

    def current(self, context):
        top = self.stack.pop()
        if top is not None:
            self.stack.extend(reversed(self._get_selector(top).select_children(top, context)))
        return top

    def reset(self):
        self.log.append("reset")
        self.stack.clear()


class Records(ASTVisitor):
    def __init__(self, log, name):
        super().__init__(RC)
        self.log = log
        self.name = name

    def visit(self, ast, context: RC):
        self.log.append((self.name, ast, context))


def strategy(log=None):
    s = PreOrder(log)
    s.set_default_selector(Kids())
    return s


class WalkTest(unittest.TestCase):
    def setUp(self):
        self.log = []
        self.ctx = RC()
        self.st = strategy(self.log)
        self.walker = ASTWalker(self.ctx, self.st)
        self.b = node(B)
        self.sub = node(SubA)
        self.a = node(A, self.sub)
        self.root = node(N, self.a, self.b)

    def test_nothing_registered_skips_every_node(self):
        self.assertIsNone(self.walker.walk(self.root))
        self.assertEqual(self.log, ["init", "reset"])

    def test_default_visitor_sees_every_node(self):
        self.walker.set_default_visitor(Records(self.log, "d"))
        self.walker.walk(ast=self.root)
        visited = [entry[1] for entry in self.log if isinstance(entry, tuple)]
        self.assertEqual(visited, [self.root, self.a, self.sub, self.b])
        self.assertTrue(all(entry[2] is self.ctx for entry in self.log if isinstance(entry, tuple)))
        self.assertEqual(self.log[-1], "reset")

    def test_exact_class_entries_and_default(self):
        self.walker.add_visitor(A, Records(self.log, "a"))
        self.walker.walk(self.root)
        self.assertEqual([e[:2] for e in self.log if isinstance(e, tuple)], [("a", self.a)])
        self.log.clear()
        self.walker.set_default_visitor(visitor=Records(self.log, "d"))
        self.walker.walk(self.root)
        names = [(e[0], e[1]) for e in self.log if isinstance(e, tuple)]
        self.assertEqual(names, [("d", self.root), ("a", self.a), ("d", self.sub), ("d", self.b)])

    def test_later_registration_replaces(self):
        self.walker.add_visitor(A, Records(self.log, "first"))
        self.walker.add_visitor(ast_type=A, visitor=Records(self.log, "second"))
        self.walker.walk(self.a)
        self.assertEqual([e[0] for e in self.log if isinstance(e, tuple)], ["second"])

    def test_none_nodes_go_to_the_default(self):
        self.walker.set_default_visitor(Records(self.log, "d"))
        self.walker.walk(None)
        self.assertEqual(self.log, ["init", ("d", None, self.ctx), "reset"])

    def test_visitor_failure_leaves_strategy_unreset(self):
        class Fails(ASTVisitor):
            def __init__(self):
                super().__init__(RC)
                self.seen = []

            def visit(self, ast, context: RC):
                if self.seen:
                    raise KeyError("second")
                self.seen.append(ast)

        v = Fails()
        self.walker.set_default_visitor(v)
        with self.assertRaises(KeyError):
            self.walker.walk(self.root)
        self.assertEqual(v.seen, [self.root])
        self.assertEqual(self.log, ["init"])
        self.assertTrue(self.st.stack)  # the abandoned traversal's state is kept

    def test_empty_strategy(self):
        calls = []

        class Empty(TraversalStrategy):
            def init(self, root):
                calls.append(("init", root))

            def has_next(self):
                calls.append("has_next")
                return 0

            def current(self, context):
                calls.append("current")

            def reset(self):
                calls.append("reset")

        ASTWalker(None, Empty(Context)).walk(None)
        self.assertEqual(calls, [("init", None), "has_next", "reset"])

    def test_visitors_record_in_the_context(self):
        class Flags(ASTVisitor):
            def __init__(self):
                super().__init__(RC)

            def visit(self, ast, context: RC):
                context.push_trace("seen")
                context.add_semantic_error(None)

        self.walker.add_visitor(B, Flags())
        self.walker.walk(self.root)
        self.walker.walk(self.b)
        self.assertEqual((self.ctx.stack_trace, self.ctx.errors), (["seen", "seen"], [None, None]))

    def test_current_result_is_checked(self):
        class Bad(PreOrder):
            def current(self, context):
                self.stack.clear()
                return "node"

        st = Bad()
        walker = ASTWalker(RC(), st)
        with self.assertRaises(TypeError) as cm:
            walker.walk(node())
        self.assertEqual(str(cm.exception), "Cannot convert str to vantrel.common.types.AST")
        self.assertEqual(st.log, ["init"])

    def test_walk_without_strategy(self):
        for walker in (ASTWalker(RC(), None), ASTWalker.__new__(ASTWalker)):
            with self.assertRaisesRegex(AttributeError, "'NoneType' object has no attribute 'init'"):
                walker.walk(node())

    def test_walk_through_the_table(self):
        self.walker.set_default_visitor(Records(self.log, "d"))
        self.assertIsNone(slot(ASTWalker, WALK, self.walker, self.b))
        self.assertEqual(self.log, ["init", ("d", self.b, self.ctx), "reset"])

        walks = []

        class Script(ASTWalker):
            def walk(self, ast):
                walks.append(ast)
                return "ignored"

        self.assertIsNone(slot(ASTWalker, WALK, Script(None, None), self.b))
        self.assertEqual(walks, [self.b])


class RegistrationTest(unittest.TestCase):
    def test_visit_must_declare_the_class_of_the_context(self):
        class DeclaresContext(ASTVisitor):
            def visit(self, ast, context: Context):
                pass

        class Undeclared(ASTVisitor):
            def visit(self, ast, context):
                pass

        class Short(ASTVisitor):
            def visit(self, ast):
                pass

        walker = ASTWalker(RC(), strategy())
        walker.add_visitor(A, Records([], "ok"))
        walker.set_default_visitor(Records([], "ok"))
        # The visitor's own context class plays no part.
        for cls, exc in ((DeclaresContext, TypeError), (Undeclared, TypeError), (Short, IndexError)):
            for register in (lambda v: walker.add_visitor(B, v), walker.set_default_visitor):
                with self.subTest(cls=cls.__name__):
                    with self.assertRaises(exc) as cm:
                        register(cls(RC))
                    if exc is TypeError:
                        self.assertEqual(str(cm.exception), SIGNATURE + str(RC))
        self.assertEqual(list(field(walker, VISITORS)), [A])
        self.assertEqual(field(walker, DEFAULT_VISITOR).name, "ok")

    def test_walker_without_context_wants_the_class_of_none(self):
        class DeclaresNoneType(ASTVisitor):
            def visit(self, ast, context: type(None)):
                pass

        walker = ASTWalker(None, None)
        walker.add_visitor(A, DeclaresNoneType(Context))
        with self.assertRaises(TypeError) as cm:
            walker.add_visitor(A, Records([], "x"))
        self.assertEqual(str(cm.exception), SIGNATURE + "<class 'NoneType'>")

    def test_argument_checks(self):
        walker = ASTWalker(RC(), strategy())
        cases = [
            (lambda: walker.add_visitor(A(None, 0, 0, 0, 1), Records([], "x")),
             "Argument 'ast_type' has incorrect type (expected type, got A)"),
            (lambda: walker.add_visitor(A, 5),
             "Argument 'visitor' has incorrect type (expected vantrel.analysis.visitor.ASTVisitor, got int)"),
            (lambda: walker.set_default_visitor(Kids()),
             "Argument 'visitor' has incorrect type (expected vantrel.analysis.visitor.ASTVisitor, got Kids)"),
            (lambda: walker.walk(5), "Argument 'ast' has incorrect type (expected vantrel.common.types.AST, got int)"),
            (lambda: ASTWalker(5, None),
             "Argument 'context' has incorrect type (expected vantrel.analysis.context.Context, got int)"),
            (lambda: ASTWalker(None, Kids()),
             "Argument 'strategy' has incorrect type (expected vantrel.analysis.visitor.TraversalStrategy, "
             "got Kids)"),
            (lambda: ASTWalker(None), "__init__() takes exactly 2 positional arguments (1 given)"),
        ]
        for op, msg in cases:
            with self.subTest(msg=msg):
                with self.assertRaises(TypeError) as cm:
                    op()
                self.assertEqual(str(cm.exception), msg)
        with self.assertRaisesRegex(AttributeError, "'NoneType' object has no attribute 'visit'"):
            walker.add_visitor(A, None)

    def test_constructor_fields(self):
        ctx, st = RC(), strategy()
        walker = ASTWalker(strategy=st, context=ctx)
        self.assertEqual([field(walker, i) for i in range(4)], [ctx, {}, st, None])
        self.assertEqual([field(ASTWalker.__new__(ASTWalker), i) for i in range(4)], [None] * 4)

    def test_unchecked_registrations(self):
        log = []
        walker = ASTWalker(RC(), strategy(log))

        class Undeclared(ASTVisitor):
            def visit(self, ast, context):
                log.append(("u", ast))

        u = Undeclared(Context)
        a = node(A)
        self.assertIsNone(slot(ASTWalker, ADD_UNCHECKED, walker, A, u))
        self.assertIsNone(slot(ASTWalker, SET_DEFAULT_UNCHECKED, walker, u))
        walker.walk(node(N, a))
        self.assertEqual([e[0] for e in log if isinstance(e, tuple)], ["u", "u"])
        slot(ASTWalker, SET_DEFAULT_UNCHECKED, walker, None)
        log.clear()
        walker.walk(node(N, a))
        self.assertEqual(log, ["init", ("u", a), "reset"])
        # A stored non-visitor is refused when a node needs it.
        slot(ASTWalker, ADD_UNCHECKED, walker, A, "not a visitor")
        with self.assertRaises(TypeError) as cm:
            walker.walk(a)
        self.assertEqual(str(cm.exception), "Cannot convert str to vantrel.analysis.visitor.ASTVisitor")

    def test_registrations_through_the_table(self):
        walker = ASTWalker(RC(), strategy())
        v = Records([], "x")
        slot(ASTWalker, ADD_VISITOR, walker, A, v)
        slot(ASTWalker, SET_DEFAULT, walker, v)
        self.assertEqual((field(walker, VISITORS), field(walker, DEFAULT_VISITOR)), ({A: v}, v))
        # A built-in visit has no signature the inspection can read.
        with self.assertRaisesRegex(ValueError, "signature"):
            slot(ASTWalker, ADD_VISITOR, walker, B, ASTVisitor(Context))
        self.assertEqual(field(walker, VISITORS), {A: v})

    def test_unconstructed_walker_registrations(self):
        class DeclaresNoneType(ASTVisitor):
            def visit(self, ast, context: type(None)):
                pass

        walker = ASTWalker.__new__(ASTWalker)
        with self.assertRaisesRegex(TypeError, "'NoneType' object is not subscriptable"):
            walker.add_visitor(A, DeclaresNoneType(Context))
        walker.set_default_visitor(DeclaresNoneType(Context))


class CycleTest(unittest.TestCase):
    def test_cycles_through_the_framework_are_collected(self):
        class Walker(ASTWalker):
            pass

        ctx, st = RC(), strategy()
        walker = Walker(ctx, st)
        visitor = Records([], "x")
        visitor.walker = walker  # visitor -> walker -> visitor
        walker.add_visitor(A, visitor)
        st.owner = walker  # strategy -> walker -> strategy
        ctx.walker = walker
        ref = weakref.ref(walker)
        del walker, visitor, st, ctx
        gc.collect()
        self.assertIsNone(ref())


if __name__ == "__main__":
    unittest.main()
