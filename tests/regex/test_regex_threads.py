"""The regex engine and the automata used from several threads, or changed by script code that
runs in the middle of an operation (where another thread may take over). A wrong use may raise;
it must never end the process. Cases that used to crash run in a child process."""
import hashlib
import os
import signal
import subprocess
import sys
import textwrap
import unittest


def run_child(code, timeout=60, poisoned=False):
    """Runs `code` in a new interpreter; its exit status and output. `poisoned`: freed memory
    is overwritten, so a use after free inside the interpreter itself crashes at once."""
    env = dict(os.environ, PYTHONMALLOC="debug") if poisoned else None
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    return done.returncode, done.stdout + done.stderr


# Script code inside an operation: an id or symbol whose hashing and comparing counts down
# and, at the chosen moment, re-initialises the automaton under the running operation (as
# another thread could while that code runs). `every_moment` tries each moment in turn.
CHANGE_AT = """
from vantrel.automaton.automaton import DFA, NFA, State, create_dfa, create_nfa
from vantrel.common.table import Table

class Hook:
    left, change = 0, None

class Id(str):
    def __hash__(self):
        tick()
        return str.__hash__(self)
    def __eq__(self, other):
        tick()
        return str.__eq__(self, other)

def tick():
    if Hook.change:
        Hook.left -= 1
        if Hook.left == 0:
            change, Hook.change = Hook.change, None
            change()

def table(entries):
    t = Table()
    t.from_dict(entries)
    return t

def every_moment(make, change, run, moments=30):
    for k in range(1, moments + 1):
        made = make()
        Hook.left, Hook.change = k, lambda: change(made)
        try:
            run(made)
        except (KeyError, ValueError, TypeError):
            pass
        Hook.change = None
    print("ok")

s, t, u = State("s", None), State("t", None, True), State("u", None)
"""


class CompileLockTest(unittest.TestCase):
    @unittest.skipUnless(hasattr(os, "fork"), "needs fork")
    def test_fork_while_another_thread_compiles(self):
        # A refused text runs script code inside its compilation, so the compiling thread can
        # lose the interpreter there, with the compile lock taken, while another thread forks.
        status, out = run_child("""
            import os, signal, threading, warnings
            warnings.simplefilter("ignore", DeprecationWarning)
            from vantrel.regex.engine import RegexEngine

            stop = threading.Event()
            def refuse():
                while not stop.is_set():
                    try:
                        RegexEngine.Parse("(ab")
                    except ValueError:
                        pass
            worker = threading.Thread(target=refuse)
            worker.start()
            failed = 0
            for _ in range(40):
                pid = os.fork()
                if pid == 0:
                    # Ends a child stuck on a turn taken at the fork; a child takes well under a second.
                    signal.alarm(30)
                    dfa = RegexEngine.Parse("a|bc")
                    good = dfa.accept(["a"]) and dfa.accept(["b", "c"]) and not dfa.accept(["b"])
                    os._exit(0 if good else 3)
                if os.waitpid(pid, 0)[1]:
                    failed += 1
                    break
            stop.set()
            worker.join()
            print("failed children:", failed)
        """, timeout=120)
        self.assertEqual(status, 0, out)
        self.assertIn("failed children: 0", out)


    def test_build_and_compilation_nested_in_opposite_orders(self):
        # Thread A builds a parser whose symbol's __hash__ compiles a regex; thread B compiles
        # a refused text while its profile hook builds a parser. Each waits (a while) for the
        # other to be inside its outer call first: two locks taken in opposite orders would
        # leave both waiting for ever.
        status, out = run_child("""
            import sys, threading
            from vantrel.common.types import Symbol
            from vantrel.grammar.grammar import AttributedGrammar
            from vantrel.parser.stelmark import ParserBuilder
            from vantrel.parser.trevash import ParserType
            from vantrel.regex.engine import RegexEngine

            a_in, b_in, b_calling, done = threading.Event(), threading.Event(), threading.Event(), []

            def grammar(cls):
                E, x = cls("E"), cls("x", True)
                g = AttributedGrammar(E)
                g._add_attributed_production(E, [x], lambda v: v[0])
                return g

            class Compiling(Symbol):
                armed = False
                def __hash__(self):
                    if Compiling.armed:
                        Compiling.armed = False
                        a_in.set()
                        assert b_calling.wait(60), "B never came to its compilation"
                        # With one lock for both, B waits for it and this runs out; two locks
                        # would let B in at once.
                        b_in.wait(3)
                        done.append(RegexEngine.Parse("ab").accept(["a", "b"]))
                    return super().__hash__()

            def a():
                g = grammar(Compiling)
                Compiling.armed = True
                ParserBuilder.build_parser_from_attributed(g, ParserType.SLR)

            def b():
                def hook(frame, event, arg):
                    if event == "call" and not b_in.is_set():
                        b_in.set()
                        a_in.wait(3)
                        done.append(bool(ParserBuilder.build_parser_from_attributed(grammar(Symbol), ParserType.SLR)))
                assert a_in.wait(60), "A never got inside its build"
                b_calling.set()
                sys.setprofile(hook)
                try:
                    RegexEngine.Parse("(ab")
                except ValueError:
                    pass
                sys.setprofile(None)

            threads = [threading.Thread(target=a), threading.Thread(target=b)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            print("done:", done)
        """, timeout=120)
        self.assertEqual(status, 0, out)
        self.assertIn("done: [True, True]", out)

    @unittest.skipUnless(hasattr(signal, "setitimer"), "needs setitimer")
    def test_waiting_for_the_turn_ends_on_ctrl_c(self):
        # The main thread waits for the turn while another thread's build runs script code;
        # Ctrl-C (a timer's KeyboardInterrupt here) ends the wait, the build still running.
        status, out = run_child("""
            import signal, sys, threading
            from vantrel.common.types import Symbol
            from vantrel.grammar.grammar import AttributedGrammar
            from vantrel.parser.stelmark import ParserBuilder
            from vantrel.parser.trevash import ParserType

            inside, release = threading.Event(), threading.Event()

            class Slow(Symbol):
                armed = False
                def __hash__(self):
                    if Slow.armed:
                        inside.set()
                        release.wait(60)
                    return super().__hash__()

            def grammar(cls):
                E, x = cls("E"), cls("x", True)
                g = AttributedGrammar(E)
                g._add_attributed_production(E, [x], lambda v: v[0])
                return g

            def build_slowly():
                g = grammar(Slow)
                Slow.armed = True
                ParserBuilder.build_parser_from_attributed(g, ParserType.SLR)
            worker = threading.Thread(target=build_slowly)
            worker.start()
            if not inside.wait(20):
                release.set()
                sys.exit("the other build never reached its script code")
            g, calling = grammar(Symbol), False
            def alarm(*_):
                # Not before the call: a late-running main thread would be interrupted in
                # its own code, ending no wait at all.
                if not calling:
                    signal.setitimer(signal.ITIMER_REAL, 0.2)
                    return
                raise KeyboardInterrupt
            signal.signal(signal.SIGALRM, alarm)
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            try:
                calling = True
                ParserBuilder.build_parser_from_attributed(g, ParserType.SLR)
                print("built")
            except KeyboardInterrupt:
                print("interrupted while the other build runs:", not release.is_set())
            release.set()
            worker.join()
            print("then built:", bool(ParserBuilder.build_parser_from_attributed(grammar(Symbol), ParserType.SLR)))
        """, timeout=60)
        self.assertEqual(status, 0, out)
        self.assertIn("interrupted while the other build runs: True", out)
        self.assertIn("then built: True", out)


class StateTest(unittest.TestCase):
    def test_equality_when_the_other_id_reinitialises_this_state(self):
        # The other side's id (a subclass's property) compares first; this state's id is read
        # again, reflected, after script code dropped it. Its memory is reused meanwhile.
        status, out = run_child("""
            from vantrel.automaton.automaton import State

            class Id:
                def __eq__(self, other):
                    State.__init__(mine, "r", None)
                    del other
                    global fill
                    fill = [bytearray(b"\\xff" * n) for n in range(1, 64) for _ in range(4)]
                    return NotImplemented
                __hash__ = object.__hash__

            class Odd(State):
                @property
                def id(self):
                    return Id()

            for i in range(20):
                mine = Odd("".join(["q", str(i)]), None)
                assert (mine == Odd("s", None)) is False
            print("ok")
        """)
        self.assertEqual(status, 0, out)
        self.assertIn("ok", out)


class AutomatonTest(unittest.TestCase):
    def test_minimize_when_a_given_state_is_reinitialised_while_hashed(self):
        # The block states of a given partition are hashed into the value of their result
        # state after their ids are read; a hash that renames the state frees the id it had.
        status, out = run_child("""
            from vantrel.automaton.automaton import DFA, State

            armed = False
            class Renamed(State):
                def __hash__(self):
                    if armed:
                        State.__init__(self, "".join(["r", self.id]), None)
                    return State.__hash__(self)
                __eq__ = State.__eq__

            d = DFA("p1", None, {"a"})
            p, q = State("p1", None), State("q1", None)
            d.add_transition(p, q, "a")
            d.add_transition(q, q, "a")
            block = {Renamed("".join(["p", "1"]), None), Renamed("".join(["q", "1"]), None)}
            armed = True
            print([s.id for s in d.minimize([block]).states])
        """, poisoned=True)
        self.assertEqual(status, 0, out)
        # one block, named by the ids its states had when read
        self.assertIn(repr([hashlib.sha256(b"p1q1").hexdigest()]), out)

    def test_operations_when_a_key_reinitialises_the_automaton(self):
        # Epsilon maps and alphabets handed over may hold ids and symbols that compare by
        # script code; the containers an operation reads must outlive it.
        nfa_again = "lambda n: NFA.__init__(n, 's', None, {'a'})"
        cases = [
            ("extend_alphabet", "lambda: DFA('s', None, {'a'})", "lambda d: DFA.__init__(d, 's', None, {'a'})",
             "lambda d: d.extend_alphabet({Id('b'), Id('c')})"),
            ("add_epsilon_transition", "lambda: create_nfa({s, t}, table({}), {Id('s'): {'t'}}, 's', {'a'})",
             nfa_again, "lambda n: n.add_epsilon_transition(s, u)"),
            ("closure", "lambda: create_nfa({s, t, u}, table({}), {'s': {Id('t')}, Id('t'): {'u'}}, 's', {'a'})",
             nfa_again, "lambda n: n.closure(s)"),
            ("to_deterministic",
             "lambda: create_nfa({s, t, u}, table({('t', Id('a')): 's', ('s', 'a'): 'u'}), "
             "{Id('s'): {Id('t')}, 'u': {'t'}}, 's', {'a', Id('b')})",
             nfa_again, "lambda n: n.to_deterministic().minimize()"),
        ]
        for name, make, change, run in cases:
            with self.subTest(name):
                status, out = run_child(CHANGE_AT + f"every_moment({make}, {change}, {run})", poisoned=True)
                self.assertEqual(status, 0, out)
                self.assertIn("ok", out)

    def test_minimize_overlapping_blocks_when_a_state_reinitialises_the_automaton(self):
        # Overlapping blocks are refined by preimages, which look up the automaton's own states
        # and hash them into a set: a hash that re-initialises the automaton drops the dict
        # and the states being added.
        code = CHANGE_AT + """
class Hashed(State):
    def __hash__(self):
        tick()
        return State.__hash__(self)
    __eq__ = State.__eq__

def made():
    return create_dfa({Hashed("s", None), Hashed("t", None, True), Hashed("u", None)},
                      table({("s", "a"): "t", ("t", "a"): "u", ("u", "a"): "u"}), "s", {"a"})

every_moment(made, lambda d: DFA.__init__(d, "s", None, {"a"}), lambda d: d.minimize([{s, t, u}, {s, t}]))
"""
        status, out = run_child(code, poisoned=True)
        self.assertEqual(status, 0, out)
        self.assertIn("ok", out)

    def test_minimize_when_script_code_changes_the_given_partition(self):
        # The blocks are checked, then script code runs (a completion override, a replaced
        # `sha256`) before their states are read again.
        cases = [
            ("a block gains something else than a state", """
                from vantrel.automaton.automaton import DFA, State

                class Mine(DFA):
                    def make_complete(self):
                        block.add(12345678)
                        return DFA.make_complete(self)

                d = Mine("p", None, {"a", "b"})
                d.add_transition(State("p", None), State("q", None, True), "a")
                block = {State("p", None), State("q", None, True)}
                try:
                    d.minimize([block])
                except TypeError:
                    print("ok")
            """),
            ("the states of overlapping blocks are renamed", """
                import hashlib
                from vantrel.automaton import automaton as fa
                from vantrel.automaton.automaton import DFA, State

                d = DFA("p1", None, {"a"})
                d.add_transition(State("p1", None), State("q1", None, True), "a")
                d.add_transition(State("q1", None, True), State("q1", None, True), "a")
                mine = [State("".join(["p", "1"]), None), State("".join(["q", "1"]), None, True)]
                busy = False

                def sha256(data=b""):
                    global busy
                    if not busy:
                        busy = True
                        for s in mine:
                            State.__init__(s, "".join(["z", s.id]), None, s.is_accept)
                        busy = False
                    return hashlib.sha256(data)

                fa.sha256 = sha256
                try:
                    d.minimize([{mine[0], mine[1]}, {mine[1]}])
                except (KeyError, ValueError):
                    pass
                print("ok")
            """),
        ]
        for name, code in cases:
            with self.subTest(name):
                status, out = run_child(code, poisoned=True)
                self.assertEqual(status, 0, out)
                self.assertIn("ok", out)


class GrammarConversionTest(unittest.TestCase):
    def test_get_automaton_when_a_symbol_empties_the_bodies(self):
        status, out = run_child("""
            from vantrel.common.types import Symbol
            from vantrel.grammar.grammar import Grammar
            from vantrel.regex.engine import RegexEngine

            class Hook:
                left, change = 0, None

            def tick():
                if Hook.change:
                    Hook.left -= 1
                    if Hook.left == 0:
                        change, Hook.change = Hook.change, None
                        change()

            class Nonterminal(Symbol):
                def __hash__(self):
                    tick()
                    return Symbol.__hash__(self)
                def __eq__(self, other):
                    tick()
                    return Symbol.__eq__(self, other)

            a, b = Symbol("a", True), Symbol("b", True)
            for k in range(1, 40):
                S, A = Nonterminal("S"), Nonterminal("A")
                g = Grammar(S)
                g._add_production(S, [A, a])
                g._add_production(A, [b])
                bodies = [body for ps in g._productions.values() for body in ps._productions.values()]
                Hook.left, Hook.change = k, lambda: [body.clear() for body in bodies]
                try:
                    RegexEngine.GetAutomaton(g)
                except (KeyError, ValueError, TypeError, IndexError):
                    pass
                Hook.change = None
            print("ok")
        """, poisoned=True)
        self.assertEqual(status, 0, out)
        self.assertIn("ok", out)


class NativeTranslationTest(unittest.TestCase):
    def test_class_node_reinitialised_while_the_class_texts_are_read(self):
        # The native translation reads the class texts (`printable`, `digits`) from the regex
        # syntax module's namespace, where a key of a script's class that shares a name's hash
        # runs its __eq__: here it re-initialises the class node being translated, dropping the
        # text the translation still reads. The translation goes on with the text it read.
        status, out = run_child("""
            import vantrel.regex.engine as engine
            import vantrel.regex.quelmor as quelmor
            from vantrel.regex.engine import RegexEngine

            class Key:
                armed = False
                def __hash__(self):
                    return hash("printable")
                def __eq__(self, other):
                    if Key.armed:
                        Key.armed = False
                        engine.parser._ast.children()[1].__init__("\\\\d", 1, 2, 1, 4)
                    return False

            expected = RegexEngine.Parse("a\\\\D").id
            names = vars(quelmor)
            printable = names.pop("printable")
            names[Key()] = None  # first on the probe sequence of "printable"
            names["printable"] = printable
            Key.armed = True
            dfa = RegexEngine.Parse("a\\\\D")
            print(Key.armed, dfa.id == expected)
        """, poisoned=True)
        self.assertEqual((status, out.strip()), (0, "False True"), out)


if __name__ == "__main__":
    unittest.main()
