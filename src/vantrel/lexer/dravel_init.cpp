// BaseLexer: loading text, registering token automata, and building the combined DFA.
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "native/gc.hpp"
#include "vantrel/lexer/dravel_internal.hpp"

using native::Ref;

namespace dravel {

namespace {

// A field that must hold a dict (or set) for an operation; a half-built lexer has None.
bool has_dict(BaseLexerObject* self, PyObject* field) {
    if (field && PyDict_Check(field)) return true;
    not_constructed(self);
    return false;
}

PyObject* state_value(PyObject* s) { return as_state(s)->_value ? as_state(s)->_value : Py_None; }

// The kinds an accepting state of the determinised union stands for: the kinds among its
// members' values, one level down when a member's value is a set.
int collect_kinds(PyObject* value, PyObject* enum_type, PyObject* kinds) {
    Ref members = Ref::steal(PySequence_List(value));
    if (!members) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
        PyObject* m = PyList_GET_ITEM(members.get(), i);
        if (!is_state(m)) continue;
        Ref v = Ref::borrow(state_value(m));
        if (PySet_Check(v.get())) {
            Ref inner = Ref::steal(PySequence_List(v.get()));
            if (!inner) return -1;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(inner.get()); ++j) {
                PyObject* n = PyList_GET_ITEM(inner.get(), j);
                if (!is_state(n)) continue;
                Ref nv = Ref::borrow(state_value(n));
                int r = PyObject_IsInstance(nv.get(), enum_type);
                if (r < 0 || (r && PySet_Add(kinds, nv.get()) < 0)) return -1;
            }
        } else {
            int r = PyObject_IsInstance(v.get(), enum_type);
            if (r < 0 || (r && PySet_Add(kinds, v.get()) < 0)) return -1;
        }
    }
    return 0;
}

// Initial partition of `d`: one block per kind set of the accepting states, in order of first
// appearance, then the non-accepting states.
Ref initial_partition(BaseLexerObject* self, AutomatonObject* d) {
    if (!d->_states_by_id || !PyDict_Check(d->_states_by_id)) {
        PyErr_SetString(PyExc_TypeError, "the determinised union has no state table");
        return Ref();
    }
    Ref enum_type = Ref::borrow(self->_enum_type);
    Ref states = Ref::steal(PyDict_Values(d->_states_by_id));
    Ref blocks = Ref::steal(PyList_New(0));
    Ref block_of = Ref::steal(PyDict_New());  // frozenset of kinds -> block
    Ref rejecting = Ref::steal(PySet_New(nullptr));
    if (!states || !blocks || !block_of || !rejecting) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.get()); ++i) {
        PyObject* s = PyList_GET_ITEM(states.get(), i);
        if (!native::element_is(s, automata.State)) return Ref();
        if (!as_state(s)->_is_accept) {
            if (PySet_Add(rejecting.get(), s) < 0) return Ref();
            continue;
        }
        Ref kinds = Ref::steal(PySet_New(nullptr));
        if (!kinds || collect_kinds(state_value(s), enum_type.get(), kinds.get()) < 0) return Ref();
        Ref key = Ref::steal(PyFrozenSet_New(kinds.get()));
        if (!key) return Ref();
        PyObject* block = PyDict_GetItemWithError(block_of.get(), key.get());
        if (!block) {
            if (PyErr_Occurred()) return Ref();
            Ref fresh = Ref::steal(PySet_New(nullptr));
            if (!fresh || PyDict_SetItem(block_of.get(), key.get(), fresh.get()) < 0 ||
                PyList_Append(blocks.get(), fresh.get()) < 0)
                return Ref();
            block = fresh.get();
        }
        if (PySet_Add(block, s) < 0) return Ref();
    }
    if (PyList_Append(blocks.get(), rejecting.get()) < 0) return Ref();
    return blocks;
}

// The ids of `dfa`'s states that have a transition leading elsewhere: no such state is a
// fault state. One pass over the table instead of one per tested state.
Ref leaving_ids(AutomatonObject* dfa) {
    PyObject* table = nullptr;
    if (dfa->_trans_func && PyObject_TypeCheck(dfa->_trans_func, TableClass))
        table = reinterpret_cast<TableObject*>(dfa->_trans_func)->_table;
    if (!table || !PyDict_Check(table)) {
        PyErr_Format(PyExc_TypeError, "%.200s object has no transition table", Py_TYPE(dfa)->tp_name);
        return Ref();
    }
    Ref hold = Ref::borrow(table);
    Ref result = Ref::steal(PySet_New(nullptr));
    if (!result) return Ref();
    // Exact str ids compare without running any script, so the table is read in place; any
    // other entry sends the whole reading through a copy of its items.
    {
        Py_ssize_t pos = 0;
        PyObject *key, *to;
        PyObject* last_added = nullptr;  // a state's entries mostly come one after another
        bool plain = true;
        while (plain && PyDict_Next(table, &pos, &key, &to)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) < 1) continue;
            PyObject* from = PyTuple_GET_ITEM(key, 0);
            if (!PyUnicode_CheckExact(from) || !PyUnicode_CheckExact(to)) {
                plain = false;
                break;
            }
            if (from == last_added || to == from || PyUnicode_Compare(to, from) == 0) continue;
            if (PySet_Add(result.get(), from) < 0) return Ref();
            last_added = from;
        }
        if (plain) return result;
        if (PySet_Clear(result.get()) < 0) return Ref();
    }
    Ref items = Ref::steal(PyDict_Items(table));
    if (!items) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* to = PyTuple_GET_ITEM(item, 1);
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) < 1) continue;
        PyObject* from = PyTuple_GET_ITEM(key, 0);
        int same = PyObject_RichCompareBool(to, from, Py_EQ);
        if (same < 0 || (!same && PySet_Add(result.get(), from) < 0)) return Ref();
    }
    return result;
}

}  // namespace

int load_text_body(BaseLexerObject* self, PyObject* text) {
    self->_line = 1;
    self->_column = 1;
    native::assign_borrowed(self->_text, text);
    self->_text_position_pointer = 0;
    native::assign_borrowed(self->_text_readed, NATIVE_STR(""));
    return 0;
}

int add_token_body(BaseLexerObject* self, int32_t priority, PyObject* type_, PyObject* automaton) {
    Ref kind = Ref::borrow(type_), hold = Ref::borrow(automaton);
    if (!has_dict(self, self->_priorites) || !self->_automatons || !PySet_Check(self->_automatons))
        return not_constructed(self);
    if (self->_enum_type == Py_None) {
        // A lexer that did not read its enumeration from the callback's annotation learns it
        // from its first token kind.
        Ref token_type = global(NATIVE_STR("TokenType"));
        if (!token_type) return -1;
        int r = derives_from_token_type(type_, token_type.get());
        if (r < 0) return -1;
        if (!r) {
            PyErr_SetString(PyExc_ValueError, "type_ must be a subclass of TokenType");
            return -1;
        }
        native::assign_borrowed(self->_enum_type, reinterpret_cast<PyObject*>(Py_TYPE(type_)));
    } else {
        Ref enum_type = Ref::borrow(self->_enum_type);
        int r = PyObject_IsInstance(type_, enum_type.get());
        if (r < 0) return -1;
        if (!r) {
            PyErr_Format(PyExc_ValueError, "type_ must be a member of %S", enum_type.get());
            return -1;
        }
    }
    Ref priorities = Ref::borrow(self->_priorites);
    // Two members of one enumeration that compares as TokenType does are equal only when they
    // are the same member: the many kinds of a large lexer then need no call each.
    int by_identity = 0;
    if (PyDict_GET_SIZE(priorities.get()) > 0) {
        Ref token_type = global(NATIVE_STR("TokenType"));
        if (!token_type) return -1;
        Ref base_eq = Ref::steal(PyObject_GetAttr(token_type.get(), NATIVE_STR("__eq__")));
        Ref own_eq = base_eq ? Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(type_)),
                                                           NATIVE_STR("__eq__")))
                             : Ref();
        if (!own_eq) return -1;
        by_identity = own_eq.get() == base_eq.get();
    }
    // When every registered kind is a member of the same enumeration, no comparison runs any
    // code: the registered kinds are read in place, without a copy per registration.
    bool compared = false;
    if (by_identity) {
        Py_ssize_t pos = 0;
        PyObject *priority_key, *other;
        compared = true;
        while (PyDict_Next(priorities.get(), &pos, &priority_key, &other)) {
            if (other == type_) return 0;
            if (Py_TYPE(other) != Py_TYPE(type_)) {
                compared = false;
                break;
            }
        }
    }
    if (!compared) {
        Ref kinds = Ref::steal(PyDict_Values(priorities.get()));
        if (!kinds) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kinds.get()); ++i) {
            PyObject* other = PyList_GET_ITEM(kinds.get(), i);
            if (other == type_) return 0;
            if (by_identity && Py_TYPE(other) == Py_TYPE(type_)) continue;
            int eq = PyObject_RichCompareBool(type_, other, Py_EQ);
            if (eq < 0) return -1;
            if (eq) return 0;
        }
    }
    Ref key = Ref::steal(PyLong_FromLong(priority));
    if (!key || PyDict_SetItem(priorities.get(), key.get(), type_) < 0) return -1;
    Ref dfa;
    if (PyObject_TypeCheck(automaton, automata.NFA)) {
        dfa = Ref::steal(PyObject_CallMethodNoArgs(automaton, NATIVE_STR("to_deterministic")));
        if (!dfa || !native::element_is(dfa.get(), automata.DFA)) return -1;
    } else if (PyObject_TypeCheck(automaton, automata.DFA)) {
        dfa = Ref::borrow(automaton);
    } else {
        return 0;
    }
    Ref automatons = Ref::borrow(self->_automatons);
    if (!PySet_Check(automatons.get())) return not_constructed(self);
    return PySet_Add(automatons.get(), dfa.get());
}

// The regex core's initialisation (`quelmor._lexer_minimal`), fetched when first needed:
// the regex modules load after this one. Until it is there, the step-by-step path runs.
using LexerMinimalFn = PyObject*(PyObject* automatons, PyObject* enum_type, PyObject* token_type, PyObject** values);
LexerMinimalFn* lexer_core() {
    static LexerMinimalFn* core = nullptr;
    if (core) return core;
    PyObject* module = PyImport_GetModule(NATIVE_STR("vantrel.regex.quelmor"));
    if (!module) {
        PyErr_Clear();
        return nullptr;
    }
    Ref hold = Ref::steal(module);
    Ref capsule = Ref::steal(PyObject_GetAttrString(module, "_lexer_minimal"));
    if (capsule) core = reinterpret_cast<LexerMinimalFn*>(
                     PyCapsule_GetPointer(capsule.get(),
                     "vantrel.regex.quelmor._lexer_minimal(automatons, enum_type, token_type, values)"));
    PyErr_Clear();
    return core;
}

int initialize_body(BaseLexerObject* self) {
    if (!self->_automatons || !PyAnySet_Check(self->_automatons) || PySet_GET_SIZE(self->_automatons) == 0) {
        PyErr_SetNone(NotTokensProvided);
        return -1;
    }
    if (self->_initialized) return 0;
    if (!has_dict(self, self->_types_by_state) || !has_dict(self, self->_priorites)) return -1;
    // Thousands of states, sets and kind sets that form no cycles: a collection in between
    // would walk every one of them.
    native::GcPause pause;

    Ref automatons = Ref::borrow(self->_automatons);
    Ref minimal;
    // With our own reading of a state's kinds, the core also gives each state's kinds, read
    // from its native form instead of the nested sets of the states' values.
    Ref values_by_id, token_type;
    if (self->ops->_get_dfa_state_values == get_dfa_state_values_body) {
        token_type = global(NATIVE_STR("TokenType"));
        if (!token_type) return -1;
    }
    // The regex core builds the same DFA natively unless a script could tell the difference.
    if (LexerMinimalFn* core = lexer_core()) {
        Ref enum_type = Ref::borrow(self->_enum_type);
        PyObject* values = nullptr;
        minimal = Ref::steal(core(automatons.get(), enum_type.get(), token_type.get(), &values));
        values_by_id = Ref::steal(values);
        if (!minimal) return -1;
        if (minimal.get() == Py_None) minimal = Ref();
    }
    if (!minimal) {
        Ref united = Ref::steal(automaton_union(automatons.get()));
        if (!united || !native::element_is(united.get(), automata.NFA)) return -1;
        AutomatonObject* u = as_automaton(united.get());
        Ref d = Ref::steal(nfa_ops_of(u)->to_deterministic(u));
        if (!d || !native::element_is(d.get(), automata.DFA)) return -1;
        AutomatonObject* da = as_automaton(d.get());
        if (da->ops->make_complete(da) < 0) return -1;

        Ref partition = initial_partition(self, da);
        if (!partition) return -1;
        minimal = Ref::steal(dfa_ops_of(da)->minimize(da, partition.get()));
    }
    if (!minimal || !native::element_is(minimal.get(), automata.DFA)) return -1;
    native::assign_borrowed(self->_dfa, minimal.get());
    AutomatonObject* m = as_automaton(minimal.get());

    if (!m->_states_by_id || !PyDict_Check(m->_states_by_id)) {
        PyErr_SetString(PyExc_TypeError, "the minimal DFA has no state table");
        return -1;
    }
    Ref states = Ref::steal(PyDict_Values(m->_states_by_id));
    if (!states) return -1;
    // The fault state is one of this DFA's: one left by an earlier construction or a failed
    // attempt would stop the scan at a state id this DFA may not have.
    native::assign_borrowed(self->_fault_state, Py_None);
    // Our own fault test is answered from one pass over the table; an extension's own test
    // is asked state by state.
    bool own_fault_test = self->ops->_is_fault_state == is_fault_state_body;
    Ref leaving = own_fault_test ? leaving_ids(m) : Ref::none();
    if (!leaving) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.get()); ++i) {
        PyObject* s = PyList_GET_ITEM(states.get(), i);
        if (!native::element_is(s, automata.State)) return -1;
        Ref values;
        if (values_by_id) {
            values = Ref::borrow(PyDict_GetItemWithError(values_by_id.get(), as_state(s)->_id));
            if (!values && PyErr_Occurred()) return -1;
        }
        if (!values) values = Ref::steal(self->ops->_get_dfa_state_values(self, s));
        if (!values) return -1;
        Ref by_state = Ref::borrow(self->_types_by_state);
        if (!has_dict(self, by_state.get()) || PyDict_SetItem(by_state.get(), as_state(s)->_id, values.get()) < 0)
            return -1;
        if (self->_fault_state != Py_None) continue;
        int fault;
        if (own_fault_test) {
            fault = 0;
            if (!as_state(s)->_is_accept) {
                int leaves = PySet_Contains(leaving.get(), as_state(s)->_id);
                if (leaves < 0) return -1;
                fault = !leaves;
            }
        } else {
            fault = self->ops->_is_fault_state(self, s);
            if (fault < 0) return -1;
        }
        if (fault) native::assign_borrowed(self->_fault_state, s);
    }

    Ref sorted = Ref::steal(PyDict_Keys(self->_priorites));
    if (!sorted || PyList_Sort(sorted.get()) < 0) return -1;
    native::assign(self->_priorities_sorted, std::move(sorted));
    if (!m->_trans_func || !PyObject_TypeCheck(m->_trans_func, TableClass)) {
        PyErr_SetString(PyExc_TypeError, "the minimal DFA has no transition table");
        return -1;
    }
    native::assign_borrowed(self->_dfa_transition_function,
                            reinterpret_cast<TableObject*>(m->_trans_func)->_table);
    if (make_plan(self) < 0) return -1;
    self->_initialized = 1;
    return 0;
}

PyObject* get_dfa_state_values_body(BaseLexerObject*, PyObject* state) {
    if (!native::element_is(state, automata.State)) return nullptr;
    Ref token_type = global(NATIVE_STR("TokenType"));
    if (!token_type) return nullptr;
    Ref result = Ref::steal(PySet_New(nullptr));
    if (!result) return nullptr;
    Ref value = Ref::borrow(state_value(state));
    if (!PySet_Check(value.get())) {
        if (!as_state(state)->_is_accept) return result.release();
        int r = derives_from_token_type(value.get(), token_type.get());
        if (r < 0 || (r && PySet_Add(result.get(), value.get()) < 0)) return nullptr;
        return result.release();
    }
    // Depth first over the nested sets. A set met a second time (shared, or a cycle) adds
    // nothing new, so each is visited once.
    struct Entry {
        Py_ssize_t next;
        Ref members;
    };
    std::vector<Entry> stack;
    std::vector<Ref> seen_sets;
    std::unordered_set<PyObject*> seen;
    seen.insert(value.get());
    seen_sets.push_back(Ref::borrow(value.get()));
    Ref first = Ref::steal(PySequence_List(value.get()));
    if (!first) return nullptr;
    stack.push_back(Entry{0, std::move(first)});
    while (!stack.empty()) {
        Entry* top = &stack.back();
        PyObject* list = top->members.get();
        bool pushed = false;
        for (Py_ssize_t i = top->next; i < PyList_GET_SIZE(list); ++i) {
            PyObject* m = PyList_GET_ITEM(list, i);
            if (!is_state(m) || !as_state(m)->_is_accept) continue;
            Ref v = Ref::borrow(state_value(m));
            if (PySet_Check(v.get())) {
                if (!seen.insert(v.get()).second) continue;
                seen_sets.push_back(Ref::borrow(v.get()));
                Ref inner = Ref::steal(PySequence_List(v.get()));
                if (!inner) return nullptr;
                top->next = i + 1;
                stack.push_back(Entry{0, std::move(inner)});
                pushed = true;
                break;
            }
            int r = derives_from_token_type(v.get(), token_type.get());
            if (r < 0 || (r && PySet_Add(result.get(), v.get()) < 0)) return nullptr;
        }
        if (!pushed) stack.pop_back();
    }
    return result.release();
}

int is_fault_state_body(BaseLexerObject* self, PyObject* state) {
    if (!native::element_is(state, automata.State)) return -1;
    if (as_state(state)->_is_accept) return 0;
    if (!is_dfa(self->_dfa)) return not_constructed(self);
    Ref dfa = Ref::borrow(self->_dfa);
    Ref leaving = leaving_ids(as_automaton(dfa.get()));
    if (!leaving) return -1;
    int leaves = PySet_Contains(leaving.get(), as_state(state)->_id);
    return leaves < 0 ? -1 : !leaves;
}

}  // namespace dravel
