// Lazy iterators driven by a C++ step function, for properties that hand out "a new
// generator" on every read: nothing runs before the first request, and once a step has
// ended the run (exhausted or failed) every later request ends at once. A StopIteration
// raised inside a step ends the run as a RuntimeError, as in a generator.
#pragma once
#include <cstdint>
#include "native/object.hpp"
#include "native/raised.hpp"

namespace native {

struct GeneratorObject;

// The next item (new reference); NULL without an error set ends the run; NULL with an
// error set ends it with that error.
using GeneratorStep = PyObject* (*)(GeneratorObject* self);

struct GeneratorObject {
    PyObject_HEAD
    GeneratorStep step;
    PyObject* owner;     // the object the run works on
    PyObject* objs[4];   // the run's local objects (collected with the run)
    int64_t ints[4];     // the run's local numbers
    int phase;           // where the run stands; 0 before the first request
    int finished;
    int running;         // a step is under way (a callback asked the same run again)
};

namespace detail {

inline int generator_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    Py_VISIT(g->owner);
    for (PyObject* o : g->objs) Py_VISIT(o);
    return 0;
}

inline int generator_clear(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    Py_CLEAR(g->owner);
    for (PyObject*& o : g->objs) Py_CLEAR(o);
    return 0;
}

inline PyObject* generator_next(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    if (g->finished) return nullptr;
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    g->running = 1;
    Ref hold = Ref::borrow(self);
    PyObject* item = g->step(g);
    g->running = 0;
    if (!item) {
        // A StopIteration out of the step would read as the end of the run.
        stop_iteration_as_runtime_error("generator");
        g->finished = 1;
        for (PyObject*& o : g->objs) Py_CLEAR(o);
    }
    return item;
}

inline PyTypeObject* generator_type() {
    static PyTypeObject t = [] {
        PyTypeObject x = {PyVarObject_HEAD_INIT(nullptr, 0)};
        x.tp_name = "vantrel_generator";
        x.tp_basicsize = sizeof(GeneratorObject);
        x.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        x.tp_dealloc = gc_dealloc<generator_clear>;
        x.tp_traverse = generator_traverse;
        x.tp_clear = generator_clear;
        x.tp_iter = PyObject_SelfIter;
        x.tp_iternext = generator_next;
        return x;
    }();
    if (!(t.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&t) < 0) return nullptr;
    return &t;
}

}  // namespace detail

// A new run over `owner`; `step` is called for every requested item.
inline PyObject* new_generator(PyObject* owner, GeneratorStep step) {
    PyTypeObject* t = detail::generator_type();
    if (!t) return nullptr;
    auto* g = PyObject_GC_New(GeneratorObject, t);
    if (!g) return nullptr;
    g->step = step;
    g->owner = Py_NewRef(owner);
    for (PyObject*& o : g->objs) o = nullptr;
    for (int64_t& i : g->ints) i = 0;
    g->phase = 0;
    g->finished = 0;
    g->running = 0;
    PyObject_GC_Track(g);
    return reinterpret_cast<PyObject*>(g);
}

}  // namespace native
