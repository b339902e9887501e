// vantrel.lexer.dravel: the DFA-driven scanner every lexer is built on. The lexers and the
// regex engine read and write these fields directly and call the operations through the table.
#pragma once
#include <cstdint>
#include "native/native.hpp"
#include "native/slots.hpp"

inline constexpr const char* kDravelModule = "vantrel.lexer.dravel";

struct BaseLexerObject;

// Operation table of BaseLexer, in slot order. Slots 0-6 are internal (no script override);
// `initialize` and `load_text` reach a script subclass's override. Operations without a
// result give 0, or -1 with an exception set; truth values are 0/1, or -1 on error.
struct BaseLexerOps {
    PyObject* (*_get_token)(BaseLexerObject* self, PyObject* text, int32_t line, int32_t column);  // 0: Token or None
    int (*_add_token)(BaseLexerObject* self, int32_t priority, PyObject* type_, PyObject* automaton);  // 1
    PyObject* (*_get_symbol)(BaseLexerObject* self, PyObject* type_, PyObject* text);  // 2: Symbol or None
    PyObject* (*_get_dfa_state_values)(BaseLexerObject* self, PyObject* state);       // 3: new set of kinds
    int (*_move_next)(BaseLexerObject* self);                                          // 4: 1 when a token was read
    PyObject* (*_current)(BaseLexerObject* self);                                      // 5: Token or None
    int (*_is_fault_state)(BaseLexerObject* self, PyObject* state);                    // 6
    int (*initialize)(BaseLexerObject* self);                                          // 7
    int (*load_text)(BaseLexerObject* self, PyObject* text);                           // 8
};

// Object fields are None until the constructor ran (integers and the flag 0).
struct BaseLexerObject {
    PyObject_HEAD
    const BaseLexerOps* ops;
    PyObject* _text;                     // str or None
    PyObject* _text_readed;              // str: characters of the last scan step
    int32_t _text_position_pointer;      // index of the next character
    int32_t _line;
    int32_t _column;
    PyObject* _fault_state;              // State or None: the dead state of _dfa
    PyObject* _automatons;               // set of DFA
    int _initialized;
    PyObject* _priorites;                // dict priority -> kind
    PyObject* _priorities_sorted;        // list of priorities, ascending
    PyObject* _dfa_transition_function;  // the very dict of _dfa's transition Table
    PyObject* _dfa;                      // DFA or None
    PyObject* _get_symbol_function;      // callable
    PyObject* _types_by_state;           // dict state id -> set of kinds
    PyObject* _current_token;            // Token or None
    PyObject* _ignore;                   // DFA, the object given
    PyObject* _enum_type;                // token-kind enumeration class or None
};

// The classes of `dravel`, imported with the layout check, the operation table (slots reach
// overrides) and the bodies table (BaseLexer's own operations, for subclasses that extend one).
struct DravelClasses {
    PyTypeObject* BaseLexer = nullptr;
    PyObject* LexerNotInitializedException = nullptr;
    PyObject* LexerNotTokensProvidedException = nullptr;
    const BaseLexerOps* base_lexer_ops = nullptr;
    const BaseLexerOps* base_lexer_bodies = nullptr;

    int import() {
        using native::import_type;
        if (!(BaseLexer = import_type(kDravelModule, "BaseLexer", sizeof(BaseLexerObject)))) return -1;
        PyTypeObject* e;
        if (!(e = import_type(kDravelModule, "LexerNotInitializedException", sizeof(PyBaseExceptionObject)))) return -1;
        LexerNotInitializedException = reinterpret_cast<PyObject*>(e);
        if (!(e = import_type(kDravelModule, "LexerNotTokensProvidedException", sizeof(PyBaseExceptionObject))))
            return -1;
        LexerNotTokensProvidedException = reinterpret_cast<PyObject*>(e);
        if (!(base_lexer_ops = static_cast<const BaseLexerOps*>(native::fetch_ops(BaseLexer)))) return -1;
        if (!(base_lexer_bodies = static_cast<const BaseLexerOps*>(native::fetch_bodies(BaseLexer)))) return -1;
        return 0;
    }

    // Runs BaseLexer's own constructor on `self`, as a subclass's constructor does first.
    int init_base(PyObject* self, PyObject* get_symbol_function, PyObject* ignore_pattern, bool check_annotation) const {
        native::Ref args = native::Ref::steal(
            PyTuple_Pack(3, get_symbol_function, ignore_pattern, check_annotation ? Py_True : Py_False));
        return args ? BaseLexer->tp_init(self, args.get(), nullptr) : -1;
    }
};
