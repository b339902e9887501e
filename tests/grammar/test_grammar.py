import ctypes
import os
import subprocess
import sys
import unittest

from vantrel.common.types import Symbol
import vantrel.grammar.grammar as gm
from vantrel.grammar.grammar import (AttributedGrammar, AttributedProductionsSet, Grammar, Production,
                                     ProductionsSet, SymbolNotPresentInGrammarException)

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]

_OBJ = ctypes.py_object


def entry_point(name, restype):
    """The C entry point `name`, callable with one grammar (what the builder and engine do)."""
    cap = gm.__entry_points__[name]
    return ctypes.PYFUNCTYPE(restype, _OBJ)(_api.PyCapsule_GetPointer(cap, _api.PyCapsule_GetName(cap)))


augment = entry_point("_augment_grammar", _OBJ)
is_left_regular = entry_point("_is_left_regular", ctypes.c_int)
is_right_regular = entry_point("_is_right_regular", ctypes.c_int)

# Slot order of the operation tables: (index, result type, number of arguments besides self).
SLOTS = {
    "_derives_in_epsilon": (0, ctypes.c_int, 1), "_make_firsts": (1, _OBJ, 0), "_make_follows": (2, _OBJ, 0),
    "_add_production": (3, _OBJ, 2), "_id": (4, _OBJ, 0), "first": (5, _OBJ, 1), "follow": (6, _OBJ, 1),
    "to_dict": (7, _OBJ, 0), "_add_attributed_production": (8, _OBJ, 3), "get_reductor": (9, _OBJ, 1),
}


def slot(obj, name, *args):
    """Calls operation `name` of obj through its class's operation table, as other modules do."""
    index, restype, n = SLOTS[name]
    table = ctypes.cast(_api.PyCapsule_GetPointer(type(obj).__ops__, b"vantrel.ops"), ctypes.POINTER(ctypes.c_void_p))
    fn = ctypes.PYFUNCTYPE(restype, *([_OBJ] * (n + 1)))(table[index])
    return fn(obj, *args)


def run_python(code, seed, **extra_env):
    """Runs `code` in a new interpreter with the given hash seed and returns what it prints."""
    import vantrel
    src = os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__)))
    path = os.pathsep.join(p for p in (src, os.path.dirname(os.path.abspath(__file__)),
                                       os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, PYTHONHASHSEED=seed, PYTHONPATH=path, **extra_env)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True).stdout.strip()


def N(text):
    return Symbol(text)


def T(text):
    return Symbol(text, True)


EPS = Symbol("epsilon", True, True)
END = Symbol("\0", True)


def grammar(start, rules, cls=Grammar):
    """A grammar from {head: [body, ...]} with one-letter symbols: upper case (and names
    ending in ') are nonterminals, "~" is epsilon, anything else a terminal."""
    def sym(c):
        if c == "~":
            return EPS
        return N(c) if c[0].isupper() else T(c)

    g = cls(sym(start))
    for head, bodies in rules:
        for body in bodies:
            g._add_production(sym(head), [sym(c) for c in body.split()])
    return g


def texts(symbols):
    return {s.symbol for s in symbols}


# The textbook expression grammar without left recursion, and its FIRST and FOLLOW sets.
EXPR = [("E", ["T E'"]), ("E'", ["+ T E'", "~"]), ("T", ["F T'"]), ("T'", ["* F T'", "~"]),
        ("F", ["( E )", "id"])]
EXPR_FIRST = {"E": {"(", "id"}, "T": {"(", "id"}, "F": {"(", "id"}, "E'": {"+", "epsilon"},
              "T'": {"*", "epsilon"}}
EXPR_FOLLOW = {"E": {")", "\0"}, "E'": {")", "\0"}, "T": {"+", ")", "\0"}, "T'": {"+", ")", "\0"},
               "F": {"+", "*", ")", "\0"}}

# Left-recursive expression grammar.
EXPR_LR = [("E", ["E + T", "T"]), ("T", ["T * F", "F"]), ("F", ["( E )", "id"])]

# Nullable chains: everything derives the empty text, through several steps.
CHAINS = [("S", ["A B"]), ("A", ["B C", "a"]), ("B", ["C", "~"]), ("C", ["c", "~"])]


class ProductionTest(unittest.TestCase):
    def test_equality_and_hash_follow_head_and_body(self):
        S, a, b = N("S"), T("a"), T("b")
        p = Production(S, [a, b])
        same = Production(N("S"), [T("a"), T("b")])
        self.assertEqual(p, same)
        self.assertFalse(p != same)
        self.assertEqual(hash(p), hash(same))
        self.assertEqual(p._hash, same._hash)
        for other in (Production(S, [b, a]), Production(S, [a]), Production(N("A"), [a, b]),
                      Production(S, [N("a"), b]), Production(S, [])):
            with self.subTest(other=other._production):
                self.assertNotEqual(p, other)
                self.assertTrue(p != other)
                self.assertNotEqual(p._hash, other._hash)
        self.assertNotEqual(p, (S, [a, b]))
        self.assertTrue(-2**63 <= p._hash < 2**63)
        self.assertEqual(len({p, same, Production(S, [a])}), 2)

    def test_hash_is_wide_and_the_same_in_every_process(self):
        code = ("from vantrel.common.types import Symbol;from vantrel.grammar.grammar import Production;"
                "print(Production(Symbol('E'), [Symbol('E'), Symbol('+', True), Symbol('T')])._hash)")
        p = Production(N("E"), [N("E"), T("+"), N("T")])
        self.assertEqual(int(run_python(code, "123")), p._hash)
        # Many productions of one head: no two share a hash.
        hashes = {Production(N("S"), [T(str(i)), N("X%d" % (i % 7))])._hash for i in range(5000)}
        self.assertEqual(len(hashes), 5000)
        self.assertTrue(any(abs(h) >= 2**32 for h in hashes))

    def test_body_is_a_private_copy(self):
        body = [T("a")]
        p = Production(N("S"), body)
        body.append(T("b"))
        self.assertEqual(p._production, [T("a")])
        self.assertIsNot(p._production, body)

    def test_constructor_checks(self):
        cases = [
            ((None, []), "Argument 'head' has incorrect type (expected vantrel.common.types.Symbol, got NoneType)"),
            ((N("S"), None), "Argument 'body' has incorrect type (expected list, got NoneType)"),
            ((N("S"), (T("a"),)), "Argument 'body' has incorrect type (expected list, got tuple)"),
            ((N("S"), [T("a"), "b"]), "Cannot convert str to vantrel.common.types.Symbol"),
        ]
        for args, msg in cases:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    Production(*args)
                self.assertEqual(str(cm.exception), msg)
        with self.assertRaisesRegex(TypeError, r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"):
            Production(N("S"))
        self.assertEqual(Production(body=[], head=N("S"))._production, [])

    def test_unconstructed(self):
        p = Production.__new__(Production)
        self.assertEqual((p._head, p._production), (None, None))
        self.assertEqual(p, Production.__new__(Production))
        self.assertNotEqual(p, Production(N("S"), []))
        hash(p)


class GrammarConstructionTest(unittest.TestCase):
    def test_new_grammar(self):
        S = N("S")
        for cls in (Grammar, AttributedGrammar):
            with self.subTest(cls=cls.__name__):
                g = cls(S)
                self.assertIs(g._start_symbol, S)
                self.assertEqual(g._end_symbol, END)
                self.assertEqual((g._symbols, g._non_terminals, g._terminals), ({S}, {S}, set()))
                self.assertEqual((g._productions, g._productions_by_symbol), ({}, {}))
                self.assertEqual(g.to_dict(), {})
        self.assertIs(Grammar(S)._end_symbol, Grammar(N("X"))._end_symbol)
        self.assertIs(type(AttributedGrammar(start=S)), AttributedGrammar)
        self.assertTrue(issubclass(AttributedGrammar, Grammar))
        self.assertTrue(issubclass(AttributedProductionsSet, ProductionsSet))
        self.assertTrue(issubclass(SymbolNotPresentInGrammarException, Exception))

    def test_constructor_checks(self):
        with self.assertRaisesRegex(TypeError, r"^Argument 'start_symbol' has incorrect type \(expected "
                                               r"vantrel.common.types.Symbol, got NoneType\)$"):
            Grammar(None)
        with self.assertRaisesRegex(TypeError, r"^Argument 'start' has incorrect type"):
            AttributedGrammar("S")
        with self.assertRaisesRegex(TypeError, r"^__init__\(\) got an unexpected keyword argument 'start'$"):
            Grammar(N("S"), start=N("S"))
        with self.assertRaises(ValueError):
            Grammar(T("s"))

    def test_fields_are_read_only(self):
        g = Grammar(N("S"))
        for name in ("_start_symbol", "_symbols", "_productions_by_symbol", "_productions"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(g, name, None)

    def test_unconstructed_grammar_raises_instead_of_crashing(self):
        for cls in (Grammar, AttributedGrammar):
            g = cls.__new__(cls)
            self.assertIsNone(g._non_terminals)
            calls = [lambda: g._add_production(N("S"), []), lambda: g.first([N("S")]), lambda: g.follow(N("S")),
                     g._id, g.to_dict, g._make_firsts, g._make_follows, lambda: g._derives_in_epsilon(N("S"))]
            if cls is AttributedGrammar:
                calls += [lambda: g._add_attributed_production(N("S"), [], None),
                          lambda: g.get_reductor(Production(N("S"), []))]
            for i, call in enumerate(calls):
                with self.subTest(cls=cls.__name__, call=i):
                    with self.assertRaisesRegex(TypeError, "^'NoneType' object is not iterable$"):
                        call()
            for name in ("_id", "first", "_augment"):
                with self.subTest(cls=cls.__name__, entry=name), self.assertRaises(TypeError):
                    if name == "_augment":
                        augment(g)
                    elif name == "first":
                        slot(g, "first", [N("S")])
                    else:
                        slot(g, name)
            with self.assertRaises(TypeError):
                is_left_regular(g)
        ps = ProductionsSet.__new__(ProductionsSet)
        self.assertEqual((ps._head, ps._productions), (None, None))
        self.assertIsNone(AttributedProductionsSet.__new__(AttributedProductionsSet)._reductors)

    def test_productions_sets(self):
        ps = ProductionsSet(N("S"))
        aps = AttributedProductionsSet(head=N("S"))
        self.assertEqual((ps._head, ps._productions), (N("S"), {}))
        self.assertEqual((aps._productions, aps._reductors), ({}, {}))
        with self.assertRaisesRegex(TypeError, "^Argument 'head' has incorrect type"):
            ProductionsSet(None)


class AddProductionTest(unittest.TestCase):
    def test_both_views_are_kept_in_step(self):
        S, A, a, b = N("S"), N("A"), T("a"), T("b")
        g = Grammar(S)
        body = [A, b]
        self.assertIsNone(g._add_production(S, body))
        body.append(a)  # the grammar keeps its own copies
        g._add_production(A, [a])
        g._add_production(A, [EPS])
        g._add_production(A, [a])  # twice: recorded once
        self.assertEqual(list(g._productions_by_symbol), [S, A])
        self.assertEqual(g._productions_by_symbol[S], {Production(S, [A, b])})
        # The epsilon body becomes the empty body for the productions ...
        self.assertEqual(g._productions_by_symbol[A], {Production(A, [a]), Production(A, [])})
        for p in g._productions_by_symbol[A]:
            self.assertIs(type(p), Production)
        # ... and stays the epsilon terminal among the bodies by head.
        self.assertEqual(list(g._productions), [S, A])
        ps = g._productions[A]
        self.assertIs(type(ps), ProductionsSet)
        self.assertEqual(ps._head, A)
        self.assertEqual(list(ps._productions.values()), [[a], [EPS]])
        self.assertEqual(list(g._productions[S]._productions.values()), [[A, b]])
        self.assertEqual(g.to_dict(), {S: [[A, b]], A: [[a], [EPS]]})
        self.assertEqual(g._terminals, {a, b})
        self.assertEqual(g._non_terminals, {S, A})
        self.assertEqual(g._symbols, {S, A, a, b})
        self.assertIs(type(g._symbols), set)
        self.assertIs(type(g._productions_by_symbol[S]), set)

    def test_epsilon_inside_a_body_is_left_out_of_the_production(self):
        g = grammar("S", [("S", ["a ~ b", "~ ~"])])
        self.assertEqual(g._productions_by_symbol[N("S")], {Production(N("S"), [T("a"), T("b")]),
                                                           Production(N("S"), [])})
        self.assertEqual(list(g._productions[N("S")]._productions.values()), [[T("a"), EPS, T("b")], [EPS, EPS]])
        self.assertEqual(texts(g.follow(T("a"))), {"b"})

    def test_symbols_include_the_start_and_never_epsilon_or_end(self):
        g = grammar("S", [("S", ["A"]), ("A", ["~", "x"])])
        self.assertEqual(texts(g._symbols), {"S", "A", "x"})
        self.assertEqual(texts(g._terminals), {"x"})
        lone = Grammar(N("S"))
        lone._add_production(N("B"), [T("b")])
        self.assertEqual(texts(lone._symbols), {"S", "B", "b"})
        self.assertNotIn(N("S"), lone._productions_by_symbol)

    def test_symbol_order_is_fixed_by_the_sequence_of_additions(self):
        code = "import test_grammar as t;print([s.symbol for s in t.grammar('E', t.EXPR_LR)._symbols])"
        runs = {run_python(code, seed) for seed in ("1", "2")}
        self.assertEqual(runs, {str([s.symbol for s in grammar("E", EXPR_LR)._symbols])})

    def test_argument_checks(self):
        g = Grammar(N("S"))
        cases = [
            ((None, []), TypeError, "Argument 'head' has incorrect type (expected vantrel.common.types.Symbol, got NoneType)"),
            ((N("S"), (T("a"),)), TypeError, "Argument 'body' has incorrect type (expected list, got tuple)"),
            ((N("S"), [T("a"), 1]), TypeError, "Cannot convert int to vantrel.common.types.Symbol"),
            ((T("s"), [T("a")]), ValueError, None),
        ]
        for args, exc, msg in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    g._add_production(*args)
                if msg:
                    self.assertEqual(str(cm.exception), msg)
        self.assertEqual((g._productions, g._productions_by_symbol, g._terminals), ({}, {}, set()))
        with self.assertRaisesRegex(TypeError, r"^_add_production\(\) takes exactly 2 positional arguments \(1 given\)$"):
            g._add_production(N("S"))
        g._add_production(body=[], head=N("S"))
        self.assertEqual(g._productions_by_symbol[N("S")], {Production(N("S"), [])})


class FirstFollowTest(unittest.TestCase):
    def check_sets(self, g, firsts, follows):
        for head, expected in firsts.items():
            with self.subTest(first=head):
                self.assertEqual(texts(g.first([N(head)])), expected)
        for head, expected in follows.items():
            with self.subTest(follow=head):
                self.assertEqual(texts(g.follow(N(head))), expected)

    def test_expression_grammar(self):
        g = grammar("E", EXPR)
        self.check_sets(g, EXPR_FIRST, EXPR_FOLLOW)
        self.assertEqual(texts(g.first([N("E'"), N("T'"), T(")")])), {"+", "*", ")"})
        self.assertEqual(texts(g.first([N("T'"), N("E")])), {"*", "(", "id"})

    def test_left_recursive_expression_grammar(self):
        g = grammar("E", EXPR_LR)
        firsts = {"E": {"(", "id"}, "T": {"(", "id"}, "F": {"(", "id"}}
        follows = {"E": {"+", ")", "\0"}, "T": {"+", "*", ")", "\0"}, "F": {"+", "*", ")", "\0"}}
        self.check_sets(g, firsts, follows)
        # FOLLOW of terminals too: what may come right after them.
        self.assertEqual(texts(g.follow(T("id"))), {"+", "*", ")", "\0"})

    def test_nullable_chains(self):
        g = grammar("S", CHAINS)
        firsts = {"S": {"a", "c", "epsilon"}, "A": {"a", "c", "epsilon"}, "B": {"c", "epsilon"},
                  "C": {"c", "epsilon"}}
        follows = {"S": {"\0"}, "A": {"c", "\0"}, "B": {"c", "\0"}, "C": {"c", "\0"}}
        self.check_sets(g, firsts, follows)
        for symbols, expected in [
            ([N("A"), N("B"), T("x")], {"a", "c", "x"}),
            ([N("B"), N("C"), END], {"c", "\0"}),
            ([EPS, T("x")], {"x"}),
            ([], {"epsilon"}),
            ([N("B"), N("C")], {"c", "epsilon"}),
            ([T("x"), N("A")], {"x"}),
        ]:
            with self.subTest(symbols=[s.symbol for s in symbols]):
                self.assertEqual(texts(g.first(symbols)), expected)
        for s in "SABC":
            self.assertIs(g._derives_in_epsilon(N(s)), True)
        self.assertIs(g._derives_in_epsilon(T("c")), False)
        self.assertIs(g._derives_in_epsilon(EPS), True)

    def test_first_of_a_sequence_stops_at_the_first_non_nullable_symbol(self):
        g = grammar("S", [("S", ["A b", "B"]), ("A", ["a", "~"]), ("B", ["d B", "e"])])
        self.assertEqual(texts(g.first([N("S")])), {"a", "b", "d", "e"})
        self.assertIs(g._derives_in_epsilon(N("S")), False)
        self.assertEqual(texts(g.first([N("B"), N("A")])), {"d", "e"})
        self.assertEqual(texts(g.follow(N("B"))), {"\0"})
        self.assertEqual(texts(g.follow(N("A"))), {"b"})

    def test_results_are_fresh_sets_of_terminals(self):
        g = grammar("E", EXPR)
        f = g.first([N("E")])
        self.assertIs(type(f), set)
        self.assertTrue(all(isinstance(s, Symbol) and s.is_terminal for s in f))
        f.add(T("zzz"))
        self.assertEqual(texts(g.first([N("E")])), {"(", "id"})
        g.follow(N("E")).clear()
        self.assertEqual(texts(g.follow(N("E"))), {")", "\0"})

    def test_sets_follow_every_added_production(self):
        g = grammar("S", [("S", ["A b"]), ("A", ["a"])])
        self.assertEqual(texts(g.first([N("S")])), {"a"})
        self.assertEqual(texts(g.follow(N("A"))), {"b"})
        g._add_production(N("A"), [EPS])
        self.assertEqual(texts(g.first([N("S")])), {"a", "b"})
        g._add_production(N("S"), [N("A")])
        self.assertEqual(texts(g.follow(N("A"))), {"b", "\0"})
        self.assertIn(N("S"), g._make_firsts())

    def test_make_firsts_and_follows(self):
        g = grammar("E", EXPR)
        firsts, follows = g._make_firsts(), g._make_follows()
        for head, expected in EXPR_FIRST.items():
            self.assertEqual(texts(firsts[N(head)]), expected)
        for head, expected in EXPR_FOLLOW.items():
            self.assertEqual(texts(follows[N(head)]), expected)
        self.assertEqual(firsts[T("id")], {T("id")})
        self.assertIs(type(firsts), dict)
        self.assertIs(type(follows[N("E")]), set)

    def test_symbol_whose_hash_drops_its_production_body(self):
        # The symbol is held only by the body it empties while being hashed. Run with the
        # system allocator, so that a sanitizer build sees a use after free.
        code = """if True:
            from vantrel.common.types import Symbol
            from vantrel.grammar.grammar import Grammar, Production
            S = Symbol("S")
            class Evil(Symbol):
                armed = None
                def __hash__(self):
                    p, Evil.armed = Evil.armed, None
                    if p is not None:
                        p.__init__(S, [])
                    return 7
                def __eq__(self, other):
                    return self is other
            for call in ("first", "follow", "_id"):
                g = Grammar(S)
                p = Production(S, [Evil("A"), Evil("B")])
                g._productions_by_symbol[S] = {p}
                Evil.armed = p
                try:
                    g.first([S]) if call == "first" else g.follow(S) if call == "follow" else g._id()
                except TypeError:
                    pass
            print("ok")
        """
        self.assertEqual(run_python(code, "0", PYTHONMALLOC="malloc"), "ok")

    def test_symbol_whose_hash_changes_the_grammar(self):
        # Adding a production drops the sets that the lookup in progress is reading.
        code = """if True:
            from vantrel.common.types import Symbol
            from vantrel.grammar.grammar import Grammar
            S, A = Symbol("S"), Symbol("A")
            class Evil(Symbol):
                grammar = None
                def __hash__(self):
                    g, Evil.grammar = Evil.grammar, None
                    if g is not None:
                        g._add_production(S, [Symbol("x", True)])
                    return Symbol.__hash__(self)
                def __eq__(self, other):
                    return isinstance(other, Symbol) and (other.symbol, other.is_terminal) == ("A", False)
            for call in ("_derives_in_epsilon", "first", "follow"):
                g = Grammar(S)
                g._add_production(S, [A])
                g._add_production(A, [])
                g.first([S])
                Evil.grammar = g
                arg = [Evil("A")] if call == "first" else Evil("A")
                print(call, sorted(s.symbol for s in getattr(g, call)(arg)) if call != "_derives_in_epsilon"
                      else getattr(g, call)(arg))
        """
        self.assertEqual(run_python(code, "0", PYTHONMALLOC="malloc").splitlines(),
                         ["_derives_in_epsilon True", "first ['epsilon']", "follow ['\\x00']"])

    def test_start_symbol_that_equals_the_end_symbol(self):
        # The script's equality merges the end symbol into the start symbol's entry, which has no
        # terminal bit. Run with the system allocator, so that a sanitizer build sees a write
        # out of bounds.
        code = """if True:
            from vantrel.common.types import Symbol
            from vantrel.grammar.grammar import Grammar
            END = Symbol("\\0", True)
            class Alike(Symbol):
                def __hash__(self):
                    return hash(END)
                def __eq__(self, other):
                    return True
            S = Alike("S")
            for call in (lambda g: g.follow(S), lambda g: g.first([S]), lambda g: g._make_follows()):
                call(Grammar(S))
            print("ok")
        """
        self.assertEqual(run_python(code, "0", PYTHONMALLOC="malloc"), "ok")

    def test_unknown_symbols(self):
        g = grammar("S", [("S", ["a B"])])
        self.assertEqual(g.first([N("B")]), set())  # used in a body, no productions
        # A nonterminal without productions has no entry: the builders' closures report it by KeyError.
        self.assertIn(N("B"), g._non_terminals)
        self.assertNotIn(N("B"), g._productions_by_symbol)
        self.assertEqual(texts(g.follow(N("B"))), {"\0"})
        self.assertEqual(g.first([T("q")]), {T("q")})  # a terminal is its own FIRST
        for symbol, call in ((N("Q"), lambda: g.first([N("Q")])), (N("Q"), lambda: g.follow(N("Q"))),
                             (T("q"), lambda: g.follow(T("q"))), (N("Q"), lambda: g._derives_in_epsilon(N("Q")))):
            with self.assertRaises(SymbolNotPresentInGrammarException) as cm:
                call()
            self.assertEqual(cm.exception.args, (symbol,))
        with self.assertRaisesRegex(TypeError, r"^Argument 'symbols' has incorrect type \(expected list, got tuple\)$"):
            g.first((N("S"),))
        with self.assertRaisesRegex(TypeError, "^Cannot convert str to vantrel.common.types.Symbol$"):
            g.first(["S"])
        with self.assertRaisesRegex(TypeError, r"^Argument 'symbol' has incorrect type"):
            g.follow(None)

    def test_random_grammars_against_a_plain_fixpoint(self):
        import random

        def reference(start, prods):
            nts = {h for h, _ in prods} | {start} | {x for _, body in prods for x in body if x[0] == "N"}
            nullable, first = set(), {x: set() for x in nts}
            changed = True
            while changed:
                changed = False
                for h, body in prods:
                    before = (len(first[h]), h in nullable)
                    for x in body:
                        if x not in nts:
                            first[h].add(x)
                            break
                        first[h] |= first[x]
                        if x not in nullable:
                            break
                    else:
                        nullable.add(h)
                    changed |= before != (len(first[h]), h in nullable)
            follow = {x: set() for x in nts}
            follow[start].add("\0")
            changed = True
            while changed:
                changed = False
                for h, body in prods:
                    trail, rest_nullable = set(), True
                    for x in reversed(body):
                        if x in nts:
                            n = len(follow[x])
                            follow[x] |= trail | (follow[h] if rest_nullable else set())
                            changed |= n != len(follow[x])
                            if x in nullable:
                                trail = trail | first[x]
                            else:
                                trail, rest_nullable = set(first[x]), False
                        else:
                            trail, rest_nullable = {x}, False
            return nullable, first, follow

        for seed in range(40):
            rnd = random.Random(seed)
            names = ["N%d" % i for i in range(rnd.randint(2, 12))]
            terms = ["t%d" % i for i in range(rnd.randint(1, 6))]
            prods = [(rnd.choice(names), [rnd.choice(names + terms) for _ in range(rnd.randint(0, 4))])
                     for _ in range(rnd.randint(1, 30))]
            g = Grammar(N(names[0]))
            for h, body in prods:
                g._add_production(N(h), [N(x) if x[0] == "N" else T(x) for x in body])
            nullable, first, follow = reference(names[0], prods)
            for x in first:
                with self.subTest(seed=seed, symbol=x):
                    expected = first[x] | ({"epsilon"} if x in nullable else set())
                    self.assertEqual(texts(g.first([N(x)])), expected)
                    self.assertEqual(texts(g.follow(N(x))), follow[x])

    def test_long_chain_of_nullable_nonterminals(self):
        # How fast it stays is bench/bench_grammar.py's business, not a test's.
        n = 3000
        g = Grammar(N("X0"))
        for i in range(n):
            g._add_production(N("X%d" % i), [N("X%d" % (i + 1)), T("t%d" % i)])
            g._add_production(N("X%d" % i), [EPS])
        g._add_production(N("X%d" % n), [T("end")])
        # t_0 .. t_(n-2), end and epsilon: X_n is not nullable, so t_(n-1) never comes first.
        self.assertEqual(len(g.first([N("X0")])), n + 1)
        self.assertEqual(g.follow(N("X%d" % n)), {T("t%d" % (n - 1))})
        self.assertEqual(texts(g.first([N("X%d" % (n - 1)), T("z")])), {"end", "z"})


class IdTest(unittest.TestCase):
    def test_equal_productions_give_equal_ids(self):
        a = grammar("E", EXPR)
        b = grammar("E", list(reversed(EXPR)))
        self.assertEqual(a._id(), b._id())
        self.assertEqual(hash(a._id()), hash(b._id()))
        self.assertNotEqual(a._id(), grammar("E", EXPR_LR)._id())
        self.assertEqual(grammar("E", EXPR, AttributedGrammar)._id(), a._id())
        self.assertEqual(grammar("T", EXPR)._id(), a._id())  # the productions alone count
        self.assertNotEqual(Grammar(N("E"))._id(), a._id())
        self.assertEqual(Grammar(N("E"))._id(), Grammar(N("X"))._id())

    def test_adding_a_production_changes_the_id(self):
        g = grammar("E", EXPR)
        before = g._id()
        self.assertIs(g._id(), before)
        g._add_production(N("F"), [T("id")])  # already there
        self.assertEqual(g._id(), before)
        g._add_production(N("F"), [T("num")])
        after = g._id()
        self.assertNotEqual(after, before)
        # Epsilon written either way is the same production.
        x = grammar("S", [("S", ["~"])])
        y = Grammar(N("S"))
        y._add_production(N("S"), [])
        self.assertEqual(x._id(), y._id())

    def test_id_is_the_same_in_every_process(self):
        code = "import test_grammar as t;print(t.grammar('E', t.EXPR)._id())"
        self.assertEqual(run_python(code, "7"), grammar("E", EXPR)._id())


class AugmentTest(unittest.TestCase):
    def test_augmented_grammar(self):
        g = grammar("E", EXPR_LR)
        before = (g.to_dict(), set(g._symbols), g._id())
        aug = augment(g)
        self.assertIs(type(aug), Grammar)
        new_start = aug._start_symbol
        self.assertEqual((new_start.symbol, new_start.is_terminal), ("E'", False))
        self.assertNotIn(new_start, g._non_terminals)
        # Neither grammar counts the augmented start among its nonterminals or symbols.
        self.assertEqual(aug._non_terminals, g._non_terminals)
        self.assertEqual(aug._symbols, g._symbols)
        self.assertIs(aug._derives_in_epsilon(new_start), False)
        self.assertEqual(aug.follow(new_start), {END})
        self.assertIs(aug._end_symbol, g._end_symbol)
        self.assertEqual(aug._productions_by_symbol[new_start], {Production(new_start, [N("E")])})
        for head, prods in g._productions_by_symbol.items():
            self.assertEqual(aug._productions_by_symbol[head], prods)
        self.assertEqual(len(aug._productions_by_symbol), len(g._productions_by_symbol) + 1)
        self.assertEqual((g.to_dict(), set(g._symbols), g._id()), before)
        self.assertNotEqual(aug._id(), g._id())
        # The augmented start is followed by the end symbol; the old one keeps its FOLLOW.
        self.assertEqual(texts(aug.follow(N("E"))), texts(g.follow(N("E"))))
        self.assertEqual(aug.first([new_start, END]), g.first([N("E"), END]))

    def test_fresh_start_text_is_deterministic_and_unused(self):
        g = grammar("E", EXPR)  # already holds E'
        first, second = augment(g), augment(g)
        self.assertEqual(first._start_symbol.symbol, "E''")
        self.assertEqual(second._start_symbol, first._start_symbol)
        g2 = grammar("S", [("S", ["a"]), ("S'", ["S' a"])])
        g2._add_production(N("S''"), [T("S'''")])
        self.assertEqual(augment(g2)._start_symbol.symbol, "S''''")

    def test_epsilon_bodies_and_attributed_grammars(self):
        g = grammar("S", CHAINS, AttributedGrammar)
        aug = augment(g)
        self.assertIs(type(aug), Grammar)
        self.assertEqual(aug._productions_by_symbol[N("B")], {Production(N("B"), [N("C")]), Production(N("B"), [])})
        self.assertIs(aug._derives_in_epsilon(aug._start_symbol), True)

    def test_start_without_productions(self):
        aug = augment(Grammar(N("S")))
        self.assertEqual(aug.to_dict(), {aug._start_symbol: [[N("S")]]})


class RegularTest(unittest.TestCase):
    # body texts -> (left test, right test); S and B are nonterminals, a and b terminals.
    BODIES = [
        (["B a"], (1, 0)),
        (["a B"], (0, 1)),
        (["a"], (1, 1)),
        (["B"], (1, 1)),
        (["~"], (1, 1)),
        (["B a", "a", "~", "B"], (1, 0)),
        (["a B", "b", "~"], (0, 1)),
        (["B a", "a B"], (0, 0)),
        ([""], (0, 0)),            # empty body
        (["a B b"], (0, 0)),       # three symbols
        (["a b"], (0, 0)),
        (["B B"], (0, 0)),
        (["B ~"], (0, 0)),
        (["~ B"], (0, 0)),
        (["B \0"], (0, 0)),        # the end symbol is no terminal of the grammar
        (["\0"], (0, 0)),
    ]

    def make(self, bodies):
        g = Grammar(N("S"))
        g._add_production(N("B"), [T("b")])
        for body in bodies:
            syms = [EPS if c == "~" else N(c) if c.isupper() else T(c) for c in body.split(" ") if c]
            g._add_production(N("S"), syms)
        return g

    def test_table_of_bodies(self):
        for bodies, (left, right) in self.BODIES:
            with self.subTest(bodies=bodies):
                g = self.make(bodies)
                self.assertEqual((is_left_regular(g), is_right_regular(g)), (left, right))

    def test_nonterminal_must_belong_to_the_grammar(self):
        # A script may put a body into the bodies by head directly; the tests read them.
        g = self.make(["a"])
        g._productions[N("S")]._productions[(T("a"), N("Z"))] = [T("a"), N("Z")]
        self.assertEqual(is_right_regular(g), 0)
        g._non_terminals.add(N("Z"))
        self.assertEqual(is_right_regular(g), 1)
        g._productions[N("S")]._productions["bad"] = "a b"
        with self.assertRaisesRegex(TypeError, "^Expected list, got str$"):
            is_right_regular(g)

    def test_regex_engine_shapes(self):
        cases = [
            ([("S", ["a S", "b"])], (0, 1)),
            ([("S", ["S a", "b"])], (1, 0)),
            ([("S", ["a A", "a B"]), ("A", ["b"]), ("B", ["c"])], (0, 1)),
            ([("S", ["T c", "A b"]), ("T", ["A b"]), ("A", ["a"])], (1, 0)),
            ([("S", ["A"]), ("A", ["a"])], (1, 1)),  # unit productions pass both; either reading gives "a"
            ([("S", ["a"])], (1, 1)),
            ([("S", ["~"])], (1, 1)),
            ([("S", ["a A", "a B", "b C", "b D"]), ("A", ["a"]), ("B", ["b"]), ("C", ["c"]), ("D", ["d"])], (0, 1)),
            ([("S", ["a A", "a"]), ("A", ["b"])], (0, 1)),
            ([("S", ["a", "T b"]), ("T", ["a"])], (1, 0)),
            # What an automaton turns into: transitions, epsilon moves, accepting states.
            ([("S", ["a A1", "A2"]), ("A1", ["b A2", "~"]), ("A2", ["~"])], (0, 1)),
            ([("S", ["a S", "~"])], (0, 1)),
        ]
        for rules, expected in cases:
            with self.subTest(rules=rules):
                g = grammar("S", rules)
                self.assertEqual((is_left_regular(g), is_right_regular(g)), expected)


class AttributedGrammarTest(unittest.TestCase):
    def test_reductors_by_production(self):
        S, A, a = N("S"), N("A"), T("a")
        g = AttributedGrammar(S)
        r1, r2 = object(), object()
        self.assertIsNone(g._add_attributed_production(S, [A, a], r1))
        g._add_attributed_production(A, [EPS], r2)
        g._add_production(A, [a])
        for p in g._productions_by_symbol[S]:
            self.assertIs(g.get_reductor(p), r1)
        self.assertIs(g.get_reductor(Production(S, [A, a])), r1)
        self.assertIs(g.get_reductor(Production(A, [])), r2)
        self.assertIs(g.get_reductor(Production(A, [EPS])), r2)
        self.assertIsNone(g.get_reductor(Production(A, [a])))
        ps = g._productions[A]
        self.assertIs(type(ps), AttributedProductionsSet)
        self.assertEqual(list(ps._productions.values()), [[EPS], [a]])
        self.assertEqual(list(ps._reductors.values()), [r2, None])
        # Adding again replaces the reductor; a plain addition keeps it.
        g._add_attributed_production(S, [A, a], r2)
        g._add_production(S, [A, a])
        self.assertIs(g.get_reductor(Production(S, [A, a])), r2)
        self.assertEqual(len(g._productions_by_symbol[S]), 1)
        for missing in (Production(S, [a]), Production(N("Q"), [])):
            with self.subTest(missing=missing._production), self.assertRaises(KeyError) as cm:
                g.get_reductor(missing)
            self.assertIs(cm.exception.args[0], missing)
        with self.assertRaisesRegex(TypeError, r"^Argument 'production' has incorrect type"):
            g.get_reductor(None)

    def test_built_by_a_script(self):
        class MyGrammar(AttributedGrammar):
            def __init__(self, start):
                super().__init__(start)
                self.added = 0

            def _add_attributed_production(self, head, body, reductor):
                self.added += 1
                super()._add_attributed_production(head, body, reductor)

        g = MyGrammar(N("E"))
        for head, bodies in EXPR_LR:
            for body in bodies:
                g._add_attributed_production(N(head), [N(c) if c[0].isupper() else T(c) for c in body.split()], len)
        self.assertEqual(g.added, 6)
        self.assertEqual(texts(g.follow(N("T"))), {"+", "*", ")", "\0"})
        self.assertIs(g.get_reductor(Production(N("F"), [T("id")])), len)
        self.assertIs(slot(g, "get_reductor", Production(N("F"), [T("id")])), len)


class CycleTest(unittest.TestCase):
    def test_cycles_through_grammars_and_productions_are_collected(self):
        import gc

        def live():
            return sum(isinstance(o, (Grammar, Production, ProductionsSet)) for o in gc.get_objects())

        gc.collect()
        before = live()
        for _ in range(20):
            g = AttributedGrammar(N("S"))
            g._add_attributed_production(N("S"), [T("a")], lambda view, g=g: g)  # reductor -> grammar
            g.first([N("S")])
            p = Production(N("S"), [])
            p._production.append(p)  # production -> its own body list -> production
            del g, p
        gc.collect()
        self.assertLessEqual(live(), before)


class OperationTableTest(unittest.TestCase):
    def test_slots_run_the_bodies(self):
        g = grammar("E", EXPR, AttributedGrammar)
        self.assertEqual(slot(g, "_derives_in_epsilon", N("E'")), 1)
        self.assertEqual(slot(g, "_derives_in_epsilon", N("E")), 0)
        self.assertEqual(slot(g, "_make_firsts"), g._make_firsts())
        self.assertEqual(slot(g, "_make_follows"), g._make_follows())
        self.assertEqual(slot(g, "_id"), g._id())
        self.assertEqual(slot(g, "first", [N("T"), END]), g.first([N("T"), END]))
        self.assertEqual(slot(g, "follow", N("T")), g.follow(N("T")))
        self.assertEqual(slot(g, "to_dict"), g.to_dict())
        self.assertIsNone(slot(g, "_add_production", N("F"), [T("num")]))
        self.assertIsNone(slot(g, "_add_attributed_production", N("F"), [T("x")], len))
        self.assertIs(g.get_reductor(Production(N("F"), [T("x")])), len)
        self.assertEqual(texts(g.first([N("E")])), {"(", "id", "num", "x"})
        with self.assertRaises(SymbolNotPresentInGrammarException):
            slot(g, "_derives_in_epsilon", N("Q"))

    def test_script_overrides_are_reached_and_checked(self):
        class Over(AttributedGrammar):
            def first(self, symbols):
                return {"first", len(symbols)}

            def follow(self, symbol):
                return None

            def _id(self):
                return ("my", "id")

            def to_dict(self):
                return ["not", "a", "dict"]

            def _derives_in_epsilon(self, symbol):
                return True

            def _make_firsts(self):
                return {}

            def get_reductor(self, production):
                return "r"

            def _add_production(self, head, body):
                self.seen = (head, body)
                return 5

        g = Over(N("S"))
        self.assertEqual(slot(g, "first", [N("S"), N("S")]), {"first", 2})
        self.assertIsNone(slot(g, "follow", N("S")))
        self.assertEqual(slot(g, "_id"), ("my", "id"))
        self.assertEqual(slot(g, "_derives_in_epsilon", N("S")), 1)
        self.assertEqual(slot(g, "_make_firsts"), {})
        self.assertEqual(slot(g, "get_reductor", Production(N("S"), [])), "r")
        self.assertIsNone(slot(g, "_add_production", N("S"), []))
        self.assertEqual(g.seen, (N("S"), []))
        self.assertEqual(g._productions, {})
        with self.assertRaisesRegex(TypeError, "^Expected dict, got list$"):
            slot(g, "to_dict")
        # The base methods called by name run the built-in bodies.
        self.assertEqual(Grammar.first(g, [N("S")]), set())
        self.assertEqual(super(Over, g).to_dict(), {})

        class Bad(Grammar):
            def first(self, symbols):
                return frozenset()

            def _derives_in_epsilon(self, symbol):
                return 1

            def _make_follows(self):
                return set()

        b = Bad(N("S"))
        for name, args, msg in (("first", ([],), "Expected set, got frozenset"),
                                ("_derives_in_epsilon", (N("S"),), "Expected bool, got int"),
                                ("_make_follows", (), "Expected dict, got set")):
            with self.subTest(name=name), self.assertRaisesRegex(TypeError, "^%s$" % msg):
                slot(b, name, *args)

    def test_instances_with_a_dict_of_a_plain_subclass_use_the_table_of_their_class(self):
        class Plain(Grammar):
            pass

        g = grammar("E", EXPR, Plain)
        self.assertEqual(texts(slot(g, "follow", N("F"))), EXPR_FOLLOW["F"])


class ModuleTest(unittest.TestCase):
    def test_entry_points_and_their_signatures(self):
        table = gm.__entry_points__
        self.assertEqual(set(table), {"_augment_grammar", "_is_left_regular", "_is_right_regular"})
        self.assertEqual(_api.PyCapsule_GetName(table["_augment_grammar"]), b"GrammarObject *(GrammarObject *)")
        self.assertEqual(_api.PyCapsule_GetName(table["_is_left_regular"]), b"int (GrammarObject *)")
        self.assertEqual(_api.PyCapsule_GetName(table["_is_right_regular"]), b"int (GrammarObject *)")
        for name in table:
            self.assertFalse(hasattr(gm, name))

    def test_class_names(self):
        for cls in (Production, ProductionsSet, AttributedProductionsSet, Grammar, AttributedGrammar,
                    SymbolNotPresentInGrammarException):
            self.assertEqual(cls.__module__ + "." + cls.__qualname__, "vantrel.grammar.grammar." + cls.__name__)

    def test_reinitialisation_is_refused(self):
        saved = sys.modules.pop("vantrel.grammar.grammar")
        try:
            with self.assertRaisesRegex(RuntimeError, "^Module 'grammar' has already been imported. "
                                                      "Re-initialisation is not supported.$"):
                import vantrel.grammar.grammar  # noqa: F401
        finally:
            sys.modules["vantrel.grammar.grammar"] = saved


if __name__ == "__main__":
    unittest.main()
