// Writing operation-table slots, and the tables of base bodies that compiled subclasses use.
//
// A slot is the door other code takes: it asks `find_override` for a script override, calls
// it and converts its result, and otherwise runs the class's body. A compiled subclass that
// extends an operation ("run the base operation first, then ...") must run the base *body*,
// not the base slot: the base slot would find the script override of a script subclass
// again and recurse. So each class publishes, beside its slots, a second table of the same
// layout holding its bodies.
#pragma once
#include "native/dispatch.hpp"

namespace native {

inline constexpr const char* kBodiesCapsule = "vantrel.bodies";

// Puts the bodies table `bodies` (same layout as the class's operation table) into the dict
// of a ready static type.
inline int publish_bodies(PyTypeObject* t, const void* bodies) {
    Ref cap = Ref::steal(PyCapsule_New(const_cast<void*>(bodies), kBodiesCapsule, nullptr));
    if (!cap) return -1;
    int r = PyDict_SetItem(t->tp_dict, NATIVE_STR("__bodies__"), cap.get());
    PyType_Modified(t);
    return r;
}

inline const void* fetch_bodies(PyTypeObject* t) {
    Ref cap = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(t), NATIVE_STR("__bodies__")));
    if (!cap) return nullptr;
    if (!PyCapsule_IsValid(cap.get(), kBodiesCapsule)) {
        PyErr_Format(PyExc_TypeError, "%.200s has no table of bodies", t->tp_name);
        return nullptr;
    }
    return PyCapsule_GetPointer(cap.get(), kBodiesCapsule);
}

// Result conversion for operations without a result: an override's result is dropped.
inline PyObject* result_discard(Ref r) { return r ? none_ref() : nullptr; }

// Result conversion that keeps whatever came back.
inline PyObject* result_any(Ref r) { return r.release(); }

template <const char* Name, auto Method, auto Body, PyObject* (*Convert)(Ref)>
struct Slot;

// The slot of operation `Name` whose script-callable method is `Method` and whose body is
// `Body`: `Slot<...>::call` has the body's own signature and goes into the operation table.
// `Name` must be a character array with static storage.
template <const char* Name, auto Method, class S, class... A, PyObject* (*Body)(S*, A...), PyObject* (*Convert)(Ref)>
struct Slot<Name, Method, Body, Convert> {
    static PyObject* call(S* self, A... args) {
        static PyObject* name = PyUnicode_InternFromString(Name);
        if (!name) return nullptr;
        Ref fn;
        int found = find_override(reinterpret_cast<PyObject*>(self), name, reinterpret_cast<const void*>(Method), &fn);
        if (found < 0) return nullptr;
        if (found) return Convert(call_override(fn, args...));
        return Body(self, args...);
    }
};

// PyCFunction for a PyMethodDef entry of any calling convention.
template <class F>
PyCFunction as_method(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace native
