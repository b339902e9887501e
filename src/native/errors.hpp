// The fixed texts of argument, element and result checks, in one place.
#pragma once
#include <cxxabi.h>
#include <new>
#include "native/ref.hpp"

namespace native {

inline const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// "Argument 'x' has incorrect type (expected T, got U)".
inline void err_arg_type(const char* name, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, type_name(got));
}

// An element or result that is not of the library class `t`.
inline void err_cannot_convert(PyObject* o, PyTypeObject* t) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", type_name(o), t->tp_name);
}

// An element, key, value or result that is not of the built-in type named `what`.
inline void err_expected(const char* what, PyObject* o) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", what, type_name(o));
}

// Reading an attribute of None, as the interpreter words it.
inline void err_none_attribute(const char* attr) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
}

inline void err_none_subscript() {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
}

inline void err_none_iterable() {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
}

inline void err_name_not_defined(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
}

// A KeyError whose single argument is `key`, even when `key` is a tuple (raising the
// tuple itself would make it the argument list).
inline void err_key(PyObject* key) {
    Ref arg = Ref::steal(PyTuple_Pack(1, key));
    if (arg) PyErr_SetObject(PyExc_KeyError, arg.get());
}

// Parameter checks. `exact` refuses subclasses (the rule for list, set, dict, tuple, str).
inline bool arg_ok(PyObject* o, PyTypeObject* t, bool none_ok, bool exact) {
    if (o == Py_None) return none_ok;
    return exact ? Py_IS_TYPE(o, t) : PyObject_TypeCheck(o, t);
}

inline bool check_arg(PyObject* o, PyTypeObject* t, const char* name, bool none_ok, bool exact) {
    if (arg_ok(o, t, none_ok, exact)) return true;
    err_arg_type(name, t->tp_name, o);
    return false;
}

// Built-in parameter types: exactly that type, None as given.
inline bool check_str(PyObject* o, const char* name, bool none_ok) { return check_arg(o, &PyUnicode_Type, name, none_ok, true); }
inline bool check_list(PyObject* o, const char* name, bool none_ok) { return check_arg(o, &PyList_Type, name, none_ok, true); }
inline bool check_set(PyObject* o, const char* name, bool none_ok) { return check_arg(o, &PySet_Type, name, none_ok, true); }
inline bool check_dict(PyObject* o, const char* name, bool none_ok) { return check_arg(o, &PyDict_Type, name, none_ok, true); }
inline bool check_tuple(PyObject* o, const char* name, bool none_ok) { return check_arg(o, &PyTuple_Type, name, none_ok, true); }
// A parameter of a library class: instances of it or of a subclass.
inline bool check_instance(PyObject* o, PyTypeObject* t, const char* name, bool none_ok) { return check_arg(o, t, name, none_ok, false); }

// An element that must be an instance of library class `t` (None refused unless allowed).
inline bool element_is(PyObject* o, PyTypeObject* t, bool none_ok = false) {
    if ((o == Py_None && none_ok) || (o != Py_None && PyObject_TypeCheck(o, t))) return true;
    err_cannot_convert(o, t);
    return false;
}

// Runs an operation body so that no C++ exception reaches the interpreter: exhausted memory
// in a native container becomes MemoryError, anything else SystemError "unexpected C++
// exception <where>". The unwinding by which the exiting interpreter ends a thread passes
// through.
template <class F>
PyObject* guarded(const char* where, F&& body) {
    try {
        return body();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception %s", where);
    }
    return nullptr;
}

}  // namespace native
