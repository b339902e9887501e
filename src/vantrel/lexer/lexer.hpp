// vantrel.lexer.lexer: the public lexers. `Lexer` takes its token kinds and its ignore
// pattern as regex text, runs lexical rules and records invalid tokens; `IdentedLexer` adds
// indent and dedent tokens. Both extend BaseLexer's layout and operation table.
#pragma once
#include <cstdint>
#include "vantrel/lexer/dravel.hpp"

inline constexpr const char* kLexerModule = "vantrel.lexer.lexer";

struct LexerObject;
struct IdentedLexerObject;

// Operation table of Lexer: BaseLexer's nine slots (`_move_next` and `_current` replaced),
// then four overridable operations. Operations without a result give None, or NULL with an
// exception set.
struct LexerOps {
    BaseLexerOps base;
    PyObject* (*add_rule)(LexerObject* self, PyObject* type_, PyObject* rule);                       // 9
    PyObject* (*clear_errors)(LexerObject* self);                                                   // 10
    PyObject* (*add_token_regex)(LexerObject* self, int32_t priority, PyObject* type_, PyObject* re);  // 11
    PyObject* (*set_eof_token)(LexerObject* self, PyObject* symbol, PyObject* type_);               // 12
};

// Fields after BaseLexer's, None until the constructor ran.
struct LexerObject {
    BaseLexerObject base;
    PyObject* _rules;   // dict kind -> set of LexicalRule
    PyObject* _errors;  // set of LexicalError
    PyObject* _eof;     // Token or None
};

// Operation table of IdentedLexer: Lexer's thirteen (`load_text` replaced), then four.
struct IdentedLexerOps {
    LexerOps base;
    PyObject* (*set_ident)(IdentedLexerObject* self, PyObject* ident_type);                         // 13
    PyObject* (*set_indent_symbol)(IdentedLexerObject* self, PyObject* symbol);                     // 14
    PyObject* (*set_dedent_symbol)(IdentedLexerObject* self, PyObject* symbol);                     // 15
    PyObject* (*set_text_sanitize_function)(IdentedLexerObject* self, PyObject* sanitaze_function);  // 16
};

struct IdentedLexerObject {
    LexerObject base;
    int32_t _ident_counter;        // indentation tokens in the current line's run
    int32_t _last_ident_value;     // the indentation level
    PyObject* _ident_type;         // kind of one indentation unit, or None
    PyObject* _indent_symbol;      // Symbol or None
    PyObject* _dedent_symbol;      // Symbol or None
    PyObject* _sanitaze_function;  // any object; applied by load_text when truthy
};
