"""A repetition with lower bound 0 over an operand whose start state its own moves enter
again: it accepts exactly the operand's language repeated, and regexes of every other shape
keep the automata they always had."""
import re
import unittest

from tests.regex.quelmor_native import parse
from tests.regex.test_engine_support import words
from tests.regex.test_quelmor_core import content, step_by_step
from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.lexer import Lexer
from vantrel.regex import quelmor
from vantrel.regex.engine import RegexEngine

# Regexes written alike in the dialect and in Python's `re`.
REENTERED = [
    "((b+){2,2}){0,1}",
    "((b+){2,3}){0,1}",
    "(((ab)+){2,2}){0,1}",
    "(((b+){2,2}){0,1})c",
    "((b+){3,3}){0,1}",
    "((((a){2,2})+){2,2}){0,2}",
    "((a+b){2,2}){0,1}",
    "x((b+){2,2}){0,1}",
    "((b+){2,2}){0,1}|c",
    "((b*){2,2}){0,1}",
    "((b+){2,2}){0,3}",
]

Kinds = TokenType("RepetitionKinds", [("WORD", "WORD"), ("INVALID_TOKEN", "INVALID_TOKEN")])


def symbol_of(kind: Kinds, text: str) -> Symbol:
    return Symbol(kind.name, True)


def letters_of(regex):
    return sorted(set(regex) - set("(){}+*?|,0123456789"))


class ReenteredStartTest(unittest.TestCase):
    def test_language_is_the_operand_repeated(self):
        for regex in REENTERED:
            with self.subTest(regex=regex):
                dfa = RegexEngine.Parse(regex)
                lexer = Lexer(symbol_of, " ")
                lexer.add_token_regex(1, Kinds.WORD, regex)
                for word in words(letters_of(regex), 5):
                    expected = re.fullmatch(regex, word) is not None
                    self.assertEqual(dfa.accept(list(word)), expected, word)
                    if word:
                        lexer.load_text(word)
                        scanned = [(t.text, t.type) for t in lexer.tokens]
                        self.assertEqual(scanned == [(word, Kinds.WORD)], expected, word)

    def test_core_and_step_by_step_build_the_same_automaton(self):
        for regex in REENTERED:
            with self.subTest(regex=regex):
                before = quelmor._translations()[0]
                native = content(parse(regex).automaton), content(RegexEngine.Parse(regex))
                self.assertGreater(quelmor._translations()[0], before)
                slow = step_by_step(lambda: (content(parse(regex).automaton), content(RegexEngine.Parse(regex))))
                self.assertEqual(native, slow)

    def test_the_empty_word_has_a_start_of_its_own(self):
        nfa = parse("((b+){2,2}){0,1}").automaton
        start = nfa.start_state
        self.assertEqual((start.id, start.value, start.is_accept), ("start", "start", True))
        self.assertEqual(nfa.epsilon_transitions[start.id], {"0-0-" + parse("b+").automaton.start_state.id})


class UntouchedShapesTest(unittest.TestCase):
    # (regex, id of its translation, id of its minimal DFA), as built before lower bound 0 got
    # a start of its own where the operand's start is entered again
    KEPT = [
        ("a{0,2}", "130da79f77d1c9d3f519f99b6159e09c32d22a7db1bbcdee0b30bda3256f9a1f",
         "576b1583e3449464f37aed9fd17f1889964c281d7342c40507d80e475d804b6d"),
        ("(b+){0,1}", "9b3c734fcf830aaf1d4ba12a619d39e6f15ea2a7262e45115f6c481ccf271746",
         "93d4f7deb91f63aac5ff51c596cf5ab4523bddb68f786a360bd406b3292e24f9"),
        ("(ab){0,3}", "e127a087f1d458a5887fa9204951376ecbf4a8ba1f53ba65fd725ae3d19c7cd5",
         "cc4fec727ace074bdc1b91b499a91ad8014aaa22a5482575b1b4a4ac67e9376f"),
        ("(b+c){0,2}", "7325a16c520aedda883f75d0a8b21631a37ed1847af2f9b862582d04ded935b1",
         "15f41dff151a59aa60b05250ab7a5d3de6bc01bc6cae82fb9e72c9de5650390d"),
        ("([0-9]+){0,1}", "728db30f76194a60d46e6cfb60d82cd8d89d57640c6bc0716bb20d4e5edcf953",
         "2c4e3af218a2c9db7b55ce332b6f4152fa0b161e9d219f6cde9108a270633dc8"),
        ("(x(b+){2,2}){0,1}", "1d075282120bdbaa0cab7c605fe28451ac5fb74d7d53d50bef49b60f928a7e6b",
         "a549d5df7adbf49b6cd930ae325fde0f4d306b3132f981bff7f744c69372978d"),
        ("((a|b+){2,2}){0,1}", "0fdaf940fcc5393c0b51b12ca59b6fcc7d7f24252aa462af6bb7a87c28ef3ee3",
         "5022bd3441d7de4daf409e205d6298b2aa1fd086ea6f5181c96920db9cc5ed18"),
        ("[a-z_][a-z0-9_]{0,7}", "492f4d0b5954008a16a6585fbfb28c1d420720b99efd5c22000bbdcbac6ddf76",
         "82cc2dd62ac6c26c3fcba79998f9c412451790d1090cc6a6786dac0aa5e62942"),
    ]

    def test_ids_stay_as_they_were(self):
        for regex, translation, minimal in self.KEPT:
            with self.subTest(regex=regex):
                self.assertEqual((parse(regex).automaton.id, RegexEngine.Parse(regex).id), (translation, minimal))
                self.assertEqual(step_by_step(lambda: (parse(regex).automaton.id, RegexEngine.Parse(regex).id)),
                                 (translation, minimal))


if __name__ == "__main__":
    unittest.main()
