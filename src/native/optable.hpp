// Operation tables that travel with their class.
//
// Each class with overridable or internal operations has a struct of function pointers; a
// subclass's struct embeds its base's struct as its first member. Every instance points at
// its class's table (the `ops` field right after the object header, set by tp_new), so a
// call through the table reaches the most derived class's operation. The table is also
// stored in the class's dict as a capsule, so a subclass in another module can copy it,
// replace slots and append its own.
#pragma once
#include "native/ref.hpp"

namespace native {

inline constexpr const char* kOpsCapsule = "vantrel.ops";

// Puts `ops` into the dict of a ready static type.
inline int publish_ops(PyTypeObject* t, const void* ops) {
    Ref cap = Ref::steal(PyCapsule_New(const_cast<void*>(ops), kOpsCapsule, nullptr));
    if (!cap) return -1;
    int r = PyDict_SetItem(t->tp_dict, NATIVE_STR("__ops__"), cap.get());
    PyType_Modified(t);
    return r;
}

// The table of a class, found through its dict (and those of its bases).
inline const void* fetch_ops(PyTypeObject* t) {
    Ref cap = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(t), NATIVE_STR("__ops__")));
    if (!cap) return nullptr;
    if (!PyCapsule_IsValid(cap.get(), kOpsCapsule)) {
        PyErr_Format(PyExc_TypeError, "%.200s has no table of operations", t->tp_name);
        return nullptr;
    }
    return PyCapsule_GetPointer(cap.get(), kOpsCapsule);
}

}  // namespace native
