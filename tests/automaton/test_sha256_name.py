"""The `sha256` name of the modules that hash ids: a look-up of the name that raises (a key of
the module's dict with the same hash whose comparison raises) is reported, or the operation
gives its usual result; it never leaves the exception set under a result."""
import subprocess
import sys
import textwrap
import unittest

CHILD = """
from vantrel.automaton import automaton as m
from vantrel.automaton.automaton import NFA, Automaton, State, create_dfa
from vantrel.common.table import Table
from vantrel.common.types import Symbol
from vantrel.parser import fennick, merrow, oskel

class Clash:
    armed = False
    def __hash__(self):
        return hash("sha256")
    def __eq__(self, other):
        if Clash.armed:  # once: the look-up after it finds the name as usual
            Clash.armed = False
            raise LookupError("clash")
        return False

def clash(module):
    # Put first where the name is looked up: rebinding the name after the clashing key
    # places it later on the same probe path.
    fn = module.sha256
    del module.sha256
    vars(module)[Clash()] = None
    module.sha256 = fn

def word(w):
    a = NFA("s0", None, set("ab"))
    prev = State("s0", None)
    for i, c in enumerate(w):
        q = State("s%d" % (i + 1), None, i == len(w) - 1)
        a.add_transition(prev, q, c)
        prev = q
    return a

a, b = word("ab"), word("ba")
t = Table()
t["p", "a"] = "q"
p, q = State("p", None), State("q", None, True)
E, T, plus, end = Symbol("E"), Symbol("T"), Symbol("+", True), Symbol("\\0", True)
ids = lambda automaton: sorted(s.id for s in automaton.states)
ops = {  # name: (what the operation takes, made before the clash is armed; the operation)
    "id": (lambda: word("ab"), lambda w: w.id),
    "create_dfa": (lambda: None, lambda _: ids(create_dfa({p, q}, t, "p", {"a"}))),
    "Concat": (lambda: None, lambda _: ids(Automaton.Concat(a, b))),
    "Union": (lambda: None, lambda _: ids(Automaton.Union({a, b}))),
    "LR0State": (lambda: {oskel.LR0Item(E, [E, plus], [T])}, lambda items: oskel.LR0State(items).id),
    "LR1State": (lambda: {fennick.LR1Item(E, [E, plus], [T], end)}, lambda items: fennick.LR1State(items).id),
    "LALRState": (lambda: {merrow.LALRItem(E, [E, plus], [T], {end})},
                  lambda items: merrow.LALRState(items).id),
}
for module in (m, oskel, fennick, merrow):
    clash(module)
for name, (make, op) in ops.items():
    plain = op(make())
    made = make()
    Clash.armed = True
    try:
        got = "same" if op(made) == plain else "differs"
    except LookupError:
        got = "same"  # the clash itself, reported
    except Exception as e:
        got = "%s: %s" % (type(e).__name__, e)
    Clash.armed = False
    print(name, got)
"""


class Sha256LookupTest(unittest.TestCase):
    def test_a_lookup_that_raises(self):
        # In a child: the modules' dicts keep the clashing key.
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD)], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 7, done.stdout + done.stderr)
        for line in lines:
            name, got = line.split(" ", 1)
            with self.subTest(name):
                self.assertEqual(got, "same")


if __name__ == "__main__":
    unittest.main()
