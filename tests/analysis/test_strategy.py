import unittest

from tests.analysis.native import body, field, slot
from vantrel.analysis.context import Context
from vantrel.analysis.visitor import ASTChildrenSelector, TraversalStrategy
from vantrel.common.types import AST, Token

(GUARD, INIT, HAS_NEXT, CURRENT, RESET, GET_SELECTOR, ADD_UNCHECKED, ADD_SELECTOR, SET_DEFAULT,
 SET_DEFAULT_UNCHECKED) = range(10)
CONTEXT_TYPE, ROOT, SELECTORS, DEFAULT_SELECTOR = range(4)
SIGNATURE = "selector.select_children incorrect signature, second param must be of type "


class S(Context):
    pass


class A(AST):
    pass


class SubA(A):
    pass


def node(cls=AST):
    return cls(None, 0, 0, 0, 1)


class Declares(ASTChildrenSelector):
    """Selector whose `select_children` declares `context: S`."""

    def __init__(self):
        super().__init__(S)

    def select_children(self, ast, context: S):
        return []


class SelectorsTest(unittest.TestCase):
    def test_no_entries_no_default(self):
        with self.assertRaises(KeyError) as cm:
            TraversalStrategy(S)._get_selector(node(A))
        self.assertEqual(cm.exception.args, (A,))

    def test_default_serves_every_node(self):
        st, d = TraversalStrategy(S), Declares()
        st.set_default_selector(d)
        for n in (node(), node(A), Token.__new__(Token), None):
            with self.subTest(n=type(n).__name__):
                self.assertIs(st._get_selector(n), d)
                self.assertIs(st._get_selector(ast=n), d)

    def test_exact_class_entries(self):
        st, a, d = TraversalStrategy(S), Declares(), Declares()
        st.add_selector(A, a)
        self.assertIs(st._get_selector(node(A)), a)
        with self.assertRaises(KeyError) as cm:
            st._get_selector(node(SubA))
        self.assertEqual(cm.exception.args, (SubA,))
        st.set_default_selector(selector=d)
        self.assertIs(st._get_selector(node(A)), a)
        self.assertIs(st._get_selector(node(SubA)), d)
        second = Declares()
        st.add_selector(ast_type=A, selector=second)
        self.assertIs(st._get_selector(node(A)), second)
        self.assertEqual(field(st, SELECTORS), {A: second})

    def test_none_class_and_selector(self):
        st = TraversalStrategy(S)
        slot(TraversalStrategy, ADD_UNCHECKED, st, type(None), None)
        self.assertIsNone(st._get_selector(None))
        with self.assertRaisesRegex(AttributeError, "'NoneType' object has no attribute 'select_children'"):
            st.add_selector(None, None)
        with self.assertRaisesRegex(AttributeError, "'NoneType' object has no attribute 'select_children'"):
            st.set_default_selector(None)

    def test_unchecked_registrations(self):
        st = TraversalStrategy(S)

        class Undeclared(ASTChildrenSelector):
            def select_children(self, ast, context):
                return []

        u = Undeclared(Context)
        self.assertIsNone(slot(TraversalStrategy, ADD_UNCHECKED, st, A, u))
        self.assertIsNone(slot(TraversalStrategy, SET_DEFAULT_UNCHECKED, st, u))
        self.assertIs(st._get_selector(node(A)), u)
        self.assertIs(field(st, DEFAULT_SELECTOR), u)
        slot(TraversalStrategy, SET_DEFAULT_UNCHECKED, st, None)
        self.assertIsNone(field(st, DEFAULT_SELECTOR))
        # Anything can be stored; a stored non-selector is refused when it is looked up.
        slot(TraversalStrategy, ADD_UNCHECKED, st, AST, "not a selector")
        with self.assertRaises(TypeError) as cm:
            st._get_selector(node())
        self.assertEqual(str(cm.exception), "Cannot convert str to vantrel.analysis.visitor.ASTChildrenSelector")

    def test_argument_checks(self):
        st = TraversalStrategy(S)
        cases = [
            (lambda: st.add_selector(5, Declares()),
             "Argument 'ast_type' has incorrect type (expected type, got int)"),
            (lambda: st.add_selector(A, object()),
             "Argument 'selector' has incorrect type (expected vantrel.analysis.visitor.ASTChildrenSelector, "
             "got object)"),
            (lambda: st.set_default_selector(5),
             "Argument 'selector' has incorrect type (expected vantrel.analysis.visitor.ASTChildrenSelector, "
             "got int)"),
            (lambda: st._get_selector(5), "Argument 'ast' has incorrect type (expected vantrel.common.types.AST, got int)"),
            (lambda: st.init("x"), "Argument 'root' has incorrect type (expected vantrel.common.types.AST, got str)"),
            (lambda: st.current(5),
             "Argument 'context' has incorrect type (expected vantrel.analysis.context.Context, got int)"),
            (lambda: st.has_next(1), "has_next() takes exactly 0 positional arguments (1 given)"),
        ]
        for op, msg in cases:
            with self.subTest(msg=msg):
                with self.assertRaises(TypeError) as cm:
                    op()
                self.assertEqual(str(cm.exception), msg)


class SignatureCheckTest(unittest.TestCase):
    def refused(self, selector, exc=TypeError, required=S):
        for register in ("add", "default"):
            with self.subTest(register=register):
                st = TraversalStrategy(required)
                with self.assertRaises(exc) as cm:
                    if register == "add":
                        st.add_selector(A, selector)
                    else:
                        st.set_default_selector(selector)
                self.assertEqual(field(st, SELECTORS), {})
                self.assertIsNone(field(st, DEFAULT_SELECTOR))
        return cm.exception

    def test_declared_class_must_be_the_strategy_context_class(self):
        class DeclaresContext(ASTChildrenSelector):
            def select_children(self, ast, context: Context):
                return []

        class DeclaresSub(ASTChildrenSelector):
            def select_children(self, ast, context: "S"):
                return []

        class Undeclared(ASTChildrenSelector):
            def select_children(self, ast, context):
                return []

        for cls in (DeclaresContext, DeclaresSub, Undeclared):
            with self.subTest(cls=cls.__name__):
                error = self.refused(cls(S))
                self.assertEqual(str(error), SIGNATURE + str(S))

    def test_too_few_parameters(self):
        class Short(ASTChildrenSelector):
            def select_children(self, ast):
                return []

        self.refused(Short(S), IndexError)

    def test_accepted(self):
        st = TraversalStrategy(S)
        st.add_selector(A, Declares())
        st.set_default_selector(Declares())
        # A built-in method has no signature the inspection can read.
        error = self.refused(ASTChildrenSelector(S), ValueError)
        self.assertIn("signature", str(error))

    def test_check_reads_the_class_given_to_the_constructor(self):
        # The selector's own context class plays no part.
        class Loose(ASTChildrenSelector):
            def select_children(self, ast, context: S):
                return []

        st = TraversalStrategy(S)
        st.add_selector(A, Loose(Context))
        self.assertEqual(len(field(st, SELECTORS)), 1)


class OperationsTest(unittest.TestCase):
    def test_base_operations(self):
        st = TraversalStrategy(S)
        self.assertIsNone(field(st, ROOT))
        n, m = node(), node()
        self.assertIsNone(st.init(n))
        self.assertIs(field(st, ROOT), n)
        st.init(root=m)
        self.assertIs(field(st, ROOT), m)
        st.init(None)
        self.assertIsNone(field(st, ROOT))
        for op in (st.has_next, lambda: st.current(S()), st.reset, lambda: slot(TraversalStrategy, CURRENT, st, None)):
            with self.assertRaises(NotImplementedError) as cm:
                op()
            self.assertEqual(cm.exception.args, ())
        with self.assertRaises(NotImplementedError):
            slot(TraversalStrategy, HAS_NEXT, st, restype=__import__("ctypes").c_int)

    def test_constructor_keeps_root_and_resets_registrations(self):
        st = TraversalStrategy(S)
        n = node()
        st.init(n)
        st.add_selector(A, Declares())
        st.__init__(Context)
        self.assertIs(field(st, ROOT), n)
        self.assertEqual((field(st, CONTEXT_TYPE), field(st, SELECTORS), field(st, DEFAULT_SELECTOR)),
                         (Context, {}, None))

    def test_strategy_without_base_constructor(self):
        class Skips(TraversalStrategy):
            def __init__(self):
                pass

        class DeclaresNone(ASTChildrenSelector):
            def select_children(self, ast, context: None):
                return []

        for st in (Skips(), TraversalStrategy.__new__(TraversalStrategy)):
            with self.subTest(cls=type(st).__name__):
                with self.assertRaises(TypeError) as cm:
                    st._get_selector(node())
                self.assertEqual(str(cm.exception), "'NoneType' object is not iterable")
                # The required class is then None itself.
                with self.assertRaises(TypeError) as cm:
                    st.add_selector(A, DeclaresNone(Context))
                self.assertEqual(str(cm.exception), "'NoneType' object is not subscriptable")
                with self.assertRaises(TypeError) as cm:
                    st.add_selector(A, Declares())
                self.assertEqual(str(cm.exception), SIGNATURE + "None")
                with self.assertRaises(TypeError) as cm:
                    slot(TraversalStrategy, ADD_UNCHECKED, st, A, Declares())
                self.assertEqual(str(cm.exception), "'NoneType' object is not subscriptable")
                st.set_default_selector(DeclaresNone(Context))
                self.assertIsInstance(field(st, DEFAULT_SELECTOR), DeclaresNone)


class OverrideTest(unittest.TestCase):
    def test_slots_reach_overrides(self):
        import ctypes

        log = []
        sel = Declares()

        class Script(TraversalStrategy):
            def init(self, root):
                log.append(("init", root))
                return 1

            def has_next(self):
                log.append("has_next")
                return [1]

            def current(self, context):
                log.append("current")
                return self.result

            def reset(self):
                log.append("reset")

            def _get_selector(self, ast):
                return self.selector

            def add_selector(self, ast_type, selector):
                log.append("add_selector")

            def set_default_selector(self, selector):
                log.append("set_default_selector")

        st = Script(S)
        n = node()
        st.result, st.selector = n, sel
        self.assertIsNone(slot(TraversalStrategy, INIT, st, n))
        self.assertEqual(slot(TraversalStrategy, HAS_NEXT, st, restype=ctypes.c_int), 1)
        self.assertIs(slot(TraversalStrategy, CURRENT, st, None), n)
        self.assertIsNone(slot(TraversalStrategy, RESET, st))
        self.assertIs(slot(TraversalStrategy, GET_SELECTOR, st, n), sel)
        slot(TraversalStrategy, ADD_SELECTOR, st, A, sel)
        slot(TraversalStrategy, SET_DEFAULT, st, sel)
        self.assertEqual(log, [("init", n), "has_next", "current", "reset", "add_selector", "set_default_selector"])
        self.assertIsNone(field(st, ROOT))  # the override did not call the base init

        st.result, st.selector = 5, "x"
        with self.assertRaises(TypeError) as cm:
            slot(TraversalStrategy, CURRENT, st, None)
        self.assertEqual(str(cm.exception), "Cannot convert int to vantrel.common.types.AST")
        with self.assertRaises(TypeError) as cm:
            slot(TraversalStrategy, GET_SELECTOR, st, n)
        self.assertEqual(str(cm.exception), "Cannot convert str to vantrel.analysis.visitor.ASTChildrenSelector")
        st.result = st.selector = None
        self.assertIsNone(slot(TraversalStrategy, CURRENT, st, None))
        self.assertIsNone(slot(TraversalStrategy, GET_SELECTOR, st, n))

    def test_bodies_table(self):
        class Script(TraversalStrategy):
            def init(self, root):
                raise AssertionError("override reached")

        st, n = Script(S), node()
        body(TraversalStrategy, INIT, st, n)
        self.assertIs(field(st, ROOT), n)


if __name__ == "__main__":
    unittest.main()
