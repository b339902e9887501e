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

// The relabelling of one identifier: member state id -> new id. Members with equal
// identifiers have the same state ids, so they share one relabelling.
struct Copy {
    Ref identifier;
    Ref old_to_new;  // dict: member state id -> new id
};

// Records a new State per member state under its new id, replacing an earlier one there:
// a state shared by members of equal identifiers takes the value of the member seen last.
bool relabel(Copy& copy, PyObject* by_new_id, const std::string& prefix, const std::vector<StateEntry>& states) {
    for (const StateEntry& e : states) {
        std::string text = prefix;
        text += '-';
        if (!native::append_utf8(text, e.id.get())) return false;
        Ref new_id = digest(text);
        if (!new_id) return false;
        StateObject* q = fa::as_state(e.state.get());
        Ref st = new_state(new_id.get(), q->_value, q->_is_accept != 0);
        if (!st || PyDict_SetItem(copy.old_to_new.get(), e.id.get(), new_id.get()) < 0 ||
            PyDict_SetItem(by_new_id, new_id.get(), st.get()) < 0)
            return false;
    }
    return true;
}

// The result's State for a member state id: through the member's relabelling, then the
// states by new id. A miss raises KeyError((identifier, old id)).
PyObject* find(const Copy& c, PyObject* by_new_id, PyObject* old_id) {
    PyObject* new_id = lookup_in(c.old_to_new.get(), old_id, c.identifier.get());
    return new_id ? lookup(by_new_id, new_id) : nullptr;
}

bool add_member(AutomatonObject* r, AutomatonObject* m, const Copy& c, PyObject* map) {
    if (!is_state(m->_start_state)) {
        native::err_cannot_convert(m->_start_state, &fa::StateType);
        return false;
    }
    PyObject* start = find(c, map, fa::state_id(m->_start_state));
    if (!start || link_epsilon(r, r->_start_state, start) < 0) return false;
    std::vector<Transition> trans;
    if (!read_transitions(m, &trans)) return false;
    for (const Transition& t : trans) {
        if (!need_str(t.symbol.get())) return false;
        PyObject* from = find(c, map, t.from.get());
        PyObject* to = from ? find(c, map, t.to.get()) : nullptr;
        if (!to || link(r, from, to, t.symbol.get()) < 0) return false;
    }
    std::vector<EpsilonEntry> eps;
    if (!read_epsilons(m, EpsTargets::set_only, &eps)) return false;
    for (const EpsilonEntry& e : eps) {
        PyObject* from = find(c, map, e.from.get());
        if (!from) return false;
        for (const Ref& t : e.targets) {
            PyObject* to = find(c, map, t.get());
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
    std::unordered_map<std::string, size_t> by_identifier;  // identifier -> its Copy
    Ref by_new_id = Ref::steal(PyDict_New());  // new id -> the result's State
    if (!by_new_id) return nullptr;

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

        auto known = by_identifier.find(text);
        if (known == by_identifier.end()) {
            known = by_identifier.emplace(text, copies.size()).first;
            copies.push_back(Copy{std::move(ident), Ref::steal(PyDict_New())});
            if (!copies.back().old_to_new) return nullptr;
        }
        copy_of.push_back(known->second);
        if (!relabel(copies[known->second], by_new_id.get(), text, states)) return nullptr;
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
        if (!add_member(as_result(result), fa::as_automaton(PyList_GET_ITEM(members.get(), i)), copies[copy_of[i]], by_new_id.get()))
            return nullptr;
    return result.release();
}

}  // namespace

PyObject* automaton_union(PyObject* automatons) {
    return guarded([&] { return automaton_union_body(automatons); });
}
