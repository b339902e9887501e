import unittest

from tests.analysis.native import body, field, slot
from vantrel.analysis import lexical as lexical_module
from vantrel.analysis.lexical import LexicalRule
from vantrel.common.enums import TokenType
from vantrel.common.types import LexicalError, Symbol, Token

_CHECK, CHECK = 0, 1


class Kinds(TokenType):
    WORD = 1
    INVALID_TOKEN = 2


WORD = Symbol("word", True)


def token(text="abc", line=3, column=5):
    return Token(text, Kinds.WORD, WORD, line, column)


class Answer(LexicalRule):
    """A rule whose `_check` answers `answer` and records the texts it saw."""

    def __init__(self, msg, answer):
        super().__init__(msg)
        self.answer = answer
        self.seen = []

    def _check(self, text):
        self.seen.append(text)
        return self.answer


class CheckTest(unittest.TestCase):
    def test_accepted_token(self):
        rule = Answer("bad", True)
        self.assertIsNone(rule.check(token()))
        self.assertIsNone(slot(LexicalRule, CHECK, rule, token("x")))
        self.assertEqual(rule.seen, ["abc", "x"])

    def test_refusal_makes_a_record_with_the_token_span(self):
        for answer in (False, None):
            with self.subTest(answer=answer):
                rule = Answer("bad word", answer)
                error = rule.check(token=token("abc", 3, 5))
                self.assertIs(type(error), LexicalError)
                self.assertEqual(error, LexicalError("bad word", 3, 5, 3, 8))
                self.assertEqual((error.start_position, error.end_position), ((3, 5), (3, 8)))

    def test_records_are_new_and_equal(self):
        rule = Answer("bad", False)
        t = token()
        first, second = rule.check(t), slot(LexicalRule, CHECK, rule, t)
        self.assertIsNot(first, second)
        self.assertEqual(first, second)
        self.assertEqual(len({first, second}), 1)

    def test_message_none(self):
        error = Answer(None, False).check(token())
        self.assertEqual(error, LexicalError(None, 3, 5, 3, 8))

    def test_check_result_must_be_bool(self):
        for answer, name in ((1, "int"), ("yes", "str"), ([], "list")):
            with self.subTest(answer=answer):
                with self.assertRaises(TypeError) as cm:
                    Answer("bad", answer).check(token())
                self.assertEqual(str(cm.exception), f"Expected bool, got {name}")

    def test_exception_of_check_propagates(self):
        class Raises(LexicalRule):
            def _check(self, text):
                raise KeyError(text)

        with self.assertRaises(KeyError):
            Raises("m").check(token())

    def test_plain_rule_is_abstract(self):
        rule = LexicalRule("m")
        for op in (lambda: rule._check("x"), lambda: rule._check(text=None), lambda: rule.check(token()),
                   lambda: slot(LexicalRule, CHECK, rule, token())):
            with self.assertRaises(NotImplementedError) as cm:
                op()
            self.assertEqual(cm.exception.args, ())

    def test_check_without_constructor_uses_none_message(self):
        class Skips(Answer):
            def __init__(self):
                self.answer = False
                self.seen = []

        self.assertEqual(Skips().check(token()), LexicalError(None, 3, 5, 3, 8))

    def test_check_none(self):
        with self.assertRaises(AttributeError):
            Answer("m", True).check(None)


class OverrideTest(unittest.TestCase):
    def test_check_override_reached_through_the_table(self):
        calls = []

        class Custom(LexicalRule):
            def check(self, token):
                calls.append(token.text)
                return LexicalError("custom", 0, 0, 0, 1)

        t = token("q")
        error = slot(LexicalRule, CHECK, Custom("m"), t)
        self.assertEqual((calls, error), (["q"], LexicalError("custom", 0, 0, 0, 1)))

    def test_check_override_result_type(self):
        class Returns(LexicalRule):
            def __init__(self, value):
                super().__init__("m")
                self.value = value

            def check(self, token):
                return self.value

        self.assertIsNone(slot(LexicalRule, CHECK, Returns(None), token()))
        with self.assertRaises(TypeError) as cm:
            slot(LexicalRule, CHECK, Returns("x"), token())
        self.assertEqual(str(cm.exception), "Cannot convert str to vantrel.common.types.LexicalError")
        # By name, a script gets what its override returns.
        self.assertEqual(Returns("x").check(token()), "x")

    def test_bodies_table(self):
        rule = Answer("m", False)
        self.assertEqual(body(LexicalRule, CHECK, rule, token()), LexicalError("m", 3, 5, 3, 8))
        with self.assertRaises(NotImplementedError):
            body(LexicalRule, _CHECK, rule, "x")


class ConstructionTest(unittest.TestCase):
    def test_message_stored(self):
        self.assertEqual(field(LexicalRule("m"), 0), "m")
        self.assertIsNone(field(LexicalRule(msg=None), 0))
        self.assertIsNone(field(LexicalRule.__new__(LexicalRule), 0))

    def test_argument_errors_keep_the_message(self):
        class Text(str):
            pass

        rule = LexicalRule("kept")
        cases = [
            ((), {}, "__init__() takes exactly 1 positional argument (0 given)"),
            (("a", "b"), {}, "__init__() takes exactly 1 positional argument (2 given)"),
            ((Text("x"),), {}, "Argument 'msg' has incorrect type (expected str, got Text)"),
            ((1,), {}, "Argument 'msg' has incorrect type (expected str, got int)"),
            (("a",), {"other": 1}, "__init__() got an unexpected keyword argument 'other'"),
        ]
        for args, kwargs, msg in cases:
            with self.subTest(msg=msg):
                with self.assertRaises(TypeError) as cm:
                    rule.__init__(*args, **kwargs)
                self.assertEqual(str(cm.exception), msg)
                self.assertEqual(field(rule, 0), "kept")

    def test_argument_checks_of_operations(self):
        rule = Answer("m", True)
        with self.assertRaises(TypeError) as cm:
            rule.check("abc")
        self.assertEqual(str(cm.exception),
                         "Argument 'token' has incorrect type (expected vantrel.common.types.Token, got str)")
        with self.assertRaises(TypeError) as cm:
            LexicalRule._check(rule, 5)
        self.assertEqual(str(cm.exception), "Argument 'text' has incorrect type (expected str, got int)")

    def test_class(self):
        self.assertEqual(str(LexicalRule), "<class 'vantrel.analysis.lexical.LexicalRule'>")
        self.assertIsNone(LexicalRule.__doc__)
        self.assertIsNone(LexicalRule.check.__doc__)
        self.assertEqual(sorted(n for n in vars(lexical_module) if not n.startswith("__")), ["LexicalRule"])


if __name__ == "__main__":
    unittest.main()
