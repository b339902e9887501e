// Override dispatch for overridable operations, and the checks of an override's result.
//
// An operation has two doors. The method that scripts call by name runs our body directly.
// The operation-table slot, used by other operations and other modules, first asks
// `find_override`: only for objects whose class was made by a script (a heap type) or
// whose instances carry an attribute dict, it looks the operation's name up on the object
// and reports an override unless what it finds is our own built-in method.
#pragma once
#include "native/errors.hpp"

namespace native {

inline bool may_override(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    return t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_HEAPTYPE);
}

// Whether `attr` is the built-in method whose C function is `own`.
inline bool is_own_method(PyObject* attr, const void* own) {
    if (PyCFunction_Check(attr))
        return reinterpret_cast<const void*>(reinterpret_cast<PyCFunctionObject*>(attr)->m_ml->ml_meth) == own;
    return false;
}

// 1 with `*out` set when a script override exists, 0 when not, -1 with an error set.
inline int find_override(PyObject* self, PyObject* name, const void* own, Ref* out) {
    if (!may_override(self)) return 0;
    Ref attr = Ref::steal(PyObject_GetAttr(self, name));
    if (!attr) return -1;
    if (is_own_method(attr.get(), own)) return 0;
    *out = std::move(attr);
    return 1;
}

// Result checks of an override, in the forms the operations declare.

// Exactly the built-in type `t` (named `word` in the message), or None.
inline PyObject* result_exact(Ref r, PyTypeObject* t, const char* word) {
    if (!r) return nullptr;
    if (r.get() == Py_None || Py_IS_TYPE(r.get(), t)) return r.release();
    err_expected(word, r.get());
    return nullptr;
}

inline PyObject* result_list(Ref r) { return result_exact(std::move(r), &PyList_Type, "list"); }
inline PyObject* result_set(Ref r) { return result_exact(std::move(r), &PySet_Type, "set"); }
inline PyObject* result_dict(Ref r) { return result_exact(std::move(r), &PyDict_Type, "dict"); }
inline PyObject* result_bool(Ref r) { return result_exact(std::move(r), &PyBool_Type, "bool"); }

// An instance of library class `t` (or a subclass), or None.
inline PyObject* result_instance(Ref r, PyTypeObject* t) {
    if (!r) return nullptr;
    if (r.get() == Py_None || PyObject_TypeCheck(r.get(), t)) return r.release();
    err_cannot_convert(r.get(), t);
    return nullptr;
}

// Calls an override with positional arguments.
template <class... A>
Ref call_override(const Ref& fn, A... args) {
    PyObject* vec[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(fn.get(), vec + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref call_override(const Ref& fn) {
    return Ref::steal(PyObject_CallNoArgs(fn.get()));
}

}  // namespace native
