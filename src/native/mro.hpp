// Look-ups along a class's MRO, and running the next constructor after a class, as
// `super(cls, self).__init__(...)` does.
//
// A constructor that hands on to its base must follow the instance's MRO: a script class may
// sit between the two. When the next class defining `__init__` is the expected base itself,
// the caller runs that base's body directly with C values (the common, fast case).
#pragma once
#include "native/ref.hpp"

namespace native {

// A class's own dict, borrowed (the class holds it). Since 3.12 the interpreter's static
// classes keep theirs elsewhere, and `PyType_GetDict` finds it.
inline PyObject* type_dict(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
    Ref d = Ref::steal(PyType_GetDict(t));
    return d.get();
#else
    return t->tp_dict;
#endif
}

// What `name` is bound to in the first class of t's MRO whose dict has it, before any
// descriptor runs: what attribute look-up on the class and its instances starts from.
// Borrowed, or NULL (no exception set) when no class has it. Unlike the interpreter's own
// look-up this one is not cached: callers keep what they found keyed by `type_version`.
inline PyObject* type_lookup(PyTypeObject* t, PyObject* name) {
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        PyObject* dict = PyType_Check(base) ? type_dict(reinterpret_cast<PyTypeObject*>(base)) : nullptr;
        if (!dict) continue;
        PyObject* v = PyDict_GetItemWithError(dict, name);
        if (v) return v;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

// The class's version tag, 0 when it has none. The interpreter renews it whenever the class
// or one of its bases changes, so what was read from the class may be kept under it. From 3.12
// a missing tag is assigned here (3.11 assigns one at the first attribute look-up), and a
// changed class has tag 0 (3.13 no longer keeps the flag that 3.11 reads).
inline unsigned int type_version(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
    if (t->tp_version_tag == 0) PyUnstable_Type_AssignVersionTag(t);
    return t->tp_version_tag;
#else
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}

// 1 when `base` is the first class after `cls` in the MRO of self's type whose dict defines
// `name`; 0 when another class comes first (or the MRO is unusual); never fails.
inline int next_definer_is(PyObject* self, PyTypeObject* cls, PyTypeObject* base, PyObject* name) {
    PyObject* mro = Py_TYPE(self)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return 0;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != reinterpret_cast<PyObject*>(cls)) ++i;
    for (++i; i < n; ++i) {
        PyObject* t = PyTuple_GET_ITEM(mro, i);
        if (t == reinterpret_cast<PyObject*>(base)) return 1;
        PyObject* dict = PyType_Check(t) ? reinterpret_cast<PyTypeObject*>(t)->tp_dict : nullptr;
        if (!dict) return 0;
        int has = PyDict_Contains(dict, name);
        if (has != 0) {
            if (has < 0) PyErr_Clear();
            return 0;
        }
    }
    return 0;
}

// super(cls, self).__init__(*args); the call must return None, as for any constructor.
inline int call_super_init(PyObject* self, PyTypeObject* cls, PyObject* args) {
    Ref sup = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                      reinterpret_cast<PyObject*>(cls), self, nullptr));
    if (!sup) return -1;
    Ref init = Ref::steal(PyObject_GetAttrString(sup.get(), "__init__"));
    if (!init) return -1;
    Ref r = Ref::steal(PyObject_Call(init.get(), args, nullptr));
    if (!r) return -1;
    if (r.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(r.get())->tp_name);
        return -1;
    }
    return 0;
}

}  // namespace native
