// Automata assembled from prepared states and tables (adopted as given), and independent copies.
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

namespace {

// Checks the parts and finds the start state first, then makes an automaton and points its fields
// at the given objects. States, table and epsilon dict stay shared with the caller, while the
// constructor copies the alphabet into a new set. `epsilons` is null for a DFA. On failure
// `result` releases the half-filled automaton.
PyObject* assemble(PyTypeObject* type, PyObject* states, PyObject* transition_function, PyObject* epsilons,
                   PyObject* start_id, PyObject* alphabet) {
    // Held: the arguments may be fields of an automaton that script code (a replaced
    // `sha256`) re-initialises while the result is made.
    Ref hold_states = Ref::borrow(states), hold_table = Ref::borrow(transition_function);
    Ref hold_eps = Ref::borrow(epsilons), hold_id = Ref::borrow(start_id), hold_alphabet = Ref::borrow(alphabet);
    // Unusable parts are refused before anything is adopted.
    if (states == Py_None) {
        native::err_none_iterable();
        return nullptr;
    }
    if (!native::element_is(transition_function, TableType)) return nullptr;
    // Held: making the start state may call a replaced `sha256`, which may change the Table.
    Ref table = Ref::borrow(reinterpret_cast<TableObject*>(transition_function)->_table);
    if (!table || !PyDict_Check(table.get())) {
        native::err_none_subscript();
        return nullptr;
    }
    if (epsilons && !PyDict_Check(epsilons)) {
        native::err_arg_type("epsilon_transitions", "dict", epsilons);
        return nullptr;
    }
    // The list is a fixed snapshot: both loops see the same members in the same order, and
    // borrowed items stay alive even if the given set changes meanwhile.
    Ref members = Ref::steal(PySequence_List(states));
    if (!members) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(members.get());
    PyObject* start = nullptr;
    // Stops at the first match, so members after it are not type-checked here; the registering
    // loop further down does that.
    for (Py_ssize_t i = 0; i < n && !start; ++i) {
        PyObject* s = PyList_GET_ITEM(members.get(), i);
        if (!native::element_is(s, &StateType)) return nullptr;
        int eq = PyObject_RichCompareBool(state_id(s), start_id, Py_EQ);
        if (eq < 0) return nullptr;
        if (eq) start = s;
    }
    if (!start) {
        PyErr_Format(PyExc_ValueError, "A initial state is needed, not found any state with given id %S", start_id);
        return nullptr;
    }
    // The constructor's own start state and table would be replaced at once: unless a
    // replaced `sha256` is to be called for that start state, neither is made.
    Ref result = Ref::steal(sha256.is_standard()
                                ? new_adopting(type, start_id, start, transition_function, alphabet)
                                : type == &DFAType ? new_dfa(start_id, Py_None, alphabet, as_state(start)->_is_accept)
                                                   : new_nfa(start_id, Py_None, alphabet, as_state(start)->_is_accept));
    if (!result) return nullptr;
    auto* a = as_automaton(result.get());
    // When the start was not adopted, the constructor has put its own state here. Pointing both
    // fields, and the map entry below, at the given object keeps the three in agreement.
    native::assign_borrowed(a->_start_state, start);
    native::assign_borrowed(a->_current_state, start);
    if (PyDict_SetItem(a->_states_by_id, start_id, start) < 0) return nullptr;
    native::assign_borrowed(a->_trans_func, transition_function);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyList_GET_ITEM(members.get(), i);
        if (!native::element_is(s, &StateType) || PyDict_SetItem(a->_states_by_id, state_id(s), s) < 0)
            return nullptr;
    }
    Py_ssize_t symbols = PyObject_Size(alphabet);
    if (symbols < 0) return nullptr;
    // A total transition function has one entry per state and symbol, so the test is by count: 3
    // states and 2 symbols need 6 entries, and 5 leave the flag at 0.
    a->_is_complete = PyDict_GET_SIZE(table.get()) == n * symbols;
    // With null the constructor's empty dict stays, so a DFA has an epsilon map to read as well.
    if (epsilons) native::assign_borrowed(a->_epsilons, epsilons);
    return result.release();
}

// Steps shared by both copies: start, states and transitions.
PyObject* copy_core(PyTypeObject* type, PyObject* source) {
    if (!native::element_is(source, type)) return nullptr;
    auto* src = as_automaton(source);
    if (!ready(src)) return nullptr;
    // Held: making a state may call a replaced `sha256`, which may re-initialise the source.
    Ref start0 = Ref::borrow(src->_start_state), alphabet = Ref::borrow(src->_alphabet);
    Ref states = Ref::borrow(src->_states_by_id), source_table = Ref::borrow(table_dict(src));
    StateObject* s0 = as_state(start0.get());
    Ref value = Ref::steal(copy_value(s0->_value));
    if (!value) return nullptr;
    Ref result = Ref::steal(type == &DFAType ? new_dfa(s0->_id, value.get(), alphabet.get(), s0->_is_accept)
                                             : new_nfa(s0->_id, value.get(), alphabet.get(), s0->_is_accept));
    if (!result) return nullptr;
    auto* a = as_automaton(result.get());
    Py_ssize_t pos = 0;
    PyObject *id, *state;
    // Each state is rebuilt under its map key. The new states go into the copy's map and not into
    // the one being walked, as PyDict_Next does not allow insertions during a walk.
    while (PyDict_Next(states.get(), &pos, &id, &state)) {
        if (!native::element_is(state, &StateType)) return nullptr;
        Ref hold_id = Ref::borrow(id), hold_state = Ref::borrow(state);
        Ref v = Ref::steal(copy_value(as_state(state)->_value));
        if (!v) return nullptr;
        Ref copy = Ref::steal(make_state(id, v.get(), as_state(state)->_is_accept));
        if (!copy || PyDict_SetItem(a->_states_by_id, id, copy.get()) < 0) return nullptr;
    }
    // The loop has overwritten the constructor's start entry, so the start is fetched from the map
    // again; otherwise `_start_state` and the map would hold two different objects for one id.
    PyObject* start = PyDict_GetItemWithError(a->_states_by_id, s0->_id);
    if (!start) {
        if (!PyErr_Occurred()) native::err_key(s0->_id);
        return nullptr;
    }
    native::assign_borrowed(a->_start_state, start);
    // The copy begins at its start, wherever the source's walk had got to.
    native::assign_borrowed(a->_current_state, start);
    // Transitions name their states by id, so the entries can be taken as they are and resolve to
    // the new states through the copy's own map.
    if (PyDict_Update(table_dict(a), source_table.get()) < 0) return nullptr;
    return result.release();
}

PyObject* create_dfa_impl(PyObject* const* args) {
    if (!native::check_set(args[0], "states", true) || !native::check_instance(args[1], TableType, "transition_function", true) ||
        !native::check_str(args[2], "start_id", true) || !native::check_set(args[3], "alphabet", true))
        return nullptr;
    return create_dfa(args[0], args[1], args[2], args[3]);
}

// The epsilon map comes third here, which moves `start_id` to index 3 and the alphabet to 4; the
// names in the spec, these indexes and the call must change together.
PyObject* create_nfa_impl(PyObject* const* args) {
    if (!native::check_set(args[0], "states", true) || !native::check_instance(args[1], TableType, "transition_function", true) ||
        !native::check_dict(args[2], "epsilon_transitions", true) || !native::check_str(args[3], "start_id", true) ||
        !native::check_set(args[4], "alphabet", true))
        return nullptr;
    return create_nfa(args[0], args[1], args[2], args[3], args[4]);
}

}  // namespace

const native::FunctionSpec create_dfa_spec = {
    "create_dfa",
    nullptr,
    "Creates a DFA from its description.\n\n"
    "Args:\n"
    "    states (Set[State]): the states of the automaton\n"
    "    transition_function (Table): the transitions, (state id, symbol) -> state id\n"
    "    start_id (str): the id of the start state\n"
    "    alphabet (Set[str]): the symbols of the automaton\n\n"
    "Returns:\n"
    "    DFA: the just created DFA with the given description",
    {"states", "transition_function", "start_id", "alphabet"},
    4,
    {},
    nullptr,
    create_dfa_impl};

const native::FunctionSpec create_nfa_spec = {
    "create_nfa",
    nullptr,
    "Creates an NFA from its description.\n\n"
    "Args:\n"
    "    states (Set[State]): the states of the automaton\n"
    "    transition_function (Table): the transitions, (state id, symbol) -> state id\n"
    "    epsilon_transitions (dict[str,set[str]]): the epsilon transitions, state id -> target ids\n"
    "    start_id (str): the id of the start state\n"
    "    alphabet (Set[str]): the symbols of the automaton\n\n"
    "Returns:\n"
    "    NFA: the just created NFA with the given description",
    {"states", "transition_function", "epsilon_transitions", "start_id", "alphabet"},
    5,
    {},
    nullptr,
    create_nfa_impl};

}  // namespace fa

using namespace fa;

// Can be called from C++ without the argument checks of `create_dfa_impl`; the null tells
// `assemble` that there is no epsilon map.
PyObject* create_dfa(PyObject* states, PyObject* transition_function, PyObject* start_id, PyObject* alphabet) {
    return assemble(&DFAType, states, transition_function, nullptr, start_id, alphabet);
}

PyObject* create_nfa(PyObject* states, PyObject* transition_function, PyObject* epsilon_transitions,
                     PyObject* start_id, PyObject* alphabet) {
    // Null must be caught here, since `assemble` reads it as a DFA's absent map and would go on
    // with an empty one instead of raising.
    if (!epsilon_transitions || epsilon_transitions == Py_None) {
        // Every later reader of the epsilon map needs a dict.
        native::err_arg_type("epsilon_transitions", "dict", Py_None);
        return nullptr;
    }
    return assemble(&NFAType, states, transition_function, epsilon_transitions, start_id, alphabet);
}

PyObject* copy_dfa(PyObject* dfa) {
    Ref result = Ref::steal(copy_core(&DFAType, dfa));
    if (!result) return nullptr;
    // `copy_core` leaves the flag at the constructor's 0, so it is carried over once the copy
    // exists.
    as_automaton(result.get())->_is_complete = as_automaton(dfa)->_is_complete;
    return result.release();
}

PyObject* copy_nfa(PyObject* nfa) {
    Ref result = Ref::steal(copy_core(&NFAType, nfa));
    if (!result) return nullptr;
    auto* src = as_automaton(nfa);
    auto* a = as_automaton(result.get());
    // Held: a target collection that is no set is iterated by script code.
    Ref epsilons = Ref::borrow(src->_epsilons), closures = Ref::borrow(src->_closures);
    if (!PyDict_Check(epsilons.get()) || !PyDict_Check(closures.get())) {
        ready(src);
        return nullptr;
    }
    Py_ssize_t pos = 0;
    PyObject *id, *set;
    // Targets are ids, so a fresh set with the same members is enough; with a shared set, a target
    // added to one automaton would show up in the other.
    while (PyDict_Next(epsilons.get(), &pos, &id, &set)) {
        Ref hold_id = Ref::borrow(id), hold_set = Ref::borrow(set);
        Ref copy = Ref::steal(PySet_New(set));
        if (!copy || PyDict_SetItem(a->_epsilons, id, copy.get()) < 0) return nullptr;
    }
    // PyDict_Next begins a new walk only from position 0.
    pos = 0;
    // Closures hold State objects, not ids, so each member is swapped for the copy's state of the
    // same id: a source closure {q0, q1} becomes a set of the copy's q0 and q1. Copying the set
    // directly would leave the copy pointing at the source's states.
    while (PyDict_Next(closures.get(), &pos, &id, &set)) {
        Ref hold_id = Ref::borrow(id), hold_set = Ref::borrow(set);
        Ref copy = Ref::steal(PySet_New(nullptr));
        Ref it = Ref::steal(PyObject_GetIter(set));
        if (!copy || !it) return nullptr;
        while (PyObject* m = PyIter_Next(it.get())) {
            Ref member = Ref::steal(m);
            if (!native::element_is(m, &StateType)) return nullptr;
            PyObject* own = PyDict_GetItemWithError(a->_states_by_id, state_id(m));
            if (!own) {
                if (!PyErr_Occurred()) native::err_key(state_id(m));
                return nullptr;
            }
            if (PySet_Add(copy.get(), own) < 0) return nullptr;
        }
        // PyIter_Next returns null both at the end and on an error, so the error is asked for
        // before the set is stored.
        if (PyErr_Occurred() || PyDict_SetItem(a->_closures, id, copy.get()) < 0) return nullptr;
    }
    a->_is_complete = src->_is_complete;
    return result.release();
}
