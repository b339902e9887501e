"""A parser constructed again, by another thread, in the middle of a step.

Script code runs inside a step (a reductor, a finaliser, a key's __eq__ in a dict look-up), and
the interpreter may switch threads there. A parser belongs to one thread at a time; shared, it
may give exceptions or wrong results, but the process must survive. Each case runs in a child
process with the system allocator, so that a sanitizer build sees a use after free.
"""
import os
import subprocess
import sys
import unittest

PRELUDE = """if True:
    import threading
    import vantrel.parser.parser as pm
    from vantrel.common.enums import TokenType
    from vantrel.common.types import AST, Symbol, Token
    from vantrel.grammar.grammar import Production

    class Kind(TokenType):
        ID = 1
        EOF = 2
        INVALID_TOKEN = 3

    S, ID, END = Symbol("S"), Symbol("id", True), Symbol("\\0", True)
    RULE = Production(S, [ID])

    def tables():
        goto = {("I0", S): "I1", ("I0", ID): "I2"}
        action = {("I0", ID): ("SHIFT", "I2"), ("I0", S): ("SHIFT", "I1"), ("I1", END): ("ACCEPT", None),
                  ("I2", END): ("REDUCE", RULE)}
        return goto, action

    def first(view) -> AST:
        return view[0]

    def parser():
        p = pm.BottomUpParser("I0", *tables())
        p[RULE] = first
        return p

    def tokens():
        return [Token("x", Kind.ID, ID, 1, 0), Token("$", Kind.EOF, END, 1, 1)]

    def elsewhere(work):
        # Runs `work` in another thread while this one waits, as a thread switch would.
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()

    hook = []

    def fire():
        if hook:
            elsewhere(hook.pop())
"""

CASES = {
    # The step refreshes the remembered action members after the namespace changed; dropping
    # the old ones runs a finaliser, and another thread constructs the parser meanwhile.
    "refresh_of_the_action_members": """
        class Member(str):
            def __del__(self):
                fire()

        class Action:
            REDUCE, SHIFT, ACCEPT = Member("REDUCE"), Member("SHIFT"), Member("ACCEPT")

        def rebuild():
            p.__init__("I0", *tables())
            p[RULE] = first

        p = parser()
        original, pm.BottomUpParserAction = pm.BottomUpParserAction, Action
        assert p.parse(tokens()) is not None
        p.reset()
        hook.append(rebuild)
        Action.REDUCE = Action.SHIFT = Action.ACCEPT = None  # the parser module holds the last references
        pm.BottomUpParserAction = original
        print(p.parse(tokens()).symbol.symbol)
    """,
    # A step taken while another thread constructs the parser remembers the reductor dict of
    # the construction before; the next step replaces it, and the last reductor's finaliser
    # has the parser constructed once more. Through the dicts (a script's `_offset`), so that
    # nothing else of the step holds the native tables.
    "replaced_reductor_dict": """
        class Name:
            def __getitem__(self, part):
                fire()
                return "9"

        class Reductor:
            def __call__(self, view) -> AST:
                return AST(S, 1, 0, 1, 1)

            def __del__(self):
                fire()

        class Offset(int):
            pass

        p = pm.BottomUpParser("I0", *tables())
        p[RULE] = Reductor()
        goto, action = tables()
        action[(Name(), ID)] = ("SHIFT", "I2")  # packed last: its state name runs script code
        hook.append(lambda: p.parse(tokens()))
        p.__init__("I0", goto, action)
        p[RULE] = first
        hook.append(lambda: p.__init__("I0", *tables()))
        pm._offset = Offset(32)
        try:
            p.parse(tokens())
        except IndexError as e:
            print(e)  # the reduction finds the stacks of the parser constructed anew
    """,
    # The action class's dict holds a key that shares "SHIFT"'s hash: looking the member up
    # asks its __eq__, and meanwhile another thread replaces the REDUCE member already found.
    "action_class_changed_while_read": """
        class Twin:
            def __hash__(self):
                return hash("SHIFT")

            def __eq__(self, other):
                fire()
                return False

        def replace():
            Action.REDUCE = "REDUCE"

        Action = type("Action", (), {"REDUCE": "".join("REDUCE"), Twin(): 0, "SHIFT": "SHIFT",
                                     "ACCEPT": "ACCEPT"})
        hook.append(replace)
        pm.BottomUpParserAction = Action
        print(parser().parse(tokens()).symbol.symbol)
    """,
    # The module's dict holds a key that shares "BottomUpParserAction"'s hash: looking the class
    # up asks its __eq__, and meanwhile another thread parses, reading the members itself.
    "members_read_by_another_thread_meanwhile": """
        class Twin:
            def __hash__(self):
                return hash("BottomUpParserAction")

            def __eq__(self, other):
                fire()
                return False

        def members(name):
            return type(name, (), {k: "".join(k) for k in ("REDUCE", "SHIFT", "ACCEPT")})

        A, B = members("A"), members("B")
        pm.BottomUpParserAction = A
        assert parser().parse(tokens()) is not None
        namespace = vars(pm)
        del namespace["BottomUpParserAction"]
        namespace[Twin()] = None  # takes the freed slot, ahead of the class's name
        namespace["BottomUpParserAction"] = B
        hook.append(lambda: parser().parse(tokens()))
        print(parser().parse(tokens()).symbol.symbol)
        print(A.REDUCE, A.SHIFT, A.ACCEPT)
    """,
}

EXPECTED = {
    "refresh_of_the_action_members": "id",
    "replaced_reductor_dict": "list index out of range",
    "action_class_changed_while_read": "id",
    "members_read_by_another_thread_meanwhile": "id\nREDUCE SHIFT ACCEPT",
}


def run_case(body):
    import vantrel
    src = os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__)))
    path = os.pathsep.join(p for p in (src, os.environ.get("PYTHONPATH")) if p)
    code = PRELUDE + "\n".join(line[4:] for line in body.splitlines())
    env = dict(os.environ, PYTHONPATH=path, PYTHONMALLOC="malloc")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


class ConstructedDuringAStepTest(unittest.TestCase):
    def test_cases(self):
        for name, body in CASES.items():
            with self.subTest(case=name):
                run = run_case(body)
                self.assertEqual((run.returncode, run.stdout.strip()), (0, EXPECTED[name]), run.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()
