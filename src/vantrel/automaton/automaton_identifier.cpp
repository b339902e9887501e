// The content identifier of an automaton, and whether its language is empty or finite.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "native/digest_stream.hpp"
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_ops_util.hpp"

using native::Ref;
using namespace fa::ops;

namespace {

// The text form of a symbol: None (a symbol the alphabet may hold) is written "None".
bool append_symbol(std::string& text, PyObject* symbol) {
    if (symbol == Py_None) {
        text += "None";
        return true;
    }
    if (!need_str(symbol)) return false;
    return native::append_utf8(text, symbol);
}

bool append_id(std::string& text, PyObject* id) { return need_str(id) && native::append_utf8(text, id); }

// The texts of one section of the canonical text, written one after another into one
// buffer and sorted as views (by code point: the UTF-8 bytes compare in the same order).
class Parts {
public:
    std::string& buffer() { return buf_; }
    // Ends the part that was appended to buffer() since the last call.
    void close() {
        ends_.push_back(buf_.size());
    }
    void reserve(size_t parts, size_t bytes_each) {
        ends_.reserve(parts);
        buf_.reserve(parts * bytes_each);
    }
    // Feeds the parts in sorted order, joined by "-", gathered into large pieces: a digest
    // update per small part costs more than the hashing of its bytes.
    void feed_sorted(native::DigestStream& out) {
        // Each part sorts first by its leading eight bytes as a number (zero-padded, most
        // significant first: the same order as the bytes), so most comparisons are one.
        struct Keyed {
            uint64_t key;
            std::string_view text;
            bool operator<(const Keyed& o) const { return key != o.key ? key < o.key : text < o.text; }
        };
        std::vector<Keyed> views;
        views.reserve(ends_.size());
        size_t begin = 0;
        for (size_t end : ends_) {
            uint64_t key = 0;
            for (size_t i = 0; i < 8; ++i)
                key = (key << 8) | (begin + i < end ? static_cast<unsigned char>(buf_[begin + i]) : 0u);
            views.push_back({key, std::string_view(buf_.data() + begin, end - begin)});
            begin = end;
        }
        std::sort(views.begin(), views.end());
        constexpr size_t kPiece = 1 << 16;
        std::string piece;
        piece.reserve(std::min(buf_.size() + views.size(), kPiece + 256));
        for (size_t i = 0; i < views.size(); ++i) {
            if (i) piece += '-';
            piece.append(views[i].text);
            if (piece.size() >= kPiece) {
                out.add(piece);
                piece.clear();
            }
        }
        if (!piece.empty()) out.add(piece);
    }

private:
    std::string buf_;
    std::vector<size_t> ends_;
};

// Feeds the canonical text: "START: " start id, " STATES: " the sorted state texts,
// " TRANSITIONS: " the sorted transition texts, " EPSILONS: " the sorted epsilon texts.
bool canonical_text(AutomatonObject* a, native::DigestStream& text) {
    if (!is_state(a->_start_state)) {
        native::err_cannot_convert(a->_start_state, &fa::StateType);
        return false;
    }
    // Held: a symbol's text, or an epsilon target collection that is no set, may come from
    // script code, which may re-initialise the automaton.
    Ref start_state = Ref::borrow(a->_start_state);
    Ref states_ref = Ref::borrow(dict_field(a, a->_states_by_id));
    Ref table_ref = Ref::borrow(states_ref ? fa::table_dict(a) : nullptr);
    Ref eps_ref = Ref::borrow(table_ref ? dict_field(a, a->_epsilons) : nullptr);
    if (!eps_ref) return false;
    PyObject *states = states_ref.get(), *table = table_ref.get(), *eps = eps_ref.get();

    Parts state_texts, trans_texts, eps_texts;
    // the usual size of a part when ids are digests, to spare most regrowing
    state_texts.reserve(static_cast<size_t>(PyDict_GET_SIZE(states)), 84);
    trans_texts.reserve(static_cast<size_t>(PyDict_GET_SIZE(table)), 144);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(states, &pos, &k, &v)) {
        if (!native::element_is(v, &fa::StateType)) return false;
        std::string& s = state_texts.buffer();
        if (!append_id(s, fa::state_id(v))) return false;
        s += fa::as_state(v)->_is_accept ? " ACCEPTING: True" : " ACCEPTING: False";
        state_texts.close();
    }
    pos = 0;
    while (PyDict_Next(table, &pos, &k, &v)) {
        if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) < 2) {
            native::err_expected("tuple", k);
            return false;
        }
        Ref hold_key = Ref::borrow(k), hold_target = Ref::borrow(v);
        std::string& s = trans_texts.buffer();
        s += '(';
        if (!append_id(s, PyTuple_GET_ITEM(k, 0))) return false;
        s += ',';
        if (!append_symbol(s, PyTuple_GET_ITEM(k, 1))) return false;
        s += ") ---> ";
        if (!append_id(s, v)) return false;
        trans_texts.close();
    }
    pos = 0;
    while (PyDict_Next(eps, &pos, &k, &v)) {
        Ref hold_key = Ref::borrow(k);
        std::string& s = eps_texts.buffer();
        if (!append_id(s, k)) return false;
        s += " --e--> {";
        // The targets' UTF-8 is read in place; each target is held while its text is used.
        std::vector<Ref> held;
        std::vector<std::string_view> targets;
        Ref hold = Ref::borrow(v);
        Ref it = Ref::steal(PyObject_GetIter(v));
        if (!it) return false;
        while (PyObject* t = PyIter_Next(it.get())) {
            held.push_back(Ref::steal(t));
            std::string_view ts;
            if (!need_str(t) || !native::utf8_of(t, &ts)) return false;
            targets.push_back(ts);
        }
        if (PyErr_Occurred()) return false;
        std::sort(targets.begin(), targets.end());
        for (size_t i = 0; i < targets.size(); ++i) {
            if (i) s += ',';
            s += targets[i];
        }
        s += '}';
        eps_texts.close();
    }

    std::string start = "START: ";
    if (!append_id(start, fa::state_id(start_state.get()))) return false;
    text.add(start);
    text.add(" STATES: ");
    state_texts.feed_sorted(text);
    text.add(" TRANSITIONS: ");
    trans_texts.feed_sorted(text);
    text.add(" EPSILONS: ");
    eps_texts.feed_sorted(text);
    return true;
}

// ---- the graph of is_empty and is_finite ----
//
// Nodes are states by id. A state s has an edge to r when s has a transition on some symbol
// a and r is in the closure of next(s, a). next, closure and has_transition go through the
// operation table, so script overrides take part.
class Graph {
public:
    explicit Graph(AutomatonObject* a) : a_(a) {}

    bool init() {
        index_ = Ref::steal(PyDict_New());
        if (!index_) return false;
        if (!dict_field(a_, a_->_states_by_id) || !fa::table_dict(a_)) return false;
        if (!is_state(a_->_start_state)) {
            native::err_cannot_convert(a_->_start_state, &fa::StateType);
            return false;
        }
        return fa::alphabet_symbols(a_, &symbols_) == 0;
    }

    // Index of a state, registering it on first sight.
    int node(PyObject* state) {
        PyObject* id = fa::state_id(state);
        PyObject* found = PyDict_GetItemWithError(index_.get(), id);
        if (found) return static_cast<int>(PyLong_AsLong(found));
        if (PyErr_Occurred()) return -1;
        int n = static_cast<int>(nodes_.size());
        Ref num = Ref::steal(PyLong_FromLong(n));
        if (!num || PyDict_SetItem(index_.get(), id, num.get()) < 0) return -1;
        nodes_.push_back(Ref::borrow(state));
        succ_.emplace_back();
        done_.push_back(false);
        return n;
    }

    // The members of closure(state), as node indices in the closure's order.
    bool closure_nodes(PyObject* state, std::vector<int>* out) {
        Ref c = Ref::steal(fa::closure_of(a_, state));
        if (!c) return false;
        Ref it = Ref::steal(PyObject_GetIter(c.get()));
        if (!it) return false;
        while (PyObject* m = PyIter_Next(it.get())) {
            Ref member = Ref::steal(m);
            if (!native::element_is(m, &fa::StateType)) return false;
            int i = node(m);
            if (i < 0) return false;
            out->push_back(i);
        }
        return !PyErr_Occurred();
    }

    // Successors of node i in the order of the symbols, then of each closure.
    const std::vector<int>* successors(int i) {
        if (done_[i]) return &succ_[i];
        std::vector<int> out;
        Ref s = Ref::borrow(nodes_[i].get());
        for (const Ref& sym : symbols_) {
            int has = a_->ops->has_transition(a_, s.get(), sym.get());
            if (has < 0) return nullptr;
            if (!has) continue;
            Ref t = Ref::steal(a_->ops->next(a_, s.get(), sym.get()));
            if (!t) return nullptr;
            if (!native::element_is(t.get(), &fa::StateType)) return nullptr;
            if (!closure_nodes(t.get(), &out)) return nullptr;
        }
        succ_[i] = std::move(out);
        done_[i] = true;
        return &succ_[i];
    }

    // Whether the transition dictionary holds (id of node i, symbol).
    int has_entry(int i, PyObject* symbol) {
        Ref key = Ref::steal(PyTuple_Pack(2, fa::state_id(nodes_[i].get()), symbol));
        if (!key) return -1;
        Ref table = fa::held_table(a_);
        return table ? PyDict_Contains(table.get(), key.get()) : -1;
    }

    bool accepting(int i) const { return fa::as_state(nodes_[i].get())->_is_accept != 0; }
    size_t size() const { return nodes_.size(); }
    const std::vector<Ref>& symbols() const { return symbols_; }
    PyObject* state(int i) const { return nodes_[i].get(); }

private:
    AutomatonObject* a_;
    Ref index_;  // id -> node index
    std::vector<Ref> nodes_;
    std::vector<std::vector<int>> succ_;
    std::vector<bool> done_;
    std::vector<Ref> symbols_;
};

// -1 error, 1 empty, 0 not.
int language_is_empty(AutomatonObject* a) {
    Graph g(a);
    if (!g.init()) return -1;
    std::vector<int> queue;
    Ref start = Ref::borrow(a->_start_state);
    if (!g.closure_nodes(start.get(), &queue)) return -1;
    std::vector<bool> seen;
    for (size_t head = 0; head < queue.size(); ++head) {
        int s = queue[head];
        if (seen.size() < g.size()) seen.resize(g.size(), false);
        if (seen[s]) continue;
        seen[s] = true;
        if (g.accepting(s)) return 0;
        Ref st = Ref::borrow(g.state(s));
        for (const Ref& sym : g.symbols()) {
            int has = g.has_entry(s, sym.get());
            if (has < 0) return -1;
            if (!has) continue;
            Ref t = Ref::steal(a->ops->next(a, st.get(), sym.get()));
            if (!t || !native::element_is(t.get(), &fa::StateType)) return -1;
            std::vector<int> c;
            if (!g.closure_nodes(t.get(), &c)) return -1;
            for (int r : c)
                if (static_cast<size_t>(r) >= seen.size() || !seen[r]) queue.push_back(r);
        }
    }
    return 1;
}

// -1 error, 1 finite, 0 infinite.
int language_is_finite(AutomatonObject* a) {
    Graph g(a);
    if (!g.init()) return -1;
    // every state of the automaton is a node, in order
    std::vector<int> all;
    {
        Ref states = Ref::borrow(a->_states_by_id);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        std::vector<Ref> held;
        while (PyDict_Next(states.get(), &pos, &k, &v)) {
            if (!native::element_is(v, &fa::StateType)) return -1;
            held.push_back(Ref::borrow(v));
        }
        for (const Ref& s : held) {
            int i = g.node(s.get());
            if (i < 0) return -1;
            all.push_back(i);
        }
    }
    std::vector<int> start;
    Ref start_state = Ref::borrow(a->_start_state);
    if (!g.closure_nodes(start_state.get(), &start)) return -1;

    // reachable from the start
    std::vector<char> reach;
    std::vector<int> stack(start.begin(), start.end());
    while (!stack.empty()) {
        int s = stack.back();
        stack.pop_back();
        if (reach.size() < g.size()) reach.resize(g.size(), 0);
        if (reach[s]) continue;
        reach[s] = 1;
        const std::vector<int>* succ = g.successors(s);
        if (!succ) return -1;
        for (int r : *succ) stack.push_back(r);
    }
    // predecessors, over every state (and any state a closure brought in)
    for (size_t s = 0; s < g.size(); ++s)
        if (!g.successors(static_cast<int>(s))) return -1;
    size_t n = g.size();
    reach.resize(n, 0);
    std::vector<std::vector<int>> pred(n);
    for (size_t s = 0; s < n; ++s)
        for (int r : *g.successors(static_cast<int>(s))) pred[r].push_back(static_cast<int>(s));
    // can reach an accepting state of the automaton
    std::vector<char> useful(n, 0);
    for (int s : all)
        if (g.accepting(s)) stack.push_back(s);
    while (!stack.empty()) {
        int s = stack.back();
        stack.pop_back();
        if (useful[s]) continue;
        useful[s] = 1;
        for (int p : pred[s]) stack.push_back(p);
    }
    for (size_t s = 0; s < n; ++s) useful[s] = useful[s] && reach[s];

    // cycle search on the useful states, depth first with an explicit stack
    std::vector<char> color(n, 0);  // 0 new, 1 on the path, 2 done
    std::vector<std::pair<int, size_t>> path;
    for (size_t root = 0; root < n; ++root) {
        if (!useful[root] || color[root]) continue;
        color[root] = 1;
        path.push_back({static_cast<int>(root), 0});
        while (!path.empty()) {
            auto& [s, next] = path.back();
            const std::vector<int>& succ = *g.successors(s);  // all listed above
            if (next == succ.size()) {
                color[s] = 2;
                path.pop_back();
                continue;
            }
            int r = succ[next++];
            if (!useful[r]) continue;
            if (color[r] == 1) return 0;
            if (color[r] == 0) {
                color[r] = 1;
                path.push_back({r, 0});
            }
        }
    }
    return 1;
}

}  // namespace

PyObject* automaton_get_id(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        native::DigestStream text(fa::sha256);
        if (!canonical_text(fa::as_automaton(self), text)) return nullptr;
        return text.hexdigest();
    });
}

PyObject* automaton_get_is_empty(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        int r = language_is_empty(fa::as_automaton(self));
        return r < 0 ? nullptr : PyBool_FromLong(r);
    });
}

PyObject* automaton_get_is_finite(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        int r = language_is_finite(fa::as_automaton(self));
        return r < 0 ? nullptr : PyBool_FromLong(r);
    });
}
