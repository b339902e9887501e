// A constructor written once for both doors: the class's tp_init (argument tuple and dict)
// and the vector call of the exact class, which skips building an argument tuple for
// objects made on hot paths. The vector call is not inherited, so script subclasses are
// made the ordinary way, through their own __new__ and __init__.
#pragma once
#include "native/args.hpp"

namespace native {

template <size_t N, const Params<N>& P, int (*Body)(PyObject*, std::array<PyObject*, N>&)>
struct Ctor {
    static int init(PyObject* self, PyObject* args, PyObject* kwds) {
        std::array<PyObject*, N> a;
        if (!P.bind(args, kwds, a)) return -1;
        return Body(self, a);
    }

    static PyObject* call(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        std::array<PyObject*, N> a;
        if (!P.bind(args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
        auto* t = reinterpret_cast<PyTypeObject*>(type);
        Ref self = Ref::steal(t->tp_new(t, nullptr, nullptr));
        if (!self || Body(self.get(), a) < 0) return nullptr;
        return self.release();
    }

    static void install(PyTypeObject& t) {
        t.tp_init = init;
        t.tp_vectorcall = call;
    }
};

}  // namespace native
