// Reading an automaton's states and edges into integer-indexed lists.
#include "vantrel/regex/engine_internal.hpp"

namespace engine {

namespace {

// The keys and the values of a dict, as two new lists (a snapshot: the caller may run script
// code while it walks them).
bool snapshot(PyObject* dict, Ref* keys, Ref* values) {
    *keys = Ref::steal(PyDict_Keys(dict));
    if (!*keys) return false;
    *values = Ref::steal(PyDict_Values(dict));
    // Both lists follow the dict's own order, so entry i of one belongs to entry i of the other as
    // long as the dict does not change between the two calls.
    return static_cast<bool>(*values);
}

}  // namespace

// Gives an id its index, numbering it on first sight; -1 with an exception set on failure. Ids are
// matched by Python hash and equality, so equal but distinct objects share one index. `ids` and
// `states` grow together, and a new state slot stays empty until `read` fills it.
int AutomatonGraph::intern(PyObject* id) {
    PyObject* found = PyDict_GetItemWithError(index_.get(), id);
    if (found) return static_cast<int>(PyLong_AsLong(found));
    // NULL means either a missing key or a failed hash or comparison; only the failure leaves an
    // exception.
    if (PyErr_Occurred()) return -1;
    Ref number = Ref::steal(PyLong_FromSize_t(ids.size()));
    if (!number || PyDict_SetItem(index_.get(), id, number.get()) < 0) return -1;
    ids.push_back(Ref::borrow(id));
    states.emplace_back();
    return static_cast<int>(ids.size() - 1);
}

// Appends to the lists without clearing them, so it needs a newly made graph. States must be
// interned before the start and the edges: that keeps their indices below `known`.
int AutomatonGraph::read(AutomatonObject* a) {
    Ref by_id = held(a->_states_by_id);
    Ref start = held(a->_start_state);
    Ref table_object = held(a->_trans_func);
    Ref epsilon_map = held(a->_epsilons);
    if (!need_dict(by_id.get()) || !need_dict(epsilon_map.get())) return -1;
    if (!native::element_is(start.get(), automata.State)) return -1;
    if (!native::element_is(table_object.get(), TableClass)) return -1;
    Ref table = held(reinterpret_cast<TableObject*>(table_object.get())->_table);
    if (!need_dict(table.get())) return -1;
    if (!(index_ = Ref::steal(PyDict_New()))) return -1;

    Ref keys, values;
    if (!snapshot(by_id.get(), &keys, &values)) return -1;
    Py_ssize_t n = PyList_GET_SIZE(keys.get());
    ids.reserve(static_cast<size_t>(n));
    states.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* state = PyList_GET_ITEM(values.get(), i);
        if (!native::element_is(state, automata.State)) return -1;
        int k = intern(PyList_GET_ITEM(keys.get(), i));
        if (k < 0) return -1;
        states[static_cast<size_t>(k)] = Ref::borrow(state);
    }
    // Taken before the start state is interned. With three states `known` is 3, and a start id
    // absent from `_states_by_id` gets index 3 and an empty state slot.
    known = ids.size();
    Ref start_id = held(as_state(start.get())->_id);
    if ((this->start = intern(start_id.get())) < 0) return -1;

    if (!snapshot(table.get(), &keys, &values)) return -1;
    n = PyList_GET_SIZE(keys.get());
    transitions.reserve(static_cast<size_t>(n));
    symbols.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (!PyTuple_Check(key)) {
            native::err_expected("tuple", key);
            return -1;
        }
        if (PyTuple_GET_SIZE(key) != 2) {
            PyErr_Format(PyExc_ValueError, "a transition key must hold 2 items, not %zd", PyTuple_GET_SIZE(key));
            return -1;
        }
        int from = intern(PyTuple_GET_ITEM(key, 0));
        if (from < 0) return -1;
        int to = intern(PyList_GET_ITEM(values.get(), i));
        if (to < 0) return -1;
        symbols.push_back(Ref::borrow(PyTuple_GET_ITEM(key, 1)));
        transitions.push_back(Edge{from, to, static_cast<int>(symbols.size() - 1)});
    }

    if (!snapshot(epsilon_map.get(), &keys, &values)) return -1;
    n = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        int from = intern(PyList_GET_ITEM(keys.get(), i));
        if (from < 0) return -1;
        // Marks where this key's targets start: with two edges already stored, a set of three
        // gives [2, 5) and an empty set [2, 2).
        size_t begin = epsilons.size();
        Ref it = Ref::steal(PyObject_GetIter(PyList_GET_ITEM(values.get(), i)));
        if (!it) return -1;
        while (Ref target = Ref::steal(PyIter_Next(it.get()))) {
            int to = intern(target.get());
            if (to < 0) return -1;
            epsilons.push_back(Edge{from, to, -1});
        }
        // The iterator returns NULL both at its end and on an error, so the exception must be
        // checked.
        if (PyErr_Occurred()) return -1;
        epsilon_sources.push_back(EpsilonSource{from, begin, epsilons.size()});
    }
    return 0;
}

// The result is borrowed from the graph and must not be released by the caller.
PyObject* AutomatonGraph::state(int i) const {
    const Ref& s = states[static_cast<size_t>(i)];
    if (!s) native::err_key(ids[static_cast<size_t>(i)].get());
    return s.get();
}

}  // namespace engine
