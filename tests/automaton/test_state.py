import hashlib
import re
import struct
import unittest

from vantrel.automaton.automaton import State


def hash32(text):
    return struct.unpack(">i", hashlib.sha256(text.encode()).digest()[4:8])[0]


class StateTest(unittest.TestCase):
    def test_fields_and_defaults(self):
        value = {1, 2}
        s = State("q0", value)
        self.assertEqual((s.id, s.is_accept), ("q0", False))
        self.assertIs(s.value, value)  # held by identity, never copied
        value.add(3)
        self.assertEqual(s.value, {1, 2, 3})
        self.assertIs(State("q", None, 1).is_accept, True)
        self.assertIs(State(id="q", value=None, is_accept=[]).is_accept, False)

    def test_identity_is_the_id(self):
        a, b, c = State("p", 1, True), State("p", 2, False), State("q", 1, True)
        self.assertEqual(a, b)
        self.assertEqual(hash(a), hash(b))
        self.assertNotEqual(a, c)
        self.assertFalse(a == "p")
        self.assertTrue(a != "p")
        self.assertEqual(len({a, b, c}), 2)
        self.assertEqual(hash(State("abc", None)), hash32("abc"))
        with self.assertRaises(TypeError):
            a < c

    def test_subclass_id_property_takes_part(self):
        class Renamed(State):
            @property
            def id(self):
                return "other"

        self.assertIs(State("other", None).__eq__(Renamed("x", None)), True)
        self.assertIs(State("x", None).__eq__(Renamed("x", None)), False)

    def test_equality_answers_with_the_ids_comparison(self):
        class Answer:
            def __eq__(self, other):
                return "same"

        class Odd(State):
            @property
            def id(self):
                return Answer()

        mine, odd = State("x", None), Odd("y", None)
        self.assertEqual(mine.__eq__(odd), "same")
        self.assertIs(mine.__ne__(odd), False)

    def test_text_form(self):
        for value, text in [(None, "None"), ("FAULT", "FAULT"), (12, "12"), ([1], "[1]")]:
            with self.subTest(value=value):
                s = State("q", value)
                self.assertEqual((str(s), repr(s)), (text, text))

    def test_construction_errors(self):
        class S(str):
            pass

        cases = [
            ((None, 1), AttributeError, "'NoneType' object has no attribute 'encode'"),
            ((1, 1), TypeError, re.escape("Argument 'id' has incorrect type (expected str, got int)")),
            ((S("a"), 1), TypeError, re.escape("Argument 'id' has incorrect type (expected str, got S)")),
            (("a",), TypeError, r"__init__\(\) takes at least 2 positional arguments \(1 given\)"),
            (("a", 1, 2, 3), TypeError, r"__init__\(\) takes at most 3 positional arguments \(4 given\)"),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args):
                with self.assertRaisesRegex(exc, "^" + text + "$"):
                    State(*args)
        with self.assertRaises(UnicodeEncodeError):
            State("\ud800", None)

    def test_half_built_state_does_not_crash(self):
        s = State.__new__(State)
        self.assertEqual((s.id, s.value, s.is_accept, str(s)), (None, None, False, "None"))
        self.assertNotEqual(s, State("a", None))


if __name__ == "__main__":
    unittest.main()
