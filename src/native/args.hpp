// Argument binding with the interpreter's own arity and keyword messages.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <vector>
#include "native/ref.hpp"

namespace native {

namespace detail {

inline void err_arity(const char* fname, Py_ssize_t min, Py_ssize_t max, Py_ssize_t found) {
    Py_ssize_t expected;
    const char* how;
    if (found < min) { expected = min; how = "at least"; }
    else { expected = max; how = "at most"; }
    if (min == max) how = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname, how, expected, expected == 1 ? "" : "s", found);
}

// Index of the parameter a keyword names, or -1.
inline Py_ssize_t find_param(PyObject* const* keys, Py_ssize_t n, PyObject* kw) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (keys[i] == kw) return i;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_Compare(keys[i], kw) == 0) return i;
    PyErr_Clear();
    return -1;
}

// Binds positional arguments and keywords to `n` parameters named by interned `keys`.
// `out` receives borrowed references; optional parameters not given stay nullptr.
// `hidden` leading parameters (a method's instance) are left out of the counts in messages.
inline bool bind_core(const char* fname, PyObject* const* keys, Py_ssize_t n, Py_ssize_t required,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                      Py_ssize_t hidden = 0) {
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;
    if (nargs > n) {
        err_arity(fname, required - hidden, n - hidden, nargs - hidden);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<bool> consumed(static_cast<size_t>(nkw), false);
    Py_ssize_t used = 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(kw)) continue;
        Py_ssize_t i = find_param(keys, n, kw);
        if (i >= nargs && !out[i]) {
            out[i] = args[nargs + k];
            consumed[k] = true;
            ++used;
        }
    }
    for (Py_ssize_t i = nargs; i < required; ++i) {
        if (!out[i]) {
            err_arity(fname, required - hidden, n - hidden, i > hidden ? i - hidden : 0);
            return false;
        }
    }
    for (Py_ssize_t k = 0; used < nkw && k < nkw; ++k) {
        if (consumed[k]) continue;
        PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(kw)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
            return false;
        }
        Py_ssize_t i = find_param(keys, n, kw);
        if (i >= 0 && i < nargs)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, kw);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, kw);
        return false;
    }
    return true;
}

// Lays a tuple-and-dict call out as a vector call and binds it.
inline bool bind_tuple(const char* fname, PyObject* const* keys, Py_ssize_t n, Py_ssize_t required,
                       PyObject* args, PyObject* kwds, PyObject** out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* items = reinterpret_cast<PyTupleObject*>(args)->ob_item;
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) return bind_core(fname, keys, n, required, items, nargs, nullptr, out);
    Py_ssize_t nkw = PyDict_GET_SIZE(kwds);
    Ref names = Ref::steal(PyTuple_New(nkw));
    if (!names) return false;
    std::vector<PyObject*> vec(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) vec[i] = items[i];
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        PyTuple_SET_ITEM(names.get(), k, Py_NewRef(key));
        vec[nargs + k] = value;
        ++k;
    }
    return bind_core(fname, keys, n, required, vec.data(), nargs, names.get(), out);
}

}  // namespace detail

// The parameters of one callable: `name` is used in messages ("__init__" for
// constructors); the first `required` parameters have no default.
template <size_t N>
struct Params {
    const char* name;
    std::array<const char*, N> names;
    Py_ssize_t required = N;
    mutable std::array<PyObject*, N> keys{};

    PyObject* const* interned() const {
        if (N && !keys[0])
            for (size_t i = 0; i < N; ++i) keys[i] = PyUnicode_InternFromString(names[i]);
        return keys.data();
    }

    // Vector call.
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::array<PyObject*, N>& out) const {
        return detail::bind_core(name, interned(), N, required, args, PyVectorcall_NARGS(nargs), kwnames, out.data());
    }
    // Tuple and dict (tp_init, METH_VARARGS | METH_KEYWORDS).
    bool bind(PyObject* args, PyObject* kwds, std::array<PyObject*, N>& out) const {
        return detail::bind_tuple(name, interned(), N, required, args, kwds, out.data());
    }
};

// For callables that take nothing.
inline bool no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
    return detail::bind_core(fname, nullptr, 0, 0, nullptr, PyVectorcall_NARGS(nargs), kwnames, nullptr);
}

inline bool no_args(const char* fname, PyObject* args, PyObject* kwds) {
    return detail::bind_tuple(fname, nullptr, 0, 0, args, kwds, nullptr);
}

}  // namespace native
