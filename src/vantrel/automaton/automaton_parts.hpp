// How the module's own source files meet: type set-up and the slot functions that the
// operation tables in automaton.cpp are made of.
#pragma once
#include "vantrel/automaton/automaton_internal.hpp"

namespace fa {

// Fills the slots, methods and properties of each class before PyType_Ready.
void setup_state_type(PyTypeObject* t);
void setup_automaton_type(PyTypeObject* t);
void setup_dfa_type(PyTypeObject* t);
void setup_nfa_type(PyTypeObject* t);
// The shared part of NFA's set-up (automaton_dfa.cpp), given NFA's own methods.
void setup_nfa_methods(PyTypeObject* t, PyMethodDef* methods);

// The operation tables (automaton.cpp).
extern const AutomatonOps automaton_ops;
extern const DFAOps dfa_ops;
extern const NFAOps nfa_ops;

// Whether an automaton's fields were set by a constructor; TypeError otherwise.
bool ready(AutomatonObject* a);

// Slots of Automaton (automaton_core.cpp, automaton_epsilon.cpp, automaton_complete.cpp).
int add_transition_slot(AutomatonObject* self, PyObject* from_state, PyObject* to_state, PyObject* symbol);
int has_transition_slot(AutomatonObject* self, PyObject* state, PyObject* symbol);
PyObject* next_slot(AutomatonObject* self, PyObject* state, PyObject* symbol);
int reset_slot(AutomatonObject* self);
PyObject* closure_slot(AutomatonObject* self, PyObject* state);
int make_complete_slot(AutomatonObject* self);
int restore_slot(AutomatonObject* self);
int extend_alphabet_slot(AutomatonObject* self, PyObject* symbols);

// 1 when a script subclass overrides the named operation (next, closure, make_complete,
// restore_to_before_complete), 0 when not, -1 on error.
int script_overrides(AutomatonObject* self, const char* op);

// Bodies that other files run directly.
int has_transition_body(AutomatonObject* self, PyObject* state, PyObject* symbol);
PyObject* next_body(AutomatonObject* self, PyObject* state, PyObject* symbol);
PyObject* closure_body(AutomatonObject* self, PyObject* state);
int make_complete_body(AutomatonObject* self);
int restore_body(AutomatonObject* self);

// Methods of Automaton defined outside automaton_core.cpp.
PyObject* closure_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* make_complete_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* restore_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Slots of DFA (automaton_dfa.cpp, automaton_minimize.cpp).
PyObject* state_preimage_slot(AutomatonObject* self, PyObject* state, PyObject* symbol);
PyObject* block_preimage_slot(AutomatonObject* self, PyObject* states, PyObject* symbol);
PyObject* build_new_transition_function_slot(AutomatonObject* self, PyObject* map);
PyObject* build_new_dfa_slot(AutomatonObject* self, PyObject* partition);
int accept_slot(AutomatonObject* self, PyObject* string);
int walk_slot(AutomatonObject* self, PyObject* symbol);
PyObject* minimize_slot(AutomatonObject* self, PyObject* initial_partition);
PyObject* minimize_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Slots of NFA (automaton_nfa.cpp, automaton_subset.cpp).
PyObject* build_state_slot(AutomatonObject* self, PyObject* states);
PyObject* build_new_state_slot(AutomatonObject* self, PyObject* state, PyObject* target_table, PyObject* current_states);
int add_epsilon_slot(AutomatonObject* self, PyObject* from_state, PyObject* to_state);
PyObject* to_deterministic_slot(AutomatonObject* self);
PyObject* to_deterministic_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// `+=` of DFA and NFA (automaton_dfa.cpp).
PyObject* automaton_inplace_add(PyObject* self, PyObject* transition);

// Module functions create_dfa and create_nfa (automaton_create.cpp).
extern const native::FunctionSpec create_dfa_spec;
extern const native::FunctionSpec create_nfa_spec;

// Index of a member in a set's hash table, for following a set's iteration order (subset
// construction); -1 when not found.
Py_ssize_t set_slot_of(PyObject* set, PyObject* key);

}  // namespace fa
