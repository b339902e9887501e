"""The action, parser-type and regex token-kind enumerations, on the running interpreter."""
import itertools
import unittest

from vantrel.common.enums import TokenType
from vantrel.parser.hollin import BottomUpParserAction
from vantrel.parser.trevash import ParserType
from vantrel.regex.enums import ReTokenType


class BottomUpParserActionTest(unittest.TestCase):
    def test_each_member_equals_its_own_text_form_only(self):
        members = [BottomUpParserAction.SHIFT, BottomUpParserAction.REDUCE, BottomUpParserAction.ACCEPT]
        forms = [format(m, "") for m in members]
        self.assertEqual(len(set(forms)), 3)
        for m, form in zip(members, forms):
            with self.subTest(member=m.name):
                self.assertIs(type(form), str)
                self.assertEqual(form, m.name)
                self.assertEqual(str(m), form)
                self.assertTrue(m == form and form == m)
                self.assertFalse(m != form)
                for other in forms:
                    if other != form:
                        self.assertNotEqual(m, other)
        # A table entry holds the text form; a lookup by the member finds it, and back.
        table = {forms[0]: 1}
        self.assertEqual(table[BottomUpParserAction.SHIFT], 1)
        self.assertIn(forms[1], {BottomUpParserAction.REDUCE})


class ParserTypeTest(unittest.TestCase):
    def test_members_are_distinct(self):
        members = [ParserType.LALR1, ParserType.SLR, ParserType.LR1]
        for a, b in itertools.product(members, repeat=2):
            with self.subTest(a=a.name, b=b.name):
                self.assertEqual(a == b, a is b)
        self.assertEqual(len(set(members)), 3)


class ReTokenTypeTest(unittest.TestCase):
    NAMES = ["CHAR", "SYMBOL", "CONSTANT_RE", "OPERATOR", "ESCAPE_CHAR", "INVALID_TOKEN"]

    def test_members(self):
        self.assertTrue(issubclass(ReTokenType, TokenType))
        self.assertEqual([m.name for m in ReTokenType], self.NAMES)
        members = [getattr(ReTokenType, n) for n in self.NAMES]
        for a, b in itertools.product(members, repeat=2):
            with self.subTest(a=a.name, b=b.name):
                self.assertEqual(a == b, a is b)
                self.assertEqual(a != b, a is not b)
        self.assertEqual(len({hash(m) for m in members} | set()), 6)
        self.assertEqual(len(set(members)), 6)
        self.assertEqual({m: m.name for m in members}[ReTokenType.SYMBOL], "SYMBOL")

    def test_only_invalid_token_equals_its_text(self):
        self.assertTrue(ReTokenType.INVALID_TOKEN == "INVALID_TOKEN")
        self.assertTrue("INVALID_TOKEN" == ReTokenType.INVALID_TOKEN)
        for name in self.NAMES[:-1]:
            with self.subTest(name=name):
                self.assertNotEqual(getattr(ReTokenType, name), "INVALID_TOKEN")
                self.assertTrue(getattr(ReTokenType, name) != "INVALID_TOKEN")


if __name__ == "__main__":
    unittest.main()
