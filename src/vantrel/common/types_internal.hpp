// What the source files of vantrel.common.types share among themselves.
#pragma once
#include <string>
#include "native/mro.hpp"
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

// A name of the module's namespace, read at each use (scripts may replace it); borrowed.
PyObject* global(PyObject* name);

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

inline PyObject* position(int32_t line, int32_t column) { return Py_BuildValue("(ii)", line, column); }

// Each prepares its classes (PyType_Ready, operation tables); `types.cpp` registers them.
int ready_symbol();
int ready_nodes();
int ready_errors();

}  // namespace types_impl
