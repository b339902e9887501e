// The exception being raised, as one object: taking it out of the error indicator, raising it
// again, and raising a StopIteration again as the RuntimeError a generator would make of it.
#pragma once
#include "native/ref.hpp"

namespace native {

// The raised exception (normalised, with its traceback), the indicator cleared; empty when
// nothing is raised.
inline Ref take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return Ref();
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

// Raises `e` (an exception instance) again.
inline void restore_raised(Ref e) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(e.release());
#else
    PyObject* value = e.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

// A StopIteration that script code raises inside a native iterator would end the iteration
// as if it were exhausted, and whatever the iteration had still to deliver would be lost
// without a word. As the interpreter does for generators, it is raised again as a
// RuntimeError "<who> raised StopIteration" whose cause and context are the StopIteration.
// Any other exception, or none, is left as it is.
inline void stop_iteration_as_runtime_error(const char* who) {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    Ref stop = take_raised();
    PyErr_Format(PyExc_RuntimeError, "%s raised StopIteration", who);
    Ref runtime = take_raised();
    if (!runtime) return;
    if (stop) {
        PyException_SetCause(runtime.get(), Py_NewRef(stop.get()));  // also suppresses the context's display
        PyException_SetContext(runtime.get(), stop.release());
    }
    restore_raised(std::move(runtime));
}

}  // namespace native
