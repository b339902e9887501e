// Reversal: a new NFA that accepts the reversed words. Transitions are turned around; where
// several sources reach one target on one symbol, the reversed move goes to a temp state
// of that group with epsilon moves to each source.
#include <string>
#include <vector>
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_ops_util.hpp"

using native::Ref;
using namespace fa::ops;

namespace {

// Sources grouped under a key, in the order the groups were first met.
struct Groups {
    Ref index = Ref::steal(PyDict_New());  // key -> position
    std::vector<std::pair<Ref, std::vector<Ref>>> groups;

    bool add(PyObject* key, PyObject* source) {
        if (!index) return false;
        PyObject* pos = PyDict_GetItemWithError(index.get(), key);
        if (!pos) {
            if (PyErr_Occurred()) return false;
            Ref n = Ref::steal(PyLong_FromSize_t(groups.size()));
            if (!n || PyDict_SetItem(index.get(), key, n.get()) < 0) return false;
            groups.emplace_back(Ref::borrow(key), std::vector<Ref>{});
            groups.back().second.push_back(Ref::borrow(source));
            return true;
        }
        // a (source, symbol) pair has one target, so no source comes twice into a group
        groups[PyLong_AsSize_t(pos)].second.push_back(Ref::borrow(source));
        return true;
    }
};

// The members of a group of two or more in the order a set of them yields.
Ref as_set(const std::vector<Ref>& members) {
    Ref s = Ref::steal(PySet_New(nullptr));
    if (!s) return Ref();
    for (const Ref& m : members)
        if (PySet_Add(s.get(), m.get()) < 0) return Ref();
    return s;
}

template <class F>
bool each_member(const std::vector<Ref>& members, F f) {
    if (members.size() == 1) return f(members[0].get());
    Ref s = as_set(members);
    if (!s) return false;
    Ref it = Ref::steal(PyObject_GetIter(s.get()));
    if (!it) return false;
    while (PyObject* m = PyIter_Next(it.get())) {
        Ref hold = Ref::steal(m);
        if (!f(m)) return false;
    }
    return !PyErr_Occurred();
}

// A temp state id no state of the result has: the target's id and "-temp", then
// "-temp-2", "-temp-3", ... when that one is taken (by a state of the automaton, the new
// start or another group's temp state).
Ref temp_id(PyObject* target, PyObject* used) {
    Ref base = Ref::steal(PyUnicode_FromFormat("%U-temp", target));
    if (!base) return Ref();
    Ref id = Ref::borrow(base.get());
    for (int n = 2;; ++n) {
        int taken = PySet_Contains(used, id.get());
        if (taken < 0) return Ref();
        if (!taken) break;
        id = Ref::steal(PyUnicode_FromFormat("%U-%d", base.get(), n));
        if (!id) return Ref();
    }
    return PySet_Add(used, id.get()) < 0 ? Ref() : std::move(id);
}

}  // namespace

namespace {

PyObject* automaton_reverse_body(PyObject* automaton) {
    GcPause gc;
    AutomatonObject* a = fa::as_automaton(automaton);
    std::vector<StateEntry> states;
    if (!read_states(a, &states)) return nullptr;
    if (!is_state(a->_start_state)) {
        native::err_cannot_convert(a->_start_state, &fa::StateType);
        return nullptr;
    }
    PyObject* old_start = fa::state_id(a->_start_state);
    Ref copies = Ref::steal(PyDict_New());
    Ref used = Ref::steal(PySet_New(nullptr));
    if (!copies || !used) return nullptr;
    for (const StateEntry& e : states) {
        int is_start = PyUnicode_Compare(e.id.get(), old_start);
        if (is_start == -1 && PyErr_Occurred()) return nullptr;
        Ref st = new_state(e.id.get(), fa::as_state(e.state.get())->_value, is_start == 0);
        if (!st || PyDict_SetItem(copies.get(), e.id.get(), st.get()) < 0 || PySet_Add(used.get(), e.id.get()) < 0)
            return nullptr;
    }

    Groups by_target;  // (symbol, target id) -> sources
    std::vector<Transition> trans;
    if (!read_transitions(a, &trans)) return nullptr;
    for (const Transition& t : trans) {
        PyObject* source = lookup(copies.get(), t.from.get());
        if (!source) return nullptr;
        Ref key = Ref::steal(PyTuple_Pack(2, t.symbol.get(), t.to.get()));
        if (!key || !by_target.add(key.get(), source)) return nullptr;
    }
    Groups by_eps_target;  // target id -> sources
    std::vector<EpsilonEntry> eps;
    if (!read_epsilons(a, EpsTargets::any_iterable, &eps)) return nullptr;
    for (const EpsilonEntry& e : eps) {
        PyObject* source = lookup(copies.get(), e.from.get());
        if (!source) return nullptr;
        for (const Ref& t : e.targets)
            if (!by_eps_target.add(t.get(), source)) return nullptr;
    }

    Ref ident = Ref::steal(PyObject_GetAttr(automaton, NATIVE_STR("id")));
    if (!ident) return nullptr;
    Ref start_id = Ref::steal(PyUnicode_FromFormat("%S-reverse", ident.get()));
    if (!start_id || PySet_Add(used.get(), start_id.get()) < 0) return nullptr;
    Ref result = Ref::steal(fa::new_nfa(start_id.get(), start_id.get(), a->_alphabet, false));
    if (!result) return nullptr;
    AutomatonObject* r = as_result(result);

    std::vector<Ref> finals;
    if (!read_finals(automaton, &finals)) return nullptr;
    for (const Ref& f : finals) {
        PyObject* to = lookup(copies.get(), fa::state_id(f.get()));
        if (!to || link_epsilon(r, r->_start_state, to) < 0) return nullptr;
    }
    for (const auto& [key, sources] : by_target.groups) {
        PyObject* symbol = PyTuple_GET_ITEM(key.get(), 0);
        PyObject* from = lookup(copies.get(), PyTuple_GET_ITEM(key.get(), 1));
        if (!from) return nullptr;
        if (sources.size() == 1) {
            if (link(r, from, sources[0].get(), symbol) < 0) return nullptr;
            continue;
        }
        Ref tid = temp_id(PyTuple_GET_ITEM(key.get(), 1), used.get());
        Ref temp = tid ? Ref::steal(fa::make_state(tid.get(), tid.get(), false)) : Ref();
        if (!temp || link(r, from, temp.get(), symbol) < 0) return nullptr;
        if (!each_member(sources, [&](PyObject* m) { return link_epsilon(r, temp.get(), m) == 0; })) return nullptr;
    }
    for (const auto& [target, sources] : by_eps_target.groups) {
        PyObject* from = lookup(copies.get(), target.get());
        if (!from) return nullptr;
        if (!each_member(sources, [&](PyObject* m) { return link_epsilon(r, from, m) == 0; })) return nullptr;
    }
    return result.release();
}

}  // namespace

PyObject* automaton_reverse(PyObject* automaton) {
    return guarded([&] { return automaton_reverse_body(automaton); });
}
