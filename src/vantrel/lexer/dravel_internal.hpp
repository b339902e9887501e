// What the files of `dravel` share.
#pragma once
#include "vantrel/automaton/automaton.hpp"
#include "vantrel/common/table.hpp"
#include "vantrel/common/types.hpp"
#include "vantrel/lexer/dravel.hpp"

namespace dravel {

extern PyTypeObject BaseLexerType;
extern PyObject* NotInitialized;     // LexerNotInitializedException
extern PyObject* NotTokensProvided;  // LexerNotTokensProvidedException
extern TypesClasses types;
extern AutomatonClasses automata;
extern PyTypeObject* TableClass;
extern AutomatonFn1 automaton_union;

inline BaseLexerObject* as_lexer(PyObject* o) { return reinterpret_cast<BaseLexerObject*>(o); }
inline PyObject* as_obj(BaseLexerObject* o) { return reinterpret_cast<PyObject*>(o); }
inline AutomatonObject* as_automaton(PyObject* o) { return reinterpret_cast<AutomatonObject*>(o); }
inline StateObject* as_state(PyObject* o) { return reinterpret_cast<StateObject*>(o); }
inline bool is_state(PyObject* o) { return o && PyObject_TypeCheck(o, automata.State); }
inline bool is_dfa(PyObject* o) { return o && PyObject_TypeCheck(o, automata.DFA); }

// A name of the module's namespace, read at each use (scripts may rebind it).
native::Ref global(PyObject* name);

// TypeError for an object whose constructor never ran.
int not_constructed(BaseLexerObject* self);

// Whether the class of `value` derives from the TokenType bound in the namespace: 1, 0, -1.
int derives_from_token_type(PyObject* value, PyObject* token_type);

// Operation bodies (the table's internal slots are these).
PyObject* get_token_body(BaseLexerObject* self, PyObject* text, int32_t line, int32_t column);
int add_token_body(BaseLexerObject* self, int32_t priority, PyObject* type_, PyObject* automaton);
PyObject* get_symbol_body(BaseLexerObject* self, PyObject* type_, PyObject* text);
PyObject* get_dfa_state_values_body(BaseLexerObject* self, PyObject* state);
int move_next_body(BaseLexerObject* self);
PyObject* current_body(BaseLexerObject* self);
int is_fault_state_body(BaseLexerObject* self, PyObject* state);
int initialize_body(BaseLexerObject* self);
int load_text_body(BaseLexerObject* self, PyObject* text);

// The `tokens` property.
PyObject* new_token_run(BaseLexerObject* self);

}  // namespace dravel
