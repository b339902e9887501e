// vantrel.lexer.dravel: the DFA-driven scanner every lexer is built on. The lexers and the
// regex engine read and write these fields directly and call the operations through the table.
#pragma once
#include <cstdint>
#include "native/native.hpp"
#include "native/slots.hpp"

inline constexpr const char* kDravelModule = "vantrel.lexer.dravel";

struct BaseLexerObject;
namespace dravel {
struct ScanPlan;
}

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
    // Not a field of the class: the scan compiled at `initialize` (integer transition tables,
    // the winning kind per state, the priorities as they stood). Owned by dravel; NULL until
    // the first successful `initialize`. Subclasses add their fields after it.
    dravel::ScanPlan* scan_plan;
};

// The compiled scan step, for compiled subclasses (the public lexers). It runs BaseLexer's
// own `_move_next` (not the table's) and gives 1 when `_current_token` holds a token, 0 at the
// end of the text, -1 with an exception set. With `skip_ignored` it keeps stepping over the
// tokens that the ignore automaton matches whole (its `_is_stuck` clear and its current state
// accepting), as the `tokens` runs do; such tokens then cost no `Token` object (the symbol
// callback is still asked, since it may observe them). Results, fields and exceptions are
// exactly those of the step-by-step scan: a script override, a replaced automaton or a
// changed transition table is detected once per token and then taken step by step.
using DravelScanStep = int (*)(BaseLexerObject* self, int skip_ignored);
inline constexpr const char* kSigDravelScanStep = "int (BaseLexerObject *, int skip_ignored)";

// The classes of `dravel`, imported with the layout check, the operation table (slots reach
// overrides) and the bodies table (BaseLexer's own operations, for subclasses that extend one).
struct DravelClasses {
    PyTypeObject* BaseLexer = nullptr;
    PyObject* LexerNotInitializedException = nullptr;
    PyObject* LexerNotTokensProvidedException = nullptr;
    const BaseLexerOps* base_lexer_ops = nullptr;
    const BaseLexerOps* base_lexer_bodies = nullptr;
    DravelScanStep scan_step = nullptr;  // entry point `_scan_step` (see above)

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
        return native::bind_entry_point(kDravelModule, "_scan_step", kSigDravelScanStep, &scan_step);
    }

    // Runs BaseLexer's own constructor on `self`, as a subclass's constructor does first.
    int init_base(PyObject* self, PyObject* get_symbol_function, PyObject* ignore_pattern, bool check_annotation) const {
        native::Ref args = native::Ref::steal(
            PyTuple_Pack(3, get_symbol_function, ignore_pattern, check_annotation ? Py_True : Py_False));
        return args ? BaseLexer->tp_init(self, args.get(), nullptr) : -1;
    }
};
