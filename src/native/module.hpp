// Module definition with once-per-process initialisation.
#pragma once
#include <cstring>
#include <initializer_list>
#include "native/errors.hpp"
#include "native/ref.hpp"

namespace native {

namespace detail {

inline PyObject* exit_begins(PyObject*, PyObject*) {
    // An ending sub-interpreter ends no other thread: it must be down to its last one.
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) exiting.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

// Sets this module's `exiting` when the interpreter runs its exit functions, which it does
// before it starts ending other threads. Every module has its own copy of the flag.
inline int watch_exit() {
    static PyMethodDef def = {"_exit_begins", exit_begins, METH_NOARGS, nullptr};
    Ref fn = Ref::steal(PyCFunction_New(&def, nullptr));
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!fn || !atexit) return -1;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    return done ? 0 : -1;
}

}  // namespace detail

// Runs `exec` the first time a module is initialised in this process; every later
// initialisation (also after the module was removed from sys.modules) is refused.
inline int exec_once(PyObject* module, bool& done, const char* short_name, int (*exec)(PyObject*)) {
    if (done) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", short_name);
        return -1;
    }
    if (detail::watch_exit() < 0 || exec(module) < 0) return -1;
    done = true;
    return 0;
}

// Adds a ready static type to a module under its short name.
inline int add_type(PyObject* module, PyTypeObject* t) {
    const char* dot = strrchr(t->tp_name, '.');
    return PyModule_AddObjectRef(module, dot ? dot + 1 : t->tp_name, reinterpret_cast<PyObject*>(t));
}

// Reads attribute `name` of module `module_name` (a class, a function, a typing name).
inline Ref import_from(const char* module_name, const char* name) {
    Ref mod = Ref::steal(PyImport_ImportModule(module_name));
    if (!mod) return Ref();
    return Ref::steal(PyObject_GetAttrString(mod.get(), name));
}

// Name `name` of a module namespace `dict`, read at each use (scripts may rebind it);
// NameError when it is missing.
inline Ref namespace_lookup(PyObject* dict, PyObject* name) {
    PyObject* v = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
    if (!v) {
        if (!PyErr_Occurred()) err_name_not_defined(name);
        return Ref();
    }
    return Ref::borrow(v);
}

// Copies names of another module into this one (the typing names that modules import).
inline int import_names(PyObject* module, const char* module_name, std::initializer_list<const char*> names) {
    Ref mod = Ref::steal(PyImport_ImportModule(module_name));
    if (!mod) return -1;
    for (const char* n : names) {
        Ref v = Ref::steal(PyObject_GetAttrString(mod.get(), n));
        if (!v || PyModule_AddObjectRef(module, n, v.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace native

// Defines the module `vantrel.<package>.<short>` whose body is `exec_fn(PyObject* module)`.
#define NATIVE_MODULE(short_name, full_name, doc, methods, exec_fn)                                 \
    static int native_module_exec_(PyObject* m) {                                                  \
        static bool done = false;                                                                   \
        return native::exec_once(m, done, #short_name, exec_fn);                                    \
    }                                                                                               \
    static PyModuleDef_Slot native_module_slots_[] = {                                              \
        {Py_mod_exec, reinterpret_cast<void*>(native_module_exec_)}, {0, nullptr}};                 \
    static PyModuleDef native_module_def_ = {PyModuleDef_HEAD_INIT, full_name, doc, 0, methods,    \
                                             native_module_slots_, nullptr, nullptr, nullptr};      \
    PyMODINIT_FUNC PyInit_##short_name(void) { return PyModuleDef_Init(&native_module_def_); }
