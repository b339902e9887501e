// What crosses between modules at load: exported entry points and imported classes.
#pragma once
#include <cstring>
#include "native/ref.hpp"

namespace native {

// One exported C entry point: its name, its function and its signature text, which an
// importer must match exactly (for example "PyObject *(PyObject *, int)").
struct EntryPoint {
    const char* name;
    void* fn;
    const char* signature;
};

template <class F>
EntryPoint entry(const char* name, F* fn, const char* signature) {
    return EntryPoint{name, reinterpret_cast<void*>(fn), signature};
}

inline constexpr const char* kEntryTable = "__entry_points__";

// Publishes a module's entry points as a dict {name: capsule named by the signature}.
inline int publish_entry_points(PyObject* module, const EntryPoint* eps, size_t n) {
    Ref table = Ref::steal(PyDict_New());
    if (!table) return -1;
    for (size_t i = 0; i < n; ++i) {
        Ref cap = Ref::steal(PyCapsule_New(eps[i].fn, eps[i].signature, nullptr));
        if (!cap || PyDict_SetItemString(table.get(), eps[i].name, cap.get()) < 0) return -1;
    }
    return PyModule_AddObjectRef(module, kEntryTable, table.get());
}

// Fetches entry point `name` of module `module_name`; fails when it is missing or its
// signature differs from `signature`.
template <class F>
int bind_entry_point(const char* module_name, const char* name, const char* signature, F** out) {
    Ref mod = Ref::steal(PyImport_ImportModule(module_name));
    if (!mod) return -1;
    Ref table = Ref::steal(PyObject_GetAttrString(mod.get(), kEntryTable));
    if (!table) return -1;
    PyObject* cap = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;
    if (!cap || !PyCapsule_CheckExact(cap)) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s", module_name, name);
        return -1;
    }
    const char* have = PyCapsule_GetName(cap);
    if (!have || strcmp(have, signature) != 0) {
        PyErr_Format(PyExc_TypeError, "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     module_name, name, signature, have ? have : "");
        return -1;
    }
    *out = reinterpret_cast<F*>(PyCapsule_GetPointer(cap, have));
    return *out ? 0 : -1;
}

// Imports class `cls` of module `module_name`, checking that its instances are at least as
// large as the header declares (smaller: error; larger: warning).
inline PyTypeObject* import_type(const char* module_name, const char* cls, size_t size) {
    Ref mod = Ref::steal(PyImport_ImportModule(module_name));
    if (!mod) return nullptr;
    Ref obj = Ref::steal(PyObject_GetAttrString(mod.get(), cls));
    if (!obj) return nullptr;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, cls);
        return nullptr;
    }
    auto* t = reinterpret_cast<PyTypeObject*>(obj.get());
    size_t basic = static_cast<size_t>(t->tp_basicsize);
    if (basic < size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject",
                     module_name, cls, size, basic);
        return nullptr;
    }
    if (basic > size &&
        PyErr_WarnFormat(nullptr, 0,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject",
                         module_name, cls, size, basic) < 0)
        return nullptr;
    // Classes live as long as their module, which is never unloaded.
    return reinterpret_cast<PyTypeObject*>(obj.release());
}

}  // namespace native
