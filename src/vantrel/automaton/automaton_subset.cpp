// Subset construction.
//
// The result's states and the order of its table follow a procedure that passes over the set
// of found states in the set's iteration order and starts a new pass whenever a state is
// found. A pass only ever does work at the first state (in iteration order) that still has
// successors to look at, so the worklist below always resumes that state, found through the
// set's own hash-table positions, and never repeats a pass. Closures, transitions and member
// sets live in integer-indexed structures for the length of one call.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include "native/gc.hpp"
#include "vantrel/automaton/automaton_limits.hpp"
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

// Position of `key` in a set's table, by the probe sequence that inserted it; a linear
// search confirms it when the sequence does not lead there.
Py_ssize_t set_slot_of(PyObject* set, PyObject* key) {
    auto* so = reinterpret_cast<PySetObject*>(set);
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return -1;
    size_t mask = static_cast<size_t>(so->mask);
    setentry* table = so->table;
    size_t perturb = static_cast<size_t>(hash);
    size_t i = static_cast<size_t>(hash) & mask;
    constexpr size_t kLinearProbes = 9, kPerturbShift = 5;
    for (size_t rounds = 0; rounds <= mask + 64; ++rounds) {
        setentry* entry = &table[i];
        size_t probes = (i + kLinearProbes <= mask) ? kLinearProbes : 0;
        bool empty_met = false;
        do {
            if (entry->key == key) return entry - table;
            if (!entry->key) {
                empty_met = true;
                break;
            }
            ++entry;
        } while (probes--);
        if (empty_met) break;
        perturb >>= kPerturbShift;
        i = (i * 5 + 1 + perturb) & mask;
    }
    for (size_t j = 0; j <= mask; ++j)
        if (table[j].key == key) return static_cast<Py_ssize_t>(j);
    return -1;
}

namespace {

// Members a subset state counts for: its value's size when that is a set (a script's
// `_build_state` may store anything there), else one.
long long members_of(PyObject* value) {
    return value && PyAnySet_Check(value) ? static_cast<long long>(PySet_GET_SIZE(value)) : 1;
}

// The procedure as written, through the overridable operations: used when a script
// subclass supplies its own `next` or `closure`.
PyObject* subsets_by_passes(AutomatonObject* self, long long symbols) {
    const NFAOps* ops = nfa_ops_of(self);
    // The overrides may re-initialise the automaton: what is read before them is held.
    Ref start = Ref::borrow(self->_start_state);
    Ref start_closure = Ref::steal(closure_of(self, start.get()));
    if (!start_closure) return nullptr;
    SubsetBudget budget(symbols);
    if (!budget.add_state(members_of(start_closure.get()))) return nullptr;
    Ref s0 = Ref::steal(ops->_build_state(self, start_closure.get()));
    Ref table = Ref::steal(new_table());
    Ref found = Ref::steal(PySet_New(nullptr));
    if (!s0 || !table || !found || PySet_Add(found.get(), s0.get()) < 0) return nullptr;
    // The table is ours until the result is made; each call adds at most one transition per
    // symbol, so counting after the call overshoots by no more than the alphabet.
    Ref entries = Ref::borrow(reinterpret_cast<TableObject*>(table.get())->_table);
    Py_ssize_t counted = 0;
    for (bool again = true; again;) {
        again = false;
        Ref pass = Ref::steal(PySequence_List(found.get()));
        if (!pass) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pass.get()); ++i) {
            Ref n = Ref::steal(ops->_build_new_state(self, PyList_GET_ITEM(pass.get(), i), table.get(), found.get()));
            if (!n) return nullptr;
            for (; counted < PyDict_GET_SIZE(entries.get()); ++counted)
                if (!budget.add_transition()) return nullptr;
            if (n.get() == Py_None) continue;
            if (!budget.add_state(is_state(n.get()) ? members_of(as_state(n.get())->_value) : 1)) return nullptr;
            if (PySet_Add(found.get(), n.get()) < 0) return nullptr;
            again = true;
            break;
        }
    }
    if (!ready(self)) return nullptr;
    Ref alphabet = Ref::borrow(self->_alphabet);
    return create_dfa(found.get(), table.get(), state_id(s0.get()), alphabet.get());
}

class SubsetConstruction {
public:
    explicit SubsetConstruction(AutomatonObject* a) : a_(a) {}

    PyObject* run() {
        // Everything read from the automaton is held: a symbol's or an id's __hash__ and
        // __eq__, or a replaced `sha256`, are script code that may re-initialise it.
        start_ = Ref::borrow(a_->_start_state);
        alphabet_ = Ref::borrow(a_->_alphabet);
        if (!index_states() || !index_symbols() || !index_transitions()) return nullptr;
        budget_ = SubsetBudget(k_);
        int start = index_of(state_id(start_.get()));
        if (start == -2) return nullptr;
        std::vector<int> first;
        if (start >= 0) {
            // Counted first: the memo below stores the closure of every state on the way,
            // which an epsilon chain makes quadratic.
            const std::vector<int>* c = closure(start);
            if (!c) return nullptr;
            first = *c;
        } else {
            // A start that is not among the states (only through direct writes).
            PyErr_SetObject(PyExc_KeyError, state_id(start_.get()));
            return nullptr;
        }
        // The start's closure goes through the memo as the procedure asks for it, so later
        // calls find it there.
        Ref memo = Ref::steal(closure_of(a_, start_.get()));
        if (!memo) return nullptr;
        found_ = Ref::steal(PySet_New(nullptr));
        table_ = Ref::steal(new_table());
        if (!found_ || !table_) return nullptr;
        target_ = reinterpret_cast<TableObject*>(table_.get())->_table;
        marks_.assign(n_, 0);
        bool is_new = false;
        succ_ = std::move(first);
        int s0 = subset_of(&is_new);
        if (s0 < 0 || !insert(s0)) return nullptr;
        while (!pending_.empty()) {
            auto [slot, d] = pending_.top();
            if (subsets_[d].done || slot_[d] != slot) {
                pending_.pop();  // finished, or queued before the set's table moved
                continue;
            }
            int step = advance(d);
            if (step < 0) return nullptr;
            if (subsets_[d].next == k_) {
                pending_.pop();
                subsets_[d].done = true;
            }
            if (step > 0 && !insert(step - 1)) return nullptr;
        }
        return create_dfa(found_.get(), table_.get(), state_id(subsets_[s0].state.get()), alphabet_.get());
    }

private:
    struct Subset {
        std::unique_ptr<int[]> members;  // by rank of id; a stable buffer, viewed by the key
        int size = 0;
        Ref state;
        int next = 0;  // first symbol not looked at yet
        bool done = false;
    };

    bool index_states() {
        ids_index_ = Ref::steal(PyDict_New());
        if (!ids_index_) return false;
        Ref states = Ref::borrow(a_->_states_by_id);
        Py_ssize_t pos = 0;
        PyObject *id, *state;
        while (PyDict_Next(states.get(), &pos, &id, &state)) {
            Ref hold_id = Ref::borrow(id), hold_state = Ref::borrow(state);
            if (!native::element_is(state, &StateType)) return false;
            Ref num = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(states_.size())));
            if (!num || PyDict_SetItem(ids_index_.get(), id, num.get()) < 0) return false;
            states_.push_back(Ref::borrow(state));
            std::string_view v;
            if (!PyUnicode_Check(id)) {
                native::err_expected("str", id);
                return false;
            }
            if (!native::utf8_of(id, &v)) return false;
            texts_.push_back(v);
            ids_.push_back(Ref::borrow(id));
        }
        n_ = static_cast<int>(states_.size());
        std::vector<int> order(n_);
        for (int i = 0; i < n_; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](int x, int y) { return texts_[x] < texts_[y]; });
        rank_.assign(n_, 0);
        by_rank_ = order;
        for (int r = 0; r < n_; ++r) rank_[order[r]] = r;
        closures_.assign(n_, {});
        closed_.assign(n_, false);
        index_.assign(n_, -1);
        low_.assign(n_, 0);
        on_stack_.assign(n_, false);
        eps_.assign(n_, {});
        eps_read_.assign(n_, false);
        return true;
    }

    bool index_symbols() {
        if (alphabet_symbols(a_, &symbols_) < 0) return false;
        k_ = static_cast<int>(symbols_.size());
        symbols_index_ = Ref::steal(PyDict_New());
        if (!symbols_index_) return false;
        for (int j = 0; j < k_; ++j) {
            Ref num = Ref::steal(PyLong_FromLong(j));
            if (!num || PyDict_SetItem(symbols_index_.get(), symbols_[j].get(), num.get()) < 0) return false;
        }
        return true;
    }

    // -1 when absent, -2 on error.
    int index_of(PyObject* id) {
        PyObject* num = PyDict_GetItemWithError(ids_index_.get(), id);
        if (!num) return PyErr_Occurred() ? -2 : -1;
        return static_cast<int>(PyLong_AsLong(num));
    }

    bool index_transitions() {
        delta_.assign(static_cast<size_t>(n_) * k_, -1);
        Ref table = Ref::borrow(table_dict(a_));
        if (!table) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *target;
        while (PyDict_Next(table.get(), &pos, &key, &target)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
            Ref hold_key = Ref::borrow(key), hold_target = Ref::borrow(target);
            int from = index_of(PyTuple_GET_ITEM(key, 0));
            if (from == -2) return false;
            if (from < 0) continue;
            PyObject* num = PyDict_GetItemWithError(symbols_index_.get(), PyTuple_GET_ITEM(key, 1));
            if (!num) {
                if (PyErr_Occurred()) return false;
                continue;
            }
            int to = index_of(target);
            if (to == -2) return false;
            if (to == -1) {
                // Reported only if the construction follows it, as a look-up would.
                missing_.push_back(Ref::borrow(target));
                to = -1 - static_cast<int>(missing_.size());
            }
            delta_[static_cast<size_t>(from) * k_ + PyLong_AsLong(num)] = to;
        }
        return true;
    }

    // Epsilon closure of state v, by rank, and of every state it reaches, as the closure memo
    // will hold them (Tarjan's components); their sizes are counted as they are made.
    const std::vector<int>* closure(int v) {
        if (closed_[v]) return &closures_[v];
        std::vector<std::pair<int, size_t>> frames;
        std::vector<int> stack;
        auto enter = [&](int w) -> bool {
            index_[w] = low_[w] = counter_++;
            on_stack_[w] = true;
            stack.push_back(w);
            frames.emplace_back(w, 0);
            return read_epsilons(w);
        };
        if (!enter(v)) return nullptr;
        while (!frames.empty()) {
            int u = frames.back().first;
            size_t& i = frames.back().second;
            if (i < eps_[u].size()) {
                int w = eps_[u][i++];
                if (closed_[w]) continue;
                if (index_[w] < 0) {
                    if (!enter(w)) return nullptr;
                } else if (on_stack_[w]) {
                    low_[u] = std::min(low_[u], index_[w]);
                }
                continue;
            }
            frames.pop_back();
            if (!frames.empty()) low_[frames.back().first] = std::min(low_[frames.back().first], low_[u]);
            if (low_[u] != index_[u]) continue;
            std::vector<int> members;
            int w;
            do {
                w = stack.back();
                stack.pop_back();
                on_stack_[w] = false;
                members.push_back(w);
            } while (w != u);
            ++stamp2_;
            std::vector<int> c;
            auto take = [&](int x) {
                if (mark2_[x] != stamp2_) {
                    mark2_[x] = stamp2_;
                    c.push_back(rank_[x]);
                }
            };
            if (mark2_.empty()) mark2_.assign(n_, 0);
            for (int m : members) take(m);
            for (int m : members)
                for (int s : eps_[m])
                    if (closed_[s])
                        for (int r : closures_[s]) take(by_rank_[r]);
            if (!budget_.add_members(static_cast<long long>(c.size()) * static_cast<long long>(members.size())))
                return nullptr;
            std::sort(c.begin(), c.end());
            for (int m : members) {
                closures_[m] = c;
                closed_[m] = true;
            }
        }
        return &closures_[v];
    }

    // Adds the closure of state t to the successor being gathered, by a walk over the
    // epsilon moves that stops at states gathered already: the closures of a subset's
    // targets overlap (an epsilon chain), and their union costs its own size this way, not
    // the sum of theirs.
    bool gather(int t) {
        if (marks_[rank_[t]] == stamp_) return true;
        marks_[rank_[t]] = stamp_;
        succ_.push_back(rank_[t]);
        walk_.assign(1, t);
        while (!walk_.empty()) {
            int u = walk_.back();
            walk_.pop_back();
            if (!read_epsilons(u)) return false;
            for (int w : eps_[u])
                if (marks_[rank_[w]] != stamp_) {
                    marks_[rank_[w]] = stamp_;
                    succ_.push_back(rank_[w]);
                    walk_.push_back(w);
                }
        }
        return true;
    }

    bool read_epsilons(int v) {
        if (eps_read_[v]) return true;
        eps_read_[v] = true;
        // Held: a key of an epsilon map handed to create_nfa may compare by script code that
        // re-initialises the automaton.
        Ref epsilons = Ref::borrow(a_->_epsilons);
        PyObject* targets = PyDict_GetItemWithError(epsilons.get(), ids_[v].get());
        if (!targets) return !PyErr_Occurred();
        Ref hold = Ref::borrow(targets);
        Ref it = Ref::steal(PyObject_GetIter(targets));
        if (!it) return false;
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref t = Ref::steal(raw);
            int w = index_of(t.get());
            if (w == -2) return false;
            if (w == -1) {
                native::err_key(t.get());
                return false;
            }
            eps_[v].push_back(w);
        }
        return !PyErr_Occurred();
    }

    // The subset with the members in `succ_` (ranks, sorted), made when new; -1 on error.
    // Looking up a known subset allocates nothing: the keys are views of the members'
    // bytes, which each subset keeps for the length of the call.
    int subset_of(bool* is_new) {
        std::string_view key(reinterpret_cast<const char*>(succ_.data()), succ_.size() * sizeof(int));
        auto found = by_members_.find(key);
        if (found != by_members_.end()) {
            *is_new = false;
            return found->second;
        }
        *is_new = true;
        // Counted before its set, id and state are made.
        if (!budget_.add_state(static_cast<long long>(succ_.size()))) return -1;
        text_.clear();
        bool accept = false;
        Ref value = Ref::steal(PySet_New(nullptr));
        if (!value) return -1;
        for (int r : succ_) {
            int s = by_rank_[r];
            text_.append(texts_[s]);
            accept = accept || as_state(states_[s].get())->_is_accept;
            if (PySet_Add(value.get(), states_[s].get()) < 0) return -1;
        }
        Ref id = Ref::steal(sha256.hexdigest(text_));
        if (!id) return -1;
        std::string_view idv;
        if (!native::utf8_of(id.get(), &idv)) return -1;
        if (by_id_.count(idv)) {
            // Joined ids are ambiguous ({"A", "B"} and {"AB"}): two sets, one id.
            PyErr_Format(PyExc_ValueError,
                         "two different sets of states would become one state with id %U: their joined ids "
                         "are the same text",
                         id.get());
            return -1;
        }
        Subset sub;
        sub.members = std::make_unique<int[]>(succ_.size());
        std::copy(succ_.begin(), succ_.end(), sub.members.get());
        sub.size = static_cast<int>(succ_.size());
        sub.state = Ref::steal(make_state(id.get(), value.get(), accept));
        if (!sub.state) return -1;
        // The id's UTF-8 lives in the id, which the state holds.
        if (!native::utf8_of(state_id(sub.state.get()), &idv)) return -1;
        int idx = static_cast<int>(subsets_.size());
        key = std::string_view(reinterpret_cast<const char*>(sub.members.get()), succ_.size() * sizeof(int));
        subsets_.push_back(std::move(sub));
        slot_.push_back(-1);
        by_members_.emplace(key, idx);
        by_id_.emplace(idv, idx);
        return idx;
    }

    // Adds a new subset to the found set and to the pending worklist at its table position.
    bool insert(int idx) {
        PySetObject* so = reinterpret_cast<PySetObject*>(found_.get());
        setentry* before_table = so->table;
        Py_ssize_t before_mask = so->mask;
        PyObject* state = subsets_[idx].state.get();
        if (PySet_Add(found_.get(), state) < 0) return false;
        if (so->table != before_table || so->mask != before_mask) {
            // The table grew: every position changed. Entries queued before are recognised
            // as stale by their slot.
            for (int j = 0; j < idx; ++j) {
                if (subsets_[j].done) continue;
                Py_ssize_t slot = set_slot_of(found_.get(), subsets_[j].state.get());
                if (slot < 0) return slot_missing();
                slot_[j] = slot;
                pending_.emplace(slot, j);
            }
        }
        Py_ssize_t slot = set_slot_of(found_.get(), state);
        if (slot < 0) return slot_missing();
        slot_[idx] = slot;
        pending_.emplace(slot, idx);
        return true;
    }

    bool slot_missing() {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "subset state not found in its set");
        return false;
    }

    // Looks at the next symbols of subset d until one leads to a new subset: returns that
    // subset + 1, 0 when the symbols ran out, -1 on error.
    int advance(int d) {
        while (subsets_[d].next < k_) {
            int a = subsets_[d].next++;
            ++stamp_;
            succ_.clear();
            const Subset& from = subsets_[d];
            for (const int* p = from.members.get(); p != from.members.get() + from.size; ++p) {
                int r = *p;
                int t = delta_[static_cast<size_t>(by_rank_[r]) * k_ + a];
                if (t == -1) continue;
                if (t < -1) {
                    native::err_key(missing_[-t - 2].get());
                    return -1;
                }
                if (!gather(t)) return -1;
            }
            if (succ_.empty()) continue;
            std::sort(succ_.begin(), succ_.end());
            bool is_new = false;
            int n = subset_of(&is_new);
            if (n < 0) return -1;
            if (!budget_.add_transition()) return -1;
            Ref key = Ref::steal(PyTuple_Pack(2, state_id(subsets_[d].state.get()), symbols_[a].get()));
            if (!key || PyDict_SetItem(target_, key.get(), state_id(subsets_[n].state.get())) < 0) return -1;
            if (is_new) return n + 1;
        }
        return 0;
    }

    AutomatonObject* a_;
    int n_ = 0, k_ = 0;
    std::vector<Ref> states_, ids_, symbols_, missing_;
    std::vector<std::string_view> texts_;
    std::vector<int> rank_, by_rank_, delta_;
    Ref start_, alphabet_, ids_index_, symbols_index_;
    // closures (Tarjan)
    std::vector<std::vector<int>> closures_, eps_;
    std::vector<bool> closed_, on_stack_;
    std::vector<int> index_, low_;
    int counter_ = 0;
    std::vector<bool> eps_read_;
    std::vector<int> walk_;
    std::vector<unsigned> mark2_, marks_;
    unsigned stamp_ = 0, stamp2_ = 0;
    // subsets
    std::vector<Subset> subsets_;
    std::vector<Py_ssize_t> slot_;
    std::unordered_map<std::string_view, int> by_members_, by_id_;
    // Subsets with symbols left, least set-table position first.
    std::priority_queue<std::pair<Py_ssize_t, int>, std::vector<std::pair<Py_ssize_t, int>>, std::greater<>> pending_;
    std::vector<int> succ_;  // the successor being gathered
    std::string text_;       // the joined ids being hashed
    Ref found_, table_;
    PyObject* target_ = nullptr;
    SubsetBudget budget_{0};
};

PyObject* to_deterministic_body(AutomatonObject* self) {
    if (!ready(self)) return nullptr;
    native::GcPause pause;  // many new objects, no cycles among them
    if (PyDict_GET_SIZE(self->_epsilons) == 0) {
        // Nothing to determinise: the same states, transitions and start, detached.
        // Held: copying a state may call a replaced `sha256`, which may re-initialise us.
        Ref own = Ref::borrow(self->_states_by_id), source = Ref::borrow(table_dict(self));
        Ref start = Ref::borrow(self->_start_state), alphabet = Ref::borrow(self->_alphabet);
        Ref states = Ref::steal(PySet_New(nullptr));
        if (!states || !source) return nullptr;
        Py_ssize_t pos = 0;
        PyObject *id, *state;
        while (PyDict_Next(own.get(), &pos, &id, &state)) {
            if (!native::element_is(state, &StateType)) return nullptr;
            Ref hold = Ref::borrow(state);
            Ref copy = Ref::steal(state_copy(state));
            if (!copy || PySet_Add(states.get(), copy.get()) < 0) return nullptr;
        }
        Ref table = Ref::steal(new_table());
        if (!table || PyDict_Update(reinterpret_cast<TableObject*>(table.get())->_table, source.get()) < 0)
            return nullptr;
        return create_dfa(states.get(), table.get(), state_id(start.get()), alphabet.get());
    }
    std::vector<Ref> symbols;
    if (alphabet_symbols(self, &symbols) < 0) return nullptr;
    const NFAOps* ops = nfa_ops_of(self);
    bool own_steps = ops->base.next == next_slot && ops->base.closure == closure_slot &&
                     ops->_build_state == build_state_slot && ops->_build_new_state == build_new_state_slot;
    if (own_steps) {
        int a = script_overrides(self, "next"), b = a ? a : script_overrides(self, "closure");
        if (a < 0 || b < 0) return nullptr;
        own_steps = !a && !b;
    }
    if (!own_steps) return subsets_by_passes(self, static_cast<long long>(symbols.size()));
    Ref hold = Ref::borrow(reinterpret_cast<PyObject*>(self));
    SubsetConstruction run(self);
    return run.run();
}

}  // namespace

PyObject* to_deterministic_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!native::no_args("to_deterministic", nargs, kwnames)) return nullptr;
    return to_deterministic_body(as_automaton(self));
}

PyObject* to_deterministic_slot(AutomatonObject* self) {
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("to_deterministic"),
                                      reinterpret_cast<const void*>(to_deterministic_method), &fn);
    if (found < 0) return nullptr;
    if (found) return native::result_instance(native::call_override(fn), &DFAType);
    return to_deterministic_body(self);
}

}  // namespace fa
