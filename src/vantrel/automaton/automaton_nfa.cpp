// NFA: epsilon transitions and the two internal steps of the subset construction.
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

int put_epsilon(AutomatonObject* a, PyObject* from_id, PyObject* to_id) {
    // Held: a key of an epsilon map handed to create_nfa may compare by script code that
    // re-initialises us.
    Ref epsilons = Ref::borrow(a->_epsilons), from = Ref::borrow(from_id), to = Ref::borrow(to_id);
    PyObject* found = PyDict_GetItemWithError(epsilons.get(), from_id);
    if (!found && PyErr_Occurred()) return -1;
    // Held on our side: dropping the memos below may run script code.
    Ref targets = found ? Ref::borrow(found) : Ref::steal(PySet_New(nullptr));
    if (!targets) return -1;
    if (!found && PyDict_SetItem(epsilons.get(), from_id, targets.get()) < 0) return -1;
    // An epsilon map handed to create_nfa may hold something else than sets.
    if (!PySet_Check(targets.get())) {
        native::err_expected("set", targets.get());
        return -1;
    }
    forget_memos(a);
    return PySet_Add(targets.get(), to_id);
}

int add_epsilon_body(AutomatonObject* a, PyObject* from_state, PyObject* to_state) {
    if (!ready(a)) return -1;
    if (!native::element_is(from_state, &StateType) || !native::element_is(to_state, &StateType)) return -1;
    if (register_state(a, from_state) < 0 || register_state(a, to_state) < 0) return -1;
    if (put_epsilon(a, state_id(from_state), state_id(to_state)) < 0) return -1;
    refresh_complete(a);
    return 0;
}

namespace {

PyObject* add_epsilon_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"add_epsilon_transition", {"from_state", "to_state"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], &StateType, "from_state", false) ||
        !native::check_instance(a[1], &StateType, "to_state", false))
        return nullptr;
    if (add_epsilon_body(as_automaton(self), a[0], a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

#define METHOD(name, fn) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr}

PyMethodDef nfa_methods[] = {
    METHOD("add_epsilon_transition", add_epsilon_method),
    METHOD("to_deterministic", to_deterministic_method),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

int add_epsilon_slot(AutomatonObject* self, PyObject* from_state, PyObject* to_state) {
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("add_epsilon_transition"),
                                      reinterpret_cast<const void*>(add_epsilon_method), &fn);
    if (found < 0) return -1;
    if (found) return native::call_override(fn, from_state, to_state) ? 0 : -1;
    return add_epsilon_body(self, from_state, to_state);
}

// A subset state: id from the members' sorted ids, the members as value, accepting when
// one member accepts.
PyObject* build_state_slot(AutomatonObject*, PyObject* states) {
    if (!PyAnySet_Check(states)) {
        native::err_expected("set", states);
        return nullptr;
    }
    std::vector<PyObject*> ids;
    bool accept = false;
    Ref it = Ref::steal(PyObject_GetIter(states));
    if (!it) return nullptr;
    std::vector<Ref> members;
    while (PyObject* m = PyIter_Next(it.get())) {
        members.push_back(Ref::steal(m));
        if (!native::element_is(m, &StateType)) return nullptr;
        ids.push_back(state_id(m));
        accept = accept || as_state(m)->_is_accept;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref id = Ref::steal(joined_ids_digest(ids));
    Ref value = Ref::steal(PySet_New(states));
    if (!id || !value) return nullptr;
    return make_state(id.get(), value.get(), accept);
}

// The first successor of `state` not yet among `current_states`, recording the transitions
// met on the way; None when every successor is known.
PyObject* build_new_state_slot(AutomatonObject* self, PyObject* state, PyObject* target_table,
                               PyObject* current_states) {
    if (!ready(self)) return nullptr;
    if (!native::element_is(state, &StateType) || !native::element_is(target_table, TableType)) return nullptr;
    // Held: script code (an override, a symbol's __eq__) runs below and may replace fields.
    Ref target = Ref::borrow(reinterpret_cast<TableObject*>(target_table)->_table);
    if (!target || !PyDict_Check(target.get())) {
        native::err_none_subscript();
        return nullptr;
    }
    Ref known = Ref::steal(PyDict_New());  // id -> found state
    Ref it = Ref::steal(PyObject_GetIter(current_states));
    if (!known || !it) return nullptr;
    while (PyObject* s = PyIter_Next(it.get())) {
        Ref hold = Ref::steal(s);
        if (!native::element_is(s, &StateType) || PyDict_SetItem(known.get(), state_id(s), s) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    std::vector<Ref> symbols;
    if (alphabet_symbols(self, &symbols) < 0) return nullptr;
    Ref members = Ref::steal(PySequence_List(as_state(state)->_value));
    if (!members) return nullptr;
    const NFAOps* ops = nfa_ops_of(self);
    for (const Ref& sym : symbols) {
        Ref succ = Ref::steal(PySet_New(nullptr));
        if (!succ) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
            PyObject* m = PyList_GET_ITEM(members.get(), i);
            if (!native::element_is(m, &StateType)) return nullptr;
            Ref key = Ref::steal(PyTuple_Pack(2, state_id(m), sym.get()));
            if (!key) return nullptr;
            // Read afresh each time: the overrides called below may re-initialise the automaton.
            if (!ready(self)) return nullptr;
            Ref table = Ref::borrow(table_dict(self));
            int has = PyDict_Contains(table.get(), key.get());
            if (has < 0) return nullptr;
            if (!has) continue;
            Ref n = Ref::steal(ops->base.next(self, m, sym.get()));
            if (!n) return nullptr;
            if (!is_state(n.get())) {
                native::err_cannot_convert(n.get(), &StateType);
                return nullptr;
            }
            Ref c = Ref::steal(closure_of(self, n.get()));
            if (!c) return nullptr;
            PyObject* r = PyNumber_InPlaceOr(succ.get(), c.get());
            if (!r) return nullptr;
            Py_DECREF(r);
        }
        if (PySet_GET_SIZE(succ.get()) == 0) continue;
        Ref n = Ref::steal(ops->_build_state(self, succ.get()));
        if (!n) return nullptr;
        Ref key = Ref::steal(PyTuple_Pack(2, state_id(state), sym.get()));
        if (!key) return nullptr;
        int has = PyDict_Contains(target.get(), key.get());
        if (has < 0 || (!has && PyDict_SetItem(target.get(), key.get(), state_id(n.get())) < 0)) return nullptr;
        Ref seen = Ref::borrow(PyDict_GetItemWithError(known.get(), state_id(n.get())));
        if (!seen) {
            if (PyErr_Occurred()) return nullptr;
            return n.release();
        }
        // Joined ids are ambiguous ({"A", "B"} and {"AB"}): one id must not stand for two sets.
        int same = PyObject_RichCompareBool(as_state(seen.get())->_value, as_state(n.get())->_value, Py_EQ);
        if (same < 0) return nullptr;
        if (!same) {
            PyErr_Format(PyExc_ValueError,
                         "two different sets of states would become one state with id %U: their joined ids "
                         "are the same text",
                         state_id(n.get()));
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

void setup_nfa_type(PyTypeObject* t) { setup_nfa_methods(t, nfa_methods); }

}  // namespace fa
