// Epsilon closure: one depth-first pass over the epsilon graph finds its strongly connected
// components, so every state on a cycle, nested or overlapping, gets its whole closure.
#include <algorithm>
#include "vantrel/automaton/automaton_parts.hpp"

using native::Ref;

namespace fa {

namespace {

struct Node {
    Ref id;
    Ref state;               // the automaton's own state (the given one for a foreign start)
    std::vector<int> succ;   // successors still to be closed in this call
    std::vector<Ref> known;  // closures of successors already in the memo
    int index = -1, low = 0;
    bool on_stack = false;
    Ref closure;
};

// Held for the run: ids and targets of an epsilon map handed to create_nfa may hash and
// compare by script code that re-initialises the automaton.
class ClosureRun {
public:
    explicit ClosureRun(AutomatonObject* a)
        : epsilons_(Ref::borrow(a->_epsilons)), closures_(Ref::borrow(a->_closures)),
          states_(Ref::borrow(a->_states_by_id)) {}

    // Closure of `start` (whose own state is `own`, or the given object when foreign).
    PyObject* run(PyObject* id, PyObject* state, bool store_start) {
        index_ = Ref::steal(PyDict_New());
        if (!index_) return nullptr;
        int root = add_node(id, state);
        if (root < 0 || !strongconnect(root)) return nullptr;
        store_start_ = store_start;
        // Every node is closed now; store them (the start only when it is the automaton's own).
        for (size_t v = 0; v < nodes_.size(); ++v) {
            if (v == static_cast<size_t>(root) && !store_start) continue;
            if (PyDict_SetItem(closures_.get(), nodes_[v].id.get(), nodes_[v].closure.get()) < 0) return nullptr;
        }
        return nodes_[root].closure.new_ref();
    }

private:
    int add_node(PyObject* id, PyObject* state) {
        Ref num = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(nodes_.size())));
        if (!num || PyDict_SetItem(index_.get(), id, num.get()) < 0) return -1;
        Node n;
        n.id = Ref::borrow(id);
        n.state = Ref::borrow(state);
        nodes_.push_back(std::move(n));
        return static_cast<int>(nodes_.size() - 1);
    }

    // Reads the epsilon targets of node v: memo hits become `known`, others nodes.
    bool expand(int v) {
        PyObject* targets = PyDict_GetItemWithError(epsilons_.get(), nodes_[v].id.get());
        if (!targets) return !PyErr_Occurred();
        Ref hold = Ref::borrow(targets);
        Ref it = Ref::steal(PyObject_GetIter(targets));
        if (!it) return false;
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref t = Ref::steal(raw);
            PyObject* memo = PyDict_GetItemWithError(closures_.get(), t.get());
            if (memo) {
                nodes_[v].known.push_back(Ref::borrow(memo));
                continue;
            }
            if (PyErr_Occurred()) return false;
            PyObject* num = PyDict_GetItemWithError(index_.get(), t.get());
            if (num) {
                nodes_[v].succ.push_back(static_cast<int>(PyLong_AsSsize_t(num)));
                continue;
            }
            if (PyErr_Occurred()) return false;
            PyObject* st = PyDict_GetItemWithError(states_.get(), t.get());
            if (!st) {
                if (!PyErr_Occurred()) native::err_key(t.get());
                return false;
            }
            int w = add_node(t.get(), st);
            if (w < 0) return false;
            nodes_[v].succ.push_back(w);
        }
        return !PyErr_Occurred();
    }

    bool strongconnect(int root) {
        std::vector<std::pair<int, size_t>> frames;
        std::vector<int> stack;
        int counter = 0;
        auto enter = [&](int v) -> bool {
            nodes_[v].index = nodes_[v].low = counter++;
            nodes_[v].on_stack = true;
            stack.push_back(v);
            frames.emplace_back(v, 0);
            return expand(v);
        };
        if (!enter(root)) return false;
        while (!frames.empty()) {
            auto& [v, i] = frames.back();
            if (i < nodes_[v].succ.size()) {
                int w = nodes_[v].succ[i++];
                if (nodes_[w].index < 0) {
                    if (!enter(w)) return false;
                } else if (nodes_[w].on_stack) {
                    nodes_[v].low = std::min(nodes_[v].low, nodes_[w].index);
                }
                continue;
            }
            int done = v;
            frames.pop_back();
            if (!frames.empty()) {
                int parent = frames.back().first;
                nodes_[parent].low = std::min(nodes_[parent].low, nodes_[done].low);
            }
            if (nodes_[done].low != nodes_[done].index) continue;
            // `done` roots a component: its members share one closure.
            std::vector<int> members;
            int w;
            do {
                w = stack.back();
                stack.pop_back();
                nodes_[w].on_stack = false;
                members.push_back(w);
            } while (w != done);
            if (!close_component(members)) return false;
        }
        return true;
    }

    bool close_component(const std::vector<int>& members) {
        Ref set = Ref::steal(PySet_New(nullptr));
        if (!set) return false;
        for (int m : members)
            if (PySet_Add(set.get(), nodes_[m].state.get()) < 0) return false;
        auto merge = [&](PyObject* other) -> bool {
            PyObject* r = PyNumber_InPlaceOr(set.get(), other);
            Py_XDECREF(r);
            return r != nullptr;
        };
        for (int m : members) {
            for (int s : nodes_[m].succ)
                if (nodes_[s].closure && !merge(nodes_[s].closure.get())) return false;
            for (const Ref& k : nodes_[m].known)
                if (!merge(k.get())) return false;
        }
        // One set per state, as callers may hold any of them.
        nodes_[members[0]].closure = std::move(set);
        for (size_t i = 1; i < members.size(); ++i) {
            nodes_[members[i]].closure = Ref::steal(PySet_New(nodes_[members[0]].closure.get()));
            if (!nodes_[members[i]].closure) return false;
        }
        return true;
    }

    Ref epsilons_, closures_, states_;
    Ref index_;  // id -> node number
    std::vector<Node> nodes_;
    bool store_start_ = true;
};

}  // namespace

PyObject* closure_body(AutomatonObject* self, PyObject* state) {
    if (!ready(self)) return nullptr;
    if (!native::element_is(state, &StateType)) return nullptr;
    // Held: a key of an epsilon map handed to create_nfa may compare by script code that
    // re-initialises this automaton or the state.
    Ref hold_state = Ref::borrow(state), hold_id = Ref::borrow(state_id(state));
    Ref closures = Ref::borrow(self->_closures), states = Ref::borrow(self->_states_by_id);
    Ref epsilons = Ref::borrow(self->_epsilons);
    PyObject* id = hold_id.get();
    PyObject* memo = PyDict_GetItemWithError(closures.get(), id);
    if (memo) return Py_NewRef(memo);
    if (PyErr_Occurred()) return nullptr;
    // The memo holds the automaton's own states; a foreign object with an unknown id is
    // answered but not remembered.
    PyObject* own = PyDict_GetItemWithError(states.get(), id);
    if (!own && PyErr_Occurred()) return nullptr;
    Ref hold_own = Ref::borrow(own);
    PyObject* member = own ? own : state;
    int has_eps = PyDict_Contains(epsilons.get(), id);
    if (has_eps < 0) return nullptr;
    if (!has_eps) {
        Ref set = Ref::steal(PySet_New(nullptr));
        if (!set || PySet_Add(set.get(), member) < 0) return nullptr;
        if (own && PyDict_SetItem(closures.get(), id, set.get()) < 0) return nullptr;
        return set.release();
    }
    ClosureRun run(self);
    return run.run(id, member, own != nullptr);
}

PyObject* closure_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const native::Params<1> params{"closure", {"state"}};
    std::array<PyObject*, 1> a;
    if (!params.bind(args, nargs, kwnames, a) || !native::check_instance(a[0], &StateType, "state", false))
        return nullptr;
    return closure_body(as_automaton(self), a[0]);
}

}  // namespace fa
