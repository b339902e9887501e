import enum
import unittest

from vantrel.common.enums import ErrorType, TokenType


class Kinds(TokenType):
    NUMBER = 1
    NAME = 2
    INVALID_TOKEN = 3
    # A value that is another member's name must not make this member equal that name.
    WORD = "INVALID_TOKEN"


class OtherKinds(TokenType):
    NUMBER = 1
    INVALID_TOKEN = 2


class TokenTypeTest(unittest.TestCase):
    def test_member_equals_its_own_name_only(self):
        self.assertTrue(Kinds.INVALID_TOKEN == "INVALID_TOKEN")
        self.assertTrue("INVALID_TOKEN" == Kinds.INVALID_TOKEN)
        self.assertFalse(Kinds.INVALID_TOKEN != "INVALID_TOKEN")
        others = [m for m in Kinds if m == "INVALID_TOKEN"]
        self.assertEqual(others, [Kinds.INVALID_TOKEN])
        self.assertNotEqual(Kinds.WORD, "INVALID_TOKEN")
        self.assertNotEqual(Kinds.NUMBER, 1)

    def test_members_are_pairwise_unequal_and_hashable(self):
        members = list(Kinds) + list(OtherKinds)
        for a in members:
            for b in members:
                with self.subTest(a=a, b=b):
                    self.assertEqual(a == b, a is b)
                    self.assertEqual(a != b, a is not b)
        self.assertEqual(len(set(members)), len(members))
        table = {m: m.name for m in members}
        self.assertEqual(table[OtherKinds.INVALID_TOKEN], "INVALID_TOKEN")
        self.assertEqual(table[Kinds.INVALID_TOKEN], "INVALID_TOKEN")

    def test_comparisons_with_every_kind_of_operand(self):
        class Text(str):
            pass

        class StrKinds(str, enum.Enum):
            NAME = "NAME"

        cases = [("NAME", True), (Text("NAME"), True), ("NUMBER", False), (Text("x"), False),
                 (Kinds.NAME, True), (Kinds.NUMBER, False), (OtherKinds.NUMBER, False),
                 (StrKinds.NAME, False), (2, False), (None, False)]
        for other, equal in cases:
            with self.subTest(other=other):
                self.assertIs(Kinds.NAME == other, equal)
                self.assertIs(other == Kinds.NAME, equal)
                self.assertIs(Kinds.NAME != other, not equal)
                self.assertIs(other != Kinds.NAME, not equal)
        self.assertEqual(hash(Kinds.NAME), hash("NAME"))
        self.assertIn("NAME", {Kinds.NAME})
        self.assertIn(Kinds.NAME, {"NAME"})

    def test_enumerations_derive_from_token_type(self):
        self.assertTrue(issubclass(Kinds, TokenType))
        self.assertIsInstance(Kinds.NAME, TokenType)
        self.assertIs(Kinds["NAME"], Kinds.NAME)


class ErrorTypeTest(unittest.TestCase):
    def test_members(self):
        self.assertEqual([m.name for m in ErrorType], ["LEXICAL", "SYNTAX", "SEMANTIC", "RUNTIME"])
        for m in ErrorType:
            with self.subTest(member=m):
                self.assertIs(ErrorType[m.name], m)
                self.assertIs(getattr(ErrorType, m.name), m)

    def test_containment_by_text(self):
        # The same answers on 3.11 (whose Enum raises for non-members) and 3.12.
        cases = [("LEXICAL", True), ("RUNTIME", True), ("x", False), ("lexical", False), ("", False),
                 (ErrorType.SYNTAX, True), (3, False), (None, False), ([], False), (Kinds.NAME, False)]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertIs(value in ErrorType, expected)

    def test_text_form(self):
        for m in ErrorType:
            with self.subTest(member=m):
                self.assertEqual(format(m, ""), m.name)
                self.assertEqual(f"{m}", m.name)
                self.assertEqual(str(m), m.name)
        self.assertEqual(f"{ErrorType.SYNTAX:>8}", "  SYNTAX")

    def test_members_compare_as_members(self):
        self.assertFalse(ErrorType.LEXICAL != ErrorType.LEXICAL)
        self.assertTrue(ErrorType.LEXICAL != ErrorType.SYNTAX)
        self.assertEqual(len({m: None for m in ErrorType}), 4)


if __name__ == "__main__":
    unittest.main()
