// vantrel.automaton.automaton: states, automata, DFA and NFA. Other modules read and write
// these fields directly and call the operations through the tables below.
#pragma once
#include <cstdint>
#include "native/native.hpp"

inline constexpr const char* kAutomatonModule = "vantrel.automaton.automaton";

struct StateObject {
    PyObject_HEAD
    int _is_accept;
    PyObject* _value;  // any object, the very object given
    PyObject* _id;     // str
    int32_t _hash;     // content hash of the id
};

struct AutomatonObject;

// Operation table of Automaton, in slot order. Operations that return nothing give 0, or -1
// with an exception set; truth values are 0/1, or -1 on error; the others return a new
// reference or NULL.
struct AutomatonOps {
    int (*add_transition)(AutomatonObject* self, PyObject* from_state, PyObject* to_state, PyObject* symbol);  // 0
    int (*has_transition)(AutomatonObject* self, PyObject* state, PyObject* symbol);                          // 1
    PyObject* (*next)(AutomatonObject* self, PyObject* state, PyObject* symbol);       // 2: State, or None from an override
    int (*reset)(AutomatonObject* self);                                               // 3
    PyObject* (*closure)(AutomatonObject* self, PyObject* state);                      // 4: set (the memo's own), or None from an override
    int (*make_complete)(AutomatonObject* self);                                       // 5
    int (*restore_to_before_complete)(AutomatonObject* self);                          // 6
    int (*extend_alphabet)(AutomatonObject* self, PyObject* symbols);                  // 7
};

struct DFAOps {
    AutomatonOps base;
    PyObject* (*_state_preimage_for_symbol)(AutomatonObject* self, PyObject* state, PyObject* symbol);  // 8: memo's set
    PyObject* (*_block_preimage_for_symbol)(AutomatonObject* self, PyObject* states, PyObject* symbol);  // 9: new set
    PyObject* (*_build_new_transition_function)(AutomatonObject* self, PyObject* old_ids_to_new_ids_map);  // 10: Table
    PyObject* (*_build_new_dfa)(AutomatonObject* self, PyObject* partition);                          // 11: DFA
    int (*accept)(AutomatonObject* self, PyObject* string);                                           // 12
    int (*walk)(AutomatonObject* self, PyObject* symbol);                                             // 13
    PyObject* (*minimize)(AutomatonObject* self, PyObject* initial_partition);  // 14: DFA, or None from an override
};

struct NFAOps {
    AutomatonOps base;
    PyObject* (*_build_state)(AutomatonObject* self, PyObject* states);  // 8: State
    PyObject* (*_build_new_state)(AutomatonObject* self, PyObject* state, PyObject* target_table,
                                  PyObject* current_states);             // 9: State or None
    int (*add_epsilon_transition)(AutomatonObject* self, PyObject* from_state, PyObject* to_state);  // 10
    PyObject* (*to_deterministic)(AutomatonObject* self);  // 11: DFA, or None from an override
};

// Fields are None until a constructor ran (the flags 0).
struct AutomatonObject {
    PyObject_HEAD
    const AutomatonOps* ops;  // DFAOps / NFAOps for DFA and NFA instances
    PyObject* _states_by_id;  // dict id -> State, the start state first, then in order of entry
    PyObject* _alphabet;      // set of str
    PyObject* _start_state;   // State
    PyObject* _current_state;  // State
    PyObject* _trans_func;    // Table: (from id, symbol) -> to id
    PyObject* _epsilons;      // dict id -> set of ids; empty for a DFA
    PyObject* _closures;      // dict id -> set of State (epsilon closure memo)
    PyObject* _transitions_added_while_completing;  // list of (id, symbol)
    int _is_complete;
    int _is_stuck;
    PyObject* _fault_id;   // str, "" until a completion
    PyObject* _preimages;  // dict (id, symbol) -> set of State for a DFA; None for an NFA
};

// DFA and NFA add no fields.
struct DFAObject {
    AutomatonObject base;
};
struct NFAObject {
    AutomatonObject base;
};

inline const DFAOps* dfa_ops_of(AutomatonObject* a) { return reinterpret_cast<const DFAOps*>(a->ops); }
inline const NFAOps* nfa_ops_of(AutomatonObject* a) { return reinterpret_cast<const NFAOps*>(a->ops); }

// Signature texts of the exported entry points (declared argument types -> result type).
// The C functions take and return PyObject* (an int where the text says int).
inline constexpr const char* kSigAutomatonIntersection = "DFA (set automatons)";
inline constexpr const char* kSigGetWordAutomatonWithValue = "DFA (str word, object value, int only_finals)";
inline constexpr const char* kSigGetWordAutomaton = "DFA (str word)";
inline constexpr const char* kSigCreateDfa = "DFA (set states, Table transition_function, str start_id, set alphabet)";
inline constexpr const char* kSigAutomatonComplement = "DFA (Automaton automaton)";
inline constexpr const char* kSigCopyDfa = "DFA (DFA dfa)";
inline constexpr const char* kSigDfaComplement = "DFA (DFA automaton)";
inline constexpr const char* kSigNfaComplement = "DFA (NFA automaton)";
inline constexpr const char* kSigAutomatonUnion = "NFA (object automatons)";
inline constexpr const char* kSigGetWordsAutomatonWithValue = "NFA (list words, object value, int only_finals)";
inline constexpr const char* kSigGetWordsAutomaton = "NFA (list words)";
inline constexpr const char* kSigCreateNfa =
    "NFA (set states, Table transition_function, dict epsilon_transitions, str start_id, set alphabet)";
inline constexpr const char* kSigAutomatonReverse = "NFA (Automaton automaton)";
inline constexpr const char* kSigAutomatonClosure = "NFA (Automaton automaton, int type_)";
inline constexpr const char* kSigAutomatonConcatenation = "NFA (Automaton first, Automaton second)";
inline constexpr const char* kSigCopyNfa = "NFA (NFA nfa)";

// The module's digest counters (native::DigestCounters), a capsule under the module attribute
// `_digest_counters_capsule`; modules that hash on the regex road count into it.
inline constexpr const char* kDigestCountersCapsule = "vantrel.automaton.automaton._digest_counters_capsule";

// C types of the entry points, for importers' bind_entry_point.
using AutomatonFn1 = PyObject* (*)(PyObject*);                        // one automaton or collection
using AutomatonFn2 = PyObject* (*)(PyObject*, PyObject*);             // _automaton_concatenation
using AutomatonClosureFn = PyObject* (*)(PyObject*, int);             // _automaton_closure
using WordsWithValueFn = PyObject* (*)(PyObject*, PyObject*, int);     // get_word(s)_automaton_with_value
using CreateDfaFn = PyObject* (*)(PyObject*, PyObject*, PyObject*, PyObject*);
using CreateNfaFn = PyObject* (*)(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*);

// The entry points that this module's own files define (the operations' files declare theirs
// in automaton_ops.hpp).
PyObject* create_dfa(PyObject* states, PyObject* transition_function, PyObject* start_id, PyObject* alphabet);
PyObject* create_nfa(PyObject* states, PyObject* transition_function, PyObject* epsilon_transitions,
                     PyObject* start_id, PyObject* alphabet);
PyObject* copy_dfa(PyObject* dfa);
PyObject* copy_nfa(PyObject* nfa);

// The classes of `automaton`, imported with the layout check, and their operation tables.
struct AutomatonClasses {
    PyTypeObject* State = nullptr;
    PyTypeObject* Automaton = nullptr;
    PyTypeObject* DFA = nullptr;
    PyTypeObject* NFA = nullptr;
    const AutomatonOps* automaton_ops = nullptr;
    const DFAOps* dfa_ops = nullptr;
    const NFAOps* nfa_ops = nullptr;

    int import() {
        using native::import_type;
        if (!(State = import_type(kAutomatonModule, "State", sizeof(StateObject)))) return -1;
        if (!(Automaton = import_type(kAutomatonModule, "Automaton", sizeof(AutomatonObject)))) return -1;
        if (!(DFA = import_type(kAutomatonModule, "DFA", sizeof(DFAObject)))) return -1;
        if (!(NFA = import_type(kAutomatonModule, "NFA", sizeof(NFAObject)))) return -1;
        if (!(automaton_ops = static_cast<const AutomatonOps*>(native::fetch_ops(Automaton)))) return -1;
        if (!(dfa_ops = static_cast<const DFAOps*>(native::fetch_ops(DFA)))) return -1;
        if (!(nfa_ops = static_cast<const NFAOps*>(native::fetch_ops(NFA)))) return -1;
        return 0;
    }
};
