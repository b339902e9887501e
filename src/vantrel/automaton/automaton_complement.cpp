// Complement: a complete DFA over the same alphabet whose accepting states are the
// automaton's non-accepting ones.
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_ops_util.hpp"

using native::Ref;
using namespace fa::ops;

namespace {

// A DFA from an override (to_deterministic, minimize) must be a DFA.
Ref need_dfa(Ref d) {
    if (d && !fa::is_dfa(d.get())) {
        native::err_cannot_convert(d.get(), &fa::DFAType);
        return Ref();
    }
    return d;
}

}  // namespace

PyObject* dfa_complement(PyObject* automaton) {
    Ref copy = Ref::steal(fa::copy_dfa(automaton));
    if (!copy) return nullptr;
    AutomatonObject* c = as_result(copy);
    if (!c->_is_complete && c->ops->make_complete(c) < 0) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *id, *state;
    while (PyDict_Next(c->_states_by_id, &pos, &id, &state)) {
        if (!native::element_is(state, &fa::StateType)) return nullptr;
        fa::as_state(state)->_is_accept = !fa::as_state(state)->_is_accept;
    }
    // The fault state now accepts: undoing the completion would drop words of the
    // complement, so the completion is kept as part of the result and not recorded.
    PyObject* record = c->_transitions_added_while_completing;
    if (PyList_Check(record) && PyList_SetSlice(record, 0, PyList_GET_SIZE(record), nullptr) < 0) return nullptr;
    native::assign_borrowed(c->_fault_id, NATIVE_STR(""));
    return copy.release();
}

PyObject* nfa_complement(PyObject* automaton) {
    AutomatonObject* n = fa::as_automaton(automaton);
    Ref d = need_dfa(Ref::steal(nfa_ops_of(n)->to_deterministic(n)));
    if (!d) return nullptr;
    AutomatonObject* da = as_result(d);
    Ref m = need_dfa(Ref::steal(dfa_ops_of(da)->minimize(da, fa::default_partition)));
    return m ? dfa_complement(m.get()) : nullptr;
}

PyObject* automaton_complement(PyObject* automaton) {
    if (fa::is_dfa(automaton)) return dfa_complement(automaton);
    if (fa::is_nfa(automaton)) return nfa_complement(automaton);
    native::err_cannot_convert(automaton, &fa::NFAType);
    return nullptr;
}
