// The automaton operations: word automata, union, concatenation, closures, reversal,
// intersection, complement and the content identifier. The module file wires them into
// the entry-point table, the operators and the properties of Automaton.
#pragma once
#include "native/native.hpp"

// Exported entry points (signature texts in the module's entry-point table).
PyObject* automaton_intersection(PyObject* automatons);                                 // set of Automaton -> DFA
PyObject* get_word_automaton_with_value(PyObject* word, PyObject* value, int only_finals);  // -> DFA
PyObject* get_word_automaton(PyObject* word);                                           // -> DFA
PyObject* automaton_complement(PyObject* automaton);                                    // Automaton -> DFA
PyObject* dfa_complement(PyObject* automaton);                                          // DFA -> DFA
PyObject* nfa_complement(PyObject* automaton);                                          // NFA -> DFA
PyObject* automaton_union(PyObject* automatons);                                        // set of Automaton -> NFA
PyObject* get_words_automaton_with_value(PyObject* words, PyObject* value, int only_finals);  // -> NFA
PyObject* get_words_automaton(PyObject* words);                                         // -> NFA
PyObject* automaton_reverse(PyObject* automaton);                                       // -> NFA
PyObject* automaton_closure(PyObject* automaton, int type_);                            // 0 star, 1 plus, 2 optional -> NFA
PyObject* automaton_concatenation(PyObject* first, PyObject* second);                   // -> NFA

// Properties of Automaton.
PyObject* automaton_get_id(PyObject* self, void*);
PyObject* automaton_get_is_empty(PyObject* self, void*);
PyObject* automaton_get_is_finite(PyObject* self, void*);
// Their docstrings.
inline constexpr const char* kAutomatonIdDoc = "Returns:\n    str: the id for this automaton";
inline constexpr const char* kAutomatonIsEmptyDoc = "Returns:\n    bool: True if the language of this automaton is empty";
inline constexpr const char* kAutomatonIsFiniteDoc = "Returns:\n    bool: True if the language of this automaton is finite";

// Operators of Automaton: `|` union, `&` intersection, `+` concatenation.
PyObject* automaton_nb_or(PyObject* a, PyObject* b);
PyObject* automaton_nb_and(PyObject* a, PyObject* b);
PyObject* automaton_nb_add(PyObject* a, PyObject* b);

// Installs the static methods of Automaton (Union, Complement, Intersection, Concat,
// KleeneStar, PositiveClosure, Optional, Reverse) and the module functions
// get_word_automaton, get_words_automaton, get_word_automaton_with_value,
// get_words_automaton_with_value; called by the module's exec where the load order says.
int automaton_ops_install_static_methods(PyObject* module, PyTypeObject* automaton_type);
int automaton_ops_install_word_functions(PyObject* module);
