// The 32-bit integer conversion used for every int parameter.
#pragma once
#include <climits>
#include <cstdint>
#include "native/ref.hpp"

namespace native {

// An int is used as it is; any other object through its own integer conversion (a float is
// truncated toward zero, a bool is 0 or 1). No conversion: TypeError "an integer is
// required"; outside the signed 32-bit range: OverflowError "value too large to convert to int".
inline bool to_int32(PyObject* o, int32_t* out) {
    Ref owned;
    if (!PyLong_Check(o)) {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        owned = Ref::steal(nb->nb_int(o));
        if (!owned) return false;
        if (!PyLong_Check(owned.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(owned.get())->tp_name);
            return false;
        }
        o = owned.get();
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// Truth value of any object; false with an error set when its truth test raises.
inline bool truth(PyObject* o, bool* out) {
    int r = PyObject_IsTrue(o);
    if (r < 0) return false;
    *out = r != 0;
    return true;
}

}  // namespace native
