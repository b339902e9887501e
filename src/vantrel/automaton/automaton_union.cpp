// Union of a set of automata: a new NFA whose start has an epsilon move into a relabelled
// copy of each member.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_ops_util.hpp"

using native::Ref;
using namespace fa::ops;

namespace {

// One relabelled copy of a member's states. Members whose identifiers are equal have the
// same state ids and flags; they share one copy only when their values agree too, so that
// two token kinds with equal patterns both survive in the union.
struct Copy {
    Ref identifier;
    Ref old_to_state;  // dict: member state id -> the result's State
};

// Whether every state of `states` holds a value equal to the one recorded in `copy`.
bool same_values(const Copy& copy, const std::vector<StateEntry>& states) {
    if (PyDict_GET_SIZE(copy.old_to_state.get()) != static_cast<Py_ssize_t>(states.size())) return false;
    for (const StateEntry& e : states) {
        PyObject* mine = PyDict_GetItemWithError(copy.old_to_state.get(), e.id.get());
        if (!mine) {
            PyErr_Clear();
            return false;
        }
        int eq = PyObject_RichCompareBool(fa::as_state(mine)->_value, fa::as_state(e.state.get())->_value, Py_EQ);
        if (eq < 0) PyErr_Clear();
        if (eq != 1) return false;
    }
    return true;
}

// Fills `copy` with a new State per member state; `prefix` is what the new ids hash before
// "-" and the old id.
bool relabel(Copy& copy, const std::string& prefix, const std::vector<StateEntry>& states) {
    PrefixDigest ids(prefix + '-');
    for (const StateEntry& e : states) {
        Ref new_id = ids.of(e.id.get());
        if (!new_id) return false;
        StateObject* q = fa::as_state(e.state.get());
        Ref st = new_state(new_id.get(), q->_value, q->_is_accept != 0);
        if (!st || PyDict_SetItem(copy.old_to_state.get(), e.id.get(), st.get()) < 0) return false;
    }
    return true;
}

// Replaces the copy's states by ones carrying this member's values (equal ones).
bool take_values(Copy& copy, const std::vector<StateEntry>& states) {
    for (const StateEntry& e : states) {
        PyObject* old = PyDict_GetItemWithError(copy.old_to_state.get(), e.id.get());
        if (!old) return PyErr_Occurred() == nullptr;
        StateObject* q = fa::as_state(e.state.get());
        Ref st = new_state(fa::state_id(old), q->_value, q->_is_accept != 0);
        if (!st || PyDict_SetItem(copy.old_to_state.get(), e.id.get(), st.get()) < 0) return false;
    }
    return true;
}

bool add_member(AutomatonObject* r, AutomatonObject* m, const Copy& c) {
    PyObject* map = c.old_to_state.get();
    if (!is_state(m->_start_state)) {
        native::err_cannot_convert(m->_start_state, &fa::StateType);
        return false;
    }
    PyObject* start = lookup_in(map, fa::state_id(m->_start_state), c.identifier.get());
    if (!start || link_epsilon(r, r->_start_state, start) < 0) return false;
    std::vector<Transition> trans;
    if (!read_transitions(m, &trans)) return false;
    for (const Transition& t : trans) {
        if (!need_str(t.symbol.get())) return false;
        PyObject* from = lookup_in(map, t.from.get(), c.identifier.get());
        PyObject* to = from ? lookup_in(map, t.to.get(), c.identifier.get()) : nullptr;
        if (!to || link(r, from, to, t.symbol.get()) < 0) return false;
    }
    std::vector<EpsilonEntry> eps;
    if (!read_epsilons(m, EpsTargets::set_only, &eps)) return false;
    for (const EpsilonEntry& e : eps) {
        PyObject* from = lookup_in(map, e.from.get(), c.identifier.get());
        if (!from) return false;
        for (const Ref& t : e.targets) {
            PyObject* to = lookup_in(map, t.get(), c.identifier.get());
            if (!to || link_epsilon(r, from, to) < 0) return false;
        }
    }
    return true;
}

}  // namespace

namespace {

PyObject* automaton_union_body(PyObject* automatons) {
    GcPause gc;
    Ref members = Ref::steal(PySequence_List(automatons));
    if (!members) return nullptr;
    Ref symbols = Ref::steal(PySet_New(nullptr));
    if (!symbols) return nullptr;
    std::vector<std::string> identifiers;
    std::vector<Copy> copies;  // in the order of the members that made them
    std::vector<size_t> copy_of;  // per member
    std::unordered_map<std::string, std::vector<size_t>> by_identifier;

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
        PyObject* m = PyList_GET_ITEM(members.get(), i);
        if (!native::element_is(m, &fa::AutomatonType)) return nullptr;
        AutomatonObject* a = fa::as_automaton(m);
        if (!add_members(symbols.get(), a->_alphabet)) return nullptr;
        Ref ident = identifier(m);
        if (!ident) return nullptr;
        std::string text;
        if (!native::append_utf8(text, ident.get())) return nullptr;
        identifiers.push_back(text);
        std::vector<StateEntry> states;
        if (!read_states(a, &states)) return nullptr;

        std::vector<size_t>& group = by_identifier[text];
        bool merged = false;
        for (size_t c : group) {
            if (same_values(copies[c], states)) {
                if (!take_values(copies[c], states)) return nullptr;
                copy_of.push_back(c);
                merged = true;
                break;
            }
        }
        if (merged) continue;
        // a further copy of an identifier already present gets ids of its own
        std::string prefix = text;
        if (!group.empty()) prefix += "#" + std::to_string(group.size());
        Copy c{std::move(ident), Ref::steal(PyDict_New())};
        if (!c.old_to_state || !relabel(c, prefix, states)) return nullptr;
        group.push_back(copies.size());
        copy_of.push_back(copies.size());
        copies.push_back(std::move(c));
    }

    std::sort(identifiers.begin(), identifiers.end());
    std::string start_text = "UNION-";
    for (size_t i = 0; i < identifiers.size(); ++i) {
        if (i) start_text += '-';
        start_text += identifiers[i];
    }
    Ref start_id = digest(start_text);
    if (!start_id) return nullptr;
    Ref result = Ref::steal(fa::new_nfa(start_id.get(), start_id.get(), symbols.get(), false));
    if (!result) return nullptr;
    for (size_t i = 0; i < copy_of.size(); ++i)
        if (!add_member(as_result(result), fa::as_automaton(PyList_GET_ITEM(members.get(), i)), copies[copy_of[i]]))
            return nullptr;
    return result.release();
}

}  // namespace

PyObject* automaton_union(PyObject* automatons) {
    return guarded([&] { return automaton_union_body(automatons); });
}
