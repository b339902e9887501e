import unittest

from tests.analysis.native import body, field, slot
from vantrel.analysis import visitor as visitor_module
from vantrel.analysis.context import Context
from vantrel.analysis.visitor import ASTChildrenSelector, ASTVisitor, ASTWalker, TraversalStrategy
from vantrel.common.types import AST

VISIT, VISITOR_GUARD = 0, 1
SELECTOR_GUARD, SELECT_CHILDREN = 0, 1
CONTEXT_TEXT = "<class 'vantrel.analysis.context.Context'>"


class S(Context):
    pass


class SubS(S):
    pass


class Meta(type):
    pass


class MetaContext(Context, metaclass=Meta):
    pass


def node():
    return AST(None, 0, 0, 0, 1)


CONTEXT_BOUND = (ASTVisitor, ASTChildrenSelector, TraversalStrategy)


class ConstructionTest(unittest.TestCase):
    def test_context_classes_accepted(self):
        for cls in CONTEXT_BOUND:
            for ct in (Context, S, SubS):
                with self.subTest(cls=cls.__name__, ct=ct.__name__):
                    self.assertIs(field(cls(ct), 0), ct)
                    self.assertIs(field(cls(context_type=ct), 0), ct)

    def test_refused_context_classes(self):
        cases = [
            (int, ValueError, "context_type must be a subclass of " + CONTEXT_TEXT),
            (AST, ValueError, "context_type must be a subclass of " + CONTEXT_TEXT),
            (None, TypeError, "issubclass() arg 1 must be a class"),
            (5, TypeError, "Argument 'context_type' has incorrect type (expected type, got int)"),
            (Context(), TypeError,
             "Argument 'context_type' has incorrect type (expected type, got vantrel.analysis.context.Context)"),
            (MetaContext, TypeError, "Argument 'context_type' has incorrect type (expected type, got Meta)"),
        ]
        for cls in CONTEXT_BOUND:
            for ct, exc, msg in cases:
                with self.subTest(cls=cls.__name__, ct=ct):
                    obj = cls(S)
                    with self.assertRaises(exc) as cm:
                        obj.__init__(ct)
                    self.assertEqual(str(cm.exception), msg)
                    self.assertIs(field(obj, 0), S)  # nothing stored

    def test_arity(self):
        for cls in CONTEXT_BOUND:
            with self.subTest(cls=cls.__name__):
                with self.assertRaisesRegex(TypeError, r"takes exactly 1 positional argument \(0 given\)"):
                    cls()
                with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'ctx'"):
                    cls(Context, ctx=Context)

    def test_fields_none_before_constructor(self):
        for cls in CONTEXT_BOUND:
            with self.subTest(cls=cls.__name__):
                self.assertIsNone(field(cls.__new__(cls), 0))


class GuardTest(unittest.TestCase):
    def test_guard(self):
        for cls in CONTEXT_BOUND:
            with self.subTest(cls=cls.__name__):
                obj = cls(S)
                self.assertIsNone(obj._check_context_type(S()))
                self.assertIsNone(obj._check_context_type(context=SubS()))
                for bad in (Context(), None):
                    with self.assertRaises(TypeError) as cm:
                        obj._check_context_type(bad)
                    self.assertEqual(str(cm.exception), "context must be an instance of " + str(S))
                with self.assertRaises(TypeError) as cm:
                    obj._check_context_type(5)
                self.assertEqual(str(cm.exception), "Argument 'context' has incorrect type "
                                 "(expected vantrel.analysis.context.Context, got int)")

    def test_guard_of_unconstructed_object(self):
        for cls in CONTEXT_BOUND:
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(TypeError) as cm:
                    cls.__new__(cls)._check_context_type(Context())
                self.assertEqual(str(cm.exception), "context must be an instance of None")

    def test_guard_ignores_instance_check_hooks(self):
        class Lenient(type):
            def __instancecheck__(cls, obj):
                return True

        # Only the real class of the context counts, whatever the class's tests say.
        obj = ASTVisitor(S)
        self.assertTrue(isinstance(Context(), Lenient("L", (), {})))
        with self.assertRaises(TypeError):
            obj._check_context_type(Context())

    def test_guard_reached_through_the_table(self):
        log = []

        class Guarded(ASTVisitor):
            def _check_context_type(self, context):
                log.append(context)
                return "ignored"

        c = Context()
        self.assertIsNone(slot(ASTVisitor, VISITOR_GUARD, Guarded(Context), c))
        self.assertEqual(log, [c])
        with self.assertRaises(TypeError):
            slot(ASTVisitor, VISITOR_GUARD, ASTVisitor(S), c)


class AbstractOperationsTest(unittest.TestCase):
    def test_visit_and_select_children_are_abstract(self):
        class V(ASTVisitor):
            pass

        class Sel(ASTChildrenSelector):
            pass

        cases = [
            lambda: ASTVisitor(Context).visit(node(), Context()),
            lambda: ASTVisitor(Context).visit(ast=None, context=None),
            lambda: ASTChildrenSelector(Context).select_children(node(), None),
            lambda: slot(ASTVisitor, VISIT, V(Context), node(), Context()),
            lambda: slot(ASTChildrenSelector, SELECT_CHILDREN, Sel(Context), node(), Context()),
            lambda: body(ASTVisitor, VISIT, V(Context), None, None),
        ]
        for i, op in enumerate(cases):
            with self.subTest(i=i):
                with self.assertRaises(NotImplementedError) as cm:
                    op()
                self.assertEqual(cm.exception.args, ())

    def test_argument_checks(self):
        v, s = ASTVisitor(Context), ASTChildrenSelector(Context)
        cases = [
            (lambda: v.visit(1, None), "Argument 'ast' has incorrect type (expected vantrel.common.types.AST, got int)"),
            (lambda: s.select_children(node(), 1),
             "Argument 'context' has incorrect type (expected vantrel.analysis.context.Context, got int)"),
            (lambda: v.visit(node()), "visit() takes exactly 2 positional arguments (1 given)"),
        ]
        for op, msg in cases:
            with self.subTest(msg=msg):
                with self.assertRaises(TypeError) as cm:
                    op()
                self.assertEqual(str(cm.exception), msg)


class OverrideTest(unittest.TestCase):
    def test_select_children_result(self):
        a, b = node(), node()

        class Pair(ASTChildrenSelector):
            def __init__(self, result):
                super().__init__(Context)
                self.result = result

            def select_children(self, ast, context):
                return self.result

        self.assertEqual(slot(ASTChildrenSelector, SELECT_CHILDREN, Pair([a, b]), a, None), [a, b])
        self.assertIsNone(slot(ASTChildrenSelector, SELECT_CHILDREN, Pair(None), a, None))
        with self.assertRaises(TypeError) as cm:
            slot(ASTChildrenSelector, SELECT_CHILDREN, Pair((a, b)), a, None)
        self.assertEqual(str(cm.exception), "Expected list, got tuple")
        self.assertEqual(Pair((a, b)).select_children(a, None), (a, b))

    def test_visit_override_result_discarded(self):
        seen = []

        class V(ASTVisitor):
            def visit(self, ast, context):
                seen.append((ast, context))
                return 42

        n, c = node(), Context()
        self.assertIsNone(slot(ASTVisitor, VISIT, V(Context), n, c))
        self.assertEqual(seen, [(n, c)])

    def test_instances_with_a_dict_dispatch(self):
        # A compiled class's own methods are not overrides.
        v = ASTVisitor(Context)
        with self.assertRaises(NotImplementedError):
            slot(ASTVisitor, VISIT, v, None, None)


class ClassTest(unittest.TestCase):
    def test_documentation(self):
        lines = [line.strip() for line in ASTVisitor.__doc__.splitlines() if line.strip()]
        self.assertEqual(lines[0], "Base clas for Visitor pattern")
        self.assertIn("def visit(self,ast:AST,context:Context)", lines)
        self.assertEqual(lines[-1], "WARNING: self._check_context_type must be called at first of visit method")
        lines = [line.strip() for line in ASTChildrenSelector.__doc__.splitlines() if line.strip()]
        self.assertEqual(lines[0], "Base class for AST children selectors")
        self.assertIn("select_children(self,ast:AST,context:Context)", lines)
        self.assertEqual(lines[-1],
                         "WARNING: self._check_context_type must be called at first of select_children method")
        lines = [line.strip() for line in TraversalStrategy.__doc__.splitlines() if line.strip()]
        self.assertEqual(lines[0], "Base class for traversals strategies for walk over asts")
        self.assertEqual(lines[-1], "WARNING: self._check_context_type must be called at first of current method")
        for name in ("has_next", "reset", "current"):
            self.assertTrue(any(line.startswith(name) for line in lines), name)
        for word in ("ast", "context"):
            self.assertIn(word, ASTVisitor.visit.__doc__)
        self.assertIn("in the order in which they will be visited", ASTChildrenSelector.select_children.__doc__)

    def test_names_and_module(self):
        for cls in (ASTVisitor, ASTChildrenSelector, TraversalStrategy, ASTWalker):
            self.assertEqual(str(cls), f"<class 'vantrel.analysis.visitor.{cls.__name__}'>")
        public = sorted(n for n in vars(visitor_module) if not n.startswith("__"))
        self.assertEqual(public, ["ASTChildrenSelector", "ASTVisitor", "ASTWalker", "TraversalStrategy"])
        # The unchecked registrations are for compiled code only.
        for name in ("add_selector_without_signature_checking", "set_default_selector_without_signature_checking"):
            self.assertFalse(hasattr(TraversalStrategy, name))
        for name in ("add_visitor_without_signature_checking", "set_default_visitor_without_signature_checking"):
            self.assertFalse(hasattr(ASTWalker, name))


if __name__ == "__main__":
    unittest.main()
