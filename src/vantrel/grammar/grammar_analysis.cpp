// Nullable symbols, FIRST and FOLLOW sets and the content identifier of a grammar.
//
// The sets are computed together in one pass over integer-indexed productions (bitsets over
// the terminals, worklist propagation) and kept as Python objects on the grammar until the
// next added production, so `first` and `follow` only look them up.
#define VANTREL_GRAMMAR_MODULE
#include <algorithm>
#include <vector>
#include "vantrel/grammar/grammar.hpp"

using native::Ref;

namespace grammar_internal {

namespace {

using Bits = std::vector<uint64_t>;

struct Indexed {
    Ref index;                       // dict Symbol -> int
    std::vector<PyObject*> symbols;  // borrowed from `index`'s keys
    std::vector<int> term_bit;       // terminal bit of each symbol, -1 for nonterminals
    std::vector<int> terminals;      // symbol of each terminal bit
    std::vector<std::pair<int, std::vector<int>>> productions;  // head, body without epsilon
    int end = -1;                    // the end symbol's index (the start symbol's is 0)

    // Index of `s`, added when new; -1 with an error set.
    int of(PyObject* s) {
        // A Symbol subclass's hash may drop the last other reference to `s` (or its body).
        Ref keep = Ref::borrow(s);
        PyObject* v = PyDict_GetItemWithError(index.get(), s);
        if (v) return static_cast<int>(PyLong_AsLong(v));
        if (PyErr_Occurred()) return -1;
        int i = static_cast<int>(symbols.size());
        Ref n = Ref::steal(PyLong_FromLong(i));
        if (!n || PyDict_SetItem(index.get(), s, n.get()) < 0) return -1;
        symbols.push_back(s);
        if (sym(s)->_is_terminal) {
            term_bit.push_back(static_cast<int>(terminals.size()));
            terminals.push_back(i);
        } else {
            term_bit.push_back(-1);
        }
        return i;
    }
};

bool or_into(Bits& to, const Bits& from) {
    bool changed = false;
    for (size_t w = 0; w < to.size(); ++w) {
        uint64_t v = to[w] | from[w];
        changed |= v != to[w];
        to[w] = v;
    }
    return changed;
}

// Makes sets[y] include sets[x] for every edge x -> y, transitively: the strongly connected
// components (iterative Tarjan) share one set, and the components are visited in topological
// order, so every edge is used once.
void propagate(std::vector<Bits>& sets, const std::vector<std::vector<int>>& succ) {
    const int n = static_cast<int>(sets.size());
    std::vector<int> index(n, -1), low(n, 0), comp(n, -1), stack;
    std::vector<char> on_stack(n, 0);
    std::vector<std::vector<int>> comps;        // sinks first, as Tarjan finds them
    std::vector<std::pair<int, size_t>> calls;  // node, next edge to look at
    int counter = 0;
    for (int root = 0; root < n; ++root) {
        if (index[root] >= 0) continue;
        index[root] = low[root] = counter++;
        stack.push_back(root);
        on_stack[root] = 1;
        calls.emplace_back(root, 0);
        while (!calls.empty()) {
            int v = calls.back().first;
            size_t& e = calls.back().second;
            if (e < succ[v].size()) {
                int w = succ[v][e++];
                if (index[w] < 0) {
                    index[w] = low[w] = counter++;
                    stack.push_back(w);
                    on_stack[w] = 1;
                    calls.emplace_back(w, 0);
                } else if (on_stack[w]) {
                    low[v] = std::min(low[v], index[w]);
                }
                continue;
            }
            calls.pop_back();
            if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
            if (low[v] != index[v]) continue;
            comps.emplace_back();
            int w;
            do {
                w = stack.back();
                stack.pop_back();
                on_stack[w] = 0;
                comp[w] = static_cast<int>(comps.size()) - 1;
                comps.back().push_back(w);
            } while (w != v);
        }
    }
    for (size_t c = comps.size(); c-- > 0;) {  // sources first
        const std::vector<int>& members = comps[c];
        Bits acc = sets[members[0]];
        for (size_t k = 1; k < members.size(); ++k) or_into(acc, sets[members[k]]);
        for (int m : members) sets[m] = acc;
        for (int m : members)
            for (int y : succ[m])
                if (comp[y] != static_cast<int>(c)) or_into(sets[y], acc);
    }
}

// A tuple of the terminals whose bits are set.
PyObject* tuple_of(const Indexed& ix, const Bits& bits) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (size_t w = 0; w < bits.size(); ++w) {
        uint64_t v = bits[w];
        while (v) {
            int b = __builtin_ctzll(v);
            v &= v - 1;
            int t = ix.terminals[w * 64 + static_cast<size_t>(b)];
            if (PyList_Append(list.get(), ix.symbols[t]) < 0) return nullptr;
        }
    }
    return PyList_AsTuple(list.get());
}

// Reads the productions from `_productions_by_symbol` and indexes every symbol.
bool read_grammar(GrammarObject* g, Indexed& ix) {
    ix.index = Ref::steal(PyDict_New());
    if (!ix.index) return false;
    if (ix.of(g->_start_symbol) < 0 || (ix.end = ix.of(g->_end_symbol)) < 0) return false;
    Ref non_terminals = Ref::steal(PySequence_List(g->_non_terminals));
    if (!non_terminals) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(non_terminals.get()); ++i) {
        PyObject* s = PyList_GET_ITEM(non_terminals.get(), i);
        if (!native::element_is(s, types.Symbol) || ix.of(s) < 0) return false;
    }
    Ref keep;  // every production (and so its head and body) alive while we hold borrowed symbols
    bool ok = for_each_production(g, keep, [&](ProductionObject* po) {
        int head = ix.of(po->_head);
        if (head < 0) return false;
        std::vector<int> body;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(po->_production); ++k) {
            PyObject* s = PyList_GET_ITEM(po->_production, k);
            if (!native::element_is(s, types.Symbol)) return false;
            if (is_epsilon(s)) continue;
            int b = ix.of(s);
            if (b < 0) return false;
            body.push_back(b);
        }
        ix.productions.emplace_back(head, std::move(body));
        return true;
    });
    if (!ok) return false;
    // The index dict holds every symbol from here on.
    return true;
}

// The sets of one reading of the grammar, held by the caller.
struct Analysis {
    Ref firsts, nullable, follows;
};

// The grammar's sets: the kept ones, else computed afresh. They are kept only when no
// production was added while they were computed (script code runs in the symbols' hashes and
// may add one, in this thread or another): such a change already dropped what it made stale.
bool analysis(GrammarObject* g, Analysis* out) {
    if (g->cache_firsts && g->cache_nullable && g->cache_follows) {
        out->firsts = Ref::borrow(g->cache_firsts);
        out->nullable = Ref::borrow(g->cache_nullable);
        out->follows = Ref::borrow(g->cache_follows);
        return true;
    }
    if (!grammar_ready(g)) return false;
    const uint64_t changes = g->changes;
    Indexed ix;
    if (!read_grammar(g, ix)) return false;
    const size_t n = ix.symbols.size();
    const size_t words = (ix.terminals.size() + 63) / 64;
    const auto& prods = ix.productions;

    // Nullable: a production is satisfied once every body symbol is nullable.
    std::vector<char> nullable(n, 0);
    std::vector<size_t> pending(prods.size());
    std::vector<std::vector<size_t>> uses(n);
    std::vector<int> work;
    for (size_t p = 0; p < prods.size(); ++p) {
        pending[p] = prods[p].second.size();
        for (int s : prods[p].second) uses[s].push_back(p);
        if (pending[p] == 0 && !nullable[prods[p].first]) {
            nullable[prods[p].first] = 1;
            work.push_back(prods[p].first);
        }
    }
    while (!work.empty()) {
        int x = work.back();
        work.pop_back();
        for (size_t p : uses[x]) {
            if (--pending[p] == 0 && !nullable[prods[p].first]) {
                nullable[prods[p].first] = 1;
                work.push_back(prods[p].first);
            }
        }
    }

    // FIRST: terminals seed themselves; FIRST(A) includes FIRST(X) for every X of a
    // production of A reached through a nullable prefix.
    std::vector<Bits> first(n, Bits(words, 0));
    std::vector<std::vector<int>> succ(n);
    for (size_t s = 0; s < n; ++s)
        if (ix.term_bit[s] >= 0) first[s][ix.term_bit[s] / 64] |= uint64_t(1) << (ix.term_bit[s] % 64);
    for (const auto& [head, body] : prods) {
        for (int x : body) {
            succ[x].push_back(head);
            if (!nullable[x]) break;
        }
    }
    propagate(first, succ);

    // FOLLOW: the end symbol follows the start symbol; each body symbol is followed by the
    // FIRST of what comes after it, and by FOLLOW(head) when that rest is nullable.
    std::vector<Bits> follow(n, Bits(words, 0));
    for (auto& s : succ) s.clear();
    // A script's equality may merge the end symbol into the start symbol's entry, which has no
    // terminal bit.
    int end_bit = ix.term_bit[ix.end];
    if (end_bit >= 0) follow[0][end_bit / 64] |= uint64_t(1) << (end_bit % 64);
    Bits trail(words);
    for (const auto& [head, body] : prods) {
        std::fill(trail.begin(), trail.end(), 0);
        bool rest_nullable = true;
        for (size_t i = body.size(); i-- > 0;) {
            int x = body[i];
            or_into(follow[x], trail);
            if (rest_nullable) succ[head].push_back(x);
            if (nullable[x]) {
                or_into(trail, first[x]);
            } else {
                trail = first[x];
                rest_nullable = false;
            }
        }
    }
    propagate(follow, succ);

    // Back to Python objects.
    Ref firsts = Ref::steal(PyDict_New());
    Ref follows = Ref::steal(PyDict_New());
    Ref nullables = Ref::steal(PyFrozenSet_New(nullptr));
    if (!firsts || !follows || !nullables) return false;
    for (size_t s = 0; s < n; ++s) {
        PyObject* symbol = ix.symbols[s];
        if (ix.term_bit[s] < 0) {
            Ref t = Ref::steal(tuple_of(ix, first[s]));
            if (!t || PyDict_SetItem(firsts.get(), symbol, t.get()) < 0) return false;
            if (nullable[s] && PySet_Add(nullables.get(), symbol) < 0) return false;
        }
        Ref f = Ref::steal(tuple_of(ix, follow[s]));
        if (!f || PyDict_SetItem(follows.get(), symbol, f.get()) < 0) return false;
    }
    if (g->changes == changes) {
        // All three stored before the replaced ones go (their release may run a finaliser).
        Ref old[3] = {Ref::steal(g->cache_firsts), Ref::steal(g->cache_nullable), Ref::steal(g->cache_follows)};
        g->cache_firsts = firsts.new_ref();
        g->cache_nullable = nullables.new_ref();
        g->cache_follows = follows.new_ref();
    }
    out->firsts = std::move(firsts);
    out->nullable = std::move(nullables);
    out->follows = std::move(follows);
    return true;
}

bool add_all(PyObject* set, PyObject* tuple, bool skip_epsilon) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        PyObject* s = PyTuple_GET_ITEM(tuple, i);
        if (skip_epsilon && is_epsilon(s)) continue;
        if (PySet_Add(set, s) < 0) return false;
    }
    return true;
}

}  // namespace

int derives_in_epsilon_body(GrammarObject* g, PyObject* symbol) {
    if (!native::check_instance(symbol, types.Symbol, "symbol", false)) return -1;
    if (sym(symbol)->_is_terminal) return sym(symbol)->_is_epsilon ? 1 : 0;
    Analysis a;
    if (!analysis(g, &a)) return -1;
    // Held: hashing a Symbol subclass may run script code that changes the grammar.
    Ref keep = Ref::borrow(symbol);
    int known = PyDict_Contains(a.firsts.get(), symbol);
    if (known < 0) return -1;
    if (!known) {
        raise_not_present(symbol);
        return -1;
    }
    return PySet_Contains(a.nullable.get(), symbol);
}

PyObject* first_body(GrammarObject* g, PyObject* symbols) {
    if (!native::check_list(symbols, "symbols", false)) return nullptr;
    Ref keep = Ref::borrow(symbols);
    Ref result = Ref::steal(PySet_New(nullptr));
    if (!result) return nullptr;
    bool rest_nullable = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(symbols); ++i) {
        Ref s = Ref::borrow(PyList_GET_ITEM(symbols, i));
        if (!native::element_is(s.get(), types.Symbol)) return nullptr;
        if (sym(s.get())->_is_terminal) {
            if (is_epsilon(s.get())) continue;
            if (PySet_Add(result.get(), s.get()) < 0) return nullptr;
            rest_nullable = false;
            break;
        }
        Analysis a;
        if (!analysis(g, &a)) return nullptr;
        PyObject* f = PyDict_GetItemWithError(a.firsts.get(), s.get());
        if (!f) {
            if (!PyErr_Occurred()) raise_not_present(s.get());
            return nullptr;
        }
        if (!add_all(result.get(), f, false)) return nullptr;
        int nullable = PySet_Contains(a.nullable.get(), s.get());
        if (nullable < 0) return nullptr;
        if (!nullable) {
            rest_nullable = false;
            break;
        }
    }
    if (rest_nullable && PySet_Add(result.get(), EpsilonSymbol) < 0) return nullptr;
    return result.release();
}

PyObject* follow_body(GrammarObject* g, PyObject* symbol) {
    if (!native::check_instance(symbol, types.Symbol, "symbol", false)) return nullptr;
    Ref keep = Ref::borrow(symbol);
    Analysis a;
    if (!analysis(g, &a)) return nullptr;
    PyObject* f = PyDict_GetItemWithError(a.follows.get(), symbol);
    if (!f) {
        if (!PyErr_Occurred()) raise_not_present(symbol);
        return nullptr;
    }
    Ref result = Ref::steal(PySet_New(nullptr));
    if (!result || !add_all(result.get(), f, false)) return nullptr;
    return result.release();
}

PyObject* make_firsts_body(GrammarObject* g) {
    Analysis a;
    if (!analysis(g, &a)) return nullptr;
    Ref &follows = a.follows, &firsts = a.firsts, &nullables = a.nullable;
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *s, *unused;
    while (PyDict_Next(follows.get(), &pos, &s, &unused)) {
        Ref set = Ref::steal(PySet_New(nullptr));
        if (!set) return nullptr;
        if (sym(s)->_is_terminal) {
            if (PySet_Add(set.get(), s) < 0) return nullptr;
        } else {
            PyObject* f = PyDict_GetItemWithError(firsts.get(), s);
            if (!f) {
                if (!PyErr_Occurred()) raise_not_present(s);
                return nullptr;
            }
            if (!add_all(set.get(), f, false)) return nullptr;
            int nullable = PySet_Contains(nullables.get(), s);
            if (nullable < 0 || (nullable && PySet_Add(set.get(), EpsilonSymbol) < 0)) return nullptr;
        }
        if (PyDict_SetItem(result.get(), s, set.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* make_follows_body(GrammarObject* g) {
    Analysis a;
    if (!analysis(g, &a)) return nullptr;
    Ref& follows = a.follows;
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *s, *tuple;
    while (PyDict_Next(follows.get(), &pos, &s, &tuple)) {
        Ref set = Ref::steal(PySet_New(nullptr));
        if (!set || !add_all(set.get(), tuple, false) || PyDict_SetItem(result.get(), s, set.get()) < 0)
            return nullptr;
    }
    return result.release();
}

// Hexadecimal SHA-256 of the sorted, distinct encodings of the productions: the same
// productions give the same id whatever the order they were added in. Closures depend on the
// productions alone, so the start symbol takes no part.
PyObject* id_body(GrammarObject* g) {
    if (g->cache_id) return Py_NewRef(g->cache_id);
    if (!grammar_ready(g)) return nullptr;
    const uint64_t changes = g->changes;  // a collection run by an allocation may add a production
    std::vector<std::string> encoded;
    Ref keep;
    bool ok = for_each_production(g, keep, [&](ProductionObject* po) {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(po->_production); ++k)
            if (!native::element_is(PyList_GET_ITEM(po->_production, k), types.Symbol)) return false;
        std::string text;
        if (!encode_production(text, po->_head, po->_production)) return false;
        encoded.push_back(std::move(text));
        return true;
    });
    if (!ok) return nullptr;
    std::sort(encoded.begin(), encoded.end());
    encoded.erase(std::unique(encoded.begin(), encoded.end()), encoded.end());
    std::string text;
    for (const std::string& e : encoded) {
        uint32_t n = static_cast<uint32_t>(e.size());
        text.append(reinterpret_cast<const char*>(&n), sizeof n);
        text.append(e);
    }
    unsigned char d[32];
    char hex[64];
    native::sha256_raw(text.data(), text.size(), d);
    native::hex_of_digest(d, hex);
    PyObject* id = PyUnicode_FromStringAndSize(hex, 64);
    if (!id) return nullptr;
    if (g->changes == changes) Py_XSETREF(g->cache_id, Py_NewRef(id));
    return id;
}

}  // namespace grammar_internal
