// Shared between the engine module's own source files.
#pragma once
#include <string>
#include <vector>
#include "vantrel/regex/engine.hpp"
#include "vantrel/analysis/context.hpp"
#include "vantrel/analysis/visitor.hpp"
#include "vantrel/automaton/automaton.hpp"
#include "vantrel/common/table.hpp"
#include "vantrel/common/types.hpp"
#include "vantrel/grammar/grammar.hpp"
#include "vantrel/lexer/dravel.hpp"
#include "vantrel/parser/parser.hpp"
#include "vantrel/regex/quelmor.hpp"

namespace engine {

using native::Ref;

// What the module imports (engine.cpp).
extern TypesClasses types;
extern AutomatonClasses automata;
extern GrammarClasses grammars;
extern ParserClasses parsers;
extern DravelClasses dravel;
extern ContextClasses contexts;
extern VisitorClasses visitors;
extern PyTypeObject* TableClass;
extern QuelmorClasses quelmor;
extern QuelmorEntryPoints quelmor_entries;
extern GrammarEntryPoints grammar_entries;
extern native::Sha256 sha256;
extern PyTypeObject RegexParsingExceptionType;

// Notes for refused regex texts (engine_explain.cpp), built only after a failure: why the
// grammar refuses `re`, where `re` holds a character outside the dialect, which bounds are
// not numbers; "" when the text shows no such fault.
std::string explain_refusal(PyObject* re);
std::string explain_character(PyObject* re);
// The bounds the validation walk found not to be numbers, from its records.
std::string explain_bounds(PyObject* re, PyObject* errors);

// A name of the module's namespace, read at each use (scripts may rebind it).
Ref global(PyObject* name);

// A field held for the length of an operation; None stands in for one the collector cleared.
inline Ref held(PyObject* field) { return Ref::borrow(field ? field : Py_None); }

// A field that must hold a dict: "Expected dict, got ..." otherwise.
inline bool need_dict(PyObject* o) {
    if (PyDict_Check(o)) return true;
    native::err_expected("dict", o);
    return false;
}

inline AutomatonObject* as_automaton(PyObject* o) { return reinterpret_cast<AutomatonObject*>(o); }
inline StateObject* as_state(PyObject* o) { return reinterpret_cast<StateObject*>(o); }
inline SymbolObject* as_symbol(PyObject* o) { return reinterpret_cast<SymbolObject*>(o); }

// A new State(id, value, is_accept), through the class's constructor.
Ref new_state(PyObject* id, PyObject* value, bool accept);

// An automaton's edges as integer-indexed lists. Ids are numbered in state order (the
// insertion order of `_states_by_id`), then ids that only edges name, in order of first
// mention. Everything read is held, so scripts that edit the automaton meanwhile cannot pull
// objects from under the reader.
struct Edge {
    int from;
    int to;
    int symbol;  // index into `symbols`; -1 for an epsilon transition
};

// The epsilon transitions of one key of `_epsilons`: `epsilons[begin, end)`.
struct EpsilonSource {
    int from;
    size_t begin;
    size_t end;
};

struct AutomatonGraph {
    std::vector<Ref> ids;     // index -> id object
    std::vector<Ref> states;  // index -> State; empty for ids that only edges name
    size_t known = 0;         // ids [0, known) are the keys of `_states_by_id`
    int start = -1;           // the start state's id
    std::vector<Ref> symbols;  // transition symbols, one per transition (table order)
    std::vector<Edge> transitions;  // table order
    std::vector<Edge> epsilons;     // key order of `_epsilons`, then each set's order
    std::vector<EpsilonSource> epsilon_sources;  // every key of `_epsilons`, empty sets too

    // Reads the automaton; -1 with an exception set when its tables are malformed.
    int read(AutomatonObject* a);
    // The State of id `i`, or NULL with KeyError carrying the id.
    PyObject* state(int i) const;

private:
    Ref index_;  // dict id -> int
    int intern(PyObject* id);
};

// engine_grammar.cpp
PyObject* get_automaton(PyObject* g);
PyObject* left_regular_automaton(PyObject* g);
PyObject* right_regular_automaton(PyObject* g);
PyObject* get_grammar(PyObject* automaton);

// engine_regex.cpp
int is_normalized(PyObject* automaton);
PyObject* normalize(PyObject* automaton);
PyObject* build_tags_for_regex_reduction(PyObject* automaton);
PyObject* get_predecessors_and_successors(PyObject* automaton);
PyObject* get_regex(PyObject* automaton);

// engine_parse.cpp
PyObject* parse(PyObject* re);
// Binds the turn shared with the parser builder and registers the clean-up a forked child runs
// (the turn and the shared objects).
int share_turn_and_watch_forks();

}  // namespace engine
