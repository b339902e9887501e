// Pieces every garbage-collected class needs.
#pragma once
#include "native/ref.hpp"

namespace native {

// tp_dealloc of a GC type whose tp_clear drops every reference it holds.
template <inquiry Clear>
void gc_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Clear(self);
    Py_TYPE(self)->tp_free(self);
}

// An exception class with no fields of its own, as a static type: its instances have exactly
// the layout of the base exception, so importers' size checks hold on every interpreter
// (a class made by PyErr_NewException grows by a dict slot on some versions).
inline int ready_exception(PyTypeObject& t, const char* name, PyObject* base = PyExc_Exception) {
    t.tp_name = name;
    t.tp_basicsize = sizeof(PyBaseExceptionObject);
    t.tp_base = reinterpret_cast<PyTypeObject*>(base);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    return PyType_Ready(&t);
}

}  // namespace native
