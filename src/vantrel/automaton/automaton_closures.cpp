// Kleene star, positive closure and optional form of an automaton's language: a new NFA
// with a fresh start that has an epsilon move to the old start, and (star and plus) epsilon
// moves from every accepting state back to the fresh start.
#include <string>
#include <vector>
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_ops_util.hpp"

using native::Ref;
using namespace fa::ops;

namespace {

PyObject* automaton_closure_body(PyObject* automaton, int type_) {
    GcPause gc;
    AutomatonObject* a = fa::as_automaton(automaton);
    Ref ident = Ref::steal(PyObject_GetAttr(automaton, NATIVE_STR("id")));
    if (!ident) return nullptr;
    if (ident.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "unsupported operand type(s) for +: 'NoneType' and 'str'");
        return nullptr;
    }
    if (!need_str(ident.get())) return nullptr;

    // the old states under their own ids, as new objects
    std::vector<StateEntry> states;
    if (!read_states(a, &states)) return nullptr;
    Ref copies = Ref::steal(PyDict_New());
    if (!copies) return nullptr;
    for (const StateEntry& e : states) {
        StateObject* q = fa::as_state(e.state.get());
        Ref st = new_state(e.id.get(), q->_value, q->_is_accept != 0);
        if (!st || PyDict_SetItem(copies.get(), e.id.get(), st.get()) < 0) return nullptr;
    }

    Ref start_id = Ref::steal(PyUnicode_FromFormat("%U-kleene-star", ident.get()));
    if (!start_id) return nullptr;
    Ref result = Ref::steal(fa::new_nfa(start_id.get(), start_id.get(), a->_alphabet, type_ == 0 || type_ == 2));
    if (!result) return nullptr;
    AutomatonObject* r = as_result(result);

    std::vector<Transition> trans;
    if (!read_transitions(a, &trans)) return nullptr;
    for (const Transition& t : trans) {
        PyObject* from = lookup(copies.get(), t.from.get());
        PyObject* to = from ? lookup(copies.get(), t.to.get()) : nullptr;
        if (!to || link(r, from, to, t.symbol.get()) < 0) return nullptr;
    }
    std::vector<EpsilonEntry> eps;
    if (!read_epsilons(a, EpsTargets::any_iterable, &eps)) return nullptr;
    for (const EpsilonEntry& e : eps) {
        PyObject* from = lookup(copies.get(), e.from.get());
        if (!from) return nullptr;
        for (const Ref& t : e.targets) {
            PyObject* to = lookup(copies.get(), t.get());
            if (!to || link_epsilon(r, from, to) < 0) return nullptr;
        }
    }
    if (!is_state(a->_start_state)) {
        native::err_cannot_convert(a->_start_state, &fa::StateType);
        return nullptr;
    }
    PyObject* old_start = lookup(copies.get(), fa::state_id(a->_start_state));
    if (!old_start || link_epsilon(r, r->_start_state, old_start) < 0) return nullptr;
    if (type_ == 2) return result.release();

    std::vector<Ref> finals;
    if (!read_finals(automaton, &finals)) return nullptr;
    for (const Ref& f : finals) {
        // a final state the copies do not know enters as a copy of itself
        PyObject* from = PyDict_GetItemWithError(copies.get(), fa::state_id(f.get()));
        if (!from && PyErr_Occurred()) return nullptr;
        Ref own = from ? Ref::borrow(from) : Ref::steal(fa::state_copy(f.get()));
        if (!own || link_epsilon(r, own.get(), r->_start_state) < 0) return nullptr;
    }
    return result.release();
}

}  // namespace

PyObject* automaton_closure(PyObject* automaton, int type_) {
    return guarded([&] { return automaton_closure_body(automaton, type_); });
}
