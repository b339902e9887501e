"""The regex engine and the automata used from several threads, or changed by script code that
runs in the middle of an operation (where another thread may take over). A wrong use may raise;
it must never end the process. Cases that used to crash run in a child process."""
import os
import subprocess
import sys
import textwrap
import unittest


def run_child(code, timeout=60):
    """Runs `code` in a new interpreter; its exit status and output."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout + done.stderr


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
                    signal.alarm(5)
                    dfa = RegexEngine.Parse("a|bc")
                    good = dfa.accept(["a"]) and dfa.accept(["b", "c"]) and not dfa.accept(["b"])
                    os._exit(0 if good else 3)
                if os.waitpid(pid, 0)[1]:
                    failed += 1
                    break
            stop.set()
            worker.join()
            print("failed children:", failed)
        """)
        self.assertEqual(status, 0, out)
        self.assertIn("failed children: 0", out)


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
            print(len(d.minimize([block]).states))
        """)
        self.assertEqual(status, 0, out)
        self.assertIn("1", out)


if __name__ == "__main__":
    unittest.main()
