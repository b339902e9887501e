// vantrel.common.types: symbols, syntax-tree nodes, tokens, list views and error records.
// Other modules read and write these fields directly.
#pragma once
#include <cstdint>
#include "native/native.hpp"

inline constexpr const char* kTypesModule = "vantrel.common.types";

struct SymbolObject {
    PyObject_HEAD
    int32_t _hash;     // content hash of "<text>-<True|False>-<True|False>"
    PyObject* _symbol;  // str or None, the object given
    int _is_terminal;
    int _is_epsilon;
};

struct ASTObject;

// Operation table of AST (subclasses embed it first and append their own slots).
struct ASTOps {
    PyObject* (*children)(ASTObject* self);  // 0: list (or None from an override)
};

struct ASTObject {
    PyObject_HEAD
    const ASTOps* ops;
    PyObject* _symbol;  // Symbol or None
    int32_t _start_line;
    int32_t _start_column;
    int32_t _end_line;
    int32_t _end_column;
    int _is_error;
};

struct ErrorASTObject {
    ASTObject base;
    PyObject* _errors;  // set or None, the very set given
};

struct TokenObject {
    ASTObject base;
    PyObject* _text;  // str
    PyObject* _type;  // member of a TokenType enumeration
};

struct ASTListViewObject;

struct ASTListViewOps {
    PyObject* (*_get)(ASTListViewObject* self, int32_t idx);  // 0: new reference, or NULL
    int32_t (*_size)(ASTListViewObject* self);               // 1
};

struct ASTListViewObject {
    PyObject_HEAD
    const ASTListViewOps* ops;
    PyObject* _data;  // list or None
    int32_t _start;
    int32_t _end;
};

struct ErrorObject {
    PyObject_HEAD
    PyObject* _type;  // ErrorType member
    int32_t _start_line;
    int32_t _start_column;
    int32_t _end_line;
    int32_t _end_column;
    PyObject* _msg;  // str or None
    int32_t _hash;
};

struct RuntimeErrorObject {
    ErrorObject base;
    PyObject* _stack_trace;  // list or None, the very list given
};

// The classes of `types`, imported with the layout check, and the operation tables that
// importers call or extend.
struct TypesClasses {
    PyTypeObject* Symbol = nullptr;
    PyTypeObject* AST = nullptr;
    PyTypeObject* Error = nullptr;
    PyTypeObject* LexicalError = nullptr;
    PyTypeObject* SyntaxError = nullptr;
    PyTypeObject* SemanticError = nullptr;
    PyTypeObject* RuntimeError = nullptr;
    PyTypeObject* ErrorAST = nullptr;
    PyTypeObject* ASTListView = nullptr;
    PyTypeObject* Token = nullptr;
    const ASTOps* ast_ops = nullptr;
    const ASTOps* error_ast_ops = nullptr;
    const ASTListViewOps* list_view_ops = nullptr;
    const ASTOps* token_ops = nullptr;

    int import() {
        using native::import_type;
        if (!(Symbol = import_type(kTypesModule, "Symbol", sizeof(SymbolObject)))) return -1;
        if (!(AST = import_type(kTypesModule, "AST", sizeof(ASTObject)))) return -1;
        if (!(Error = import_type(kTypesModule, "Error", sizeof(ErrorObject)))) return -1;
        if (!(LexicalError = import_type(kTypesModule, "LexicalError", sizeof(ErrorObject)))) return -1;
        if (!(SyntaxError = import_type(kTypesModule, "SyntaxError", sizeof(ErrorObject)))) return -1;
        if (!(SemanticError = import_type(kTypesModule, "SemanticError", sizeof(ErrorObject)))) return -1;
        if (!(RuntimeError = import_type(kTypesModule, "RuntimeError", sizeof(RuntimeErrorObject)))) return -1;
        if (!(ErrorAST = import_type(kTypesModule, "ErrorAST", sizeof(ErrorASTObject)))) return -1;
        if (!(ASTListView = import_type(kTypesModule, "ASTListView", sizeof(ASTListViewObject)))) return -1;
        if (!(Token = import_type(kTypesModule, "Token", sizeof(TokenObject)))) return -1;
        if (!(ast_ops = static_cast<const ASTOps*>(native::fetch_ops(AST)))) return -1;
        if (!(error_ast_ops = static_cast<const ASTOps*>(native::fetch_ops(ErrorAST)))) return -1;
        if (!(list_view_ops = static_cast<const ASTListViewOps*>(native::fetch_ops(ASTListView)))) return -1;
        if (!(token_ops = static_cast<const ASTOps*>(native::fetch_ops(Token)))) return -1;
        return 0;
    }

    // Token(text, kind, symbol, line, column), the constructor called with its checks.
    PyObject* call_token(PyObject* text, PyObject* kind, PyObject* symbol, int32_t line, int32_t column) const {
        native::Ref l = native::Ref::steal(PyLong_FromLong(line));
        native::Ref c = native::Ref::steal(PyLong_FromLong(column));
        if (!l || !c) return nullptr;
        PyObject* args[] = {text, kind, symbol, l.get(), c.get()};
        return PyObject_Vectorcall(reinterpret_cast<PyObject*>(Token), args, 5, nullptr);
    }
};
