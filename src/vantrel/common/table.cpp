// vantrel.common.table
#include "vantrel/common/table.hpp"

using native::Ref;

namespace {

// Only the object header is set here; exec_table fills in the slots before it calls PyType_Ready.
PyTypeObject TableType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// A coordinate of exactly two strings (str subclasses accepted), else ValueError.
bool check_coordinate(PyObject* coord) {
    // The caller must have checked that `coord` is a tuple, since PyTuple_GET_SIZE does not. A
    // wrong length raises ValueError without a message, a wrong element type one with a message.
    if (PyTuple_GET_SIZE(coord) != 2) {
        PyErr_SetNone(PyExc_ValueError);
        return false;
    }
    if (!PyUnicode_Check(PyTuple_GET_ITEM(coord, 0)) || !PyUnicode_Check(PyTuple_GET_ITEM(coord, 1))) {
        PyErr_SetString(PyExc_ValueError, "All values must be strings");
        return false;
    }
    return true;
}

// Checks one stored entry for `items` and `to_dict` and yields its row and column.
bool read_entry(PyObject* key, PyObject* value, PyObject** row, PyObject** column) {
    // None passes both type checks. A None value is handed on as it is, while a None key is
    // refused further down with the subscript error. The value is checked before that, so an entry
    // {None: 3} reports the int and not the None key.
    if (key != Py_None && !PyTuple_CheckExact(key)) {
        native::err_expected("tuple", key);
        return false;
    }
    if (value != Py_None && !PyUnicode_CheckExact(value)) {
        native::err_expected("str", value);
        return false;
    }
    if (key == Py_None) {
        native::err_none_subscript();
        return false;
    }
    // Only from_dict and direct writers can store a shorter key; read it as the
    // interpreter's indexing would.
    if (PyTuple_GET_SIZE(key) < 2) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return false;
    }
    *row = PyTuple_GET_ITEM(key, 0);
    *column = PyTuple_GET_ITEM(key, 1);
    // Both results are borrowed from `key`, so the caller must keep the key alive while it uses
    // them. Elements past the second are ignored: ("a", "b", "c") reads as row "a", column "b".
    return true;
}

// The table's dict, held for the length of an operation: a script's __hash__ or __eq__
// on a key may run __init__ again and drop the dict we are working on. An empty Ref
// means none (constructor not run, or the object already cleared by the collector).
Ref held_table(TableObject* self) {
    // The field is None after table_new and null after table_clear; both give an empty Ref, which
    // callers turn into the error that fits their operation.
    PyObject* t = self->_table;
    return Ref::borrow(t && t != Py_None ? t : nullptr);
}

bool check_size(PyObject* dict, Py_ssize_t size) {
    // Only the number of entries is compared, so giving an existing key a new value during the
    // walk is allowed.
    if (PyDict_GET_SIZE(dict) == size) return true;
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return false;
}

// ---- operation bodies ----

PyObject* to_dict_body(TableObject* self) {
    // The result is a separate dict with rebuilt two-element keys, so a caller may edit it without
    // touching the table. Longer keys can fall together: ("a", "b", "c") and ("a", "b", "d") both
    // become ("a", "b"), and the later entry wins.
    Ref table = held_table(self);
    if (!table) {
        native::err_none_attribute("items");
        return nullptr;
    }
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    // `pos` is the cursor of PyDict_Next: it must start at 0 and be left alone. The size is taken
    // once, before any script code can run, as the reference for check_size.
    Py_ssize_t size = PyDict_GET_SIZE(table.get()), pos = 0;
    PyObject *key, *value, *row, *column;
    while (PyDict_Next(table.get(), &pos, &key, &value)) {
        // Hashing the new pair may run a script that deletes this very entry.
        Ref k = Ref::borrow(key), v = Ref::borrow(value);
        if (!read_entry(key, value, &row, &column)) return nullptr;
        Ref pair = Ref::steal(PyTuple_Pack(2, row, column));
        if (!pair || PyDict_SetItem(result.get(), pair.get(), value) < 0) return nullptr;
        // This must come before the next PyDict_Next, whose cursor has no meaning once entries
        // were added or removed.
        if (!check_size(table.get(), size)) return nullptr;
    }
    return result.release();
}

// Entries are merged into what the table already holds; nothing is cleared first, and equal keys
// are overwritten. If an entry fails, those stored before it stay.
PyObject* from_dict_body(TableObject* self, PyObject* data) {
    if (data == Py_None) {
        native::err_none_attribute("items");
        return nullptr;
    }
    Py_ssize_t size = PyDict_GET_SIZE(data), pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(data, &pos, &key, &value)) {
        // Only the outer types are checked here, unlike in table_setitem. A None key or a key such
        // as ("a",) is stored, and read_entry raises on it when `items` or `to_dict` reaches it.
        if (key != Py_None && !PyTuple_CheckExact(key)) {
            native::err_expected("tuple", key);
            return nullptr;
        }
        if (value != Py_None && !PyUnicode_CheckExact(value)) {
            native::err_expected("str", value);
            return nullptr;
        }
        // The dict is fetched again for each entry, because storing the previous one may have run
        // __init__ and replaced it; later entries then go to the new dict. Empty data never gets
        // here, so it succeeds even on a table without a dict.
        Ref table = held_table(self);
        if (!table) {
            native::err_none_subscript();
            return nullptr;
        }
        // Hold the pair: storing it can run a script's __hash__.
        Ref k = Ref::borrow(key), v = Ref::borrow(value);
        if (PyDict_SetItem(table.get(), k.get(), v.get()) < 0) return nullptr;
        if (!check_size(data, size)) return nullptr;
    }
    return native::none_ref();
}

// ---- operation table: slots dispatch to script overrides ----

PyObject* to_dict_method(PyObject* self, PyObject* args, PyObject* kwds);
// Both methods are declared ahead of their definitions because the slots below pass their
// addresses to find_override, which needs them to tell a script's override from the built-in
// method.
PyObject* from_dict_method(PyObject* self, PyObject* args, PyObject* kwds);

// Native callers come in through this slot, so a subclass written in Python can replace the
// operation. The built-in method calls the body directly instead: if it used the slot, an override
// calling super().to_dict() would find itself again and recurse without end.
PyObject* to_dict_slot(TableObject* self) {
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("to_dict"),
                                      reinterpret_cast<const void*>(to_dict_method), &fn);
    if (found < 0) return nullptr;
    if (found) return native::result_dict(native::call_override(fn));
    return to_dict_body(self);
}

PyObject* from_dict_slot(TableObject* self, PyObject* data) {
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("from_dict"),
                                      reinterpret_cast<const void*>(from_dict_method), &fn);
    if (found < 0) return nullptr;
    if (found) {
        // The override's return value is dropped and None is returned in its place; only a raised
        // exception is passed on.
        Ref r = native::call_override(fn, data);
        return r ? native::none_ref() : nullptr;
    }
    return from_dict_body(self, data);
}

// The initializers are positional and must follow the field order of TableOps.
const TableOps table_ops = {to_dict_slot, from_dict_slot};

// ---- methods and protocols ----

PyObject* to_dict_method(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!native::no_args("to_dict", args, kwds)) return nullptr;
    return to_dict_body(reinterpret_cast<TableObject*>(self));
}

PyObject* from_dict_method(PyObject* self, PyObject* args, PyObject* kwds) {
    static const native::Params<1> params{"from_dict", {"data"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, kwds, a) || !native::check_dict(a[0], "data", true)) return nullptr;
    return from_dict_body(reinterpret_cast<TableObject*>(self), a[0]);
}

// Constructor arguments are ignored here and checked in table_init. `_table` starts as None, so an
// object made by __new__ alone raises ordinary Python errors when it is used.
PyObject* table_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<TableObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->ops = &table_ops;
    self->_table = native::none_ref();
    return reinterpret_cast<PyObject*>(self);
}

int table_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!native::no_args("__init__", args, kwds)) return -1;
    // The new dict is made before the old one is let go, so a failed allocation leaves the table
    // as it was. Calling __init__ again empties the table, while operations already running keep
    // the old dict through held_table.
    Ref table = Ref::steal(PyDict_New());
    if (!table) return -1;
    native::assign(reinterpret_cast<TableObject*>(self)->_table, std::move(table));
    return 0;
}

int table_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<TableObject*>(self)->_table);
    return 0;
}

int table_clear(PyObject* self) {
    // Py_CLEAR sets the field to null before it drops the reference, so code run by the dict's
    // destruction sees a table without a dict and not a dying one.
    Py_CLEAR(reinterpret_cast<TableObject*>(self)->_table);
    return 0;
}

PyObject* table_getitem(PyObject* self, PyObject* coord) {
    // Any tuple is accepted for reading; a coordinate of the wrong shape, such as ("a",), is
    // simply not found and raises KeyError, where table_setitem raises ValueError.
    if (!native::check_tuple(coord, "coord", false)) return nullptr;
    Ref table = held_table(reinterpret_cast<TableObject*>(self));
    if (!table) {
        native::err_none_subscript();
        return nullptr;
    }
    PyObject* value = PyDict_GetItemWithError(table.get(), coord);
    // The lookup gives a borrowed reference, so a new one is taken while `table` still keeps the
    // dict alive.
    if (value) return Py_NewRef(value);
    // Null without a pending exception means the key is missing; with one, a script's __hash__ or
    // __eq__ failed and that error must stand.
    if (!PyErr_Occurred()) native::err_key(coord);
    return nullptr;
}

// Python uses this one slot for assignment and for `del table[coord]`; a null `value` means
// deletion and skips the value check.
int table_setitem(PyObject* self, PyObject* coord, PyObject* value) {
    if (!native::check_tuple(coord, "coord", false)) return -1;
    if (value && !native::check_str(value, "value", false)) return -1;
    if (!check_coordinate(coord)) return -1;
    Ref table = held_table(reinterpret_cast<TableObject*>(self));
    if (!table) {
        native::err_none_subscript();
        return -1;
    }
    if (value) return PyDict_SetItem(table.get(), coord, value);
    int r = PyDict_DelItem(table.get(), coord);
    // The KeyError is raised anew through err_key so that a failed deletion reports the coordinate
    // the same way as a failed read.
    if (r < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        native::err_key(coord);
    }
    return r;
}

// A list built from the table's dict by `make`, or the AttributeError of a None dict.
template <class Make>
PyObject* list_view(PyObject* self, const char* attr, Make make) {
    // The local reference keeps the dict alive until `make` returns, even if the table is given
    // another one meanwhile.
    Ref table = held_table(reinterpret_cast<TableObject*>(self));
    if (!table) {
        native::err_none_attribute(attr);
        return nullptr;
    }
    return make(table.get());
}

// Keys are returned as stored, without read_entry, so a malformed key shows up here while `items`
// raises on it.
PyObject* get_entries(PyObject* self, void*) { return list_view(self, "keys", PyDict_Keys); }
PyObject* get_values(PyObject* self, void*) { return list_view(self, "values", PyDict_Values); }

PyObject* get_items(PyObject* self, void*) {
    return list_view(self, "items", [](PyObject* table) -> PyObject* {
        Ref result = Ref::steal(PyList_New(0));
        if (!result) return nullptr;
        Py_ssize_t size = PyDict_GET_SIZE(table), pos = 0;
        PyObject *key, *value, *row, *column;
        while (PyDict_Next(table, &pos, &key, &value)) {
            // Allocating may run the collector and a finalizer that edits the table.
            Ref k = Ref::borrow(key), v = Ref::borrow(value);
            if (!read_entry(key, value, &row, &column)) return nullptr;
            // Each entry becomes one flat triple: {("a", "b"): "c"} gives [("a", "b", "c")].
            Ref triple = Ref::steal(PyTuple_Pack(3, row, column, value));
            if (!triple || PyList_Append(result.get(), triple.get()) < 0) return nullptr;
            if (!check_size(table, size)) return nullptr;
        }
        return result.release();
    });
}

// The length slot is empty, so len() on a Table raises TypeError, and an empty Table still counts
// as true.
PyMappingMethods table_mapping = {nullptr, table_getitem, table_setitem};

// The handlers take three arguments where PyCFunction has two; the cast through void (*)() keeps
// compilers from warning, and METH_KEYWORDS makes the interpreter call them with all three.
PyMethodDef table_methods[] = {
    {"to_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_dict_method)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"from_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_dict_method)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// There are no setters, so assigning to these attributes raises AttributeError. Each read builds a
// new list.
PyGetSetDef table_getset[] = {
    {"entries", get_entries, nullptr, nullptr, nullptr},
    {"values", get_values, nullptr, nullptr, nullptr},
    {"items", get_items, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

int exec_table(PyObject* module) {
    PyTypeObject& t = TableType;
    t.tp_name = "vantrel.common.table.Table";
    t.tp_basicsize = sizeof(TableObject);
    t.tp_dealloc = native::gc_dealloc<table_clear>;
    t.tp_as_mapping = &table_mapping;
    // BASETYPE allows subclasses in Python, which is why the slots look for overrides. HAVE_GC
    // requires the traverse function set below.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = table_traverse;
    t.tp_clear = table_clear;
    t.tp_methods = table_methods;
    t.tp_getset = table_getset;
    t.tp_init = table_init;
    t.tp_new = table_new;
    // All slots must be set before PyType_Ready, which derives the type's attributes and inherited
    // slots from them.
    if (PyType_Ready(&t) < 0 || native::publish_ops(&t, &table_ops) < 0) return -1;
    if (native::import_names(module, "typing", {"Tuple", "List", "Dict"}) < 0) return -1;
    return native::add_type(module, &t);
}

}  // namespace

NATIVE_MODULE(table, kTableModule, nullptr, nullptr, exec_table)
