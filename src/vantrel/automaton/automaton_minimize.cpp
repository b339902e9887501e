// Minimisation by partition refinement.
//
// The result's blocks, and the order of the partition list that decides the order of the
// result's states, are those of a refinement that takes blocks off a stack, computes each
// symbol's preimage and walks the whole partition to split it. Here the preimage comes from
// a reverse-transition index and only the blocks it touches are looked at, in list order,
// so each step costs the size of the preimage (Hopcroft, O(k n log n) overall). A partition
// given with overlapping blocks is refined the plain way, on the Python sets themselves.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include "native/gc.hpp"
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

namespace {

// -1 when absent, -2 on error.
int lookup_index(PyObject* dict, PyObject* key) {
    PyObject* num = PyDict_GetItemWithError(dict, key);
    if (!num) return PyErr_Occurred() ? -2 : -1;
    return static_cast<int>(PyLong_AsLong(num));
}

// A table lists each source's entries together, and many entries share a symbol or a target:
// a look-up that remembers its last key (held, so the address stays that object's) skips most
// dictionary probes.
class RememberingLookup {
public:
    explicit RememberingLookup(PyObject* dict) : dict_(dict) {}

    int operator()(PyObject* key) {
        if (key == last_.get()) return value_;
        int v = lookup_index(dict_, key);
        if (v != -2) {
            last_ = Ref::borrow(key);
            value_ = v;
        }
        return v;
    }

private:
    PyObject* dict_;
    Ref last_;
    int value_ = -1;
};

// A new Table holding the automaton's entries, in their order, with both ends renamed:
// `rename_target` and `rename_source` map an old id to a borrowed new id, or to nullptr with an
// error set.
template <typename RenameTarget, typename RenameSource>
PyObject* renamed_table(AutomatonObject* a, RenameTarget rename_target, RenameSource rename_source) {
    Ref result = Ref::steal(new_table());
    if (!result) return nullptr;
    PyObject* out = reinterpret_cast<TableObject*>(result.get())->_table;
    // Held: storing a key hashes its symbol, which may run script code that changes us.
    Ref table = held_table(a);
    if (!table) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key, *target;
    while (PyDict_Next(table.get(), &pos, &key, &target)) {
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) < 2) {
            native::err_expected("tuple", key);
            return nullptr;
        }
        Ref hold_key = Ref::borrow(key), hold_target = Ref::borrow(target);
        PyObject* new_target = rename_target(target);
        PyObject* new_source = new_target ? rename_source(PyTuple_GET_ITEM(key, 0)) : nullptr;
        if (!new_source) return nullptr;
        Ref new_key = Ref::steal(PyTuple_Pack(2, new_source, PyTuple_GET_ITEM(key, 1)));
        if (!new_key || PyDict_SetItem(out, new_key.get(), new_target) < 0) return nullptr;
    }
    return result.release();
}

class Refinement {
public:
    explicit Refinement(AutomatonObject* a) : a_(a) {}

    // The states, symbols and reverse transitions; `extra` ids come from given blocks.
    bool index() {
        node_index_ = Ref::steal(PyDict_New());
        if (!node_index_) return false;
        Ref states = Ref::borrow(a_->_states_by_id);
        Py_ssize_t pos = 0;
        PyObject *id, *state;
        while (PyDict_Next(states.get(), &pos, &id, &state)) {
            if (!native::element_is(state, &StateType)) return false;
            if (add_node(id, state) < 0) return false;
        }
        own_count_ = static_cast<int>(ids_.size());
        return alphabet_symbols(a_, &symbols_) == 0;
    }

    int add_node(PyObject* id, PyObject* object) {
        int n = static_cast<int>(ids_.size());
        Ref num = Ref::steal(PyLong_FromLong(n));
        if (!num || PyDict_SetItem(node_index_.get(), id, num.get()) < 0) return -1;
        ids_.push_back(Ref::borrow(id));
        objects_.push_back(Ref::borrow(object));
        block_of_.push_back(-1);
        return n;
    }

    // Default start: accepting versus non-accepting states, both as state copies.
    bool default_blocks() {
        std::vector<int> f, nf;
        for (int v = 0; v < own_count_; ++v) {
            Ref copy = Ref::steal(state_copy(objects_[v].get()));
            if (!copy) return false;
            objects_[v] = std::move(copy);
            (as_state(objects_[v].get())->_is_accept ? f : nf).push_back(v);
        }
        new_block(f);
        new_block(nf);
        if (f.size() <= nf.size()) push(0);
        if (nf.size() <= f.size()) push(1);
        return true;
    }

    // A given partition; 0 when it has overlapping blocks (refined the plain way then).
    int given_blocks(PyObject* partition) {
        for (Py_ssize_t b = 0; b < PyList_GET_SIZE(partition); ++b) {
            PyObject* block = PyList_GET_ITEM(partition, b);
            std::vector<int> members;
            Ref it = Ref::steal(PyObject_GetIter(block));
            if (!it) return -1;
            while (PyObject* raw = PyIter_Next(it.get())) {
                Ref m = Ref::steal(raw);
                // Checked again: script code (a completion, a symbol's __eq__) may have added
                // to the block since the blocks were checked.
                if (!native::element_is(m.get(), &StateType)) return -1;
                int v = lookup_index(node_index_.get(), state_id(m.get()));
                if (v == -2) return -1;
                if (v == -1 && (v = add_node(state_id(m.get()), m.get())) < 0) return -1;
                if (block_of_[v] >= 0 || std::find(members.begin(), members.end(), v) != members.end()) return 0;
                objects_[v] = std::move(m);
                members.push_back(v);
                block_of_[v] = -2;  // claimed
            }
            if (PyErr_Occurred()) return -1;
            int idx = new_block(members);
            (void)idx;
        }
        for (size_t b = 0; b < starts_.size(); ++b) push(static_cast<int>(b));
        return 1;
    }

    bool build_reverse_index() {
        int n = static_cast<int>(ids_.size()), k = static_cast<int>(symbols_.size());
        Ref symbol_index = Ref::steal(PyDict_New());
        if (!symbol_index) return false;
        for (int j = 0; j < k; ++j) {
            Ref num = Ref::steal(PyLong_FromLong(j));
            if (!num || PyDict_SetItem(symbol_index.get(), symbols_[j].get(), num.get()) < 0) return false;
        }
        std::vector<std::pair<int, int>> edges;  // (target * k + symbol, source)
        // Held: a symbol's __eq__ may run script code that changes the automaton.
        Ref table = held_table(a_);
        if (!table) return false;
        RememberingLookup symbol_of(symbol_index.get()), source_of(node_index_.get()), target_of(node_index_.get());
        Py_ssize_t pos = 0;
        PyObject *key, *target;
        while (PyDict_Next(table.get(), &pos, &key, &target)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
            Ref hold_key = Ref::borrow(key), hold_target = Ref::borrow(target);
            int a = symbol_of(PyTuple_GET_ITEM(key, 1));
            int t = a < 0 ? a : target_of(target);
            if (a == -2 || t == -2) return false;
            if (a < 0 || t < 0) continue;
            int s = source_of(PyTuple_GET_ITEM(key, 0));
            if (s == -2) return false;
            if (s == -1) {
                // Reported when this preimage is needed, as a scan would.
                missing_.push_back(Ref::borrow(PyTuple_GET_ITEM(key, 0)));
                s = -1 - static_cast<int>(missing_.size());
            }
            edges.emplace_back(t * k + a, s);
        }
        offsets_.assign(static_cast<size_t>(n) * k + 1, 0);
        for (auto& e : edges) ++offsets_[e.first + 1];
        for (size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
        sources_.assign(edges.size(), 0);
        std::vector<int> fill(offsets_.begin(), offsets_.end() - 1);
        for (auto& e : edges) sources_[fill[e.first]++] = e.second;
        return true;
    }

    bool refine() {
        int k = static_cast<int>(symbols_.size());
        std::vector<int> count(starts_.size(), 0), touched, members, preimage;
        std::vector<unsigned> seen(ids_.size(), 0);
        unsigned stamp = 0;
        while (!queue_.empty()) {
            auto [b, version] = queue_.back();
            queue_.pop_back();
            if (version != versions_[b]) continue;  // split since it was queued
            queued_[b] = false;
            members.assign(elems_.begin() + starts_[b], elems_.begin() + ends_[b]);
            for (int a = 0; a < k; ++a) {
                ++stamp;
                preimage.clear();
                for (int s : members) {
                    for (int i = offsets_[s * k + a]; i < offsets_[s * k + a + 1]; ++i) {
                        int p = sources_[i];
                        if (p < 0) {
                            native::err_key(missing_[-p - 2].get());
                            return false;
                        }
                        if (seen[p] == stamp) continue;
                        seen[p] = stamp;
                        preimage.push_back(p);
                    }
                }
                touched.clear();
                for (int p : preimage) {
                    int y = block_of_[p];
                    if (y < 0) continue;
                    if (count.size() < starts_.size()) count.resize(starts_.size(), 0);
                    if (count[y] == 0) touched.push_back(y);
                    // Gather the block's members that are in the preimage at its front.
                    int front = starts_[y] + count[y]++;
                    int other = elems_[front];
                    std::swap(elems_[front], elems_[where_[p]]);
                    std::swap(where_[p], where_[other]);
                }
                std::sort(touched.begin(), touched.end());
                for (int y : touched) {
                    int c = count[y];
                    count[y] = 0;
                    int size = ends_[y] - starts_[y];
                    if (c == size) continue;
                    split(y, c);
                }
            }
        }
        return true;
    }

    // The final partition as a list of sets of the blocks' state objects.
    PyObject* partition_list() {
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (size_t b = 0; b < starts_.size(); ++b) {
            Ref set = Ref::steal(PySet_New(nullptr));
            if (!set) return nullptr;
            for (int i = starts_[b]; i < ends_[b]; ++i)
                if (PySet_Add(set.get(), objects_[elems_[i]].get()) < 0) return nullptr;
            if (PyList_Append(list.get(), set.get()) < 0) return nullptr;
        }
        return list.release();
    }

    // Whether every state object carries the id it is indexed under (a state stored under
    // another key only through direct writes takes the general way).
    bool ids_consistent() const {
        for (size_t v = 0; v < ids_.size(); ++v)
            if (state_id(objects_[v].get()) != ids_[v].get()) {
                int eq = PyUnicode_Check(ids_[v].get()) && PyUnicode_Check(state_id(objects_[v].get()))
                             ? PyUnicode_Compare(ids_[v].get(), state_id(objects_[v].get()))
                             : 1;
                if (eq != 0) {
                    PyErr_Clear();
                    return false;
                }
            }
        return true;
    }

    // The result straight from the blocks: the states, their registration order and the
    // table that `_build_new_dfa` makes of the partition list, without the list, the id map
    // or copies of the blocks.
    PyObject* build_result() {
        std::vector<Ref> block_ids(starts_.size());
        Ref states = Ref::steal(PySet_New(nullptr));
        if (!states) return nullptr;
        std::unordered_set<std::string_view> taken;  // views of the ids, which block_ids hold
        std::vector<std::string_view> texts;
        // Held while their texts are viewed: a given state's __hash__ is script code that may
        // re-initialise it with another id.
        std::vector<Ref> member_ids;
        std::string joined;
        for (size_t b = 0; b < starts_.size(); ++b) {
            if (starts_[b] == ends_[b]) continue;
            texts.clear();
            member_ids.clear();
            joined.clear();
            bool accept = false;
            Ref value = Ref::steal(PySet_New(nullptr));
            if (!value) return nullptr;
            for (int i = starts_[b]; i < ends_[b]; ++i) {
                PyObject* m = objects_[elems_[i]].get();
                std::string_view v;
                if (!PyUnicode_Check(state_id(m))) {
                    native::err_expected("str", state_id(m));
                    return nullptr;
                }
                member_ids.push_back(Ref::borrow(state_id(m)));
                if (!native::utf8_of(member_ids.back().get(), &v)) return nullptr;
                texts.push_back(v);
                accept = accept || as_state(m)->_is_accept;
                if (PySet_Add(value.get(), m) < 0) return nullptr;
            }
            // Byte order of UTF-8 is code-point order.
            std::sort(texts.begin(), texts.end());
            for (auto v : texts) joined.append(v);
            Ref id = Ref::steal(sha256.hexdigest(joined));
            if (!id) return nullptr;
            std::string_view idv;
            if (!native::utf8_of(id.get(), &idv)) return nullptr;
            if (!taken.insert(idv).second) {
                PyErr_Format(PyExc_ValueError,
                             "two different sets of states would become one state with id %U: their joined ids "
                             "are the same text",
                             id.get());
                return nullptr;
            }
            Ref state = Ref::steal(make_state(id.get(), value.get(), accept));
            if (!state || PySet_Add(states.get(), state.get()) < 0) return nullptr;
            block_ids[b] = std::move(id);
        }
        if (!ready(a_)) return nullptr;
        // The new id of an old one: a borrowed str, or nullptr with KeyError (or another error) set.
        RememberingLookup source_index(node_index_.get()), target_index(node_index_.get());
        auto renamed = [&](RememberingLookup& index_of, PyObject* old) -> PyObject* {
            int v = index_of(old);
            if (v == -2) return nullptr;
            if (v < 0 || block_of_[v] < 0) {
                native::err_key(old);
                return nullptr;
            }
            return block_ids[block_of_[v]].get();
        };
        Ref result = Ref::steal(renamed_table(
            a_, [&](PyObject* old) { return renamed(target_index, old); },
            [&](PyObject* old) { return renamed(source_index, old); }));
        if (!result) return nullptr;
        Ref start = Ref::borrow(a_->_start_state);
        PyObject* start_id = renamed(source_index, state_id(start.get()));
        if (!start_id) return nullptr;
        Ref hold_start = Ref::borrow(start_id), alphabet = Ref::borrow(a_->_alphabet);
        return create_dfa(states.get(), result.get(), start_id, alphabet.get());
    }

private:
    int new_block(const std::vector<int>& members) {
        int b = static_cast<int>(starts_.size());
        starts_.push_back(static_cast<int>(elems_.size()));
        for (int v : members) {
            where_.resize(ids_.size(), -1);
            where_[v] = static_cast<int>(elems_.size());
            elems_.push_back(v);
            block_of_[v] = b;
        }
        ends_.push_back(static_cast<int>(elems_.size()));
        versions_.push_back(0);
        queued_.push_back(false);
        return b;
    }

    void push(int b) {
        queue_.emplace_back(b, versions_[b]);
        queued_[b] = true;
    }

    // Block y keeps its first c members (those in the preimage); the rest is appended.
    void split(int y, int c) {
        int d = static_cast<int>(starts_.size());
        starts_.push_back(starts_[y] + c);
        ends_.push_back(ends_[y]);
        versions_.push_back(0);
        queued_.push_back(false);
        ends_[y] = starts_[y] + c;
        ++versions_[y];
        for (int i = starts_[d]; i < ends_[d]; ++i) block_of_[elems_[i]] = d;
        int size_i = c, size_d = ends_[d] - starts_[d];
        if (queued_[y]) {
            push(d);
            push(y);
        } else if (size_d < size_i) {
            push(d);
        } else if (size_i < size_d) {
            push(y);
        } else {
            push(d);
            push(y);
        }
    }

    AutomatonObject* a_;
    Ref node_index_;
    std::vector<Ref> ids_, objects_, symbols_, missing_;
    int own_count_ = 0;
    std::vector<int> block_of_, where_, elems_, starts_, ends_, versions_, offsets_, sources_;
    std::vector<bool> queued_;
    std::vector<std::pair<int, int>> queue_;
};

// The plain refinement on Python sets, for given partitions whose blocks overlap.
bool refine_plainly(AutomatonObject* self, PyObject* partition, PyObject* queue) {
    std::vector<Ref> symbols;
    if (alphabet_symbols(self, &symbols) < 0) return false;
    const DFAOps* ops = dfa_ops_of(self);
    auto contains_equal = [](PyObject* list, PyObject* block) -> int {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            int r = PyObject_RichCompareBool(PyList_GET_ITEM(list, i), block, Py_EQ);
            if (r) return r;
        }
        return 0;
    };
    while (PyList_GET_SIZE(queue) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(queue) - 1;
        Ref b = Ref::borrow(PyList_GET_ITEM(queue, last));
        if (PyList_SetSlice(queue, last, last + 1, nullptr) < 0) return false;
        int live = contains_equal(partition, b.get());
        if (live < 0) return false;
        if (!live) continue;
        for (const Ref& a : symbols) {
            Ref p = Ref::steal(ops->_block_preimage_for_symbol(self, b.get(), a.get()));
            if (!p) return false;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(partition); ++i) {
                Ref y = Ref::borrow(PyList_GET_ITEM(partition, i));
                Ref in = Ref::steal(PyNumber_And(y.get(), p.get()));
                if (!in) return false;
                int same = PyObject_RichCompareBool(in.get(), y.get(), Py_EQ);
                if (same < 0) return false;
                if (PySet_GET_SIZE(in.get()) == 0 || same) continue;
                Ref d = Ref::steal(PyNumber_Subtract(y.get(), in.get()));
                if (!d || PyList_SetItem(partition, i, in.new_ref()) < 0 || PyList_Append(partition, d.get()) < 0)
                    return false;
                int waiting = contains_equal(queue, y.get());
                if (waiting < 0) return false;
                Py_ssize_t sd = PySet_GET_SIZE(d.get()), si = PySet_GET_SIZE(in.get());
                if (waiting || sd == si) {
                    if (PyList_Append(queue, d.get()) < 0 || PyList_Append(queue, in.get()) < 0) return false;
                } else if (PyList_Append(queue, sd < si ? d.get() : in.get()) < 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

PyObject* minimize_body(AutomatonObject* self, PyObject* initial_partition) {
    if (!ready(self)) return nullptr;
    native::GcPause pause;  // many new objects, no cycles among them
    if (initial_partition == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return nullptr;
    }
    if (!PyList_Check(initial_partition)) {
        native::err_arg_type("initial_partition", "list", initial_partition);
        return nullptr;
    }
    // Blocks are checked before anything changes.
    Ref given = Ref::steal(PyList_GetSlice(initial_partition, 0, PyList_GET_SIZE(initial_partition)));
    if (!given) return nullptr;
    for (Py_ssize_t b = 0; b < PyList_GET_SIZE(given.get()); ++b) {
        PyObject* block = PyList_GET_ITEM(given.get(), b);
        if (!PySet_CheckExact(block)) {
            native::err_expected("set", block);
            return nullptr;
        }
        Ref it = Ref::steal(PyObject_GetIter(block));
        if (!it) return nullptr;
        while (PyObject* m = PyIter_Next(it.get())) {
            Ref hold = Ref::steal(m);
            if (!native::element_is(m, &StateType)) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    // A stale flag must not let an incomplete automaton through uncompleted.
    bool completed_here = false;
    int complete = self->_is_complete ? really_complete(self) : 0;
    if (complete < 0) return nullptr;
    if (!complete) {
        if (self->ops->make_complete(self) < 0) return nullptr;
        completed_here = true;
    }
    Ref partition;
    Refinement r(self);
    if (!r.index()) return nullptr;
    int disjoint = 1;
    if (PyList_GET_SIZE(given.get()) == 0) {
        if (!r.default_blocks()) return nullptr;
    } else {
        disjoint = r.given_blocks(given.get());
        if (disjoint < 0) return nullptr;
    }
    if (disjoint) {
        if (!r.build_reverse_index() || !r.refine()) return nullptr;
        const DFAOps* ops = dfa_ops_of(self);
        if (ops->_build_new_dfa == build_new_dfa_slot &&
            ops->_build_new_transition_function == build_new_transition_function_slot && r.ids_consistent()) {
            Ref result = Ref::steal(r.build_result());
            if (!result) return nullptr;
            if (completed_here && self->ops->restore_to_before_complete(self) < 0) return nullptr;
            return result.release();
        }
        partition = Ref::steal(r.partition_list());
    } else {
        partition = std::move(given);
        Ref queue = Ref::steal(PyList_GetSlice(partition.get(), 0, PyList_GET_SIZE(partition.get())));
        if (!queue || !refine_plainly(self, partition.get(), queue.get())) return nullptr;
    }
    if (!partition) return nullptr;
    Ref result = Ref::steal(dfa_ops_of(self)->_build_new_dfa(self, partition.get()));
    if (!result) return nullptr;
    if (completed_here && self->ops->restore_to_before_complete(self) < 0) return nullptr;
    return result.release();
}

}  // namespace

// ---- the internal steps, as the operation table offers them ----

PyObject* state_preimage_slot(AutomatonObject* self, PyObject* state, PyObject* symbol) {
    if (!ready(self) || !native::element_is(state, &StateType)) return nullptr;
    if (self->_preimages == Py_None) {
        native::err_none_subscript();
        return nullptr;
    }
    // Held: hashing and comparing ids and symbols may run script code that changes the automaton
    // (re-initialises it, or the state, whose id it would drop).
    Ref hold_state = Ref::borrow(state), id = Ref::borrow(state_id(state)), hold_symbol = Ref::borrow(symbol);
    Ref table = held_table(self), preimages = Ref::borrow(self->_preimages);
    Ref by_id = Ref::borrow(self->_states_by_id);
    if (!table) return nullptr;
    Ref key = Ref::steal(PyTuple_Pack(2, id.get(), symbol));
    if (!key) return nullptr;
    Ref memo = Ref::borrow(PyDict_GetItemWithError(preimages.get(), key.get()));
    if (memo) return memo.release();
    if (PyErr_Occurred()) return nullptr;
    Ref result = Ref::steal(PySet_New(nullptr));
    if (!result) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *target;
    while (PyDict_Next(table.get(), &pos, &k, &target)) {
        if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) != 2) continue;
        Ref hold_key = Ref::borrow(k), hold_target = Ref::borrow(target);
        int eq = PyObject_RichCompareBool(target, id.get(), Py_EQ);
        if (eq > 0) eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(k, 1), symbol, Py_EQ);
        if (eq < 0) return nullptr;
        if (!eq) continue;
        Ref source = Ref::borrow(PyDict_GetItemWithError(by_id.get(), PyTuple_GET_ITEM(k, 0)));
        if (!source) {
            if (!PyErr_Occurred()) native::err_key(PyTuple_GET_ITEM(k, 0));
            return nullptr;
        }
        if (PySet_Add(result.get(), source.get()) < 0) return nullptr;
    }
    if (PyDict_SetItem(preimages.get(), key.get(), result.get()) < 0) return nullptr;
    return result.release();
}

PyObject* block_preimage_slot(AutomatonObject* self, PyObject* states, PyObject* symbol) {
    Ref result = Ref::steal(PySet_New(nullptr));
    Ref it = Ref::steal(PyObject_GetIter(states));
    if (!result || !it) return nullptr;
    const DFAOps* ops = dfa_ops_of(self);
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref s = Ref::steal(raw);
        Ref p = Ref::steal(ops->_state_preimage_for_symbol(self, s.get(), symbol));
        if (!p) return nullptr;
        PyObject* r = PyNumber_InPlaceOr(result.get(), p.get());
        if (!r) return nullptr;
        Py_DECREF(r);
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

PyObject* build_new_transition_function_slot(AutomatonObject* self, PyObject* map) {
    if (!ready(self)) return nullptr;
    if (!PyDict_Check(map)) {
        native::err_expected("dict", map);
        return nullptr;
    }
    auto rename = [map](PyObject* old) -> PyObject* {
        PyObject* renamed = PyDict_GetItemWithError(map, old);
        if (!renamed && !PyErr_Occurred()) native::err_key(old);
        return renamed;
    };
    return renamed_table(self, rename, rename);
}

PyObject* build_new_dfa_slot(AutomatonObject* self, PyObject* partition) {
    if (!ready(self)) return nullptr;
    if (!PyList_Check(partition)) {
        native::err_expected("list", partition);
        return nullptr;
    }
    Ref map = Ref::steal(PyDict_New());
    Ref states = Ref::steal(PySet_New(nullptr));
    Ref by_id = Ref::steal(PyDict_New());  // block state id -> its block, to catch two blocks on one id
    if (!map || !states || !by_id) return nullptr;
    for (Py_ssize_t b = 0; b < PyList_GET_SIZE(partition); ++b) {
        Ref block = Ref::borrow(PyList_GET_ITEM(partition, b));
        if (!PyAnySet_Check(block.get())) {
            native::err_expected("set", block.get());
            return nullptr;
        }
        if (PySet_GET_SIZE(block.get()) == 0) continue;
        std::vector<PyObject*> ids;
        // Held: hashing (a replaced `sha256`) and comparing blocks may run script code that
        // re-initialises a member before its old id is mapped below.
        std::vector<Ref> held_ids;
        bool accept = false;
        Ref members = Ref::steal(PySequence_List(block.get()));
        if (!members) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
            PyObject* m = PyList_GET_ITEM(members.get(), i);
            if (!native::element_is(m, &StateType)) return nullptr;
            held_ids.push_back(Ref::borrow(state_id(m)));
            ids.push_back(state_id(m));
            accept = accept || as_state(m)->_is_accept;
        }
        Ref id = Ref::steal(joined_ids_digest(ids));
        if (!id) return nullptr;
        PyObject* earlier = PyDict_GetItemWithError(by_id.get(), id.get());
        if (earlier) {
            int same = PyObject_RichCompareBool(earlier, block.get(), Py_EQ);
            if (same < 0) return nullptr;
            if (!same) {
                PyErr_Format(PyExc_ValueError,
                             "two different sets of states would become one state with id %U: their joined ids "
                             "are the same text",
                             id.get());
                return nullptr;
            }
        } else if (PyErr_Occurred() || PyDict_SetItem(by_id.get(), id.get(), block.get()) < 0) {
            return nullptr;
        }
        for (PyObject* old : ids)
            if (PyDict_SetItem(map.get(), old, id.get()) < 0) return nullptr;
        Ref value = Ref::steal(PySet_New(block.get()));
        if (!value) return nullptr;
        Ref state = Ref::steal(make_state(id.get(), value.get(), accept));
        if (!state || PySet_Add(states.get(), state.get()) < 0) return nullptr;
    }
    Ref table = Ref::steal(dfa_ops_of(self)->_build_new_transition_function(self, map.get()));
    if (!table) return nullptr;
    PyObject* start = PyDict_GetItemWithError(map.get(), state_id(self->_start_state));
    if (!start) {
        if (!PyErr_Occurred()) native::err_key(state_id(self->_start_state));
        return nullptr;
    }
    return create_dfa(states.get(), table.get(), start, self->_alphabet);
}

PyObject* minimize_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"minimize", {"initial_partition"}, 0};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a)) return nullptr;
    if (!a[0]) a[0] = default_partition;
    if (!native::check_list(a[0], "initial_partition", true)) return nullptr;
    return minimize_body(as_automaton(self), a[0]);
}

PyObject* minimize_slot(AutomatonObject* self, PyObject* initial_partition) {
    if (!initial_partition) initial_partition = default_partition;
    Ref fn;
    int found = native::find_override(reinterpret_cast<PyObject*>(self), NATIVE_STR("minimize"),
                                      reinterpret_cast<const void*>(minimize_method), &fn);
    if (found < 0) return nullptr;
    if (found) return native::result_instance(native::call_override(fn, initial_partition), &DFAType);
    return minimize_body(self, initial_partition);
}

}  // namespace fa
