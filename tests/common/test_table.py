import ctypes
import gc
import sys
import unittest

from vantrel.common.table import Table

# The operation table, called as the automaton module calls it.
_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def _slot(index, *argtypes):
    table = _api.PyCapsule_GetPointer(Table.__ops__, b"vantrel.ops")
    address = ctypes.c_void_p.from_address(table + index * ctypes.sizeof(ctypes.c_void_p)).value
    return ctypes.cast(address, ctypes.PYFUNCTYPE(ctypes.py_object, *argtypes))


def to_dict_slot(t):
    return _slot(0, ctypes.py_object)(t)


def from_dict_slot(t, data):
    return _slot(1, ctypes.py_object, ctypes.py_object)(t, data)


class TableTest(unittest.TestCase):
    def test_new_table_is_empty(self):
        t = Table()
        self.assertEqual((t.entries, t.values, t.items, t.to_dict()), ([], [], [], {}))

    def test_assignment_keeps_place_and_replaces_value(self):
        t = Table()
        t["a", "b"] = "x"
        t["c", "d"] = "y"
        t["a", "b"] = "z"
        self.assertEqual(t["a", "b"], "z")
        self.assertEqual(t.items, [("a", "b", "z"), ("c", "d", "y")])
        self.assertEqual(t.to_dict(), {("a", "b"): "z", ("c", "d"): "y"})
        self.assertEqual(t.entries, [("a", "b"), ("c", "d")])
        self.assertEqual(t.values, ["z", "y"])

    def test_views_are_detached(self):
        t = Table()
        t["a", "b"] = "x"
        d = t.to_dict()
        d["q", "r"] = "s"
        t.entries.append(1)
        self.assertEqual(t.items, [("a", "b", "x")])
        self.assertIsNot(next(iter(d)), t.entries[0])

    def test_missing_key_carries_the_tuple(self):
        t = Table()
        with self.assertRaises(KeyError) as cm:
            t["a", "b"]
        self.assertEqual(cm.exception.args, (("a", "b"),))
        with self.assertRaises(KeyError) as cm:
            del t["a", "b"]
        self.assertEqual(cm.exception.args, (("a", "b"),))

    def test_deletion(self):
        t = Table()
        t["a", "b"] = "x"
        del t["a", "b"]
        self.assertEqual(t.items, [])
        with self.assertRaisesRegex(ValueError, "^All values must be strings$"):
            del t["a", 1]

    def test_assignment_checks(self):
        class S(str):
            pass

        cases = [
            (("a", "b", "c"), "v", ValueError, None),
            (("a",), "v", ValueError, None),
            (("a", 1), "v", ValueError, "All values must be strings"),
            (["a", "b"], "v", TypeError, "Argument 'coord' has incorrect type (expected tuple, got list)"),
            (None, "v", TypeError, "Argument 'coord' has incorrect type (expected tuple, got NoneType)"),
            (("a", "b"), 1, TypeError, "Argument 'value' has incorrect type (expected str, got int)"),
            (("a", "b"), S("v"), TypeError, "Argument 'value' has incorrect type (expected str, got S)"),
            (("a", "b", "c"), 1, TypeError, "Argument 'value' has incorrect type (expected str, got int)"),
        ]
        for coord, value, exc, msg in cases:
            with self.subTest(coord=coord, value=value):
                t = Table()
                with self.assertRaises(exc) as cm:
                    t[coord] = value
                if msg is None:
                    self.assertEqual(cm.exception.args, ())
                else:
                    self.assertEqual(str(cm.exception), msg)
                self.assertEqual(t.items, [])
        t = Table()
        t[S("a"), S("b")] = "v"
        self.assertEqual(t["a", "b"], "v")

    def test_from_dict_merges_until_a_bad_entry(self):
        t = Table()
        with self.assertRaisesRegex(TypeError, "^Expected str, got int$"):
            t.from_dict({("a", "b"): "x", ("c", "d"): 1})
        self.assertEqual(t.items, [("a", "b", "x")])
        with self.assertRaisesRegex(TypeError, "^Expected tuple, got str$"):
            t.from_dict({"k": "x"})
        t.from_dict(data={("a", "b", "c"): "y", ("e", "f"): None})
        self.assertEqual(t.items, [("a", "b", "x"), ("a", "b", "y"), ("e", "f", None)])
        self.assertEqual(t.to_dict(), {("a", "b"): "y", ("e", "f"): None})

    def test_from_dict_none_key_breaks_views(self):
        t = Table()
        t.from_dict({None: "x"})
        for view in (lambda: t.items, t.to_dict):
            with self.assertRaisesRegex(TypeError, "^'NoneType' object is not subscriptable$"):
                view()

    def test_from_dict_argument(self):
        t = Table()
        with self.assertRaisesRegex(AttributeError, "^'NoneType' object has no attribute 'items'$"):
            t.from_dict(None)
        with self.assertRaisesRegex(TypeError, r"^Argument 'data' has incorrect type \(expected dict, got list\)$"):
            t.from_dict([])
        with self.assertRaisesRegex(TypeError, r"^from_dict\(\) got an unexpected keyword argument 'x'$"):
            t.from_dict({}, x={})
        with self.assertRaisesRegex(TypeError, r"^from_dict\(\) takes exactly 1 positional argument \(0 given\)$"):
            t.from_dict()

    def test_from_dict_detects_a_changing_dict(self):
        data = {}

        class Key(str):
            def __hash__(self):
                data[len(data), "x"] = "y"
                return str.__hash__(self)

        data[("a", "b")] = "x"
        data[(Key("c"), "d")] = "x"
        with self.assertRaisesRegex(RuntimeError, "^dictionary changed size during iteration$"):
            Table().from_dict(data)

    def test_key_that_reruns_the_constructor(self):
        # A key's __hash__ that runs __init__ again drops the dict the operation is using;
        # the operation must finish on the dict it started with, without a crash.
        armed, decoys = [], []

        class Key(str):
            def __hash__(self):
                if armed:
                    armed.pop().__init__()
                    gc.collect()
                    # New dicts take the memory of the dropped one.
                    decoys.extend({} for _ in range(4))
                return str.__hash__(self)

        def delete(t):
            del t[Key("a"), "b"]

        filler = {(str(i), "z"): "y" for i in range(20)}
        data = {(Key("c"), "d"): "v", ("e", "f"): "w"}  # hashed now, while nothing is armed
        cases = [
            ("lookup", lambda t: t[Key("a"), "b"], "x", []),
            ("assignment", lambda t: t.__setitem__((Key("c"), "d"), "v"), None, []),
            ("deletion", delete, None, []),
            ("to_dict", lambda t: t.to_dict(), {("a", "b"): "x", ("k", "l"): "m", **filler}, []),
            # Entries after the one whose key ran __init__ go to the new dict.
            ("from_dict", lambda t: t.from_dict(data), None, [("e", "f", "w")]),
        ]
        for name, op, result, after in cases:
            with self.subTest(op=name):
                t = Table()
                t["a", "b"] = "x"
                t.from_dict({(Key("k"), "l"): "m", **filler})
                armed.append(t)
                self.assertEqual(op(t), result)
                self.assertEqual(armed, [])
                self.assertEqual(t.items, after)

    def test_cycle_through_the_table_is_collected(self):
        freed = []

        class Marker(str):
            def __del__(self):
                freed.append(1)

        t = Table()
        t.from_dict({(t, Marker("m")): "x"})
        del t
        gc.collect()
        self.assertEqual(freed, [1])

    def test_constructor_takes_nothing(self):
        with self.assertRaisesRegex(TypeError, r"^__init__\(\) takes exactly 0 positional arguments \(1 given\)$"):
            Table(1)
        with self.assertRaisesRegex(TypeError, r"^__init__\(\) got an unexpected keyword argument 'a'$"):
            Table(a=1)

    def test_not_iterable_and_no_membership(self):
        t = Table()
        with self.assertRaises(TypeError):
            iter(t)
        with self.assertRaises(TypeError):
            ("a", "b") in t

    def test_unconstructed_table(self):
        t = Table.__new__(Table)
        for attr, name in (("entries", "keys"), ("values", "values"), ("items", "items")):
            with self.subTest(attr=attr):
                with self.assertRaisesRegex(AttributeError, f"^'NoneType' object has no attribute '{name}'$"):
                    getattr(t, attr)
        with self.assertRaisesRegex(AttributeError, "'items'"):
            t.to_dict()
        for op in (lambda: t["a", "b"], lambda: t.__setitem__(("a", "b"), "c"), lambda: t.__delitem__(("a", "b")),
                   lambda: t.from_dict({("a", "b"): "c"})):
            with self.assertRaisesRegex(TypeError, "^'NoneType' object is not subscriptable$"):
                op()
        t.from_dict({})
        with self.assertRaisesRegex(ValueError, "^All values must be strings$"):
            t["a", 1] = "c"

    def test_reinitialising_gives_a_new_dict(self):
        t = Table()
        t["a", "b"] = "x"
        t.__init__()
        self.assertEqual(t.items, [])

    def test_overrides(self):
        class Ok(Table):
            def to_dict(self):
                return {"over": "ridden"}

        class Bad(Table):
            def to_dict(self):
                return 5

        self.assertEqual(Ok().to_dict(), {"over": "ridden"})
        self.assertEqual(Bad().to_dict(), 5)
        self.assertEqual(super(Ok, Ok()).to_dict(), {})

    def test_overrides_through_the_slots(self):
        seen = []

        class D(dict):
            pass

        def table_with(**methods):
            t = type("Sub", (Table,), methods)()
            t["a", "b"] = "x"
            return t

        results = [({"over": "ridden"}, None), (None, None)]
        for result, error in results + [(5, "Expected dict, got int"), (D(), "Expected dict, got D")]:
            with self.subTest(result=result):
                t = table_with(to_dict=lambda self: result)
                if error is None:
                    self.assertIs(to_dict_slot(t), result)
                else:
                    with self.assertRaises(TypeError) as cm:
                        to_dict_slot(t)
                    self.assertEqual(str(cm.exception), error)
        # No override: our own body, also for a subclass and through super().
        self.assertEqual(to_dict_slot(table_with()), {("a", "b"): "x"})
        self.assertEqual(to_dict_slot(table_with(to_dict=lambda self: super(type(self), self).to_dict())),
                         {("a", "b"): "x"})
        # An override's result of from_dict is dropped; the override gets the data.
        t = table_with(from_dict=lambda self, data: seen.append(data) or 5)
        data = {("c", "d"): "y"}
        self.assertIsNone(from_dict_slot(t, data))
        self.assertEqual((seen, t.items), ([data], [("a", "b", "x")]))
        plain = table_with()
        self.assertIsNone(from_dict_slot(plain, data))
        self.assertEqual(plain.items, [("a", "b", "x"), ("c", "d", "y")])
        # An attribute on the instance counts; one that cannot be called is a TypeError.
        plain.to_dict = lambda: None
        self.assertIsNone(to_dict_slot(plain))
        with self.assertRaises(TypeError):
            to_dict_slot(table_with(to_dict=5))


class ModuleTest(unittest.TestCase):
    def test_reinitialisation_is_refused(self):
        import vantrel.common.table as first
        saved = sys.modules.pop("vantrel.common.table")
        try:
            with self.assertRaisesRegex(RuntimeError, "^Module 'table' has already been imported. Re-initialisation is not supported.$"):
                import vantrel.common.table  # noqa: F401
        finally:
            sys.modules["vantrel.common.table"] = saved
        self.assertIs(sys.modules["vantrel.common.table"], first)

    def test_typing_names(self):
        import typing
        import vantrel.common.table as m
        self.assertIs(m.List, typing.List)


if __name__ == "__main__":
    unittest.main()
