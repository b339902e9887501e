// Pausing the cyclic garbage collector while an operation builds many objects that form no
// garbage cycles (its passes would only rescan the new objects again and again).
#pragma once
#include "native/ref.hpp"

namespace native {

namespace detail {

// The pauses under way in the process, whichever module or thread made them. Pauses of two
// threads need not end in the order they began: the collector runs again only when the last
// one ends, and only if it ran before the first began.
struct GcPauses {
    long depth = 0;
    bool resume = false;
};

// One count for every module: each module has its own copy of this header's statics, so the
// count lives in the interpreter's dict (under the GIL, like every use).
inline GcPauses* gc_pauses() {
    static GcPauses* shared = nullptr;
    if (shared) return shared;
    static GcPauses own;  // should the interpreter's dict fail us: this module's pauses at least
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* cap = dict ? PyDict_GetItemString(dict, "vantrel.native.gc_pauses") : nullptr;
    if (cap && PyCapsule_IsValid(cap, "vantrel.native.gc_pauses")) {
        shared = static_cast<GcPauses*>(PyCapsule_GetPointer(cap, "vantrel.native.gc_pauses"));
        return shared;
    }
    auto* fresh = new GcPauses;  // kept for the process, like the interpreter's dict
    Ref made = Ref::steal(PyCapsule_New(fresh, "vantrel.native.gc_pauses", nullptr));
    if (!dict || !made || PyDict_SetItemString(dict, "vantrel.native.gc_pauses", made.get()) < 0) {
        PyErr_Clear();
        delete fresh;
        return &own;
    }
    shared = fresh;
    return shared;
}

}  // namespace detail

class GcPause {
public:
    GcPause() : pauses_(detail::gc_pauses()) {
        if (pauses_->depth++ == 0) pauses_->resume = PyGC_Disable();
    }
    ~GcPause() {
        if (--pauses_->depth == 0 && pauses_->resume) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    detail::GcPauses* pauses_;
};

}  // namespace native
