// Concatenation of two automata: a new NFA with relabelled copies of both operands, joined by
// epsilon moves from the first operand's accepting states to the second operand's start.
#include <string>
#include <vector>
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_ops_util.hpp"

using native::Ref;
using namespace fa::ops;

namespace {

// Concatenates two automata by copying both under fresh state ids into one new NFA. A Side carries
// one operand, the snapshots read from it, and the map from its old state ids to the new State
// objects. relabel fills that map and has to run first, because start_of, add_transitions and
// add_epsilons resolve states through find. The body then links the new start to the first
// operand's start, copies that operand's moves, joins its accepting states to the second start,
// and copies the second operand. A failing step ends the build, and the Ref holding the partial
// result releases it.
struct Side {
    PyObject* operand;
    PyObject* word;      // "first" or "second"
    Ref identifier;
    Ref old_to_state;    // dict: operand state id -> the result's State
    Content content;

    AutomatonObject* a() const { return fa::as_automaton(operand); }

    // The pointer is borrowed from old_to_state, so it must not be used after the Side is gone.
    PyObject* find(PyObject* old_id) const {
        return lookup_in(old_to_state.get(), old_id, word, identifier.get());
    }
};

// New states for one operand; the first operand's copies never accept.
bool relabel(Side& s, bool keep_accept) {
    s.old_to_state = Ref::steal(PyDict_New());
    if (!s.old_to_state || !read_states(s.a(), &s.content.states)) return false;
    // The leading word keeps the copies apart even when an automaton is concatenated with itself:
    // identifier X gives the prefixes first-X- and second-X-.
    std::string prefix;
    if (!native::append_utf8(prefix, s.word)) return false;
    prefix += '-';
    if (!native::append_utf8(prefix, s.identifier.get())) return false;
    prefix += '-';
    PrefixDigest ids(std::move(prefix));
    for (const StateEntry& e : s.content.states) {
        Ref new_id = ids.of(e.id.get());
        if (!new_id) return false;
        StateObject* q = fa::as_state(e.state.get());
        // If a copy from the first operand accepted, a word of the first language alone would be
        // accepted without its second half.
        Ref st = new_state(new_id.get(), q->_value, keep_accept && q->_is_accept);
        if (!st || PyDict_SetItem(s.old_to_state.get(), e.id.get(), st.get()) < 0) return false;
    }
    return true;
}

bool add_transitions(AutomatonObject* r, Side& s) {
    if (!read_transitions(s.a(), &s.content.transitions)) return false;
    for (const Transition& t : s.content.transitions) {
        PyObject* from = s.find(t.from.get());
        // A failed first look-up leaves `to` null as well, so one test covers both ends.
        PyObject* to = from ? s.find(t.to.get()) : nullptr;
        if (!to || link(r, from, to, t.symbol.get()) < 0) return false;
    }
    return true;
}

// The operand's epsilon map written straight into the result: an entry with no targets
// still enters it, and the completeness flag is left as it is.
bool add_epsilons(AutomatonObject* r, Side& s) {
    if (!read_epsilons(s.a(), EpsTargets::any_iterable, &s.content.epsilons)) return false;
    for (const EpsilonEntry& e : s.content.epsilons) {
        PyObject* from = s.find(e.from.get());
        if (!from || adopt(r, from) < 0) return false;
        // SetItem replaces whatever the result already holds under this id, so epsilon moves added
        // for the same state by other means have to come after this call.
        Ref targets = Ref::steal(PySet_New(nullptr));
        if (!targets || PyDict_SetItem(r->_epsilons, fa::state_id(from), targets.get()) < 0) return false;
        for (const Ref& t : e.targets) {
            PyObject* to = s.find(t.get());
            if (!to || adopt(r, to) < 0 || PySet_Add(targets.get(), fa::state_id(to)) < 0) return false;
        }
    }
    return true;
}

// Needs the map that relabel fills. The type test comes first because state_id reads the object as
// a State.
PyObject* start_of(const Side& s) {
    PyObject* start = s.a()->_start_state;
    if (!is_state(start)) {
        native::err_cannot_convert(start, &fa::StateType);
        return nullptr;
    }
    return s.find(fa::state_id(start));
}

}  // namespace

namespace {

PyObject* automaton_concatenation_body(PyObject* first, PyObject* second) {
    GcPause gc;
    Side one{first, NATIVE_STR("first"), identifier(first), Ref(), {}};
    if (!one.identifier) return nullptr;
    Side two{second, NATIVE_STR("second"), identifier(second), Ref(), {}};
    if (!two.identifier) return nullptr;

    // Operand order is part of the start id: identifiers X and Y give the text CONCAT-X-Y, the
    // reverse gives CONCAT-Y-X.
    std::string text = "CONCAT-";
    if (!native::append_utf8(text, one.identifier.get())) return nullptr;
    text += '-';
    if (!native::append_utf8(text, two.identifier.get())) return nullptr;
    Ref start_id = digest(text);
    if (!start_id) return nullptr;
    Ref alphabet = Ref::steal(PySet_New(nullptr));
    if (!alphabet) return nullptr;
    // The result's alphabet is the union: {a, b} and {b, c} give {a, b, c}.
    for (PyObject* operand : {first, second}) {
        Ref symbols = Ref::steal(PyObject_GetAttr(operand, NATIVE_STR("alphabet")));
        if (!symbols || !add_members(alphabet.get(), symbols.get())) return nullptr;
    }
    Ref result = Ref::steal(fa::new_nfa(start_id.get(), start_id.get(), alphabet.get(), false));
    if (!result) return nullptr;
    AutomatonObject* r = as_result(result);

    if (!relabel(one, false) || !relabel(two, true)) return nullptr;
    PyObject* first_start = start_of(one);
    if (!first_start || link_epsilon(r, r->_start_state, first_start) < 0) return nullptr;
    if (!add_transitions(r, one) || !add_epsilons(r, one)) return nullptr;
    PyObject* second_start = start_of(two);
    std::vector<Ref> finals;
    if (!second_start || !read_finals(first, &finals)) return nullptr;
    // These links follow add_epsilons for the first operand, which would otherwise overwrite the
    // entries of accepting states that have epsilon moves of their own.
    for (const Ref& f : finals) {
        PyObject* from = one.find(fa::state_id(f.get()));
        if (!from || link_epsilon(r, from, second_start) < 0) return nullptr;
    }
    if (!add_transitions(r, two) || !add_epsilons(r, two)) return nullptr;
    return result.release();
}

}  // namespace

PyObject* automaton_concatenation(PyObject* first, PyObject* second) {
    return guarded([&] { return automaton_concatenation_body(first, second); });
}
