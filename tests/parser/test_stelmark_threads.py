"""Parser builds in several threads at once.

Script code inside a build (a symbol's __hash__ or __eq__) lets the interpreter switch to
another thread's build. Each case runs in a child process, so that a crash fails the case
instead of ending the suite; the child compares every table built in a thread with the one
the same grammar gives built alone.
"""
import os
import subprocess
import sys
import textwrap
import unittest

CHILD = textwrap.dedent(
    """
    import sys, threading, time
    from vantrel.common.types import Symbol
    from vantrel.grammar.grammar import AttributedGrammar
    from vantrel.parser.stelmark import ParserBuilder
    from vantrel.parser.trevash import ParserType

    class Switching(Symbol):
        def __hash__(self):
            time.sleep(0)
            return super().__hash__()

        def __eq__(self, other):
            time.sleep(0)
            return super().__eq__(other)

    def grammar(cls):
        E, T, F = cls("E"), cls("T"), cls("F")
        a, plus, star, lp, rp = (cls(t, True) for t in "a+*()")
        g = AttributedGrammar(E)
        rules = ((E, [E, plus, T]), (E, [T]), (T, [T, star, F]), (T, [F]), (F, [lp, E, rp]), (F, [a]))
        if ambiguous:  # S -> | S a S: every LALR(1) and LR(1) build raises a conflict
            rules = ((E, []), (E, [E, a, E]))
        for head, body in rules:
            g._add_attributed_production(head, body, lambda v: v[0])
        return g

    def shown(v):
        if isinstance(v, tuple):
            return tuple(shown(x) for x in v)
        if hasattr(v, "_production"):
            return f"{v._head} -> {' '.join(map(str, v._production))}"
        return str(v)

    def tables(cls, kind):
        try:
            p = ParserBuilder.build_parser_from_attributed(grammar(cls), kind)
        except Exception as e:  # which conflict is named depends on what the caches hold
            return type(e).__name__
        return [sorted((shown(k), shown(v)) for k, v in t.items()) for t in (p._goto_table, p._action_table)]

    builds, clearing, rounds = eval(sys.argv[1]), sys.argv[2] == "clear", int(sys.argv[3])
    ambiguous = sys.argv[4] == "ambiguous"
    alone = {(c, k): tables(c, k) for c in (Symbol, Switching) for k in ParserType}
    ParserBuilder.clear_cache()  # the threads' builds meet no finished entry of these
    wrong, done = [], threading.Event()

    def build(cls, kind):
        for _ in range(rounds):
            if tables(cls, kind) != alone[(cls, kind)]:
                wrong.append((cls.__name__, kind.name))

    def clear():
        while not done.is_set():
            ParserBuilder.clear_cache()
            time.sleep(0)

    sys.setswitchinterval(1e-6)
    threads = [threading.Thread(target=build, args=(Switching if s else Symbol, ParserType[k])) for k, s in builds]
    if clearing:
        threads.append(threading.Thread(target=clear))
    for t in threads:
        t.start()
    for t in threads[: len(builds)]:
        t.join()
    done.set()
    for t in threads:
        t.join()
    print(sorted(set(wrong)))
    sys.exit(1 if wrong else 0)
    """
)


class ThreadedBuildsTest(unittest.TestCase):
    def test_builds_in_threads_give_the_tables_built_alone(self):
        # (kind, whether its symbols run script code) per thread; a thread clearing the caches;
        # the grammar: a conflict-free one, or an ambiguous one (LALR(1) builds of equal
        # grammars share cached items whose lookahead sets a build grows in place).
        cases = [
            ([("LALR1", True), ("LR1", True), ("SLR", True)], "", 15, "expressions"),
            ([("SLR", True), ("SLR", True)], "", 15, "expressions"),
            ([("LALR1", True), ("LALR1", False), ("LR1", False), ("SLR", True)], "clear", 10, "expressions"),
            ([("LALR1", True)] * 3, "", 30, "ambiguous"),
        ]
        for builds, clearing, rounds, language in cases:
            with self.subTest(builds=builds, clearing=clearing, language=language):
                run = subprocess.run(
                    [sys.executable, "-c", CHILD, repr(builds), clearing or "-", str(rounds), language],
                    capture_output=True,
                    text=True,
                    timeout=300,
                )
                self.assertEqual(run.returncode, 0, f"{run.stdout}\n{run.stderr[-2000:]}")


FORKING = textwrap.dedent(
    """
    import os, signal, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    from vantrel.common.types import Symbol
    from vantrel.grammar.grammar import Grammar
    from vantrel.parser.stelmark import ParserBuilder
    from vantrel.parser.trevash import ParserType

    yielding = True

    class Switching(Symbol):
        def __hash__(self):
            if yielding:
                time.sleep(0)
            return super().__hash__()

    def build(cls):
        E, T, a, plus = cls("E"), cls("T"), cls("a", True), cls("+", True)
        g = Grammar(E)
        for head, body in ((E, [E, plus, T]), (E, [T]), (T, [a])):
            g._add_production(head, body)
        p = ParserBuilder.build_parser(g, ParserType.LALR1)
        body = lambda v: " ".join(map(str, v._production)) if hasattr(v, "_production") else str(v)
        return sorted((str(k), v[0], body(v[1])) for k, v in p._action_table.items())

    expected = build(Symbol)
    stop = threading.Event()
    def keep_building():
        while not stop.is_set():
            build(Switching)
    worker = threading.Thread(target=keep_building)
    worker.start()
    failed = 0
    for _ in range(30):
        pid = os.fork()
        if pid == 0:
            # Alone in the child, the build has no thread to yield to; on a busy machine
            # each yield could cost a time slice. The alarm only catches a hang.
            yielding = False
            signal.alarm(60)
            os._exit(0 if build(Switching) == expected else 3)
        if os.waitpid(pid, 0)[1]:
            failed += 1
            break
    stop.set()
    worker.join()
    print("failed children:", failed)
    """
)


class ForkTest(unittest.TestCase):
    @unittest.skipUnless(hasattr(os, "fork"), "needs fork")
    def test_fork_while_another_thread_builds(self):
        # The building thread loses the interpreter inside a build (its symbols' __hash__),
        # with its turn taken, while another thread forks: the child builds as usual.
        run = subprocess.run([sys.executable, "-c", FORKING], capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        self.assertIn("failed children: 0", run.stdout)


if __name__ == "__main__":
    unittest.main()
