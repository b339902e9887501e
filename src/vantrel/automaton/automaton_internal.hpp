// Helpers shared by the source files of the automaton module. None of them checks argument
// types the way the script-facing methods do; callers pass what the comments say.
#pragma once
#include <string>
#include <vector>
#include "vantrel/automaton/automaton.hpp"
#include "vantrel/common/table.hpp"

namespace fa {

// The module's classes (defined in automaton.cpp) and what it imports.
extern PyTypeObject StateType;
extern PyTypeObject AutomatonType;
extern PyTypeObject DFAType;
extern PyTypeObject NFAType;
extern PyTypeObject* TableType;    // vantrel.common.table.Table
extern const TableOps* table_ops;  // its operation table
extern native::Sha256 sha256;      // the module's `sha256` name
extern PyObject* default_partition;  // the shared empty list of DFA.minimize

inline bool is_state(PyObject* o) { return PyObject_TypeCheck(o, &StateType); }
inline bool is_automaton(PyObject* o) { return PyObject_TypeCheck(o, &AutomatonType); }
inline bool is_dfa(PyObject* o) { return PyObject_TypeCheck(o, &DFAType); }
inline bool is_nfa(PyObject* o) { return PyObject_TypeCheck(o, &NFAType); }
inline AutomatonObject* as_automaton(PyObject* o) { return reinterpret_cast<AutomatonObject*>(o); }
inline StateObject* as_state(PyObject* o) { return reinterpret_cast<StateObject*>(o); }
inline PyObject* state_id(PyObject* s) { return as_state(s)->_id; }

// ---- states ----

// A new State as its constructor makes it (id a str; value stored as given).
PyObject* make_state(PyObject* id, PyObject* value, bool accept);
// A set (or set subclass) value becomes a new plain set with the same members; any other
// value is returned as is. New reference.
PyObject* copy_value(PyObject* value);
// The state copy: a new State with the id, value (a set copied) and accept flag of `state`.
PyObject* state_copy(PyObject* state);

// ---- automata ----

// Runs the DFA / NFA constructor: start state from id, value (a set copied) and flag, the
// alphabet copied into a new set (None raises "'NoneType' object is not iterable").
PyObject* new_dfa(PyObject* start_id, PyObject* start_value, PyObject* alphabet, bool start_accept);
PyObject* new_nfa(PyObject* start_id, PyObject* start_value, PyObject* alphabet, bool start_accept);
// An automaton of `type` (DFA or NFA) whose start state (found under `start_id`) and table
// are the given ones, as the constructor makes it otherwise; no state is made, so nothing is
// hashed.
PyObject* new_adopting(PyTypeObject* type, PyObject* start_id, PyObject* start, PyObject* table, PyObject* alphabet);

// The transition dict (`_trans_func._table`), borrowed; NULL with TypeError when missing.
PyObject* table_dict(AutomatonObject* a);
// The same dict held: a key's __hash__ or __eq__ (a symbol is any object in a table given to
// create_dfa) is script code that may re-initialise the automaton while a dict operation runs.
inline native::Ref held_table(AutomatonObject* a) { return native::Ref::borrow(table_dict(a)); }
// A new empty Table object.
PyObject* new_table();

// Drops the closure and preimage memos; every structural change calls it.
void forget_memos(AutomatonObject* a);
// `_is_complete` by the count rule: entries == states x symbols.
void refresh_complete(AutomatonObject* a);
// Whether every (state, symbol) pair really has a transition (the flag can be stale).
int really_complete(AutomatonObject* a);

// Registers a state copy of `state` under its id unless the id is held already.
int register_state(AutomatonObject* a, PyObject* state);
// Stores `state` itself under its id (adopting it), replacing what was there.
int store_state(AutomatonObject* a, PyObject* state);
// add_transition without argument checks: alphabet check, endpoints registered, entry
// stored, completeness refreshed.
int add_transition_body(AutomatonObject* a, PyObject* from_state, PyObject* to_state, PyObject* symbol);
// Writes (from_id, symbol) -> to_id into the table without any check; no completeness refresh.
int put_transition(AutomatonObject* a, PyObject* from_id, PyObject* symbol, PyObject* to_id);
// add_epsilon_transition without argument checks.
int add_epsilon_body(AutomatonObject* a, PyObject* from_state, PyObject* to_state);
// Adds to_id to the epsilon set of from_id without any check.
int put_epsilon(AutomatonObject* a, PyObject* from_id, PyObject* to_id);

// The alphabet's members in the set's iteration order (new references); a member that is
// neither a str nor None raises "Expected str, got ...".
int alphabet_symbols(AutomatonObject* a, std::vector<native::Ref>* out);

// The id of a generated state: the ids sorted by code point, joined with no separator,
// hashed by the module's `sha256`, as 64 lowercase hex digits. New str.
PyObject* joined_ids_digest(std::vector<PyObject*> ids);

// The closure of a state through slot 4 (overrides included); the result must be a set.
PyObject* closure_of(AutomatonObject* a, PyObject* state);

// The entry-point bodies that build and copy automata (also in automaton.hpp).
using ::copy_dfa;
using ::copy_nfa;
using ::create_dfa;
using ::create_nfa;

}  // namespace fa

// ready for operations
