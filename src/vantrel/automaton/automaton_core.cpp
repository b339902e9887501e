// Automaton: fields, the shared helpers, transitions, walking state and the properties.
#include <algorithm>
#include <cstring>
#include "vantrel/automaton/automaton_parts.hpp"
#include "vantrel/automaton/automaton_ops.hpp"

using native::Ref;

namespace fa {

// ---- helpers ----

bool ready(AutomatonObject* a) {
    // Fields start as None and can be null after a clear, so each is type-tested here before the
    // bodies use unchecked macros such as PyDict_GET_SIZE on it. _preimages is the one field that
    // may still be None in a usable automaton.
    bool ok = a->_states_by_id && PyDict_CheckExact(a->_states_by_id) && a->_alphabet && PyAnySet_Check(a->_alphabet) &&
              a->_start_state && is_state(a->_start_state) && a->_current_state && is_state(a->_current_state) &&
              a->_trans_func && PyObject_TypeCheck(a->_trans_func, TableType) &&
              reinterpret_cast<TableObject*>(a->_trans_func)->_table &&
              PyDict_Check(reinterpret_cast<TableObject*>(a->_trans_func)->_table) && a->_epsilons &&
              PyDict_Check(a->_epsilons) && a->_closures && PyDict_Check(a->_closures) &&
              a->_transitions_added_while_completing && PyList_Check(a->_transitions_added_while_completing) &&
              a->_fault_id && PyUnicode_Check(a->_fault_id) && a->_preimages &&
              (a->_preimages == Py_None || PyDict_Check(a->_preimages));
    if (!ok)
        PyErr_Format(PyExc_TypeError, "%.200s object is not initialised: its constructor did not run",
                     Py_TYPE(a)->tp_name);
    return ok;
}

// Returns a borrowed dict. A caller that may run script code while using it must take its own
// reference, as really_complete does.
PyObject* table_dict(AutomatonObject* a) {
    PyObject* tf = a->_trans_func;
    if (tf && PyObject_TypeCheck(tf, TableType)) {
        PyObject* d = reinterpret_cast<TableObject*>(tf)->_table;
        if (d && PyDict_Check(d)) return d;
    }
    native::err_none_subscript();
    return nullptr;
}

PyObject* new_table() { return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(TableType)); }

// Memoised results depend on the states and transitions, so code that changes either calls this.
// The type tests let it run on fields that are still None.
void forget_memos(AutomatonObject* a) {
    if (a->_closures && PyDict_Check(a->_closures) && PyDict_GET_SIZE(a->_closures)) PyDict_Clear(a->_closures);
    if (a->_preimages && PyDict_Check(a->_preimages) && PyDict_GET_SIZE(a->_preimages)) PyDict_Clear(a->_preimages);
}

// Compares counts only: 3 states and 2 symbols need 6 entries. It does not look at the keys;
// really_complete does. Without a table the flag stays as it was and the error is cleared, since a
// void function cannot report it.
void refresh_complete(AutomatonObject* a) {
    PyObject* d = table_dict(a);
    if (!d) {
        PyErr_Clear();
        return;
    }
    a->_is_complete = PyDict_GET_SIZE(d) == PyDict_GET_SIZE(a->_states_by_id) * PySet_GET_SIZE(a->_alphabet);
}

// Returns 1 when each pair of state and symbol has an entry, 0 when one is missing, and -1 on
// error.
int really_complete(AutomatonObject* a) {
    // Held: a symbol's __eq__ may run script code that re-initialises the automaton.
    Ref d = Ref::borrow(table_dict(a));
    if (!d) return -1;
    Ref states = Ref::borrow(a->_states_by_id), alphabet = Ref::borrow(a->_alphabet);
    Py_ssize_t wanted = PyDict_GET_SIZE(states.get()) * PySet_GET_SIZE(alphabet.get());
    // Too few entries settle the answer cheaply. Enough entries do not, since some keys may name
    // unknown states or symbols: with 2 states and 2 symbols, 5 entries are complete only if 4 of
    // them are real pairs.
    if (PyDict_GET_SIZE(d.get()) < wanted) return 0;
    // Keys are distinct, so counting the keys made of a state id and an alphabet symbol is
    // counting the covered pairs.
    Py_ssize_t covered = 0, pos = 0;
    PyObject *key, *target;
    while (PyDict_Next(d.get(), &pos, &key, &target)) {
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
        // The membership tests can run script code that removes this entry, which would free the
        // key while its parts are in use.
        Ref hold = Ref::borrow(key);
        int r = PyDict_Contains(states.get(), PyTuple_GET_ITEM(key, 0));
        if (r > 0) r = PySet_Contains(alphabet.get(), PyTuple_GET_ITEM(key, 1));
        if (r < 0) return -1;
        // r is 0 or 1 here, so adding it counts the key exactly when both parts are known.
        covered += r;
    }
    return covered == wanted;
}

// An id that is already present keeps its stored State, whatever value or accept flag the new one
// has. Otherwise a copy goes in, so the automaton does not share the caller's object.
int register_state(AutomatonObject* a, PyObject* state) {
    int has = PyDict_Contains(a->_states_by_id, state_id(state));
    if (has) return has < 0 ? -1 : 0;
    Ref copy = Ref::steal(state_copy(state));
    if (!copy) return -1;
    forget_memos(a);
    return PyDict_SetItem(a->_states_by_id, state_id(state), copy.get());
}

// Unlike register_state, this stores the given object itself and replaces a State already held
// under the same id.
int store_state(AutomatonObject* a, PyObject* state) {
    forget_memos(a);
    return PyDict_SetItem(a->_states_by_id, state_id(state), state);
}

// A low-level store: it checks neither the alphabet nor the states and leaves the completeness
// flag alone, so the caller answers for all three. A second call with the same source and symbol
// replaces the target.
int put_transition(AutomatonObject* a, PyObject* from_id, PyObject* symbol, PyObject* to_id) {
    Ref d = held_table(a);
    if (!d) return -1;
    Ref key = Ref::steal(PyTuple_Pack(2, from_id, symbol));
    if (!key) return -1;
    forget_memos(a);
    return PyDict_SetItem(d.get(), key.get(), to_id);
}

int add_transition_body(AutomatonObject* a, PyObject* from_state, PyObject* to_state, PyObject* symbol) {
    if (!ready(a)) return -1;
    if (!native::element_is(from_state, &StateType) || !native::element_is(to_state, &StateType)) return -1;
    // The tuple owns the source id and the symbol, so both outlive any script code run before the
    // entry is stored.
    Ref key = Ref::steal(PyTuple_Pack(2, state_id(from_state), symbol));
    if (!key) return -1;
    Ref alphabet = Ref::borrow(a->_alphabet);
    int known = PySet_Contains(alphabet.get(), symbol);
    if (known < 0) return -1;
    if (!known) {
        PyErr_Format(PyExc_ValueError, "Symbol %S must be in the alphabet", symbol);
        return -1;
    }
    // Both ends are registered before the entry is written, so that the target id stored in the
    // table can be resolved to a State by next_body.
    if (register_state(a, from_state) < 0 || register_state(a, to_state) < 0) return -1;
    forget_memos(a);
    // Copying a state may run script code that re-initialises the automaton, so the fields are
    // tested again and the table is fetched afresh rather than kept from before.
    if (!ready(a)) return -1;
    // The temporary returned by held_table lives to the end of the statement, which keeps the
    // table alive while the key is hashed and compared.
    if (PyDict_SetItem(held_table(a).get(), key.get(), state_id(to_state)) < 0) return -1;
    refresh_complete(a);
    return 0;
}

// Appends to `out` and accepts str or None as symbols. On failure `out` keeps what was gathered so
// far, so the caller should discard it.
int alphabet_symbols(AutomatonObject* a, std::vector<Ref>* out) {
    Ref it = Ref::steal(PyObject_GetIter(a->_alphabet));
    if (!it) return -1;
    while (PyObject* s = PyIter_Next(it.get())) {
        Ref sym = Ref::steal(s);
        if (s != Py_None && !PyUnicode_Check(s)) {
            native::err_expected("str", s);
            return -1;
        }
        out->push_back(std::move(sym));
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    return PyErr_Occurred() ? -1 : 0;
}

// The digest does not depend on the order of the ids, because they are sorted before joining: b, a
// and a, b both hash the text ab. The views own no text, so the id objects must stay alive until
// the join is done.
PyObject* joined_ids_digest(std::vector<PyObject*> ids) {
    std::vector<std::string_view> texts;
    texts.reserve(ids.size());
    size_t total = 0;
    for (PyObject* id : ids) {
        std::string_view v;
        if (!PyUnicode_Check(id)) {
            native::err_expected("str", id);
            return nullptr;
        }
        if (!native::utf8_of(id, &v)) return nullptr;
        texts.push_back(v);
        total += v.size();
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(texts.begin(), texts.end());
    std::string joined;
    joined.reserve(total);
    for (auto v : texts) joined.append(v);
    return sha256.hexdigest(joined);
}

// Calls through the ops table chosen in automaton_new, so the closure fits the concrete kind of
// automaton. The set test lets callers use set operations on the result without checking again.
PyObject* closure_of(AutomatonObject* a, PyObject* state) {
    Ref r = Ref::steal(a->ops->closure(a, state));
    if (r && !PySet_Check(r.get())) {
        native::err_expected("set", r.get());
        return nullptr;
    }
    return r.release();
}

// ---- operation bodies ----

int has_transition_body(AutomatonObject* self, PyObject* state, PyObject* symbol) {
    // The answer is 1, 0 or -1. Only the id takes part in the look-up, so a State the automaton
    // has never seen simply yields 0.
    if (!ready(self)) return -1;
    if (!native::element_is(state, &StateType)) return -1;
    Ref key = Ref::steal(PyTuple_Pack(2, state_id(state), symbol));
    if (!key) return -1;
    return PyDict_Contains(held_table(self).get(), key.get());
}

// Goes from the pair of state id and symbol to a target id, then from that id to the stored State.
// A miss in either dict raises KeyError with the key that was not found.
PyObject* next_body(AutomatonObject* self, PyObject* state, PyObject* symbol) {
    if (!ready(self)) return nullptr;
    if (!native::element_is(state, &StateType)) return nullptr;
    Ref key = Ref::steal(PyTuple_Pack(2, state_id(state), symbol));
    if (!key) return nullptr;
    // The look-up gives a borrowed target, so it is held before more code can run and drop the
    // table.
    Ref target = Ref::borrow(PyDict_GetItemWithError(held_table(self).get(), key.get()));
    if (!target) {
        if (!PyErr_Occurred()) native::err_key(key.get());
        return nullptr;
    }
    // Hashing or comparing the key may have run script code that replaced the fields, so they are
    // tested again before the states are read.
    if (!ready(self)) return nullptr;
    PyObject* s = PyDict_GetItemWithError(self->_states_by_id, target.get());
    if (!s) {
        if (!PyErr_Occurred()) native::err_key(target.get());
        return nullptr;
    }
    // This is the automaton's own State with a new reference, not a copy as the state properties
    // return.
    return Py_NewRef(s);
}

namespace {

int reset_body(AutomatonObject* self) {
    if (!ready(self)) return -1;
    // The current state becomes the same object as the start state; no copy is made.
    native::assign_borrowed(self->_current_state, self->_start_state);
    self->_is_stuck = 0;
    return 0;
}

int extend_alphabet_body(AutomatonObject* self, PyObject* symbols) {
    if (!ready(self)) return -1;
    if (symbols == Py_None) {
        native::err_none_iterable();
        return -1;
    }
    Ref it = Ref::steal(PyObject_GetIter(symbols));
    if (!it) return -1;
    // Collect first so that a failing member leaves the alphabet unchanged.
    std::vector<Ref> items;
    while (PyObject* s = PyIter_Next(it.get())) items.push_back(Ref::steal(s));
    if (PyErr_Occurred()) return -1;
    // Held: a symbol's __hash__ or __eq__ is script code that may re-initialise us.
    Ref alphabet = Ref::borrow(self->_alphabet);
    // Duplicates do not change the size, so comparing sizes shows whether a symbol was really new.
    // With 2 states, 1 symbol and 2 entries the automaton is complete; one new symbol raises the
    // need to 4 entries and the flag drops.
    Py_ssize_t before = PySet_GET_SIZE(alphabet.get());
    for (const Ref& s : items)
        if (PySet_Add(alphabet.get(), s.get()) < 0) return -1;
    // New symbols leave states without transitions on them: the flag must follow.
    if (PySet_GET_SIZE(alphabet.get()) != before) refresh_complete(self);
    return 0;
}

// ---- methods (the script's door runs the body) and slots (dispatch to overrides) ----

PyObject* add_transition_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<3> params{"add_transition", {"from_state", "to_state", "symbol"}};
    std::array<PyObject*, 3> a;
    // bind fills `a`, so it must succeed before the checks read it; the short circuit guarantees
    // that order.
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], &StateType, "from_state", false) ||
        !native::check_instance(a[1], &StateType, "to_state", false) || !native::check_str(a[2], "symbol", true))
        return nullptr;
    // The method runs the body, not the slot. An override that calls the base method would
    // otherwise be found again by the slot and recurse without end.
    if (add_transition_body(as_automaton(self), a[0], a[1], a[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* has_transition_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"has_transition", {"state", "symbol"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], &StateType, "state", false) ||
        !native::check_str(a[1], "symbol", true))
        return nullptr;
    int r = has_transition_body(as_automaton(self), a[0], a[1]);
    // The error value has to be caught first, as PyBool_FromLong would turn -1 into True.
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyObject* next_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<2> params{"next", {"state", "symbol"}};
    std::array<PyObject*, 2> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], &StateType, "state", false) ||
        !native::check_str(a[1], "symbol", true))
        return nullptr;
    return next_body(as_automaton(self), a[0], a[1]);
}

PyObject* reset_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("reset", nargs, kwnames) || reset_body(as_automaton(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* extend_alphabet_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"extend_alphabet", {"symbols"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_set(a[0], "symbols", true)) return nullptr;
    if (extend_alphabet_body(as_automaton(self), a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Looks for a script method that replaces `method`, the native function the name is bound to by
// default. Positive means found, with the callable in `fn`; 0 means the native body applies;
// negative means an error.
template <class M>
int find(AutomatonObject* self, PyObject* name, M method, Ref* fn) {
    return native::find_override(reinterpret_cast<PyObject*>(self), name, reinterpret_cast<const void*>(method), fn);
}

// Reduces an override's result to success or failure; the returned value itself is dropped.
int status(Ref r) { return r ? 0 : -1; }

}  // namespace

// Tells callers whether a subclass replaces the named operation: positive if so, 0 if not, -1 on
// error. The callable is found but not handed out. A name outside the table raises SystemError, so
// an operation needs an entry here before it can be asked about.
int script_overrides(AutomatonObject* self, const char* op) {
    struct Known {
        const char* name;
        const void* own;
    };
    static const Known known[] = {{"next", reinterpret_cast<const void*>(next_method)},
                                  {"closure", reinterpret_cast<const void*>(closure_method)},
                                  {"make_complete", reinterpret_cast<const void*>(make_complete_method)},
                                  {"restore_to_before_complete", reinterpret_cast<const void*>(restore_method)}};
    for (const Known& k : known) {
        if (strcmp(k.name, op) != 0) continue;
        Ref name = Ref::steal(PyUnicode_FromString(op));
        Ref fn;
        return name ? native::find_override(reinterpret_cast<PyObject*>(self), name.get(), k.own, &fn) : -1;
    }
    PyErr_Format(PyExc_SystemError, "no such operation: %s", op);
    return -1;
}

// Native callers come through the slots so that a script subclass's override takes effect. Without
// one, the body runs directly and no script call is made.
int add_transition_slot(AutomatonObject* self, PyObject* from_state, PyObject* to_state, PyObject* symbol) {
    Ref fn;
    int found = find(self, NATIVE_STR("add_transition"), add_transition_method, &fn);
    if (found) return found < 0 ? -1 : status(native::call_override(fn, from_state, to_state, symbol));
    return add_transition_body(self, from_state, to_state, symbol);
}

int has_transition_slot(AutomatonObject* self, PyObject* state, PyObject* symbol) {
    Ref fn;
    int found = find(self, NATIVE_STR("has_transition"), has_transition_method, &fn);
    if (found < 0) return -1;
    if (found) {
        Ref r = native::call_override(fn, state, symbol);
        // An override may return any object, so its truth value is taken, and a failing __bool__
        // comes back as -1.
        return r ? PyObject_IsTrue(r.get()) : -1;
    }
    return has_transition_body(self, state, symbol);
}

PyObject* next_slot(AutomatonObject* self, PyObject* state, PyObject* symbol) {
    Ref fn;
    int found = find(self, NATIVE_STR("next"), next_method, &fn);
    if (found < 0) return nullptr;
    // Native code reads the result as a State, so what an override returns is checked against
    // StateType first.
    if (found) return native::result_instance(native::call_override(fn, state, symbol), &StateType);
    return next_body(self, state, symbol);
}

int reset_slot(AutomatonObject* self) {
    Ref fn;
    int found = find(self, NATIVE_STR("reset"), reset_method, &fn);
    if (found) return found < 0 ? -1 : status(native::call_override(fn));
    return reset_body(self);
}

int extend_alphabet_slot(AutomatonObject* self, PyObject* symbols) {
    Ref fn;
    int found = find(self, NATIVE_STR("extend_alphabet"), extend_alphabet_method, &fn);
    if (found) return found < 0 ? -1 : status(native::call_override(fn, symbols));
    return extend_alphabet_body(self, symbols);
}

int make_complete_slot(AutomatonObject* self) {
    Ref fn;
    int found = find(self, NATIVE_STR("make_complete"), make_complete_method, &fn);
    if (found) return found < 0 ? -1 : status(native::call_override(fn));
    return make_complete_body(self);
}

int restore_slot(AutomatonObject* self) {
    Ref fn;
    int found = find(self, NATIVE_STR("restore_to_before_complete"), restore_method, &fn);
    if (found) return found < 0 ? -1 : status(native::call_override(fn));
    return restore_body(self);
}

// An override's result is checked to be a set, while the native body's result is passed on as it
// is.
PyObject* closure_slot(AutomatonObject* self, PyObject* state) {
    Ref fn;
    int found = find(self, NATIVE_STR("closure"), closure_method, &fn);
    if (found < 0) return nullptr;
    if (found) return native::result_set(native::call_override(fn, state));
    return closure_body(self, state);
}

namespace {

// ---- the type ----

PyObject* automaton_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc hands back zeroed memory, so the flags start at 0 without being set here.
    auto* a = reinterpret_cast<AutomatonObject*>(type->tp_alloc(type, 0));
    if (!a) return nullptr;
    // The test is for subtypes, so a script class derived from DFA or NFA gets the table of its
    // native base.
    if (PyType_IsSubtype(type, &DFAType))
        a->ops = &dfa_ops.base;
    else if (PyType_IsSubtype(type, &NFAType))
        a->ops = &nfa_ops.base;
    else
        a->ops = &automaton_ops;
    // With None in each object field, use before initialisation is caught by ready and reported as
    // a TypeError. A new owned field belongs in this list, in automaton_traverse and in
    // automaton_clear.
    for (PyObject** f : {&a->_states_by_id, &a->_alphabet, &a->_start_state, &a->_current_state, &a->_trans_func,
                         &a->_epsilons, &a->_closures, &a->_transitions_added_while_completing, &a->_fault_id,
                         &a->_preimages})
        *f = native::none_ref();
    return reinterpret_cast<PyObject*>(a);
}

// This initialiser fails even with correct arguments, so only a subclass that supplies its own
// __init__ can be constructed. Unexpected arguments are reported before the general refusal.
int automaton_init(PyObject*, PyObject* args, PyObject* kwds) {
    if (!native::no_args("__init__", args, kwds)) return -1;
    PyErr_SetString(PyExc_ValueError, "Can not instance this class");
    return -1;
}

// Each reference the object owns is visited; one left out would hide cycles through it from the
// collector, and they would never be freed.
int automaton_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* a = as_automaton(self);
    Py_VISIT(a->_states_by_id);
    Py_VISIT(a->_alphabet);
    Py_VISIT(a->_start_state);
    Py_VISIT(a->_current_state);
    Py_VISIT(a->_trans_func);
    Py_VISIT(a->_epsilons);
    Py_VISIT(a->_closures);
    Py_VISIT(a->_transitions_added_while_completing);
    Py_VISIT(a->_fault_id);
    Py_VISIT(a->_preimages);
    return 0;
}

// Also serves deallocation. Py_CLEAR sets a field to null before dropping the reference, so code
// run by that drop never sees a dangling pointer.
int automaton_clear(PyObject* self) {
    auto* a = as_automaton(self);
    Py_CLEAR(a->_states_by_id);
    Py_CLEAR(a->_alphabet);
    Py_CLEAR(a->_start_state);
    Py_CLEAR(a->_current_state);
    Py_CLEAR(a->_trans_func);
    Py_CLEAR(a->_epsilons);
    Py_CLEAR(a->_closures);
    Py_CLEAR(a->_transitions_added_while_completing);
    Py_CLEAR(a->_fault_id);
    Py_CLEAR(a->_preimages);
    return 0;
}

// ---- properties ----

PyObject* get_alphabet(PyObject* self, void*) {
    auto* a = as_automaton(self);
    // Returns a new set, so changing it from script does not alter the automaton or leave its
    // completeness flag stale.
    return ready(a) ? PySet_New(a->_alphabet) : nullptr;
}

// Builds a new set of copied States, either all of them or just the accepting ones, so edits made
// by script do not reach the stored states.
PyObject* copies_of_states(AutomatonObject* a, bool finals_only) {
    if (!ready(a)) return nullptr;
    Ref result = Ref::steal(PySet_New(nullptr));
    if (!result) return nullptr;
    // Held: copying a state may call a replaced `sha256`, which may re-initialise us.
    Ref states = Ref::borrow(a->_states_by_id);
    Py_ssize_t pos = 0;
    PyObject *id, *state;
    while (PyDict_Next(states.get(), &pos, &id, &state)) {
        // The cast in as_state is unchecked, so a foreign object in the dict has to be refused
        // before its accept flag is read.
        if (!native::element_is(state, &StateType)) return nullptr;
        if (finals_only && !as_state(state)->_is_accept) continue;
        Ref copy = Ref::steal(state_copy(state));
        if (!copy || PySet_Add(result.get(), copy.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* get_states(PyObject* self, void*) { return copies_of_states(as_automaton(self), false); }
PyObject* get_finals(PyObject* self, void*) { return copies_of_states(as_automaton(self), true); }

PyObject* get_start_state(PyObject* self, void*) {
    auto* a = as_automaton(self);
    return ready(a) ? state_copy(a->_start_state) : nullptr;
}

PyObject* get_current_state(PyObject* self, void*) {
    auto* a = as_automaton(self);
    return ready(a) ? state_copy(a->_current_state) : nullptr;
}

PyObject* get_transition_function(PyObject* self, void*) {
    auto* a = as_automaton(self);
    if (!ready(a)) return nullptr;
    auto* t = reinterpret_cast<TableObject*>(a->_trans_func);
    // Keeps the table object alive while to_dict runs, in case that call leads to the automaton
    // being re-initialised.
    Ref hold = Ref::borrow(a->_trans_func);
    return t->ops->to_dict(t);
}

PyObject* get_epsilon_transitions(PyObject* self, void*) {
    auto* a = as_automaton(self);
    if (!ready(a)) return nullptr;
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    // Held: a target collection that is no set (from create_nfa) is iterated by script code.
    Ref epsilons = Ref::borrow(a->_epsilons);
    Py_ssize_t pos = 0;
    PyObject *id, *targets;
    while (PyDict_Next(epsilons.get(), &pos, &id, &targets)) {
        // Iterating the targets can run script code that removes this entry, so both borrowed
        // parts are held until the copy is stored.
        Ref hold_id = Ref::borrow(id), hold_targets = Ref::borrow(targets);
        Ref copy = Ref::steal(PySet_New(targets));
        if (!copy || PyDict_SetItem(result.get(), id, copy.get()) < 0) return nullptr;
    }
    return result.release();
}

// Reports the stored flag without recounting. It is a plain integer that exists from allocation,
// so no ready test is needed.
PyObject* get_is_complete(PyObject* self, void*) { return PyBool_FromLong(as_automaton(self)->_is_complete); }

// The cast goes through a plain function type because the handlers take four arguments, which
// PyCFunction does not describe. The flags tell the interpreter the real signature, so a handler
// listed with this macro must use it.
#define METHOD(name, fn) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr}

PyMethodDef automaton_methods[] = {
    METHOD("add_transition", add_transition_method),
    METHOD("has_transition", has_transition_method),
    METHOD("next", next_method),
    METHOD("reset", reset_method),
    METHOD("closure", closure_method),
    METHOD("make_complete", make_complete_method),
    METHOD("restore_to_before_complete", restore_method),
    METHOD("extend_alphabet", extend_alphabet_method),
    {nullptr, nullptr, 0, nullptr}};

// The setters are null, so script can read these attributes but not assign them.
PyGetSetDef automaton_getset[] = {
    {"alphabet", get_alphabet, nullptr, nullptr, nullptr},
    {"start_state", get_start_state, nullptr, nullptr, nullptr},
    {"current_state", get_current_state, nullptr, nullptr, nullptr},
    {"states", get_states, nullptr, nullptr, nullptr},
    {"finals", get_finals, nullptr, nullptr, nullptr},
    {"is_complete", get_is_complete, nullptr, nullptr, nullptr},
    {"transition_function", get_transition_function, nullptr, nullptr, nullptr},
    {"epsilon_transitions", get_epsilon_transitions, nullptr, nullptr, nullptr},
    {"id", automaton_get_id, nullptr, kAutomatonIdDoc, nullptr},
    {"is_empty", automaton_get_is_empty, nullptr, kAutomatonIsEmptyDoc, nullptr},
    {"is_finite", automaton_get_is_finite, nullptr, kAutomatonIsFiniteDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyNumberMethods automaton_number = {};

}  // namespace

// Fills in the type's slots and has to run before PyType_Ready, which reads them to build the
// type.
void setup_automaton_type(PyTypeObject* t) {
    // These three entries serve the script operators |, & and +.
    automaton_number.nb_or = automaton_nb_or;
    automaton_number.nb_and = automaton_nb_and;
    automaton_number.nb_add = automaton_nb_add;
    t->tp_name = "vantrel.automaton.automaton.Automaton";
    t->tp_doc = "Base class for automaton definition";
    t->tp_basicsize = sizeof(AutomatonObject);
    // Allowing subclasses is what makes the override look-up in the slots necessary. The GC flag
    // in turn requires the traverse function set below.
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t->tp_new = automaton_new;
    t->tp_init = automaton_init;
    t->tp_dealloc = native::gc_dealloc<automaton_clear>;
    t->tp_traverse = automaton_traverse;
    t->tp_clear = automaton_clear;
    t->tp_methods = automaton_methods;
    t->tp_getset = automaton_getset;
    t->tp_as_number = &automaton_number;
}

}  // namespace fa
