// Running the next constructor after a class, as `super(cls, self).__init__(...)` does.
//
// A constructor that hands on to its base must follow the instance's MRO: a script class may
// sit between the two. When the next class defining `__init__` is the expected base itself,
// the caller runs that base's body directly with C values (the common, fast case).
#pragma once
#include "native/ref.hpp"

namespace native {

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
