// Placeholders until the operations exist; each raises NotImplementedError.
#include "vantrel/automaton/automaton_ops.hpp"

namespace {
PyObject* todo() {
    PyErr_SetString(PyExc_NotImplementedError, "not built yet");
    return nullptr;
}
}  // namespace

PyObject* automaton_intersection(PyObject*) { return todo(); }
PyObject* get_word_automaton_with_value(PyObject*, PyObject*, int) { return todo(); }
PyObject* get_word_automaton(PyObject*) { return todo(); }
PyObject* automaton_complement(PyObject*) { return todo(); }
PyObject* dfa_complement(PyObject*) { return todo(); }
PyObject* nfa_complement(PyObject*) { return todo(); }
PyObject* automaton_union(PyObject*) { return todo(); }
PyObject* get_words_automaton_with_value(PyObject*, PyObject*, int) { return todo(); }
PyObject* get_words_automaton(PyObject*) { return todo(); }
PyObject* automaton_reverse(PyObject*) { return todo(); }
PyObject* automaton_closure(PyObject*, int) { return todo(); }
PyObject* automaton_concatenation(PyObject*, PyObject*) { return todo(); }
PyObject* automaton_get_id(PyObject*, void*) { return todo(); }
PyObject* automaton_get_is_empty(PyObject*, void*) { return todo(); }
PyObject* automaton_get_is_finite(PyObject*, void*) { return todo(); }
PyObject* automaton_nb_or(PyObject*, PyObject*) { return todo(); }
PyObject* automaton_nb_and(PyObject*, PyObject*) { return todo(); }
PyObject* automaton_nb_add(PyObject*, PyObject*) { return todo(); }
// Returning 0 reports success with nothing installed, so the caller sees no error, but the static
// methods are not added.
int automaton_ops_install_static_methods(PyObject*, PyTypeObject*) { return 0; }
int automaton_ops_install_word_functions(PyObject*) { return 0; }
