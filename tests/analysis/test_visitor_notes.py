import unittest

from vantrel.analysis.context import Context
from vantrel.analysis.visitor import ASTChildrenSelector, ASTVisitor, ASTWalker, TraversalStrategy
from vantrel.common.types import AST


class RC(Context):
    def get_runtime_errors(self):
        return []


class A(AST):
    pass


class CallbackSignatureNoteTest(unittest.TestCase):
    def test_note_names_the_context_parameter_and_the_class(self):
        def callbacks(method):
            # One visitor and one selector class declaring `method` as given.
            return {"visit": type("V", (ASTVisitor,), {"visit": method}),
                    "select_children": type("S", (ASTChildrenSelector,), {"select_children": method})}

        def annotated(self, ast, ctx: Context):
            pass

        def bare(self, ast, ctx):
            pass

        def short(self, ast):
            pass

        walker = ASTWalker(RC(), None)
        strategy = TraversalStrategy(RC)
        registrations = [("visit", lambda v: walker.add_visitor(A, v), "visitor.visit incorrect signature"),
                         ("visit", walker.set_default_visitor, "visitor.visit incorrect signature"),
                         ("select_children", lambda s: strategy.add_selector(A, s),
                          "selector.select_children incorrect signature"),
                         ("select_children", strategy.set_default_selector,
                          "selector.select_children incorrect signature")]
        cases = [(annotated, TypeError, ["'ctx'", "<class 'vantrel.analysis.context.Context'>"]),
                 (bare, TypeError, ["'ctx'", "with nothing"]),
                 (short, IndexError, ["no context parameter"])]
        for declared, exc, facts in cases:
            classes = callbacks(declared)
            for method, register, message in registrations:
                with self.subTest(declared=declared.__name__, method=method):
                    with self.assertRaises(exc) as cm:
                        register(classes[method](RC))
                    if exc is TypeError:
                        self.assertEqual(cm.exception.args, (message + ", second param must be of type " + str(RC),))
                    note = cm.exception.__notes__[0]
                    for fact in facts + [f"def {method}(self, ast, context: {RC})"]:
                        self.assertIn(fact, note)


if __name__ == "__main__":
    unittest.main()
