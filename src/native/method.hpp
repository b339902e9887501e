// Instance methods that carry annotations: a function of function.hpp whose first parameter
// is the instance, made a descriptor so that reading it on an instance binds it (as a Python
// function does); `inspect.signature` of the bound method then leaves the instance out.
#pragma once
#include "native/function.hpp"

namespace native {

namespace detail {

inline PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyTypeObject* method_type() {
    static PyTypeObject t = [] {
        PyTypeObject x = function_subtype("vantrel_method", Py_TPFLAGS_METHOD_DESCRIPTOR);
        x.tp_descr_get = method_descr_get;
        return x;
    }();
    return ready_function_subtype(t);
}

}  // namespace detail

// Installs `spec` as a method of a ready static type; `spec->params[0]` names the instance
// and carries no annotation.
inline int add_method(PyTypeObject* type, const char* module_name, const FunctionSpec* spec,
                      PyObject* defaults = nullptr) {
    PyTypeObject* mt = detail::method_type();
    if (!mt) return -1;
    Ref f = Ref::steal(make_function(spec, module_name, defaults));
    if (!f) return -1;
    // Same layout, static types: only the class changes, so reads through a class bind.
    Py_SET_TYPE(f.get(), mt);
    reinterpret_cast<FunctionObject*>(f.get())->hidden = 1;
    int r = PyDict_SetItemString(type->tp_dict, spec->name, f.get());
    PyType_Modified(type);
    return r;
}

}  // namespace native
