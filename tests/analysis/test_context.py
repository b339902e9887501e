import importlib.util
import unittest

from tests.analysis.native import body, field, slot
from vantrel.analysis import context as context_module
from vantrel.analysis.context import Context
from vantrel.common.types import AST, RuntimeError as RuntimeRecord, SemanticError

# Slots of the operation table.
GET_RUNTIME_ERRORS, PUSH_TRACE, POP_TRACE, PUSH_NEW_SCOPE, POP_SCOPE, RESET, CLEAR_ERRORS = range(7)
CLEAR_SEMANTIC_ERRORS, CLEAR_RUNTIME_ERRORS, ADD_SEMANTIC_ERROR, ADD_RUNTIME_ERROR = range(7, 11)


def semantic(msg, line=1):
    return SemanticError(msg, line, 0, line, 1)


def runtime(msg, line=1):
    return RuntimeRecord([], line, 0, line, 1, msg)


class Recording(Context):
    """A context that supplies the abstract operations and logs what reaches them."""

    def __init__(self):
        super().__init__()
        self.log = []
        self.runtime = []

    def get_runtime_errors(self):
        self.log.append("get_runtime_errors")
        return list(self.runtime)

    def push_new_scope(self):
        self.log.append("push_new_scope")

    def pop_scope(self):
        self.log.append("pop_scope")

    def clear_runtime_errors(self):
        self.log.append("clear_runtime_errors")
        self.runtime.clear()

    def add_runtime_error(self, ast, error):
        self.log.append("add_runtime_error")
        self.runtime.append(error)


class TraceStackTest(unittest.TestCase):
    def test_push_and_pop(self):
        c = Context()
        c.push_trace("a")
        c.push_trace(trace="b")
        self.assertEqual(c.stack_trace, ["a", "b"])
        self.assertIsNone(c.pop_trace())
        self.assertEqual(c.stack_trace, ["a"])
        c.push_trace(None)
        self.assertEqual(c.stack_trace, ["a", None])

    def test_stack_trace_is_a_snapshot(self):
        c = Context()
        c.push_trace("a")
        snapshot = c.stack_trace
        snapshot.append("x")
        self.assertIsNot(c.stack_trace, c.stack_trace)
        self.assertEqual(c.stack_trace, ["a"])

    def test_refused_trace_leaves_stack(self):
        class Text(str):
            pass

        c = Context()
        c.push_trace("a")
        for bad, got in ((Text("b"), "Text"), (1, "int")):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    c.push_trace(bad)
                self.assertEqual(str(cm.exception),
                                 f"Argument 'trace' has incorrect type (expected str, got {got})")
                self.assertEqual(c.stack_trace, ["a"])

    def test_pop_empty(self):
        c = Context()
        with self.assertRaises(IndexError):
            c.pop_trace()
        self.assertEqual(c.stack_trace, [])


class ErrorsTest(unittest.TestCase):
    def test_plain_context_is_abstract(self):
        c = Context()
        cases = [
            (c.get_runtime_errors, ()),
            (c.push_new_scope, ()),
            (c.pop_scope, ()),
            (c.clear_runtime_errors, ()),
            (c.add_runtime_error, (None, None)),
            (c.add_runtime_error, (AST(None, 0, 0, 0, 1), runtime("r"))),
        ]
        for op, args in cases:
            with self.subTest(op=op.__name__, args=args):
                with self.assertRaises(NotImplementedError) as cm:
                    op(*args)
                self.assertEqual(cm.exception.args, ())
        with self.assertRaises(NotImplementedError):
            c.errors

    def test_reset_on_plain_context_clears_then_raises(self):
        for op in ("reset", "clear_errors"):
            with self.subTest(op=op):
                c = Context()
                c.push_trace("a")
                c.add_semantic_error(semantic("s"))
                with self.assertRaises(NotImplementedError):
                    getattr(c, op)()
                self.assertEqual(c.stack_trace, [])
                self.assertEqual(field(c, 1), [])  # _errors

    def test_semantic_errors_are_stored_as_given(self):
        c = Recording()
        s1, s2 = semantic("one"), semantic("two")
        c.add_semantic_error(s1)
        c.add_semantic_error(error=None)
        c.add_semantic_error(s2)
        errors = c.errors
        self.assertEqual(len(errors), 3)
        self.assertIs(errors[0], s1)
        self.assertIsNone(errors[1])
        self.assertIs(errors[2], s2)

    def test_errors_order_and_snapshots(self):
        c = Recording()
        s1, s2, r1 = semantic("s1"), semantic("s2"), runtime("r1")
        c.add_semantic_error(s1)
        c.add_runtime_error(None, r1)
        c.add_semantic_error(s2)
        first = c.errors
        self.assertEqual(first, [s1, s2, r1])
        first.clear()
        self.assertIsNot(c.errors, c.errors)
        self.assertEqual(c.errors, [s1, s2, r1])

    def test_errors_copies_what_the_subclass_returns(self):
        held = []

        class Same(Recording):
            def get_runtime_errors(self):
                return held

        c = Same()
        held.append(runtime("r"))
        errors = c.errors
        errors.append(1)
        self.assertEqual(len(held), 1)

    def test_argument_checks(self):
        c = Context()
        node = AST(None, 0, 0, 0, 1)
        cases = [
            (c.add_semantic_error, (runtime("r"),),
             "Argument 'error' has incorrect type (expected vantrel.common.types.SemanticError, "
             "got vantrel.common.types.RuntimeError)"),
            (c.add_runtime_error, ("x", semantic("s")),
             "Argument 'ast' has incorrect type (expected vantrel.common.types.AST, got str)"),
            (c.add_runtime_error, (node, semantic("s")),
             "Argument 'error' has incorrect type (expected vantrel.common.types.RuntimeError, "
             "got vantrel.common.types.SemanticError)"),
            (c.pop_trace, (1,), "pop_trace() takes exactly 0 positional arguments (1 given)"),
            (c.push_trace, (), "push_trace() takes exactly 1 positional argument (0 given)"),
            (c.add_runtime_error, (None,), "add_runtime_error() takes exactly 2 positional arguments (1 given)"),
        ]
        for op, args, msg in cases:
            with self.subTest(msg=msg):
                with self.assertRaises(TypeError) as cm:
                    op(*args)
                self.assertEqual(str(cm.exception), msg)
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'x'"):
            c.reset(x=1)
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'x'"):
            c.push_trace("a", x=1)
        # Checked before the abstract body is reached.
        with self.assertRaises(NotImplementedError):
            c.add_runtime_error(error=None, ast=node)

    def test_constructor_takes_nothing(self):
        for args, kwargs in (((1,), {}), ((), {"x": 1})):
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    Context(*args, **kwargs)


class OverrideTest(unittest.TestCase):
    def test_reset_reaches_the_subclass(self):
        c = Recording()
        c.push_trace("t")
        c.add_semantic_error(semantic("s"))
        c.add_runtime_error(None, runtime("r"))
        c.log.clear()
        c.reset()
        self.assertEqual(c.log, ["clear_runtime_errors"])
        self.assertEqual(c.errors, [])
        self.assertEqual(c.stack_trace, [])

    def test_steps_in_order_and_stop_at_a_failure(self):
        calls = []

        class Failing(Recording):
            def clear_semantic_errors(self):
                calls.append("semantic")
                raise KeyError("stop")

            def clear_runtime_errors(self):
                calls.append("runtime")

        c = Failing()
        c.push_trace("t")
        c.add_semantic_error(semantic("s"))
        with self.assertRaises(KeyError):
            c.clear_errors()
        self.assertEqual(calls, ["semantic"])
        self.assertEqual(c.stack_trace, [])
        self.assertEqual(len(Context.errors.__get__(c)), 1)

    def test_override_results_are_ignored(self):
        class Odd(Recording):
            def clear_semantic_errors(self):
                return 5

            def clear_runtime_errors(self):
                return "x"

        self.assertIsNone(Odd().reset())

    def test_runtime_errors_result_type(self):
        class Tuple(Recording):
            def get_runtime_errors(self):
                return (runtime("r"),)

        class Nothing(Recording):
            def get_runtime_errors(self):
                return None

        with self.assertRaises(TypeError) as cm:
            Tuple().errors
        self.assertEqual(str(cm.exception), "Expected list, got tuple")
        # Called by name, the override's result comes back as it is.
        self.assertEqual(len(Tuple().get_runtime_errors()), 1)
        self.assertIsNone(slot(Context, GET_RUNTIME_ERRORS, Nothing()))
        with self.assertRaisesRegex(AttributeError, "'NoneType' object has no attribute 'copy'"):
            Nothing().errors

    def test_extending_reset_by_super(self):
        class Extended(Recording):
            def __init__(self):
                super().__init__()
                self.values = {"k": 1}

            def reset(self):
                super().reset()
                self.values.clear()

        c = Extended()
        c.push_trace("t")
        slot(Context, RESET, c)  # as other modules reach it
        self.assertEqual((c.values, c.stack_trace), ({}, []))
        c.values["k"] = 1
        c.clear_errors()  # a separate operation: the extension does not apply
        self.assertEqual(c.values, {"k": 1})

    def test_slots_dispatch_to_overrides(self):
        c = Recording()
        node = AST(None, 0, 0, 0, 1)
        r = runtime("r")
        self.assertIsNone(slot(Context, ADD_RUNTIME_ERROR, c, node, r))
        self.assertEqual(slot(Context, GET_RUNTIME_ERRORS, c), [r])
        slot(Context, PUSH_NEW_SCOPE, c)
        slot(Context, POP_SCOPE, c)
        slot(Context, CLEAR_RUNTIME_ERRORS, c)
        self.assertEqual(c.log, ["add_runtime_error", "get_runtime_errors", "push_new_scope", "pop_scope",
                                 "clear_runtime_errors"])
        slot(Context, PUSH_TRACE, c, "t")
        slot(Context, ADD_SEMANTIC_ERROR, c, None)
        self.assertEqual((c.stack_trace, c.errors), (["t"], [None]))
        slot(Context, POP_TRACE, c)
        slot(Context, CLEAR_SEMANTIC_ERRORS, c)
        self.assertEqual((c.stack_trace, c.errors), ([], []))

    def test_plain_instances_run_the_bodies(self):
        c = Context()
        slot(Context, PUSH_TRACE, c, "t")
        self.assertEqual(c.stack_trace, ["t"])
        with self.assertRaises(NotImplementedError):
            slot(Context, CLEAR_ERRORS, c)
        self.assertEqual(c.stack_trace, [])

    def test_bodies_skip_overrides(self):
        # What a compiled subclass runs when it extends an operation.
        c = Recording()
        with self.assertRaises(NotImplementedError):
            body(Context, GET_RUNTIME_ERRORS, c)
        c.push_trace("t")
        body(Context, RESET, c)  # its own calls still go through the table
        self.assertEqual((c.stack_trace, c.log), ([], ["clear_runtime_errors"]))

    def test_base_called_explicitly_runs_the_base_body(self):
        c = Recording()
        with self.assertRaises(NotImplementedError):
            Context.clear_runtime_errors(c)
        c.push_trace("t")
        Context.reset(c)
        self.assertEqual(c.log, ["clear_runtime_errors"])


class UnconstructedTest(unittest.TestCase):
    def test_operations_on_none_fields(self):
        class Skips(Recording):
            def __init__(self):
                pass

        for c in (Context.__new__(Context), Skips()):
            cases = [
                (lambda: c.push_trace("a"), "append"),
                (lambda: c.add_semantic_error(None), "append"),
                (lambda: c.pop_trace(), "pop"),
                (lambda: c.reset(), "clear"),
                (lambda: c.clear_errors(), "clear"),
                (lambda: c.clear_semantic_errors(), "clear"),
                (lambda: c.errors, "copy"),
                (lambda: c.stack_trace, "copy"),
            ]
            for op, attr in cases:
                with self.subTest(cls=type(c).__name__, attr=attr):
                    with self.assertRaises(AttributeError) as cm:
                        op()
                    self.assertEqual(str(cm.exception), f"'NoneType' object has no attribute '{attr}'")

    def test_constructor_runs_again(self):
        c = Context()
        c.push_trace("a")
        c.__init__()
        self.assertEqual(c.stack_trace, [])


class ClassTest(unittest.TestCase):
    def test_names_and_documentation(self):
        self.assertEqual(str(Context), "<class 'vantrel.analysis.context.Context'>")
        doc = Context.__doc__
        lines = [line.strip() for line in doc.splitlines() if line.strip()]
        self.assertEqual(lines[0], "base Context class")
        self.assertIn("methods that must be implemented", lines[1])
        self.assertEqual(lines[2:], [
            "get_runtime_errors(self) -> List[RuntimeError]",
            "push_new_scope(self) -> None",
            "pop_scope(self) -> None",
            "clear_runtime_errors(self) -> None",
            "add_runtime_error(self,ast:AST,error:RuntimeError)",
        ])
        self.assertIsNone(Context.push_trace.__doc__)
        self.assertIsNone(Context.pop_trace.__doc__)
        texts = {
            "get_runtime_errors": "List[RuntimeError]: All the runtime errors detected",
            "push_new_scope": "Push a new scope into the context. This can overwrite the current scope, "
                              "but doesn't hide it",
            "pop_scope": "Pops the current scope",
            "clear_runtime_errors": "Clear all the runtime errors",
            "clear_semantic_errors": "Clear all the semantic errors",
            "reset": "Reset the context",
            "clear_errors": "Clear all errors",
            "add_semantic_error": "Adds a new semantic error",
            "add_runtime_error": "Adds a new RuntimeError from the given ast",
        }
        for name, text in texts.items():
            with self.subTest(name=name):
                self.assertIn(text, getattr(Context, name).__doc__)
        self.assertIn("error (SemanticError)", Context.add_semantic_error.__doc__)
        self.assertIn("ast (AST)", Context.add_runtime_error.__doc__)
        self.assertIn("error (RuntimeError)", Context.add_runtime_error.__doc__)

    def test_no_module_functions(self):
        public = sorted(n for n in vars(context_module) if not n.startswith("__"))
        self.assertEqual(public, ["Context"])

    def test_second_initialisation_is_refused(self):
        from vantrel.analysis import lexical, visitor

        for module in (context_module, visitor, lexical):
            short = module.__name__.rsplit(".", 1)[1]
            with self.subTest(module=short):
                spec = importlib.util.spec_from_file_location(module.__name__, module.__file__)
                fresh = importlib.util.module_from_spec(spec)
                text = f"^Module '{short}' has already been imported. Re-initialisation is not supported.$"
                with self.assertRaisesRegex(RuntimeError, text):
                    spec.loader.exec_module(fresh)


if __name__ == "__main__":
    unittest.main()
