// What the source files of vantrel.common.types share among themselves.
#pragma once
#include <string>
#include "native/mro.hpp"
#include "native/ctor.hpp"
#include "vantrel/common/types.hpp"

namespace types_impl {

extern PyTypeObject SymbolType;
extern PyTypeObject ASTType;
extern PyTypeObject ErrorASTType;
extern PyTypeObject TokenClass;
extern PyTypeObject ASTListViewType;
extern PyTypeObject ErrorClass;
extern PyTypeObject LexicalErrorType;
extern PyTypeObject SyntaxErrorType;
extern PyTypeObject SemanticErrorType;
extern PyTypeObject RuntimeErrorType;

extern native::Sha256 sha256;

// A name of the module's namespace, read at each use (scripts may replace it). The
// reference is our own: a check that runs script code may rebind the name meanwhile.
native::Ref global(PyObject* name);

// isinstance / issubclass against a class of the namespace. A true subtype answers at once;
// anything else asks the class's own test (a metaclass may widen it).
inline int is_instance(PyObject* o, PyObject* cls) {
    if (PyType_Check(cls) && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls))) return 1;
    return PyObject_IsInstance(o, cls);
}

inline int is_subclass(PyTypeObject* t, PyObject* cls) {
    if (PyType_Check(cls) && PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(cls))) return 1;
    return PyObject_IsSubclass(reinterpret_cast<PyObject*>(t), cls);
}

// Content hash of UTF-8 bytes through the module's `sha256`.
inline bool content_hash(const std::string& text, int32_t* out) { return sha256.hash32(text, out); }

// The span rules shared by nodes and error records.
inline bool check_span(int32_t start_line, int32_t start_column, int32_t end_line, int32_t end_column) {
    if (start_line < 0 || start_column < 0) {
        PyErr_SetString(PyExc_ValueError, "start_line and start_column must be non-negative values");
        return false;
    }
    if (end_line < start_line) {
        PyErr_SetString(PyExc_ValueError, "end_line cannot be less than start_line");
        return false;
    }
    if (end_line == start_line && start_column >= end_column) {
        PyErr_SetString(PyExc_ValueError, "start_column must be less than end_column");
        return false;
    }
    return true;
}

using native::Ctor;

inline PyObject* position(int32_t line, int32_t column) { return Py_BuildValue("(ii)", line, column); }

// Each prepares its classes (PyType_Ready, operation tables); `types.cpp` registers them.
int ready_symbol();
int ready_nodes();
int ready_errors();

}  // namespace types_impl
