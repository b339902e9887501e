"""The parse driver's packed tables: symbols whose hashes coincide, tables whose reductions never
end, and the look-ups that must still follow what scripts change."""
import random
import unittest

import vantrel.parser.parser as parser_module
from vantrel.common.enums import TokenType
from vantrel.common.types import AST, ASTListView, Symbol, Token
from vantrel.grammar.grammar import AttributedGrammar, Production
from vantrel.parser.hollin import BottomUpParserAction
from vantrel.parser.parser import BottomUpParser, ParsingException
from vantrel.parser.stelmark import ParserBuilder
from vantrel.parser.trevash import ParserType

SHIFT, REDUCE, ACCEPT = (format(m, "") for m in BottomUpParserAction)
TYPES = (ParserType.SLR, ParserType.LR1, ParserType.LALR1)


class Kind(TokenType):
    WORD = 1
    EOF = 2
    INVALID_TOKEN = 3


def T(text):
    return Symbol(text, True)


def N(text):
    return Symbol(text)


def words(symbols, end):
    """A token for each symbol, then the end token."""
    out = [Token(str(s), Kind.WORD, s, 1, 2 * i) for i, s in enumerate(symbols)]
    out.append(Token("$", Kind.EOF, end, 1, 2 * len(symbols)))
    return out


def attributed(start, rules, reductor_for):
    """An attributed grammar of [(head, [body])] with the reductor `reductor_for(head, body)`."""
    g = AttributedGrammar(start)
    for head, body in rules:
        g._add_attributed_production(head, body, reductor_for(head, body))
    return g


def labelled(head, body):
    label = "%s -> %s" % (head, " ".join(str(s) for s in body))

    def reductor(view: ASTListView) -> AST:
        node = Node(head, 1, 0, 1, 1)
        node.label = label
        return node
    return reductor


class Node(AST):
    __slots__ = ("label",)


# Three pairs whose 32-bit hashes coincide (found by search; the hash is fixed by the text).
TERM_A, TERM_B = T("t74493"), T("t121943")
TERM_C, NONTERM_C = T("t203578"), N("N7722")


class CollisionTest(unittest.TestCase):
    def setUp(self):
        ParserBuilder.clear_cache()

    def test_the_pairs_collide(self):
        self.assertEqual(hash(TERM_A), hash(TERM_B))
        self.assertEqual(hash(TERM_C), hash(NONTERM_C))

    def test_colliding_terminals_reduce_their_own_productions(self):
        S = N("S")
        g = attributed(S, [(S, [TERM_A]), (S, [TERM_B])], labelled)
        for t in TYPES:
            p = ParserBuilder.build_parser_from_attributed(g, t)
            for term in (TERM_A, TERM_B, T(str(TERM_B))):  # also an equal symbol, not the same object
                with self.subTest(type=t, term=term):
                    p.reset()
                    root = p.parse(words([term], g._end_symbol))
                    self.assertEqual((root.label, p.errors), ("S -> %s" % term, []))

    def test_colliding_terminal_and_nonterminal_in_one_state(self):
        # In the start state the nonterminal N7722 moves on GOTO and the terminal t203578 shifts:
        # both live under one packed key.
        S, a, b = N("S"), T("a"), T("b")
        g = attributed(S, [(S, [NONTERM_C]), (S, [TERM_C, b]), (NONTERM_C, [a])], labelled)
        for t in TYPES:
            p = ParserBuilder.build_parser_from_attributed(g, t)
            key = (0 << 32) | (hash(TERM_C) & 0xFFFFFFFF)
            self.assertIn(key, p._action_table_optimized)
            for sentence, label in (([a], "S -> N7722"), ([TERM_C, b], "S -> t203578 b")):
                with self.subTest(type=t, sentence=sentence):
                    p.reset()
                    root = p.parse(words(sentence, g._end_symbol))
                    self.assertEqual((root.label, p.errors), (label, []))

    def test_a_symbol_that_only_shares_a_hash_has_no_action(self):
        S = N("S")
        g = attributed(S, [(S, [TERM_A])], labelled)
        for t in TYPES:
            with self.subTest(type=t):
                p = ParserBuilder.build_parser_from_attributed(g, t)
                self.assertIsNone(p.parse(words([TERM_B], g._end_symbol)))
                self.assertTrue(p.errors[0].message.startswith('Unexpected symbol "t121943"; expected '))
                # The same once a script has edited the packed dict elsewhere.
                p.reset()
                p._action_table_optimized[12345] = (SHIFT, "I1")
                self.assertIsNone(p.parse(words([TERM_B], g._end_symbol)))
                self.assertTrue(p.syntax_errors)
                # A value a script stores under the key is the script's to answer with.
                p.reset()
                key = (0 << 32) | (hash(TERM_A) & 0xFFFFFFFF)
                p._action_table_optimized[key] = (SHIFT, "I1")
                p._goto_table_optimized[key] = 7
                self.assertIsNone(p.parse(words([TERM_B], g._end_symbol)[:1]))
                self.assertEqual((p.syntax_errors, p._stack_states[:p._stack_states_top]), (False, [0, 7]))

    def test_the_packed_dicts_keep_one_entry_per_key(self):
        # The later key in the given table's order holds the dict's entry; both still answer.
        goto = {("I0", TERM_A): "I1", ("I0", TERM_B): "I2"}
        action = {("I0", TERM_A): (SHIFT, "I1"), ("I0", TERM_B): (SHIFT, "I2"), ("I1", T("$")): (ACCEPT, None),
                  ("I2", T("$")): (ACCEPT, None)}
        p = BottomUpParser("I0", goto, action)
        key = hash(TERM_A) & 0xFFFFFFFF
        self.assertEqual(p._goto_table_optimized, {key: 2})
        self.assertEqual(p._action_table_optimized[key], (SHIFT, "I2"))
        for term, state in ((TERM_A, 1), (TERM_B, 2)):
            with self.subTest(term=term):
                p.reset()
                p.parse(words([term], T("$"))[:1])
                self.assertEqual(p._stack_states[:p._stack_states_top], [0, state])


def first(view: ASTListView) -> AST:
    return AST(N("X"), 1, 0, 1, 1)


class EndlessReductionTest(unittest.TestCase):
    def assert_endless(self, p, tokens):
        with self.assertRaisesRegex(ParsingException, "^The parse tables reduce without end: in state I"):
            p.parse(tokens)
        self.assertLess(p._stack_states_len, 20)

    def test_nonproductive_symbols_on_the_empty_input(self):
        # B -> E B B A, E -> A E B A, A -> (empty): the SLR tables reduce A -> (empty) for ever.
        B, E, A = N("B"), N("E"), N("A")
        g = attributed(B, [(B, [E, B, B, A]), (E, [A, E, B, A]), (A, [])], lambda h, b: first)
        p = ParserBuilder.build_parser_from_attributed(g, ParserType.SLR)
        end = words([], g._end_symbol)
        self.assert_endless(p, end)
        p.reset()
        self.assertEqual((p._stack_top, p._stack_ast_top, p._stack_states_top, p.errors), (0, 0, 1, []))
        self.assert_endless(p, end)

    def test_a_production_that_reduces_to_itself(self):
        # S -> S | (empty) with REDUCE S -> S where ACCEPT belongs.
        S, end = N("S"), T("$")
        to_self, empty = Production(S, [S]), Production(S, [])
        goto = {("I0", S): "I1"}
        action = {("I0", end): (REDUCE, empty), ("I0", S): (SHIFT, "I1"), ("I1", end): (REDUCE, to_self)}
        p = BottomUpParser("I0", goto, action)
        p[to_self] = p[empty] = first
        for _ in range(2):
            self.assert_endless(p, words([], end))
            p.reset()
        # The same loop, with every reductor running until the end is found.
        calls = []

        def counting(view: ASTListView) -> AST:
            calls.append(len(view))
            return first(view)

        p[to_self] = counting
        self.assert_endless(p, words([], end))
        self.assertLess(len(calls), 5)
        # A reductor that edits the tables proves nothing until it stops editing.
        del calls[:]

        def editing(view: ASTListView) -> AST:
            calls.append(len(view))
            if len(calls) <= 6:
                p._action_table_optimized[-len(calls)] = None
            return first(view)

        p.reset()
        p[to_self] = editing
        self.assert_endless(p, words([], end))
        self.assertTrue(7 <= len(calls) < 12, len(calls))

    def test_long_chains_that_end_are_not_cut(self):
        # One token closes many nested units: many reductions, none repeated at a lower floor.
        S, L, a, lp, rp = N("S"), N("L"), T("a"), T("("), T(")")
        g = attributed(S, [(S, [L]), (L, [lp, L, rp]), (L, [a])], lambda h, b: first)
        depth = 300
        for t in TYPES:
            with self.subTest(type=t):
                p = ParserBuilder.build_parser_from_attributed(g, t)
                self.assertIsNotNone(p.parse(words([lp] * depth + [a] + [rp] * depth, g._end_symbol)))

    def test_random_grammars_agree_with_a_plain_driver(self):
        # Seeded grammars with empty bodies, recursion and useless symbols, through the builder.
        rng = random.Random(1411)
        terminals = [T(c) for c in "abc"]
        nonterminals = [N(c) for c in "SABC"]
        compared = 0
        for _ in range(120):
            rules = []
            for head in nonterminals:
                for _ in range(rng.randint(1, 3)):
                    body = [rng.choice(terminals + nonterminals) for _ in range(rng.choice((0, 1, 1, 2, 3)))]
                    rules.append((head, body))
            g = attributed(nonterminals[0], rules, lambda h, b: first)
            for t in TYPES:
                try:
                    p = ParserBuilder.build_parser_from_attributed(g, t)
                except Exception:  # conflicts, and grammars the builder refuses
                    continue
                for _ in range(4):
                    sentence = [rng.choice(terminals) for _ in range(rng.randint(0, 5))]
                    self.compare(p, sentence, g._end_symbol, (rules, t))
                    compared += 1
            ParserBuilder.clear_cache()
        self.assertGreater(compared, 300)

    def test_random_tables_agree_with_a_plain_driver(self):
        # Tables no builder would make: reductions in cycles, growing stacks, heads that cannot
        # move on. Every loop is found, and nothing that ends is cut.
        rng = random.Random(1412)
        terminals = [T(c) for c in "ab"] + [T("$")]
        heads = [N(c) for c in "SAB"]
        seen = {}
        for _ in range(800):
            productions = [Production(rng.choice(heads), [rng.choice(terminals[:2] + heads)
                                                           for _ in range(rng.choice((0, 0, 1, 1, 2, 3)))])
                           for _ in range(4)]
            goto, action = {}, {}
            states = rng.randint(2, 6)
            for state in range(states):
                for symbol in terminals + heads:
                    r = rng.random()
                    key = ("I%d" % state, symbol)
                    if r < 0.35 and symbol != terminals[-1]:
                        goto[key] = "I%d" % rng.randrange(states)
                        action[key] = (SHIFT, goto[key])
                    elif r < 0.6 and symbol in terminals:
                        action[key] = (REDUCE, rng.choice(productions))
                    elif r < 0.65 and symbol == terminals[-1]:
                        action[key] = (ACCEPT, None)
            p = BottomUpParser("I0", goto, action)
            for production in productions:
                p[production] = first
            for _ in range(3):
                sentence = [rng.choice(terminals[:2]) for _ in range(rng.randint(0, 4))]
                got = self.compare(p, sentence, terminals[-1], (goto, action))
                seen[got] = seen.get(got, 0) + 1
        self.assertGreater(seen.get("loop", 0), 20, seen)
        self.assertGreater(seen.get("accept", 0), 10, seen)

    def compare(self, p, sentence, end, context):
        """Parses `sentence` up to its first syntax error and compares with `plain_driver`."""
        expected = plain_driver(p._goto_table, p._action_table, sentence + [end])
        p.reset()
        got = "open"
        try:
            for token in words(sentence, end):
                p.parse([token])
                if p.syntax_errors:
                    got = "error"
                    break
                if p._parsed:
                    got = "accept"
                    break
        except ParsingException:
            got = "loop"
        except IndexError:  # a body longer than the stack, or nothing on it to accept
            got = "accept" if p._parsed else "underflow"
        self.assertEqual(got, expected, (context, sentence))
        return got


def plain_driver(goto, action, symbols, limit=3000):
    """'accept', 'error', 'loop' (more than `limit` reductions for one symbol), 'underflow' (a
    body longer than the stack) or 'open'."""
    states = [0]
    for symbol in symbols:
        for _ in range(limit):
            pair = action.get(("I%d" % states[-1], symbol))
            if pair is None:
                return "error"
            if pair[0] != REDUCE:
                break
            production = pair[1]
            n = len(production._production)
            if n >= len(states):
                return "underflow"
            del states[len(states) - n:]
            head = production._head
            move = action.get(("I%d" % states[-1], head))
            if move is None or move[0] != SHIFT:
                return "error"
            states.append(int(goto[("I%d" % states[-1], head)][1:]))
        else:
            return "loop"
        if pair[0] == ACCEPT:
            return "accept"
        states.append(int(goto[("I%d" % states[-1], symbol)][1:]))
    return "open"


class ScriptVisibleTest(unittest.TestCase):
    """Names and dicts that the step reads at every use still take effect at once."""

    def tables(self):
        a, end = T("a"), T("$")
        return a, end, {("I0", a): "I1"}, {("I0", a): (SHIFT, "I1"), ("I1", end): (ACCEPT, None)}

    def test_a_rebound_action_class_is_read_at_the_next_comparison(self):
        a, end, goto, action = self.tables()

        class Other:
            SHIFT, REDUCE, ACCEPT = "go", "fold", "done"

        saved = parser_module.BottomUpParserAction
        try:
            p = BottomUpParser("I0", goto, action)
            self.assertIsNotNone(p.parse(words([a], end)))
            parser_module.BottomUpParserAction = Other
            p.reset()
            p.parse(words([a], end))
            self.assertFalse(p._parsed)  # "SHIFT" means nothing to Other: no effect
            q = BottomUpParser("I0", goto, {("I0", a): ("go", "I1"), ("I1", end): ("done", None)})
            q.parse(words([a], end))
            self.assertTrue(q._parsed)
            del parser_module.BottomUpParserAction
            q.reset()
            with self.assertRaisesRegex(NameError, "BottomUpParserAction"):
                q.parse(words([a], end))
        finally:
            parser_module.BottomUpParserAction = saved
        p.reset()
        p.parse(words([a], end))
        self.assertTrue(p._parsed)

    def test_a_kind_with_its_own_equality_is_asked_every_time(self):
        a, end, goto, _ = self.tables()
        asked = []

        class Kind:
            def __init__(self, text):
                self.text = text

            def __eq__(self, other):
                asked.append(other)
                return other == self.text

            __hash__ = None

        p = BottomUpParser("I0", goto, {("I0", a): (Kind(SHIFT), "I1"), ("I1", end): (Kind(ACCEPT), None)})
        for _ in range(2):
            p.reset()
            del asked[:]
            p.parse(words([a], end))
            self.assertTrue(p._parsed)
            self.assertEqual(asked, ["REDUCE", "SHIFT", "REDUCE", "SHIFT", "ACCEPT"])

    def test_a_new_shift_count_reaches_the_step(self):
        a, end, goto, action = self.tables()
        p = BottomUpParser("I0", goto, action)
        saved = parser_module._offset
        try:
            parser_module._offset = 16  # state 0 packs alike; state 1 no longer does
            p.parse(words([a], end))
            self.assertEqual((p._parsed, p.syntax_errors), (False, True))
        finally:
            parser_module._offset = saved

    def test_reductors_changed_between_steps(self):
        S, a, end = N("S"), T("a"), T("$")
        prod = Production(S, [a])
        p = BottomUpParser("I0", {("I0", a): "I1", ("I0", S): "I2"},
                           {("I0", a): (SHIFT, "I1"), ("I1", end): (REDUCE, prod), ("I0", S): (SHIFT, "I2"),
                            ("I2", end): (ACCEPT, None)})
        seen = []

        def one(view) -> AST:
            seen.append(1)
            return first(view)

        def two(view) -> AST:
            seen.append(2)
            return first(view)

        p[prod] = one
        p.parse(words([a], end))
        p.reset()
        p[prod] = two
        p.parse(words([a], end))
        p.reset()
        p._reductor_by_production[prod._hash] = one
        p.parse(words([a], end))
        p.reset()
        del p._reductor_by_production[prod._hash]
        with self.assertRaises(KeyError) as caught:
            p.parse(words([a], end))
        self.assertEqual(caught.exception.args, (prod._hash,))
        self.assertEqual(seen, [1, 2, 1])


class ScriptCodeUnderAStepTest(unittest.TestCase):
    """Script code run by a comparison may change the parser under the step: errors, no crash."""

    def test_recovery_scan_after_the_stack_was_emptied(self):
        a, end = T("a"), T("$")
        armed = []

        class Kind(str):
            def __eq__(self, other):
                if armed:
                    del p._stack_states[:]
                return str.__eq__(self, other)

            __hash__ = str.__hash__

        p = BottomUpParser("I0", {("I0", a): "I1"}, {("I0", a): (Kind(SHIFT), "I1"), ("I1", end): (ACCEPT, None)})
        toks = words([a, a], end)
        p.parse(toks[:1])
        armed.append(True)
        with self.assertRaises(IndexError):
            p.parse(toks[1:2])

    def test_parser_reinitialised_by_a_comparison(self):
        a, end = T("a"), T("$")
        goto = {("I0", a): "I1"}

        class Kind(str):
            def __eq__(self, other):
                if other == "REDUCE":
                    p.__init__("I0", {}, {})
                return str.__eq__(self, other)

            __hash__ = str.__hash__

        p = BottomUpParser("I0", goto, {("I0", a): (Kind(SHIFT), "I1")})
        with self.assertRaises(KeyError):  # the step goes on with the new, empty tables
            p.parse(words([a], end)[:1])
        p.reset()
        self.assertIsNone(p.parse(words([a], end)))
        self.assertTrue(p.syntax_errors)


if __name__ == "__main__":
    unittest.main()
