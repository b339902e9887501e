// Helpers of the automaton operations (words, union, concatenation, closures, reversal,
// intersection, complement, identifiers): reading an operand's content once with the checks
// the operations share, and building results by adopting freshly made states.
#pragma once
#include <new>
#include <string>
#include <utility>
#include <vector>
#include "native/gc.hpp"
#include "vantrel/automaton/automaton_internal.hpp"

namespace fa::ops {

using native::Ref;
using fa::is_state;

// ---- reading operands ----

// `o` must be exactly a str: "Expected str, got ...".
inline bool need_str(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return true;
    native::err_expected("str", o);
    return false;
}

// A dict field of an automaton; None (the constructor never ran) raises TypeError.
inline PyObject* dict_field(AutomatonObject* a, PyObject* field) {
    if (field && PyDict_Check(field)) return field;
    if (field && field != Py_None) {
        native::err_expected("dict", field);
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%.200s object is not initialised: its constructor did not run",
                 Py_TYPE(a)->tp_name);
    return nullptr;
}

// The identifier of an operand: its `id` attribute, so that a script override is honoured.
// Anything but a str raises "Expected str, got ...".
inline Ref identifier(PyObject* a) {
    Ref id = Ref::steal(PyObject_GetAttr(a, NATIVE_STR("id")));
    if (id && !need_str(id.get())) return Ref();
    return id;
}

struct StateEntry {
    Ref id;     // key of _states_by_id
    Ref state;  // the State under it
};

struct Transition {
    Ref from, symbol, to;
};

struct EpsilonEntry {
    Ref from;
    std::vector<Ref> targets;  // in the collection's iteration order
};

// A snapshot of an automaton's states, transitions and epsilon moves, taken in one pass and
// holding its own references (script code run later cannot pull objects from under it).
struct Content {
    std::vector<StateEntry> states;
    std::vector<Transition> transitions;
    std::vector<EpsilonEntry> epsilons;
};

// Epsilon target collections: exactly a set, or any iterable of ids.
enum class EpsTargets { set_only, any_iterable };

inline bool read_states(AutomatonObject* a, std::vector<StateEntry>* out) {
    PyObject* d = dict_field(a, a->_states_by_id);
    if (!d) return false;
    out->reserve(static_cast<size_t>(PyDict_GET_SIZE(d)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!need_str(k) || !native::element_is(v, &StateType)) return false;
        out->push_back({Ref::borrow(k), Ref::borrow(v)});
    }
    return true;
}

// Transitions: keys must be tuples of two, targets str; symbols are str or None.
inline bool read_transitions(AutomatonObject* a, std::vector<Transition>* out) {
    PyObject* d = table_dict(a);
    if (!d) return false;
    out->reserve(static_cast<size_t>(PyDict_GET_SIZE(d)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyTuple_CheckExact(k)) {
            native::err_expected("tuple", k);
            return false;
        }
        if (PyTuple_GET_SIZE(k) < 2) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return false;
        }
        PyObject* from = PyTuple_GET_ITEM(k, 0);
        PyObject* sym = PyTuple_GET_ITEM(k, 1);
        if (!need_str(from) || !need_str(v)) return false;
        out->push_back({Ref::borrow(from), Ref::borrow(sym), Ref::borrow(v)});
    }
    return true;
}

inline bool read_epsilons(AutomatonObject* a, EpsTargets rule, std::vector<EpsilonEntry>* out) {
    // Held: iterating a target collection that is no set runs script code.
    Ref d = Ref::borrow(dict_field(a, a->_epsilons));
    if (!d) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d.get(), &pos, &k, &v)) {
        if (!need_str(k)) return false;
        if (rule == EpsTargets::set_only && !PySet_Check(v)) {
            native::err_expected("set", v);
            return false;
        }
        if (v == Py_None) {
            native::err_none_iterable();
            return false;
        }
        EpsilonEntry e{Ref::borrow(k), {}};
        Ref hold = Ref::borrow(v);
        Ref it = Ref::steal(PyObject_GetIter(v));
        if (!it) return false;
        while (PyObject* t = PyIter_Next(it.get())) {
            Ref target = Ref::steal(t);
            if (!need_str(t)) return false;
            e.targets.push_back(std::move(target));
        }
        if (PyErr_Occurred()) return false;
        out->push_back(std::move(e));
    }
    return true;
}

inline bool read_content(AutomatonObject* a, EpsTargets rule, Content* out) {
    return read_states(a, &out->states) && read_transitions(a, &out->transitions) &&
           read_epsilons(a, rule, &out->epsilons);
}

// The accepting states as the `finals` property yields them (a set of state copies, in the
// set's order); read through the attribute so that a script override takes part.
inline bool read_finals(PyObject* a, std::vector<Ref>* out) {
    Ref finals = Ref::steal(PyObject_GetAttr(a, NATIVE_STR("finals")));
    if (!finals) return false;
    Ref it = Ref::steal(PyObject_GetIter(finals.get()));
    if (!it) return false;
    while (PyObject* s = PyIter_Next(it.get())) {
        Ref st = Ref::steal(s);
        if (!native::element_is(s, &StateType)) return false;
        out->push_back(std::move(st));
    }
    return !PyErr_Occurred();
}

// Adds every member of an iterable (an automaton's alphabet) to `into`.
inline bool add_members(PyObject* into, PyObject* iterable) {
    if (!iterable || iterable == Py_None) {
        native::err_none_iterable();
        return false;
    }
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) return false;
    while (PyObject* x = PyIter_Next(it.get())) {
        Ref item = Ref::steal(x);
        if (PySet_Add(into, x) < 0) return false;
    }
    return !PyErr_Occurred();
}

// ---- building results ----

using native::GcPause;

// A new State with a copied value (a set becomes a new plain set).
inline Ref new_state(PyObject* id, PyObject* value, bool accept) {
    Ref v = Ref::steal(copy_value(value));
    if (!v) return Ref();
    return Ref::steal(make_state(id, v.get(), accept));
}

// The lowercase hex digest of `text` by the module's `sha256`, as a new str.
inline Ref digest(const std::string& text) { return Ref::steal(sha256.hexdigest(text)); }

// Digests of many texts that share one prefix (a relabelling hashes its prefix before every
// old id): with the standard function the prefix's blocks are hashed once and each text
// resumes from that state.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class PrefixDigest {
public:
    explicit PrefixDigest(std::string prefix) : prefix_(std::move(prefix)), native_(sha256.is_standard()) {
        if (native_) {
            SHA256_Init(&ctx_);
            SHA256_Update(&ctx_, prefix_.data(), prefix_.size());
            native::count_prefix(prefix_.size());
        }
    }

    // The digest of the prefix followed by the UTF-8 of `s`, as a new str.
    Ref of(PyObject* s) {
        std::string_view tail;
        if (!native::utf8_of(s, &tail)) return Ref();
        if (!native_) {
            text_.assign(prefix_);
            text_.append(tail);
            return digest(text_);
        }
        SHA256_CTX ctx = ctx_;
        SHA256_Update(&ctx, tail.data(), tail.size());
        native::count_prefixed_digest(prefix_.size(), tail.size());
        unsigned char d[32];
        SHA256_Final(d, &ctx);
        char hex[64];
        native::hex_of_digest(d, hex);
        return Ref::steal(PyUnicode_FromStringAndSize(hex, 64));
    }

private:
    std::string prefix_, text_;
    bool native_;
    SHA256_CTX ctx_;
};
#pragma GCC diagnostic pop

// "Symbol <symbol> must be in the alphabet", as add_transition words it.
inline int err_symbol(PyObject* symbol) {
    PyErr_Format(PyExc_ValueError, "Symbol %S must be in the alphabet", symbol);
    return -1;
}

// Registers `state` itself under its id unless that id is held. The operations hand only
// states they made for the result, so adopting one is the same as registering a copy.
inline int adopt(AutomatonObject* r, PyObject* state) {
    int has = PyDict_Contains(r->_states_by_id, state_id(state));
    if (has < 0) return -1;
    if (has) return 0;
    return PyDict_SetItem(r->_states_by_id, state_id(state), state);
}

// add_transition on a result being built: the alphabet check, both endpoints registered (the
// source first), the entry stored, the completeness flag refreshed.
inline int link(AutomatonObject* r, PyObject* from, PyObject* to, PyObject* symbol) {
    int in = PySet_Contains(r->_alphabet, symbol);
    if (in < 0) return -1;
    if (!in) return err_symbol(symbol);
    if (adopt(r, from) < 0 || adopt(r, to) < 0) return -1;
    if (put_transition(r, state_id(from), symbol, state_id(to)) < 0) return -1;
    refresh_complete(r);
    return 0;
}

// add_epsilon_transition on a result being built.
inline int link_epsilon(AutomatonObject* r, PyObject* from, PyObject* to) {
    if (adopt(r, from) < 0 || adopt(r, to) < 0) return -1;
    if (put_epsilon(r, state_id(from), state_id(to)) < 0) return -1;
    refresh_complete(r);
    return 0;
}

// Looks `key` up in a dict filled by the operation (borrowed); a miss raises KeyError(key).
inline PyObject* lookup(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && !PyErr_Occurred()) native::err_key(key);
    return v;
}

// The same, but a miss raises KeyError with the tuple (parts..., key).
template <class... P>
PyObject* lookup_in(PyObject* dict, PyObject* key, P... parts) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && !PyErr_Occurred()) {
        Ref k = Ref::steal(PyTuple_Pack(sizeof...(P) + 1, parts..., key));
        if (k) native::err_key(k.get());
    }
    return v;
}

inline AutomatonObject* as_result(const Ref& r) { return as_automaton(r.get()); }

// Runs an operation body so that no C++ exception reaches the interpreter.
template <class F>
PyObject* guarded(F body) {
    return native::guarded("in an automaton operation", body);
}

}  // namespace fa::ops
