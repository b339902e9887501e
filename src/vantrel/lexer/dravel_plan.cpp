// BaseLexer: the scan compiled at `initialize` into integer tables, and the checks that keep
// it in force only while the objects it was compiled from are unchanged.
#include "vantrel/lexer/dravel_internal.hpp"
#include "native/address_map.hpp"
#include "native/mro.hpp"

namespace dravel {

PyObject* token_type_eq = nullptr;
PyObject* token_type_hash = nullptr;

uint64_t dict_stamp(PyObject* dict) {
    // The interpreter bumps the stamp on every change of the dict; 3.12 marks the field
    // deprecated for extensions, but it is still kept for every dict.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

namespace {

PyObject* table_dict_of(PyObject* table_obj) {
    if (!table_obj || !PyObject_TypeCheck(table_obj, TableClass)) return nullptr;
    return reinterpret_cast<TableObject*>(table_obj)->_table;
}

bool exact_str_equal(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

// Whether `kind` compares and hashes with the enumeration module's own TokenType methods,
// as they were when this module loaded: then it equals no other member, only itself.
bool compares_by_identity(PyObject* kind) {
    PyTypeObject* t = Py_TYPE(kind);
    return token_type_eq && native::type_lookup(t, NATIVE_STR("__eq__")) == token_type_eq &&
           native::type_lookup(t, NATIVE_STR("__hash__")) == token_type_hash;
}

// The element of `set` (a set or frozenset of such kinds) of least rank: 1 with `*winner` set
// (or left empty when no element has a rank), 0 when `set` is not one to answer so, -1 on error.
int least_ranked(PyObject* set, const std::unordered_map<PyObject*, size_t>& rank, Ref* winner) {
    if (!PyAnySet_CheckExact(set)) return 0;
    Ref it = Ref::steal(PyObject_GetIter(set));
    if (!it) return -1;
    size_t best = SIZE_MAX;
    PyObject* best_kind = nullptr;
    while (PyObject* e = PyIter_Next(it.get())) {
        bool plain = compares_by_identity(e);
        auto r = rank.find(e);
        if (r != rank.end() && r->second < best) {
            best = r->second;
            best_kind = e;
        }
        Py_DECREF(e);  // the set holds it
        if (!plain) return 0;
    }
    if (PyErr_Occurred()) return -1;
    *winner = Ref::borrow(best_kind);
    return 1;
}

}  // namespace

void CompiledDfa::clear() {
    automaton = Ref();
    table_obj.reset();
    trans.reset();
    states_dict.reset();
    start_obj.reset();
    trans_stamp = states_stamp = 0;
    usable = false;
    states.clear();
    start = -1;
    ascii.clear();
    other.clear();
}

int CompiledDfa::traverse(visitproc visit, void* arg) const {
    Py_VISIT(automaton.get());
    Py_VISIT(table_obj.get());
    Py_VISIT(trans.get());
    Py_VISIT(states_dict.get());
    Py_VISIT(start_obj.get());
    for (const Ref& s : states) Py_VISIT(s.get());
    return 0;
}

bool CompiledDfa::current_for(AutomatonObject* a) const {
    PyObject* o = reinterpret_cast<PyObject*>(a);
    if (o != automaton.get()) return false;
    if (!Py_IS_TYPE(o, automata.DFA)) return true;  // never compiled; its class cannot change
    if (a->_trans_func != table_obj.get() || a->_states_by_id != states_dict.get() || a->_start_state != start_obj.get())
        return false;
    PyObject* tr = table_dict_of(a->_trans_func);
    if (tr != trans.get()) return false;
    if (tr && PyDict_Check(tr) && dict_stamp(tr) != trans_stamp) return false;
    PyObject* st = a->_states_by_id;
    return !(st && PyDict_Check(st) && dict_stamp(st) != states_stamp);
}

int CompiledDfa::compile(AutomatonObject* a) {
    clear();
    PyObject* o = reinterpret_cast<PyObject*>(a);
    automaton = Ref::borrow(o);
    // Only our own DFA class walks and resets as the table says; a script subclass may not.
    if (!Py_IS_TYPE(o, automata.DFA)) return 0;
    table_obj = Ref::borrow(a->_trans_func);
    states_dict = Ref::borrow(a->_states_by_id);
    start_obj = Ref::borrow(a->_start_state);
    trans = Ref::borrow(table_dict_of(a->_trans_func));
    PyObject* tr = trans.get();
    PyObject* st = states_dict.get();
    if (!tr || !st || !PyDict_Check(tr) || !PyDict_Check(st)) return 0;
    trans_stamp = dict_stamp(tr);
    states_stamp = dict_stamp(st);

    // State ids are exact texts equal to their keys, so a walk's look-ups by the current
    // state's id find what the index says. A table made with the states holds their very id
    // objects: those are found by address; any other text goes through a dict.
    native::AddressMap<int32_t> by_address(2 * static_cast<size_t>(PyDict_GET_SIZE(st)));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(st, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !is_state(value)) return 0;
        PyObject* id = as_state(value)->_id;
        if (!id || !PyUnicode_CheckExact(id) || !exact_str_equal(id, key)) return 0;
        const auto i = static_cast<int32_t>(states.size());
        by_address.insert(key, i);
        by_address.insert(id, i);
        states.push_back(Ref::borrow(value));
    }
    if (!is_state(start_obj.get())) return 0;
    const size_t n = states.size();
    Ref index_of;  // text -> index, made at the first text not found by address
    // the index of the state of id `text`; -1: none, -2: an error
    auto find = [&](PyObject* text) -> int32_t {
        if (const int32_t* at = by_address.find(text)) return *at;
        if (!index_of) {
            index_of = Ref::steal(PyDict_New());
            if (!index_of) return -2;
            for (size_t i = 0; i < n; ++i) {
                Ref number = Ref::steal(PyLong_FromSize_t(i));
                if (!number || PyDict_SetItem(index_of.get(), as_state(states[i].get())->_id, number.get()) < 0)
                    return -2;
            }
        }
        PyObject* found = PyDict_GetItemWithError(index_of.get(), text);
        if (!found) return PyErr_Occurred() ? -2 : -1;
        return static_cast<int32_t>(PyLong_AsLong(found));
    };
    start = find(as_state(start_obj.get())->_id);
    if (start == -2) return -1;
    if (start < 0 || states[static_cast<size_t>(start)].get() != start_obj.get()) return 0;

    ascii.assign(states.size() * 128, -1);
    pos = 0;
    PyObject* last_from = nullptr;  // a state's entries mostly come one after another
    int32_t fi = -1;
    while (PyDict_Next(tr, &pos, &key, &value)) {
        if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return 0;
        PyObject* from = PyTuple_GET_ITEM(key, 0);
        PyObject* symbol = PyTuple_GET_ITEM(key, 1);
        if (!PyUnicode_CheckExact(from) || !PyUnicode_CheckExact(symbol)) return 0;
        if (PyUnicode_GET_LENGTH(symbol) != 1) continue;  // a scan walks single characters only
        if (from != last_from) {
            fi = find(from);
            if (fi == -2) return -1;
            last_from = from;
        }
        if (fi < 0) continue;  // no state carries that id: never walked from
        if (!PyUnicode_CheckExact(value)) return 0;
        int32_t ti = find(value);
        if (ti == -2) return -1;
        if (ti < 0) return 0;  // the walk would fail there: step by step
        Py_UCS4 c = PyUnicode_READ_CHAR(symbol, 0);
        if (c < 128)
            ascii[static_cast<size_t>(fi) * 128 + c] = ti;
        else
            other[(static_cast<uint64_t>(fi) << 21) | c] = ti;
    }
    usable = true;
    return 0;
}

int ScanPlan::traverse(visitproc visit, void* arg) const {
    Py_VISIT(priorities.get());
    Py_VISIT(token_type.get());
    Py_VISIT(kinds_types_by_state.get());
    Py_VISIT(kinds_sorted.get());
    Py_VISIT(kinds_fault.get());
    for (const StateKind& k : kinds) Py_VISIT(k.kind.get());
    if (int r = dfa.traverse(visit, arg)) return r;
    return ignore.traverse(visit, arg);
}

bool ScanPlan::kinds_current(BaseLexerObject* self) const {
    if (!kinds_ready || self->_types_by_state != kinds_types_by_state.get() ||
        self->_priorities_sorted != kinds_sorted.get() || self->_fault_state != kinds_fault.get())
        return false;
    if (dict_stamp(namespace_of_dravel()) != namespace_stamp || dict_stamp(types_namespace) != types_namespace_stamp)
        return false;
    PyObject* tbs = kinds_types_by_state.get();
    return !(tbs && PyDict_Check(tbs) && dict_stamp(tbs) != kinds_stamp);
}

// The winning kind of every state of the compiled `_dfa`, as `_get_token` would decide it
// there, and the fault state's index. Anything the step would not decide plainly (a state
// without a kind set, a kind whose class does not derive from TokenType, a comparison that
// fails) is left to the step-by-step body, which then raises what it raises.
int ScanPlan::compile_kinds(BaseLexerObject* self) {
    kinds.clear();
    kinds_ready = true;
    fault_ok = false;
    fault = -1;
    fast_token = false;
    kinds_types_by_state = Ref::borrow(self->_types_by_state);
    kinds_sorted = Ref::borrow(self->_priorities_sorted);
    kinds_fault = Ref::borrow(self->_fault_state);
    PyObject* tbs = kinds_types_by_state.get();
    kinds_stamp = tbs && PyDict_Check(tbs) ? dict_stamp(tbs) : 0;
    namespace_stamp = dict_stamp(namespace_of_dravel());
    types_namespace_stamp = dict_stamp(types_namespace);
    kinds.resize(dfa.states.size());
    run_ascii.clear();
    stays.clear();
    if (!dfa.usable) return 0;

    // The fault state, by id as the step compares it.
    PyObject* f = kinds_fault.get();
    if (f == Py_None) {
        fault_ok = true;
    } else if (is_state(f) && as_state(f)->_id && PyUnicode_CheckExact(as_state(f)->_id)) {
        fault_ok = true;
        for (size_t i = 0; i < dfa.states.size(); ++i)
            if (exact_str_equal(as_state(dfa.states[i].get())->_id, as_state(f)->_id)) fault = static_cast<int32_t>(i);
    }

    run_ascii = dfa.ascii;
    if (fault >= 0)
        for (int32_t& t : run_ascii)
            if (t == fault) t = -2;
    stays.assign(dfa.states.size() * 2, 0);
    for (size_t i = 0; i < dfa.states.size(); ++i)
        for (uint32_t c = 0; c < 128; ++c)
            if (run_ascii[i * 128 + c] == static_cast<int32_t>(i)) stays[i * 2 + (c >> 6)] |= uint64_t(1) << (c & 63);

    PyObject* tt = PyDict_GetItemWithError(namespace_of_dravel(), NATIVE_STR("TokenType"));
    if (!tt) return PyErr_Occurred() ? -1 : 0;
    token_type = Ref::borrow(tt);
    PyObject* types_tt = PyDict_GetItemWithError(types_namespace, NATIVE_STR("TokenType"));
    if (!types_tt && PyErr_Occurred()) return -1;
    fast_token = types_tt == tt;

    PyObject* sorted = kinds_sorted.get();
    PyObject* prios = priorities.get();
    if (!tbs || !PyDict_Check(tbs) || !sorted || !PyList_Check(sorted) || !prios || !PyDict_Check(prios)) return 0;
    Ref hold_sorted = Ref::borrow(sorted), hold_prios = Ref::borrow(prios);

    // The kinds by rank (position of their priority in `_priorities_sorted`). When every kind
    // compares and hashes as the enumeration module's TokenType makes it (members equal only
    // to themselves among members), `kind in S` is a test of identity against S's elements,
    // and a state's winner is its element of least rank: no hashing of kinds per priority.
    std::vector<Ref> by_rank;
    std::unordered_map<PyObject*, size_t> rank;
    bool identity = true;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(sorted); ++j) {
        PyObject* kind = PyDict_GetItemWithError(prios, PyList_GET_ITEM(sorted, j));
        if (!kind) {
            if (PyErr_Occurred()) return -1;
            identity = false;
            break;
        }
        by_rank.push_back(Ref::borrow(kind));
        if (!compares_by_identity(kind)) identity = false;
        rank.emplace(kind, static_cast<size_t>(j));
    }

    std::unordered_map<PyObject*, std::pair<KindMode, bool>> decided;  // kind -> (mode, invalid)
    for (size_t i = 0; i < dfa.states.size(); ++i) {
        // A state whose kinds hold no priority gives an invalid token (no kind object here).
        if (PyList_GET_SIZE(sorted) == 0) {
            kinds[i].mode = KindMode::kind;
            continue;
        }
        PyObject* id = as_state(dfa.states[i].get())->_id;
        PyObject* set = PyDict_GetItemWithError(tbs, id);
        if (!set) {
            if (PyErr_Occurred()) return -1;
            continue;
        }
        Ref hold_set = Ref::borrow(set);
        KindMode mode = KindMode::kind;
        Ref winner;
        int by_identity = identity ? least_ranked(set, rank, &winner) : 0;
        if (by_identity < 0) return -1;
        if (!by_identity) {
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(sorted); ++j) {
                Ref priority = Ref::borrow(PyList_GET_ITEM(sorted, j));
                PyObject* kind = PyDict_GetItemWithError(prios, priority.get());
                if (!kind) {
                    if (PyErr_Occurred()) PyErr_Clear();
                    mode = KindMode::slow;
                    break;
                }
                Ref hold_kind = Ref::borrow(kind);
                int in = PySequence_Contains(set, kind);
                if (in < 0) {
                    PyErr_Clear();
                    mode = KindMode::slow;
                    break;
                }
                if (in) {
                    mode = KindMode::kind;
                    winner = std::move(hold_kind);
                    break;
                }
            }
        }
        bool invalid = false;
        if (mode == KindMode::kind && winner) {
            auto known = decided.find(winner.get());
            if (known == decided.end()) {
                int derives = derives_from_token_type(winner.get(), tt);
                int eq = derives > 0 ? PyObject_RichCompareBool(winner.get(), NATIVE_STR("INVALID_TOKEN"), Py_EQ) : 0;
                if (derives <= 0 || eq < 0) {
                    if (PyErr_Occurred()) PyErr_Clear();
                    known = decided.emplace(winner.get(), std::make_pair(KindMode::slow, false)).first;
                } else {
                    known = decided.emplace(winner.get(), std::make_pair(KindMode::kind, eq > 0)).first;
                }
            }
            mode = known->second.first;
            invalid = known->second.second;
            if (mode != KindMode::kind) winner = Ref();
        }
        kinds[i].mode = mode;
        kinds[i].invalid = invalid;
        kinds[i].kind = std::move(winner);
    }
    return 0;
}

namespace {

int compile_plan(BaseLexerObject* self, ScanPlan* p) {
    // The scan reads the priorities as they stand now; later registrations change nothing.
    Ref snapshot = Ref::steal(PyDict_Copy(self->_priorites));
    if (!snapshot) return -1;
    p->priorities = std::move(snapshot);
    p->kinds_ready = false;
    if (is_dfa(self->_dfa) && p->dfa.compile(as_automaton(self->_dfa)) < 0) return -1;
    if (is_dfa(self->_ignore) && p->ignore.compile(as_automaton(self->_ignore)) < 0) return -1;
    if (!p->dfa.usable) return 0;
    return p->compile_kinds(self);
}

}  // namespace

int make_plan(BaseLexerObject* self) {
    ScanPlan* p = self->scan_plan;
    // A plan that a scan or a compilation holds (further up: a kind's __eq__ or the symbol
    // callback got here, or another thread did) stays theirs as it is: the lexer lets go of it
    // and compiles a new one.
    if (p && p->owners > 1) {
        self->scan_plan = nullptr;
        release_plan(p);
        p = nullptr;
    }
    if (!p) self->scan_plan = p = new ScanPlan();
    PlanHold hold(p);
    // Compiling releases references and compares kinds, both of which may run script code;
    // meanwhile nobody else reads the plan.
    p->busy = true;
    int r = compile_plan(self, p);
    p->busy = false;
    return r;
}

void free_plan(ScanPlan* p) { delete p; }

void drop_plan(BaseLexerObject* self) {
    ScanPlan* p = self->scan_plan;
    self->scan_plan = nullptr;
    if (p) release_plan(p);
}

}  // namespace dravel
