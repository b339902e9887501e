// Intersection of a set of automata by the product construction over complete
// deterministic copies of the members. The members are turned into integer tables once;
// only product states reachable from the start are built.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_ops_util.hpp"

using native::Ref;
using namespace fa::ops;

namespace {

// A member ready for the product: its states by index and its moves as a table
// state x symbol -> state.
struct Member {
    Ref dfa;
    std::vector<Ref> states;            // the member's own State objects
    std::vector<std::string> compound;  // identifier + "-" + state id, UTF-8
    std::vector<int> delta;             // [state * nsym + symbol]
};

Ref unknown_type() {
    PyErr_SetString(PyExc_TypeError, "Unknown automaton type");
    return Ref();
}

// A DFA is copied; an NFA is made deterministic and minimised with the default partition.
Ref deterministic_member(PyObject* e) {
    if (e == Py_None) return unknown_type();
    if (!fa::is_automaton(e)) {
        native::err_cannot_convert(e, &fa::AutomatonType);
        return Ref();
    }
    if (fa::is_dfa(e)) return Ref::steal(fa::copy_dfa(e));
    if (!fa::is_nfa(e)) return unknown_type();
    AutomatonObject* n = fa::as_automaton(e);
    Ref d = Ref::steal(nfa_ops_of(n)->to_deterministic(n));
    if (!d) return Ref();
    if (!fa::is_dfa(d.get())) {
        native::err_cannot_convert(d.get(), &fa::DFAType);
        return Ref();
    }
    AutomatonObject* da = fa::as_automaton(d.get());
    Ref m = Ref::steal(dfa_ops_of(da)->minimize(da, fa::default_partition));
    if (m && !fa::is_dfa(m.get())) {
        native::err_cannot_convert(m.get(), &fa::DFAType);
        return Ref();
    }
    return m;
}

// Reads a completed member into integer form. `symbol_index` maps each symbol of the
// shared alphabet to its position.
bool tabulate(Member& m, PyObject* symbols_dict, const std::vector<Ref>& symbols) {
    AutomatonObject* a = fa::as_automaton(m.dfa.get());
    Ref ident = identifier(m.dfa.get());
    if (!ident) return false;
    std::string prefix;
    if (!native::append_utf8(prefix, ident.get())) return false;
    prefix += '-';
    std::vector<StateEntry> entries;
    if (!read_states(a, &entries)) return false;
    Ref index = Ref::steal(PyDict_New());
    if (!index) return false;
    for (const StateEntry& e : entries) {
        std::string c = prefix;
        if (!native::append_utf8(c, fa::state_id(e.state.get()))) return false;
        Ref n = Ref::steal(PyLong_FromSize_t(m.states.size()));
        if (!n || PyDict_SetItem(index.get(), e.id.get(), n.get()) < 0) return false;
        m.compound.push_back(std::move(c));
        m.states.push_back(Ref::borrow(e.state.get()));
    }
    size_t nsym = symbols.size();
    m.delta.assign(m.states.size() * nsym, -1);
    auto index_of = [&](PyObject* id) -> int {
        PyObject* n = lookup(index.get(), id);
        return n ? static_cast<int>(PyLong_AsLong(n)) : -1;
    };
    if (native::may_override(m.dfa.get())) {
        // a script subclass may answer `next` itself
        for (size_t s = 0; s < m.states.size(); ++s)
            for (size_t k = 0; k < nsym; ++k) {
                Ref t = Ref::steal(a->ops->next(a, m.states[s].get(), symbols[k].get()));
                if (!t || !native::element_is(t.get(), &fa::StateType)) return false;
                int ti = index_of(fa::state_id(t.get()));
                if (ti < 0) return false;
                m.delta[s * nsym + k] = ti;
            }
        return true;
    }
    PyObject* table = fa::table_dict(a);
    if (!table) return false;
    Ref hold = Ref::borrow(table);
    Py_ssize_t pos = 0;
    PyObject *key, *target;
    while (PyDict_Next(table, &pos, &key, &target)) {
        if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) < 2) {
            native::err_expected("tuple", key);
            return false;
        }
        // A symbol's __eq__ may run script code that removes this very entry.
        Ref hold_key = Ref::borrow(key), hold_target = Ref::borrow(target);
        PyObject* sym = PyDict_GetItemWithError(symbols_dict, PyTuple_GET_ITEM(key, 1));
        if (!sym) {
            if (PyErr_Occurred()) return false;
            continue;  // a symbol outside the shared alphabet is never read
        }
        PyObject* from = PyDict_GetItemWithError(index.get(), PyTuple_GET_ITEM(key, 0));
        if (!from) {
            if (PyErr_Occurred()) return false;
            continue;  // a source that is no state is never reached
        }
        int ti = index_of(target);
        if (ti < 0) return false;
        m.delta[PyLong_AsSize_t(from) * nsym + PyLong_AsSize_t(sym)] = ti;
    }
    for (size_t i = 0; i < m.delta.size(); ++i)
        if (m.delta[i] < 0) {  // completion leaves no pair without a move
            Ref k = Ref::steal(PyTuple_Pack(2, fa::state_id(m.states[i / nsym].get()), symbols[i % nsym].get()));
            if (k) native::err_key(k.get());
            return false;
        }
    return true;
}

// Component tuples met so far, each mapped to its product state: open addressing over a
// flat array of the tuples, so a look-up costs one hash of k ints and no allocation.
class TupleTable {
public:
    explicit TupleTable(size_t k) : k_(k), slots_(1024, -1) {}

    // The product state recorded for `comps`, or -1.
    int find(const int* comps) const {
        for (size_t i = hash(comps) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            int t = slots_[i];
            if (t < 0) return -1;
            if (std::equal(comps, comps + k_, &flat_[static_cast<size_t>(t) * k_])) return product_[t];
        }
    }

    void insert(const int* comps, int product) {
        if (2 * (product_.size() + 1) > slots_.size()) grow();
        int t = static_cast<int>(product_.size());
        flat_.insert(flat_.end(), comps, comps + k_);
        product_.push_back(product);
        place(t);
    }

private:
    size_t hash(const int* comps) const {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < k_; ++i) {
            h ^= static_cast<uint32_t>(comps[i]);
            h *= 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        return static_cast<size_t>(h);
    }

    void place(int t) {
        size_t i = hash(&flat_[static_cast<size_t>(t) * k_]) & (slots_.size() - 1);
        while (slots_[i] >= 0) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = t;
    }

    void grow() {
        slots_.assign(slots_.size() * 2, -1);
        for (size_t t = 0; t < product_.size(); ++t) place(static_cast<int>(t));
    }

    size_t k_;
    std::vector<int> slots_;    // tuple index or -1
    std::vector<int> flat_;     // the tuples, k ints each
    std::vector<int> product_;  // tuple index -> product state
};

class Product {
public:
    Product(std::vector<Member>& members, size_t nsym)
        : members_(members), nsym_(nsym), k_(members.size()), by_tuple_(members.size()) {}

    // The product state of a component tuple: recorded ones are found by their tuple or,
    // failing that, by their id (tuples whose compound ids form the same multiset name one
    // state). -1 on error.
    int state_of(const int* comps) {
        int hit = by_tuple_.find(comps);
        if (hit >= 0) return hit;
        std::vector<const std::string*> parts;
        for (size_t i = 0; i < k_; ++i) parts.push_back(&members_[i].compound[comps[i]]);
        std::sort(parts.begin(), parts.end(), [](const std::string* x, const std::string* y) { return *x < *y; });
        std::string text;
        for (const std::string* p : parts) text += *p;
        Ref id = digest(text);
        if (!id) return -1;
        std::string hex;
        if (!native::append_utf8(hex, id.get())) return -1;
        auto known = by_id_.find(hex);
        if (known != by_id_.end()) {
            by_tuple_.insert(comps, known->second);
            return known->second;
        }
        Ref value = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(k_)));
        if (!value) return -1;
        bool accept = true;
        for (size_t i = 0; i < k_; ++i) {
            PyObject* c = members_[i].states[comps[i]].get();
            accept = accept && fa::as_state(c)->_is_accept;
            PyTuple_SET_ITEM(value.get(), static_cast<Py_ssize_t>(i), Py_NewRef(c));
        }
        Ref st = Ref::steal(fa::make_state(id.get(), value.get(), accept));
        if (!st) return -1;
        int n = static_cast<int>(states_.size());
        states_.push_back(std::move(st));
        own_.insert(own_.end(), comps, comps + k_);
        work_.push_back(n);
        by_tuple_.insert(comps, n);
        by_id_.emplace(std::move(hex), n);
        return n;
    }

    // Explores from the start, last found first, writing every move into `table`.
    bool explore(PyObject* table, const std::vector<Ref>& symbols) {
        std::vector<int> comps(k_);
        while (!work_.empty()) {
            int p = work_.back();
            work_.pop_back();
            for (size_t s = 0; s < nsym_; ++s) {
                for (size_t i = 0; i < k_; ++i)
                    comps[i] = members_[i].delta[static_cast<size_t>(own_[p * k_ + i]) * nsym_ + s];
                int q = state_of(comps.data());
                if (q < 0) return false;
                Ref key = Ref::steal(PyTuple_Pack(2, fa::state_id(states_[p].get()), symbols[s].get()));
                if (!key || PyDict_SetItem(table, key.get(), fa::state_id(states_[q].get())) < 0) return false;
            }
        }
        return true;
    }

    const std::vector<Ref>& states() const { return states_; }

private:
    std::vector<Member>& members_;
    size_t nsym_, k_;
    std::vector<Ref> states_;
    std::vector<int> own_;  // each product state's own component tuple, k ints each
    std::vector<int> work_;
    TupleTable by_tuple_;
    std::unordered_map<std::string, int> by_id_;
};

}  // namespace

namespace {

PyObject* automaton_intersection_body(PyObject* automatons) {
    GcPause gc;
    Py_ssize_t count = automatons == Py_None ? 0 : PyObject_Size(automatons);
    if (count < 0) return nullptr;
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, "Intersection of empty set of automata is not defined.");
        return nullptr;
    }
    Ref elements = Ref::steal(PySequence_List(automatons));
    Ref shared = Ref::steal(PySet_New(nullptr));
    if (!elements || !shared) return nullptr;
    std::vector<Member> members;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.get()); ++i) {
        Ref d = deterministic_member(PyList_GET_ITEM(elements.get(), i));
        if (!d || !add_members(shared.get(), fa::as_automaton(d.get())->_alphabet)) return nullptr;
        members.push_back(Member{std::move(d), {}, {}, {}});
    }
    for (Member& m : members) {
        AutomatonObject* a = fa::as_automaton(m.dfa.get());
        Ref own = Ref::steal(PySet_New(shared.get()));
        if (!own) return nullptr;
        native::assign(a->_alphabet, std::move(own));
        a->_is_complete = 0;
        if (a->ops->make_complete(a) < 0) return nullptr;
    }

    std::vector<Ref> symbols;
    Ref symbol_index = Ref::steal(PyDict_New());
    if (!symbol_index) return nullptr;
    {
        Ref it = Ref::steal(PyObject_GetIter(shared.get()));
        if (!it) return nullptr;
        while (PyObject* s = PyIter_Next(it.get())) {
            Ref sym = Ref::steal(s);
            Ref n = Ref::steal(PyLong_FromSize_t(symbols.size()));
            if (!n || PyDict_SetItem(symbol_index.get(), s, n.get()) < 0) return nullptr;
            symbols.push_back(std::move(sym));
        }
        if (PyErr_Occurred()) return nullptr;
    }
    for (Member& m : members)
        if (!tabulate(m, symbol_index.get(), symbols)) return nullptr;

    Product product(members, symbols.size());
    std::vector<int> start(members.size(), 0);
    for (size_t i = 0; i < members.size(); ++i) {
        // the start is the member's _start_state, found among its states by id
        PyObject* s = fa::as_automaton(members[i].dfa.get())->_start_state;
        if (!is_state(s)) {
            native::err_cannot_convert(s, &fa::StateType);
            return nullptr;
        }
        size_t j = 0;
        while (j < members[i].states.size() &&
               PyUnicode_Compare(fa::state_id(members[i].states[j].get()), fa::state_id(s)) != 0)
            ++j;
        if (PyErr_Occurred()) return nullptr;
        if (j == members[i].states.size()) {
            native::err_key(fa::state_id(s));
            return nullptr;
        }
        start[i] = static_cast<int>(j);
    }
    int s0 = product.state_of(start.data());
    if (s0 < 0) return nullptr;
    Ref table = Ref::steal(fa::new_table());
    if (!table) return nullptr;
    PyObject* table_dict = reinterpret_cast<TableObject*>(table.get())->_table;
    if (!product.explore(table_dict, symbols)) return nullptr;

    Ref all = Ref::steal(PySet_New(nullptr));
    if (!all) return nullptr;
    for (const Ref& st : product.states())
        if (PySet_Add(all.get(), st.get()) < 0) return nullptr;
    return fa::create_dfa(all.get(), table.get(), fa::state_id(product.states()[s0].get()), shared.get());
}

}  // namespace

PyObject* automaton_intersection(PyObject* automatons) {
    return guarded([&] { return automaton_intersection_body(automatons); });
}
