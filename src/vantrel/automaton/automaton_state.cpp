// State: id, value and accept flag; equal and hashed by id alone.
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

// Returns a new reference, or null with an exception set. The value is stored as passed, not
// copied, so a caller that needs a detached set must copy it first, as state_copy does.
PyObject* make_state(PyObject* id, PyObject* value, bool accept) {
    if (id == Py_None) {
        native::err_none_attribute("encode");
        return nullptr;
    }
    // Held: a replaced `sha256` is script code, which may drop the last other reference.
    Ref hold_id = Ref::borrow(id), hold_value = Ref::borrow(value);
    std::string_view bytes;
    int32_t h = 0;
    // The hash comes from the id's UTF-8 text alone. Both calls can fail, so they run before the
    // allocation and a bad id leaves no half-built state behind.
    if (!native::utf8_of(id, &bytes) || !sha256.hash32(bytes, &h)) return nullptr;
    auto* s = reinterpret_cast<StateObject*>(StateType.tp_alloc(&StateType, 0));
    if (!s) return nullptr;
    s->_is_accept = accept;
    s->_value = Py_NewRef(value);
    s->_id = Py_NewRef(id);
    s->_hash = h;
    return reinterpret_cast<PyObject*>(s);
}

// Only a mutable set is duplicated, and only one level deep: the new set shares its elements with
// the old one. A frozenset or a value that is not a set is returned as another reference to the
// same object.
PyObject* copy_value(PyObject* value) {
    if (PyAnySet_Check(value) && !PyFrozenSet_Check(value)) return PySet_New(value);
    return Py_NewRef(value);
}

// Goes through make_state, so the id is hashed again and the result is a plain State even when the
// source is a subclass instance.
PyObject* state_copy(PyObject* state) {
    Ref hold = Ref::borrow(state);
    StateObject* s = as_state(state);
    Ref value = Ref::steal(copy_value(s->_value));
    if (!value) return nullptr;
    return make_state(s->_id, value.get(), s->_is_accept);
}

namespace {

PyObject* state_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* s = reinterpret_cast<StateObject*>(type->tp_alloc(type, 0));
    if (!s) return nullptr;
    // Both fields start as None, so the object can be read, compared and printed even if __init__
    // has not run. The allocator's zero fill leaves the hash 0 and the accept flag false.
    s->_value = native::none_ref();
    s->_id = native::none_ref();
    return reinterpret_cast<PyObject*>(s);
}

int state_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const native::Params<3> params{"__init__", {"id", "value", "is_accept"}, 2};
    std::array<PyObject*, 3> a;
    if (!params.bind(args, kwds, a)) return -1;
    bool accept = false;
    // An omitted is_accept arrives as null and keeps the default false; a given one is judged by
    // its truth, which may raise.
    if (a[2] && !native::truth(a[2], &accept)) return -1;
    if (!native::check_str(a[0], "id", true)) return -1;
    if (a[0] == Py_None) {
        native::err_none_attribute("encode");
        return -1;
    }
    std::string_view bytes;
    int32_t h = 0;
    if (!native::utf8_of(a[0], &bytes) || !sha256.hash32(bytes, &h)) return -1;
    auto* s = as_state(self);
    // Fields change only after every check and the hashing have succeeded, so a failed repeat call
    // of __init__ leaves the earlier state intact.
    s->_hash = h;
    native::assign_borrowed(s->_id, a[0]);
    native::assign_borrowed(s->_value, a[1]);
    s->_is_accept = accept;
    return 0;
}

int state_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_state(self)->_value);
    Py_VISIT(as_state(self)->_id);
    return 0;
}

int state_clear(PyObject* self) {
    // Py_CLEAR leaves the fields null, which is why the getters, the comparison and the string
    // form read null as None.
    Py_CLEAR(as_state(self)->_value);
    Py_CLEAR(as_state(self)->_id);
    return 0;
}

PyObject* state_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // A non-State operand is simply unequal: `==` gives False and `!=` gives True, without asking
    // the other type.
    if (!is_state(other)) return PyBool_FromLong(op == Py_NE);
    // The other side's `id` property, so a subclass's own id takes part; a plain State's
    // property is its field.
    Ref oid = Py_IS_TYPE(other, &StateType) ? Ref::borrow(as_state(other)->_id ? as_state(other)->_id : Py_None)
                                             : Ref::steal(PyObject_GetAttr(other, NATIVE_STR("id")));
    if (!oid) return nullptr;
    // Held: the other id's __eq__ is script code that may re-initialise this state before
    // the reflected comparison reads our id.
    Ref mine = Ref::borrow(as_state(self)->_id ? as_state(self)->_id : Py_None);
    // `==` answers with whatever the ids' comparison gives; `!=` negates its truth.
    Ref eq = Ref::steal(PyObject_RichCompare(oid.get(), mine.get(), Py_EQ));
    if (!eq || op == Py_EQ) return eq.release();
    if (eq.get() == Py_NotImplemented) return eq.release();
    int truth = PyObject_IsTrue(eq.get());
    // A failed truth test gives -1, which must be caught here: !(-1) is 0 and would return False
    // with an exception still set.
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
}

Py_hash_t state_hash(PyObject* self) { return native::py_hash(as_state(self)->_hash); }

PyObject* state_str(PyObject* self) {
    PyObject* v = as_state(self)->_value ? as_state(self)->_value : Py_None;
    // An exact str is returned as is, while a str subclass goes through PyObject_Str so that its
    // own __str__ applies.
    if (PyUnicode_CheckExact(v)) return Py_NewRef(v);
    return PyObject_Str(v);
}

PyObject* get_id(PyObject* self, void*) {
    PyObject* v = as_state(self)->_id;
    return Py_NewRef(v ? v : Py_None);
}
PyObject* get_value(PyObject* self, void*) {
    PyObject* v = as_state(self)->_value;
    return Py_NewRef(v ? v : Py_None);
}
PyObject* get_is_accept(PyObject* self, void*) { return PyBool_FromLong(as_state(self)->_is_accept); }

PyGetSetDef state_getset[] = {
    {"id", get_id, nullptr, nullptr, nullptr},
    {"value", get_value, nullptr, nullptr, nullptr},
    {"is_accept", get_is_accept, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Must run before PyType_Ready, which reads these slots. Equality and hash are set together
// because both rest on the id; the garbage collector flag needs the traverse and clear functions.
void setup_state_type(PyTypeObject* t) {
    t->tp_name = "vantrel.automaton.automaton.State";
    t->tp_doc = "State class for building automatons. This class is inmutable";
    t->tp_basicsize = sizeof(StateObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t->tp_new = state_new;
    t->tp_init = state_init;
    t->tp_dealloc = native::gc_dealloc<state_clear>;
    t->tp_traverse = state_traverse;
    t->tp_clear = state_clear;
    t->tp_richcompare = state_richcompare;
    t->tp_hash = state_hash;
    t->tp_str = state_str;
    // The repr is the str form, so a state with value "a" shows as a, without quotes.
    t->tp_repr = state_str;
    t->tp_getset = state_getset;
}

}  // namespace fa
