// Symbols and productions in the grammar's own texts, for the notes of raised exceptions:
// "E -> E + T". The end symbol reads "end of input"; what cannot be read reads "?". Built
// only on failure paths; never raises.
#pragma once
#include <string>
#include "vantrel/common/types.hpp"
#include "vantrel/grammar/grammar.hpp"

namespace grammar_text {

inline std::string symbol(PyObject* s, PyTypeObject* symbol_type) {
    if (!s || !symbol_type || !PyObject_TypeCheck(s, symbol_type)) return "?";
    PyObject* text = reinterpret_cast<SymbolObject*>(s)->_symbol;
    if (!text || !PyUnicode_Check(text)) return "?";
    if (PyUnicode_GET_LENGTH(text) == 1 && PyUnicode_READ_CHAR(text, 0) == 0) return "end of input";
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (!utf8) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

// The symbols of a list, separated by blanks.
inline std::string symbols(PyObject* list, PyTypeObject* symbol_type) {
    std::string out;
    if (!list || !PyList_Check(list)) return out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (i) out += ' ';
        out += symbol(PyList_GET_ITEM(list, i), symbol_type);
    }
    return out;
}

// "head -> body"; an empty body reads "(nothing)".
inline std::string production(PyObject* p, PyTypeObject* production_type, PyTypeObject* symbol_type) {
    if (!p || !production_type || !PyObject_TypeCheck(p, production_type)) return "?";
    auto* prod = reinterpret_cast<ProductionObject*>(p);
    std::string body = symbols(prod->_production, symbol_type);
    return symbol(prod->_head, symbol_type) + " -> " + (body.empty() ? "(nothing)" : body);
}

}  // namespace grammar_text
