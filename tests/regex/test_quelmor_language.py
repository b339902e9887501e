import itertools
import re
import unittest

from tests.regex.quelmor_native import parse
from vantrel.automaton.automaton import DFA, NFA

ALPHABET = "ab0_-\n"
WORDS = ["".join(w) for n in range(5) for w in itertools.product(ALPHABET, repeat=n)]

# Dialect text, and the same language in Python's `re` where the spelling differs.
CASES = [
    ("a", None),
    ("ab", None),
    ("abc", None),
    ("a|b", None),
    ("a|b|0", None),
    ("ab|b0", None),
    ("a*", None),
    ("a+", None),
    ("a?", None),
    ("a*?", "(a*)?"),
    ("a+*", "(a+)*"),
    ("(ab)*", None),
    ("(a|b)*a", None),
    ("(ab)(0_)", None),
    ("a(b|0)*_", None),
    ("a{2,3}", None),
    ("a{0,2}", None),
    ("a{1,1}", None),
    ("a{0,1}b", None),
    ("(a|b){2,2}", None),
    ("(ab){1,2}*", "((ab){1,2})*"),
    ("[ab]{1,3}", None),
    ("\\d{1,2}", "[0-9]{1,2}"),
    ("a{3,2}", "(?!)"),
    ("a{007,08}", "a{7,8}"),
    ("[a-b]", None),
    ("[b-a]", "(?!)"),
    ("[^b-a]", "[\\s\\S]"),
    ("[ab0]", None),
    ("[a0-9]", None),
    ("[^a]", "[^a]"),
    ("[^a_]*", None),
    ("[\\-a]", "[-a]"),
    ("[a\\-]+", "[a-]+"),
    ("[a-b0\\-]", "[ab0-]"),
    ("\\-", "-"),
    ("\\.", "\\."),
    (".", "[^\\n]"),
    (".*a", "[^\\n]*a"),
    ("\\d", "[0-9]"),
    ("\\D", "[^0-9]"),
    ("\\w", "[0-9A-Za-z_]"),
    ("\\W", "[^0-9A-Za-z_]"),
    ("\\s", "[ \\t\\n\\r\\x0b\\x0c]"),
    ("\\S", "[^ \\t\\n\\r\\x0b\\x0c]"),
    ("\\w+\\-\\d", "[0-9A-Za-z_]+-[0-9]"),
    ("[^\\-0]", "[^-0]"),
]


class LanguageTest(unittest.TestCase):
    def test_each_regex_accepts_what_re_fullmatch_accepts(self):
        for text, python in CASES:
            with self.subTest(regex=text):
                root = parse(text)
                self.assertIsNotNone(root)
                automaton = root.automaton
                pattern = re.compile(python if python is not None else text)
                dfa = automaton.to_deterministic() if isinstance(automaton, NFA) else automaton
                wrong = [w for w in WORDS if dfa.accept(list(w)) != bool(pattern.fullmatch(w))]
                self.assertEqual(wrong, [])

    def test_single_characters_sets_and_classes_give_dfas(self):
        for text in ["a", "(a)", "\\d", ".", "[ab]", "[a-b]", "[^a]"]:
            with self.subTest(regex=text):
                self.assertIsInstance(parse(text).automaton, DFA)
        for text in ["ab", "a|b", "a*", "a{1,1}", "[a-b0]"]:
            with self.subTest(regex=text):
                self.assertIsInstance(parse(text).automaton, NFA)


if __name__ == "__main__":
    unittest.main()
