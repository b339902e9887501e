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

}  // namespace native
