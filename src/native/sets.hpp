// Sets through the public C API: walking a set's elements as borrowed references, and adding
// every element of an iterable.
#pragma once
#include "native/ref.hpp"

namespace native {

// Walks a set's elements in the set's own order; each is borrowed (the set holds it), so the
// set must not lose elements during the walk. The walk ends at the last element or at an error
// (a set that changed size raises RuntimeError): `failed()` tells which.
class SetWalk {
public:
    explicit SetWalk(PyObject* set) : it_(Ref::steal(PyObject_GetIter(set))), failed_(!it_) {}
    bool next(PyObject** out) {
        if (!it_) return false;
        Ref e = Ref::steal(PyIter_Next(it_.get()));
        if (!e) {
            failed_ = PyErr_Occurred() != nullptr;
            it_ = Ref();
            return false;
        }
        *out = e.get();
        return true;
    }
    bool failed() const { return failed_; }

private:
    Ref it_;
    bool failed_;
};

// set.update(items) for a set: 0, or -1 with an exception. From another set the elements'
// stored hashes are reused (no element is hashed again).
inline int set_update(PyObject* set, PyObject* items) {
    if (PySet_CheckExact(set) && PyAnySet_Check(items)) {
        Ref r = Ref::steal(PyNumber_InPlaceOr(set, items));
        return r ? 0 : -1;
    }
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return -1;
    while (Ref x = Ref::steal(PyIter_Next(it.get())))
        if (PySet_Add(set, x.get()) < 0) return -1;
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace native
