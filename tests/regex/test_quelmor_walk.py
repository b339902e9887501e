import unittest

from tests.regex.quelmor_native import field, get_regex_ast_walker, parse, slot
from vantrel.analysis.context import Context
from vantrel.analysis.visitor import ASTWalker, TraversalStrategy
from vantrel.common.types import RuntimeError as RuntimeRecord
from vantrel.common.types import SemanticError
from vantrel.regex.quelmor import (CharAST, OrAST, PostOrderStrategy, RegexASTChildrenSelector, RegexContext,
                                   RepeatPatternAST, RepeatPatternASTVisitor, StringAST)


def ch(c, col):
    return CharAST(c, 1, col, 1, col + 1)


def record(span, msg="not a number"):
    return RuntimeRecord([], *span, msg)


def walk(text):
    walker, context = get_regex_ast_walker()
    walker.walk(parse(text))
    return context


def set_default_selector(strategy, selector):
    """The unchecked registration, as the walker's own wiring does it."""
    slot(TraversalStrategy, 9, strategy, selector)


def new_strategy():
    strategy = PostOrderStrategy()
    set_default_selector(strategy, RegexASTChildrenSelector())
    return strategy


def order(root):
    strategy = new_strategy()
    strategy.init(root)
    out = []
    while strategy.has_next():
        out.append(strategy.current(None))
    return out


class ValidationTest(unittest.TestCase):
    def test_records_of_bounds_that_are_not_numbers(self):
        cases = [
            ("a{1,2}", []),
            ("a{12,3}", []),
            ("a{x,2}", [(1, 3, 1, 4)]),
            ("a{x,y}", [(1, 3, 1, 4), (1, 5, 1, 6)]),
            ("a{1a,2}", [(1, 3, 1, 4)]),
            ("a{1\\,,2}", [(1, 3, 1, 4)]),
            ("a{ 1,2}", [(1, 3, 1, 4)]),
            ("(a{x,1}){y,2}", [(1, 4, 1, 5), (1, 10, 1, 11)]),  # the inner repetition first
            ("a{x,1}|b{2,z}", [(1, 12, 1, 13), (1, 3, 1, 4)]),  # children last to first
        ]
        for text, spans in cases:
            with self.subTest(regex=text):
                errors = walk(text).get_runtime_errors()
                self.assertEqual(errors, [record(s) for s in spans])
                for e in errors:
                    self.assertEqual((e.stack_trace, str(e)), ([], "RUNTIME ERROR at line 1: not a number"))

    def test_the_context_maps_the_repetition_to_its_last_record(self):
        walker, context = get_regex_ast_walker()
        root = parse("a{x,y}")
        walker.walk(root)
        values = field(context, 3)
        self.assertEqual(list(values), [root])
        self.assertEqual(values[root], record((1, 5, 1, 6)))

    def test_two_walkers_are_independent(self):
        (w1, c1), (w2, c2) = get_regex_ast_walker(), get_regex_ast_walker()
        self.assertIsNot(w1, w2)
        self.assertIsNot(c1, c2)
        self.assertIsInstance(w1, ASTWalker)
        w1.walk(parse("a{x,1}"))
        self.assertEqual(len(c1.get_runtime_errors()), 1)
        self.assertEqual(c2.get_runtime_errors(), [])
        # A walk without errors keeps what was there, and the strategy is ready again.
        w1.walk(parse("a{1,1}"))
        self.assertEqual(len(c1.get_runtime_errors()), 1)

    def test_visitor(self):
        visitor = RepeatPatternASTVisitor()
        with self.assertRaisesRegex(TypeError, "^Cannot convert vantrel.regex.quelmor.CharAST to "
                                               "vantrel.regex.quelmor.RepeatPatternAST$"):
            visitor.visit(ch("a", 1), RegexContext())
        node = RepeatPatternAST(ch("a", 1), StringAST("x", 1, 3), StringAST("y", 1, 5), 1, 1, 1, 7)
        with self.assertRaises(NotImplementedError):
            visitor.visit(node, Context())

        class Counting(RegexContext):
            def __init__(self):
                super().__init__()
                self.seen = []

            def add_runtime_error(self, ast, error):
                self.seen.append((ast, error))

        context = Counting()
        visitor.visit(node, context)
        self.assertEqual(context.seen, [(node, record((1, 3, 1, 4))), (node, record((1, 5, 1, 6)))])
        self.assertEqual(context.get_runtime_errors(), [])


class RegexContextTest(unittest.TestCase):
    def test_add_reset_and_clear(self):
        c = RegexContext()
        self.assertEqual((c.get_runtime_errors(), c.errors, c.stack_trace), ([], [], []))
        node = ch("a", 1)
        first, second = record((1, 1, 1, 2)), record((1, 1, 1, 2))
        c.add_runtime_error(node, first)
        c.add_runtime_error(node, second)
        self.assertEqual(len(c.get_runtime_errors()), 1)
        self.assertIs(c.get_runtime_errors()[0], first)
        self.assertIs(field(c, 3)[node], second)
        copy = c.get_runtime_errors()
        copy.clear()
        self.assertEqual(len(c.get_runtime_errors()), 1)
        c.clear_runtime_errors()
        self.assertEqual((c.get_runtime_errors(), len(field(c, 3))), ([], 1))
        c.add_runtime_error(None, first)
        c.push_trace("t")
        c.add_semantic_error(SemanticError("s", 1, 1, 1, 2))
        self.assertEqual(len(c.errors), 2)
        c.reset()
        self.assertEqual((c.get_runtime_errors(), c.errors, c.stack_trace, field(c, 3)), ([], [], [], {}))

    def test_abstract_scope_operations_and_arguments(self):
        c = RegexContext()
        with self.assertRaises(NotImplementedError):
            c.push_new_scope()
        with self.assertRaises(NotImplementedError):
            c.pop_scope()
        with self.assertRaises(TypeError):
            RegexContext(1)
        with self.assertRaisesRegex(TypeError, r"^Argument 'error' has incorrect type \(expected "
                                               r"vantrel.common.types.RuntimeError, got str\)$"):
            c.add_runtime_error(None, "x")

    def test_overrides_reach_the_base_operations(self):
        class Mine(RegexContext):
            def get_runtime_errors(self):
                return ("bad",)

            def clear_runtime_errors(self):
                self.cleared = True

        c = Mine()
        with self.assertRaisesRegex(TypeError, "^Expected list, got tuple$"):
            c.errors
        c.reset()  # the base's reset calls the override through the table
        self.assertTrue(c.cleared)


class PostOrderTest(unittest.TestCase):
    def test_orders(self):
        root = parse("ab|c")
        concatenation, c = root.children()
        a, b = concatenation.children()
        self.assertEqual(order(root), [c, b, a, concatenation, root])
        rep = parse("a{2,3}")
        self.assertEqual(order(rep), [rep.regex, rep.max, rep.min, rep])
        single = ch("a", 1)
        self.assertEqual(order(single), [single])

    def test_lists_and_reset(self):
        strategy = new_strategy()
        root = parse("ab")
        strategy.init(root)
        self.assertIs(field(strategy, 1), root)
        stack, seen = field(strategy, 4), field(strategy, 5)
        strategy.current(None)
        self.assertEqual(seen, [root])
        strategy.reset()
        self.assertEqual((stack, seen), ([], []))
        self.assertIs(field(strategy, 4), stack)
        self.assertIs(field(strategy, 1), root)
        self.assertFalse(strategy.has_next())

    def test_init_twice_and_shared_nodes(self):
        strategy = new_strategy()
        one, two = ch("a", 1), parse("bc")
        strategy.init(one)
        strategy.init(two)
        out = []
        while strategy.has_next():
            out.append(strategy.current(RegexContext()))
        self.assertEqual(out, two.children()[::-1] + [two, one])
        shared = ch("x", 1)
        node = OrAST(shared, shared)
        self.assertEqual(order(node), [shared, shared, node])

    def test_failures(self):
        strategy = PostOrderStrategy()
        with self.assertRaisesRegex(IndexError, "^list index out of range$"):
            strategy.current(None)
        strategy.init(parse("ab"))
        with self.assertRaises(KeyError):
            strategy.current(None)  # no selector at all
        from vantrel.analysis.visitor import ASTChildrenSelector

        class Other(ASTChildrenSelector):
            def select_children(self, ast, context):
                return []

        set_default_selector(strategy, Other(RegexContext))
        with self.assertRaisesRegex(TypeError, "^Cannot convert .*Other to "
                                               "vantrel.regex.quelmor.RegexASTChildrenSelector$"):
            strategy.current(None)

        class Bad(RegexASTChildrenSelector):
            def select_children(self, ast, context):
                return ["x"]

        set_default_selector(strategy, Bad())
        with self.assertRaisesRegex(TypeError, "^Cannot convert str to vantrel.common.types.AST$"):
            strategy.current(None)

    def test_none_where_a_node_belongs(self):
        strategy = new_strategy()
        strategy.init(None)
        with self.assertRaisesRegex(AttributeError, "'NoneType' object has no attribute 'children'"):
            strategy.current(None)
        with self.assertRaisesRegex(TypeError, "^Cannot convert NoneType to vantrel.regex.quelmor.RepeatPatternAST$"):
            RepeatPatternASTVisitor().visit(None, RegexContext())

    def test_a_selector_that_resets_the_strategy_does_not_crash_it(self):
        strategy = PostOrderStrategy()

        class Resetting(RegexASTChildrenSelector):
            def select_children(self, ast, context):
                strategy.reset()
                return None

        set_default_selector(strategy, Resetting())
        strategy.init(ch("a", 1))
        with self.assertRaisesRegex(IndexError, "^pop from empty list$"):
            strategy.current(None)

    def test_overridden_operations_are_called_by_the_walker(self):
        class Once(PostOrderStrategy):
            def has_next(self):
                return not getattr(self, "done", False)

            def current(self, context):
                self.done = True
                return ch("z", 1)

        walker = ASTWalker(RegexContext(), Once())
        walker.walk(ch("a", 1))

    def test_constructors_take_nothing(self):
        for cls in (PostOrderStrategy, RegexASTChildrenSelector, RepeatPatternASTVisitor, RegexContext):
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(TypeError):
                    cls(RegexContext)
                self.assertIsNotNone(cls())
        self.assertIs(field(PostOrderStrategy(), 0), RegexContext)

    def test_half_built_objects_do_not_crash(self):
        for cls in (PostOrderStrategy, RegexASTChildrenSelector, RepeatPatternASTVisitor, RegexContext):
            with self.subTest(cls=cls.__name__):
                obj = cls.__new__(cls)
                for name in ("has_next", "reset", "get_runtime_errors", "clear_runtime_errors"):
                    if hasattr(obj, name):
                        try:
                            getattr(obj, name)()
                        except (AttributeError, TypeError, NotImplementedError):
                            pass


if __name__ == "__main__":
    unittest.main()
