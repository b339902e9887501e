// The LALR(1) lookaheads on integers. Productions and symbols get dense indexes, items become
// (production, dot) codes and lookahead sets bitsets over the terminals; the passes of the
// documented computation (close every state whose kernel sets grew, then carry whole sets along
// the goto edges, until a pass adds nothing) run on those. Python objects are made once, at the
// end, for what a caller sees: the states, the lookahead map, the propagation record and the
// closure-cache entries that the passes write, in the order they write them.
//
// It serves grammars of the library's own classes only: a script override of `first` or
// `_id`, a cache that is not a plain dict, or cache entries of an earlier build of the same
// grammar make the step-by-step path the one that runs (stelmark_lalr.cpp).
#define VANTREL_STELMARK_MODULE
#include <algorithm>
#include <cstdint>
#include "native/sets.hpp"
#include "vantrel/parser/stelmark.hpp"

namespace stelmark {

namespace {

using Word = uint64_t;

LR0ItemObject* as_item(PyObject* o) { return reinterpret_cast<LR0ItemObject*>(o); }
LR0StateObject* as_state(PyObject* o) { return reinterpret_cast<LR0StateObject*>(o); }

bool or_into(Word* dst, const Word* src, int w) {
    bool grew = false;
    for (int i = 0; i < w; ++i) {
        Word n = dst[i] | src[i];
        if (n != dst[i]) {
            dst[i] = n;
            grew = true;
        }
    }
    return grew;
}

int count(const Word* a, int w) {
    int n = 0;
    for (int i = 0; i < w; ++i) n += __builtin_popcountll(a[i]);
    return n;
}

bool none(const Word* a, int w) {
    for (int i = 0; i < w; ++i)
        if (a[i]) return false;
    return true;
}

// A symbol the core can stand for by an index: exactly a Symbol, with a str text, no epsilon.
bool plain_symbol(PyObject* s) {
    if (!Py_IS_TYPE(s, cls.types.Symbol)) return false;
    auto* so = reinterpret_cast<SymbolObject*>(s);
    return so->_symbol && PyUnicode_CheckExact(so->_symbol) && !so->_is_epsilon;
}

// The grammar as integers. Symbol codes: a terminal t is t, a nonterminal n is ~n.
struct Core {
    int T = 0, N = 0, W = 1;
    std::vector<PyObject*> terminal;     // index -> Symbol (borrowed; `codes` holds them)
    std::vector<PyObject*> nonterminal;  // index -> Symbol (borrowed, likewise)
    Ref codes;                           // dict Symbol -> code
    Ref prod_of;                         // dict (head, *body) -> production index
    std::vector<Ref> prod;               // production -> the grammar's Production (held: script code
                                         // run meanwhile may drop it from the grammar)
    std::vector<int> lhs;                // production -> nonterminal, -1 for the augmented start
    std::vector<std::vector<int>> rhs;   // production -> symbol codes
    std::vector<int> off;                // production -> code of its item with the dot first
    std::vector<std::vector<int>> prods;  // nonterminal -> productions
    std::vector<char> has_entry;         // nonterminal -> whether `_productions_by_symbol` has it
    std::vector<Word> tail_first;        // item code -> FIRST of the symbols after the next one
    std::vector<char> tail_nullable;     // item code -> whether those symbols derive the empty text
    int items = 0;

    const Word* tf(int c) const { return tail_first.data() + static_cast<size_t>(c) * W; }

    // -1 with no error: the symbol is not one the core can index.
    int code_of(PyObject* s) const {
        PyObject* c = PyDict_GetItemWithError(codes.get(), s);
        return c ? static_cast<int>(PyLong_AsLong(c)) : INT32_MIN;
    }

    int add_symbol(PyObject* s, std::vector<PyObject*>& nts) {
        PyObject* c = PyDict_GetItemWithError(codes.get(), s);
        if (c) return static_cast<int>(PyLong_AsLong(c));
        if (PyErr_Occurred()) return INT32_MIN;
        int code;
        if (reinterpret_cast<SymbolObject*>(s)->_is_terminal) {
            code = T++;
            terminal.push_back(s);
        } else {
            code = ~static_cast<int>(nts.size());
            nts.push_back(s);
        }
        Ref v = Ref::steal(PyLong_FromLong(code));
        if (!v || PyDict_SetItem(codes.get(), s, v.get()) < 0) return INT32_MIN;
        return code;
    }

    // 1 built, 0 the grammar is outside what the core serves, -1 error.
    int build(GrammarObject* g) {
        codes = Ref::steal(PyDict_New());
        prod_of = Ref::steal(PyDict_New());
        if (!codes || !prod_of) return -1;
        PyObject* by_symbol = g->_productions_by_symbol;
        if (!by_symbol || !PyDict_CheckExact(by_symbol) || !g->_end_symbol || !plain_symbol(g->_end_symbol) ||
            !g->_start_symbol || !plain_symbol(g->_start_symbol))
            return 0;
        std::vector<PyObject*> nts;
        if (add_symbol(g->_end_symbol, nts) == INT32_MIN) return -1;
        Py_ssize_t pos = 0;
        PyObject *head, *set;
        std::vector<PyObject*> prod_objs;
        while (PyDict_Next(by_symbol, &pos, &head, &set)) {
            if (!plain_symbol(head) || reinterpret_cast<SymbolObject*>(head)->_is_terminal || !PySet_CheckExact(set))
                return 0;
            native::SetWalk walk(set);
            PyObject* p;
            while (walk.next(&p)) {
                if (!Py_IS_TYPE(p, cls.grammar.Production)) return 0;
                auto* po = reinterpret_cast<ProductionObject*>(p);
                if (!po->_head || !plain_symbol(po->_head) || !po->_production || !PyList_CheckExact(po->_production))
                    return 0;
                prod_objs.push_back(p);
            }
            if (walk.failed()) return -1;
        }
        for (PyObject* p : prod_objs) {
            auto* po = reinterpret_cast<ProductionObject*>(p);
            int h = add_symbol(po->_head, nts);
            if (h == INT32_MIN) return -1;
            std::vector<int> body;
            Ref key = Ref::steal(PyTuple_New(1 + PyList_GET_SIZE(po->_production)));
            if (!key) return -1;
            PyTuple_SET_ITEM(key.get(), 0, Py_NewRef(po->_head));
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(po->_production); ++k) {
                PyObject* s = PyList_GET_ITEM(po->_production, k);
                if (!plain_symbol(s)) return 0;
                int c = add_symbol(s, nts);
                if (c == INT32_MIN) return -1;
                body.push_back(c);
                PyTuple_SET_ITEM(key.get(), 1 + k, Py_NewRef(s));
            }
            Ref index = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(lhs.size())));
            if (!index || PyDict_SetItem(prod_of.get(), key.get(), index.get()) < 0) return -1;
            prod.push_back(Ref::borrow(p));
            lhs.push_back(~h);
            rhs.push_back(std::move(body));
        }
        // The augmented start production, last.
        int start = add_symbol(g->_start_symbol, nts);
        if (start == INT32_MIN) return -1;
        lhs.push_back(-1);
        rhs.push_back({start});
        N = static_cast<int>(nts.size());
        nonterminal = nts;
        W = std::max(1, (T + 63) / 64);
        prods.assign(static_cast<size_t>(N), {});
        for (size_t p = 0; p + 1 < lhs.size(); ++p) prods[static_cast<size_t>(lhs[p])].push_back(static_cast<int>(p));
        // A head with an empty set has an entry; one that only stands in bodies has none, and
        // a closure that comes to expand it raises KeyError as the step-by-step one does.
        has_entry.assign(static_cast<size_t>(N), 0);
        pos = 0;
        while (PyDict_Next(by_symbol, &pos, &head, &set)) {
            int c = code_of(head);
            if (c == INT32_MIN) {
                if (PyErr_Occurred()) return -1;
                continue;  // an empty set under a symbol nothing else names
            }
            if (c < 0) has_entry[static_cast<size_t>(~c)] = 1;
        }
        // FIRST and nullable of the nonterminals.
        std::vector<Word> first(static_cast<size_t>(N) * W, 0);
        std::vector<char> nullable(static_cast<size_t>(N), 0);
        for (bool change = true; change;) {
            change = false;
            for (size_t p = 0; p + 1 < lhs.size(); ++p) {
                Word* dst = first.data() + static_cast<size_t>(lhs[p]) * W;
                bool all = true;
                for (int c : rhs[p]) {
                    if (c >= 0) {
                        Word bit = Word(1) << (c % 64);
                        if (!(dst[c / 64] & bit)) {
                            dst[c / 64] |= bit;
                            change = true;
                        }
                        all = false;
                        break;
                    }
                    if (or_into(dst, first.data() + static_cast<size_t>(~c) * W, W)) change = true;
                    if (!nullable[static_cast<size_t>(~c)]) {
                        all = false;
                        break;
                    }
                }
                if (all && !nullable[static_cast<size_t>(lhs[p])]) nullable[static_cast<size_t>(lhs[p])] = change = true;
            }
        }
        off.resize(lhs.size());
        for (size_t p = 0; p < lhs.size(); ++p) {
            off[p] = items;
            items += static_cast<int>(rhs[p].size()) + 1;
        }
        tail_first.assign(static_cast<size_t>(items) * W, 0);
        tail_nullable.assign(static_cast<size_t>(items), 0);
        for (size_t p = 0; p < lhs.size(); ++p) {
            const auto& body = rhs[p];
            std::vector<Word> acc(static_cast<size_t>(W), 0);
            bool null = true;  // of body[k+1..]
            for (int k = static_cast<int>(body.size()) - 1; k >= 0; --k) {
                Word* dst = tail_first.data() + static_cast<size_t>(off[p] + k) * W;
                std::copy(acc.begin(), acc.end(), dst);
                tail_nullable[static_cast<size_t>(off[p] + k)] = null;
                int c = body[static_cast<size_t>(k)];
                if (c >= 0) {
                    std::fill(acc.begin(), acc.end(), 0);
                    acc[static_cast<size_t>(c / 64)] = Word(1) << (c % 64);
                    null = false;
                } else {
                    const Word* f = first.data() + static_cast<size_t>(~c) * W;
                    if (!nullable[static_cast<size_t>(~c)]) std::fill(acc.begin(), acc.end(), 0);
                    for (int i = 0; i < W; ++i) acc[static_cast<size_t>(i)] |= f[i];
                    null = null && nullable[static_cast<size_t>(~c)];
                }
            }
        }
        return 1;
    }

    // The code of an LR(0) item of the collection, or -1 (no error) when it is not one of the
    // grammar's items.
    int item_code(PyObject* item, PyObject* start_symbol) {
        LR0ItemObject* o = as_item(item);
        if (!o->_left || !o->_right || !PyList_CheckExact(o->_left) || !PyList_CheckExact(o->_right)) return -1;
        Py_ssize_t nl = PyList_GET_SIZE(o->_left), nr = PyList_GET_SIZE(o->_right);
        Ref key = Ref::steal(PyTuple_New(1 + nl + nr));
        if (!key) return -2;
        PyTuple_SET_ITEM(key.get(), 0, Py_NewRef(o->_head));
        for (Py_ssize_t k = 0; k < nl; ++k) PyTuple_SET_ITEM(key.get(), 1 + k, Py_NewRef(PyList_GET_ITEM(o->_left, k)));
        for (Py_ssize_t k = 0; k < nr; ++k)
            PyTuple_SET_ITEM(key.get(), 1 + nl + k, Py_NewRef(PyList_GET_ITEM(o->_right, k)));
        PyObject* p = PyDict_GetItemWithError(prod_of.get(), key.get());
        if (p) return off[static_cast<size_t>(PyLong_AsLong(p))] + static_cast<int>(nl);
        if (PyErr_Occurred()) return -2;
        // The augmented start item: a head outside the grammar over its start symbol.
        if (nl + nr == 1 && code_of(o->_head) == INT32_MIN) {
            if (PyErr_Occurred()) return -2;
            int eq = PyObject_RichCompareBool(nl ? PyList_GET_ITEM(o->_left, 0) : PyList_GET_ITEM(o->_right, 0),
                                              start_symbol, Py_EQ);
            if (eq < 0) return -2;
            if (eq) return off.back() + static_cast<int>(nl);
        }
        return -1;
    }

    // The production and dot of an item code.
    std::pair<int, int> split(int c) const {
        int p = static_cast<int>(std::upper_bound(off.begin(), off.end(), c) - off.begin()) - 1;
        return {p, c - off[static_cast<size_t>(p)]};
    }
};

// Fills a set with the members of a bitset.
bool fill(PyObject* set, const Core& core, const Word* bits) {
    for (int i = 0; i < core.W; ++i)
        for (Word w = bits[i]; w; w &= w - 1)
            if (PySet_Add(set, core.terminal[static_cast<size_t>(i * 64 + __builtin_ctzll(w))]) < 0) return false;
    return true;
}

// LALR(1) items made without the constructor's work: the identity text is the LR(0) item's
// text, a blank and the lookahead set as constructed (members in code-point order), and its
// hash and str are made once per (item, set). The constructor is used whenever the name the
// items hash with is not the standard function.
class Items {
public:
    Items(const Core& core) : core_(core) {}

    // 1 ready to make items itself, 0 the constructor must do it, -1 error.
    int prepare() {
        Ref merrow = Ref::steal(PyImport_ImportModule("vantrel.parser.merrow"));
        Ref bound = merrow ? Ref::steal(PyObject_GetAttrString(merrow.get(), "sha256")) : Ref();
        Ref hashlib = bound ? Ref::steal(PyImport_ImportModule("hashlib")) : Ref();
        Ref standard = hashlib ? Ref::steal(PyObject_GetAttrString(hashlib.get(), "sha256")) : Ref();
        if (!standard) return -1;
        if (bound.get() != standard.get()) return 0;
        // Member texts, and the terminals in code-point order of their texts.
        for (PyObject* t : core_.terminal) {
            std::string_view v;
            if (!native::utf8_of(reinterpret_cast<SymbolObject*>(t)->_symbol, &v)) return -1;
            text_.emplace_back(v);
        }
        order_.resize(text_.size());
        for (size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
        std::sort(order_.begin(), order_.end(), [&](int a, int b) { return text_[static_cast<size_t>(a)] < text_[static_cast<size_t>(b)]; });
        own_ = true;
        return 1;
    }

    // Whether items (and their states) get identities written here.
    bool own() const { return own_; }
    // The identity text (UTF-8) of the item made last, when own().
    const std::string& last_text() const { return *last_text_; }

    // A new LALRState of `items` (copied, as the constructor does) numbered `index`, with the
    // identity of the items' texts sorted by code point, joined by "-", when own().
    Ref state(PyObject* items, std::vector<const std::string*>& texts, int32_t index) {
        std::sort(texts.begin(), texts.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        std::string joined;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i) joined += '-';
            joined += *texts[i];
        }
        unsigned char d[32];
        char hex[64];
        native::sha256_raw(joined.data(), joined.size(), d);
        native::hex_of_digest(d, hex);
        native::sha256_raw(hex, sizeof hex, d);
        auto* type = cls.state[LALR];
        Ref st = Ref::steal(type->tp_alloc(type, 0));
        Ref copy = st ? Ref::steal(PySet_New(items)) : Ref();
        Ref id = copy ? Ref::steal(PyUnicode_FromStringAndSize(hex, sizeof hex)) : Ref();
        if (!id) return Ref();
        LR0StateObject* o = as_state(st.get());
        o->_items = copy.release();
        o->_id = id.release();
        o->_index = index;
        o->_hash = native::hash32_of_digest(d);
        return st;
    }

    // A new item of `proto`'s core whose identity shows `shown` and whose set is `las`.
    Ref make(PyObject* proto, int code, const Word* shown, Ref las) {
        LR0ItemObject* o = as_item(proto);
        if (!own_) {
            Ref set = Ref::steal(PySet_New(nullptr));
            if (!set || !fill(set.get(), core_, shown)) return Ref();
            Ref it = make_item(LALR, o->_head, o->_left, o->_right, set.get());
            if (it) native::assign(reinterpret_cast<LALRItemObject*>(it.get())->_lookaheads, std::move(las));
            return it;
        }
        key_.assign(reinterpret_cast<const char*>(&code), sizeof code);
        key_.append(reinterpret_cast<const char*>(shown), sizeof(Word) * static_cast<size_t>(core_.W));
        auto found = ids_.find(key_);
        if (found == ids_.end()) {
            std::string t;
            std::string_view core_text;
            if (!native::utf8_of(o->_id, &core_text)) return Ref();
            t.append(core_text);
            t += ' ';
            bool any = false;
            for (int m : order_) {
                if (!(shown[m / 64] >> (m % 64) & 1)) continue;
                t += any ? ", " : "{";
                t += text_[static_cast<size_t>(m)];
                any = true;
            }
            t += any ? "}" : "set()";
            unsigned char d[32];
            native::sha256_raw(t.data(), t.size(), d);
            Ref id = Ref::steal(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict"));
            if (!id) return Ref();
            found = ids_.emplace(key_, Id{std::move(id), native::hash32_of_digest(d), std::move(t)}).first;
        }
        last_text_ = &found->second.text;
        auto* type = cls.item[LALR];
        Ref it = Ref::steal(type->tp_alloc(type, 0));
        if (!it) return Ref();
        // The side lists are never handed out nor changed: items of one core share them.
        auto& sides = sides_[code];
        if (!sides.first) {
            sides.first = Ref::steal(PyList_GetSlice(o->_left, 0, PY_SSIZE_T_MAX));
            sides.second = sides.first ? Ref::steal(PyList_GetSlice(o->_right, 0, PY_SSIZE_T_MAX)) : Ref();
            if (!sides.second) return Ref();
        }
        LR0ItemObject* n = as_item(it.get());
        n->_head = Py_NewRef(o->_head);
        n->_left = Py_NewRef(sides.first.get());
        n->_right = Py_NewRef(sides.second.get());
        n->_hash = found->second.hash;
        n->_id = Py_NewRef(found->second.id.get());
        reinterpret_cast<LALRItemObject*>(it.get())->_lookaheads = las.release();
        return it;
    }

    // A set of the members of a bitset: a new one when `own` (it will be grown in place),
    // else one shared by every item whose set is never changed in place (a field no operation
    // hands out: the `lookaheads` property copies it, and closures replace it).
    Ref set(const Word* bits, bool own) {
        key_.assign(reinterpret_cast<const char*>(bits), sizeof(Word) * static_cast<size_t>(core_.W));
        auto found = sets_.find(key_);
        if (found == sets_.end()) {
            Ref s = Ref::steal(PySet_New(nullptr));
            if (!s || !fill(s.get(), core_, bits)) return Ref();
            found = sets_.emplace(key_, std::move(s)).first;
        }
        return own ? Ref::steal(PySet_New(found->second.get())) : Ref::borrow(found->second.get());
    }

private:
    const Core& core_;
    bool own_ = false;
    std::vector<std::string> text_;
    std::vector<int> order_;
    std::string key_;
    struct Id {
        Ref id;
        int32_t hash;
        std::string text;  // UTF-8
    };
    std::unordered_map<std::string, Id> ids_;
    const std::string* last_text_ = nullptr;
    std::unordered_map<std::string, Ref> sets_;
    std::unordered_map<int, std::pair<Ref, Ref>> sides_;
};

struct State {
    PyObject* obj;               // the numbered LR(0) state
    std::vector<PyObject*> items;  // its items, in its set's order
    std::vector<int> code;       // item codes
    std::vector<char> kernel;
    size_t base;                 // first entry of the lookahead map
};

struct Edge {
    int state;         // the source state
    int src, dst;      // entries
    int target;        // state
    PyObject* item;    // the source item (held by the closure set of its group)
    PyObject* symbol;
};

// A closure the passes write into the LALR(1) cache: the state, the kernel lookaheads it was
// given and the lookaheads of its other items (one bitset per item, in the state's order).
struct Closure {
    int state;
    std::vector<Word> bits;
};

}  // namespace

namespace {
int run(GrammarObject* g, int keep, bool tables, PyObject** out);
}

int lalr_states_core(GrammarObject* g, int keep, PyObject** out) { return run(g, keep, false, out); }
int lalr_tables_core(GrammarObject* g, PyObject** out) { return run(g, 0, true, out); }

namespace {

// The action enumeration still the one the module bound at load: its texts are fixed.
bool standard_actions() {
    Ref bound = module_name("BottomUpParserAction");
    if (!bound) {
        PyErr_Clear();
        return false;
    }
    Ref hollin = Ref::steal(PyImport_ImportModule("vantrel.parser.hollin"));
    Ref own = hollin ? Ref::steal(PyObject_GetAttrString(hollin.get(), "BottomUpParserAction")) : Ref();
    if (!own) {
        PyErr_Clear();
        return false;
    }
    return own.get() == bound.get();
}

int run(GrammarObject* g, int keep, bool tables, PyObject** out) {
    if (!Py_IS_TYPE(g, cls.grammar.Grammar) && !Py_IS_TYPE(g, cls.grammar.AttributedGrammar)) return 0;
    if (tables && !standard_actions()) return 0;
    Ref lr0_cache = module_name("_closures");
    Ref lalr_cache = lr0_cache ? module_name("_closures_lalr") : Ref();
    if (!lalr_cache) {
        PyErr_Clear();
        return 0;
    }
    if (!PyDict_CheckExact(lr0_cache.get()) || !PyDict_CheckExact(lalr_cache.get()) || !g->_non_terminals ||
        !PyAnySet_Check(g->_non_terminals))
        return 0;
    Ref gid = Ref::steal(g->ops->_id(g));
    if (!gid) return -1;
    {
        // Closures of an earlier build of this grammar would be read back: the step-by-step
        // path reads them.
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(lalr_cache.get(), &pos, &k, &v)) {
            if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2) return 0;
            int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(k, 0), gid.get(), Py_EQ);
            if (eq < 0) return -1;
            if (eq) return 0;
        }
    }
    Core core;
    int built = core.build(g);
    if (built <= 0) return built;
    const int W = core.W;
    const int end_code = core.code_of(g->_end_symbol);

    Collection col;
    if (!canonical(LR0, g, col)) return -1;
    Ref state_list = Ref::steal(PySequence_List(col.states.get()));
    if (!state_list) return -1;
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(state_list.get()));
    std::vector<State> states(n);
    std::unordered_map<PyObject*, int> index_of_state;
    std::unordered_map<PyObject*, int> code_memo;  // item object -> code
    std::unordered_map<uint64_t, int> pos;       // (state, item code) -> position in the state
    size_t entries = 0;
    for (size_t i = 0; i < n; ++i) {
        State& s = states[i];
        s.obj = PyList_GET_ITEM(state_list.get(), static_cast<Py_ssize_t>(i));
        index_of_state[s.obj] = static_cast<int>(i);
        PyObject* items = as_state(s.obj)->_items;
        native::SetWalk walk(items);
        PyObject* it;
        s.base = entries;
        while (walk.next(&it)) {
            auto m = code_memo.find(it);
            int c;
            if (m != code_memo.end()) {
                c = m->second;
            } else {
                c = core.item_code(it, g->_start_symbol);
                if (c == -2) return -1;
                if (c == -1) return 0;
                code_memo.emplace(it, c);
            }
            auto [p, k] = core.split(c);
            bool is_kernel = k > 0 || core.lhs[static_cast<size_t>(p)] < 0;
            pos[(uint64_t(i) << 32) | uint32_t(c)] = static_cast<int>(s.items.size());
            s.items.push_back(it);
            s.code.push_back(c);
            s.kernel.push_back(is_kernel);
        }
        if (walk.failed()) return -1;
        entries += s.items.size();
    }

    // The edges, state by state, in the order of the LR(0) closure of each kernel (which the
    // collection's closures and the cache give); the kernel closures are cache entries too.
    struct Group {
        Ref closed;
        std::vector<Edge> edges;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < n; ++i) {
        State& s = states[i];
        Ref kernel = Ref::steal(kernel_items(LR0, s.obj, g));
        Ref own = kernel ? Ref::steal(PySet_New(kernel.get())) : Ref();  // the kernel state's copy
        Ref closed = own ? Ref::steal(closure(LR0, own.get(), g)) : Ref();
        if (!closed) return -1;
        if (!PySet_CheckExact(closed.get())) return 0;
        auto moves = col.moves.find(s.obj);
        Group grp;
        native::SetWalk walk(closed.get());
        PyObject* it;
        while (walk.next(&it)) {
            LR0ItemObject* o = as_item(it);
            if (!o->_right || !PyList_CheckExact(o->_right) || PyList_GET_SIZE(o->_right) == 0) continue;
            PyObject* x = PyList_GET_ITEM(o->_right, 0);
            int c = core.item_code(it, g->_start_symbol);
            if (c == -2) return -1;
            if (c == -1 || moves == col.moves.end()) return 0;
            PyObject* t = PyDict_GetItemWithError(moves->second.get(), x);
            if (!t) {
                if (PyErr_Occurred()) return -1;
                return 0;
            }
            int ti = index_of_state[t];
            auto a = pos.find((uint64_t(i) << 32) | uint32_t(c));
            auto b = pos.find((uint64_t(ti) << 32) | uint32_t(c + 1));
            if (a == pos.end() || b == pos.end()) return 0;
            grp.edges.push_back(Edge{static_cast<int>(i), static_cast<int>(s.base) + a->second,
                                     static_cast<int>(states[static_cast<size_t>(ti)].base) + b->second, ti, it, x});
        }
        if (walk.failed()) return -1;
        grp.closed = std::move(closed);
        if (!grp.edges.empty()) groups.push_back(std::move(grp));
    }

    // The passes, on bitsets.
    std::vector<Word> la(entries * W, 0);
    auto E = [&](size_t e) { return la.data() + e * W; };
    std::vector<Word> scratch(static_cast<size_t>(core.N) * W, 0);
    std::vector<int> touched, work;
    std::vector<char> is_touched(static_cast<size_t>(core.N), 0);
    auto S = [&](int nt) { return scratch.data() + static_cast<size_t>(nt) * W; };
    std::vector<Closure> written;  // LALR(1) closures, in the order they are computed

    // Lookaheads of the closure items of state i from its kernel entries: one set per head.
    auto close = [&](size_t i) {
        for (int nt : touched) {
            std::fill(S(nt), S(nt) + W, 0);
            is_touched[static_cast<size_t>(nt)] = 0;
        }
        touched.clear();
        auto feed = [&](int x, const Word* add) {
            if (!is_touched[static_cast<size_t>(x)]) {
                is_touched[static_cast<size_t>(x)] = 1;
                touched.push_back(x);
            }
            if (or_into(S(x), add, W)) work.push_back(x);
        };
        std::vector<Word> add(static_cast<size_t>(W));
        const State& s = states[i];
        for (size_t j = 0; j < s.items.size(); ++j) {
            if (!s.kernel[j]) continue;
            int c = s.code[j];
            auto [p, k] = core.split(c);
            const auto& body = core.rhs[static_cast<size_t>(p)];
            if (static_cast<size_t>(k) >= body.size() || body[static_cast<size_t>(k)] >= 0) continue;
            const Word* own = E(s.base + j);
            if (none(own, W)) continue;  // no lookahead, no FIRST of the rest either
            const Word* tf = core.tf(c);
            bool tn = core.tail_nullable[static_cast<size_t>(c)];
            for (int w = 0; w < W; ++w) add[static_cast<size_t>(w)] = tf[w] | (tn ? own[w] : 0);
            feed(~body[static_cast<size_t>(k)], add.data());
        }
        while (!work.empty()) {
            int a = work.back();
            work.pop_back();
            const Word* from = S(a);
            for (int p : core.prods[static_cast<size_t>(a)]) {
                const auto& body = core.rhs[static_cast<size_t>(p)];
                if (body.empty() || body[0] >= 0) continue;
                int c = core.off[static_cast<size_t>(p)];
                const Word* tf = core.tf(c);
                bool tn = core.tail_nullable[static_cast<size_t>(c)];
                for (int w = 0; w < W; ++w) add[static_cast<size_t>(w)] = tf[w] | (tn ? from[w] : 0);
                feed(~body[0], add.data());
            }
        }
    };
    // Records the closure of state i and merges it into the map; true when the map grew.
    auto close_and_merge = [&](size_t i) {
        close(i);
        const State& s = states[i];
        Closure rec{static_cast<int>(i), std::vector<Word>(s.items.size() * W, 0)};
        bool grew = false;
        for (size_t j = 0; j < s.items.size(); ++j) {
            Word* e = E(s.base + j);
            Word* r = rec.bits.data() + j * W;
            if (s.kernel[j]) {
                std::copy(e, e + W, r);
                continue;
            }
            int head = core.lhs[static_cast<size_t>(core.split(s.code[j]).first)];
            if (!is_touched[static_cast<size_t>(head)]) continue;
            std::copy(S(head), S(head) + W, r);
            if (or_into(e, S(head), W)) grew = true;
        }
        written.push_back(std::move(rec));
        return grew;
    };

    // Seeding: the start item holds the end symbol, every other kernel item nothing.
    {
        const int end = end_code;
        for (size_t i = 0; i < n; ++i) {
            const State& s = states[i];
            for (size_t j = 0; j < s.items.size(); ++j)
                if (s.kernel[j] && core.lhs[static_cast<size_t>(core.split(s.code[j]).first)] < 0 &&
                    core.split(s.code[j]).second == 0)
                    E(s.base + j)[end / 64] |= Word(1) << (end % 64);
            close_and_merge(i);
        }
    }
    const size_t seeded = written.size();
    std::vector<std::vector<int>> kernel_sizes(n);
    auto sizes_of = [&](size_t i) {
        std::vector<int> out;
        const State& s = states[i];
        for (size_t j = 0; j < s.items.size(); ++j)
            if (s.kernel[j]) out.push_back(count(E(s.base + j), W));
        return out;
    };
    for (size_t i = 0; i < n; ++i) kernel_sizes[i] = sizes_of(i);
    size_t edge_count = 0;
    for (auto& grp : groups) edge_count += grp.edges.size();
    std::vector<int> carried(edge_count, -1);
    std::vector<char> target_requested(n, 0), recorded(edge_count, 0);
    std::vector<int> target_order;  // states whose full closure the propagation asks for, in order
    std::vector<size_t> record_order;

    for (bool change = true; change;) {
        change = false;
        for (size_t i = 0; i < n; ++i) {
            std::vector<int> now = sizes_of(i);
            if (now == kernel_sizes[i]) continue;  // the closure it met last time, from the cache
            if (close_and_merge(i)) change = true;
            kernel_sizes[i] = std::move(now);
        }
        size_t e_index = 0;
        for (auto& grp : groups) {
            for (auto& e : grp.edges) {
                size_t ei = e_index++;
                int size = count(E(static_cast<size_t>(e.src)), W);
                if (size == 0 || size == carried[ei]) continue;
                if (!target_requested[static_cast<size_t>(e.target)]) {
                    target_requested[static_cast<size_t>(e.target)] = 1;
                    target_order.push_back(e.target);
                }
                if (keep && !recorded[ei]) {
                    recorded[ei] = 1;
                    record_order.push_back(ei);
                }
                if (or_into(E(static_cast<size_t>(e.dst)), E(static_cast<size_t>(e.src)), W)) change = true;
                carried[ei] = count(E(static_cast<size_t>(e.src)), W);
            }
        }
    }

    // ---- the objects a caller sees ----

    // The LR(0) closures of the targets' item sets (already closed: a copy of each).
    for (int t : target_order) {
        PyObject* items = as_state(states[static_cast<size_t>(t)].obj)->_items;
        Ref frozen = Ref::steal(PyFrozenSet_New(items));
        Ref key = frozen ? Ref::steal(PyTuple_Pack(2, gid.get(), frozen.get())) : Ref();
        if (!key) return -1;
        int has = PyDict_Contains(lr0_cache.get(), key.get());
        if (has < 0) return -1;
        if (has) continue;
        Ref value = Ref::steal(PySet_New(items));
        if (!value || PyDict_SetItem(lr0_cache.get(), key.get(), value.get()) < 0) return -1;
    }

    Items maker(core);
    if (maker.prepare() < 0) return -1;
    Ref lookaheads = Ref::steal(PyDict_New());
    Ref record = Ref::steal(PyDict_New());
    Ref result = Ref::steal(PySet_New(nullptr));
    if (!lookaheads || !record || !result) return -1;
    std::vector<PyObject*> map_entry(entries, nullptr);  // the map's sets (the map holds them)
    const std::vector<Word> no_lookahead(static_cast<size_t>(W), 0);

    // One cached LALR(1) closure. Seeding closures hand their items' sets to the map, which the
    // passes then grow: they end with the final sets.
    auto write_closure = [&](const Closure& rec, bool seeding) -> bool {
        const State& s = states[static_cast<size_t>(rec.state)];
        Ref kernel = Ref::steal(PySet_New(nullptr));
        if (!kernel) return false;
        std::vector<std::pair<Ref, size_t>> order;  // member -> position in the state
        for (size_t j = 0; j < s.items.size(); ++j) {
            const Word* now = rec.bits.data() + j * W;
            // A closure item is made with no lookaheads and then given its set; a kernel item
            // is made with its set. Seeding items end with the final sets, which the map shares.
            const Word* shown = s.kernel[j] ? now : no_lookahead.data();
            // The seeding sets are the lookahead map's own, grown in place, when the map is
            // handed out; a table build drops the map, and its final sets are shared like the rest.
            Ref las = seeding ? maker.set(E(s.base + j), !tables) : maker.set(now, false);
            Ref item = las ? maker.make(s.items[j], s.code[j], shown, std::move(las)) : Ref();
            if (!item) return false;
            if (s.kernel[j] && PySet_Add(kernel.get(), item.get()) < 0) return false;
            if (seeding) map_entry[s.base + j] = reinterpret_cast<LALRItemObject*>(item.get())->_lookaheads;
            order.emplace_back(std::move(item), j);
        }
        Ref frozen = Ref::steal(PyFrozenSet_New(kernel.get()));
        Ref key = frozen ? Ref::steal(PyTuple_Pack(2, gid.get(), frozen.get())) : Ref();
        Ref value = key ? Ref::steal(PySet_New(kernel.get())) : Ref();
        if (!value) return false;
        for (size_t m = 0; m < order.size(); ++m)
            if (!s.kernel[order[m].second] && PySet_Add(value.get(), order[m].first.get()) < 0) return false;
        if (PyDict_SetItem(lalr_cache.get(), key.get(), value.get()) < 0) return false;
        if (!seeding || tables) return true;
        // The map's entries of this state, in the order of the closure's members.
        std::unordered_map<PyObject*, size_t> where;
        for (auto& [obj, j] : order) where[obj.get()] = j;
        native::SetWalk walk(value.get());
        PyObject* it;
        while (walk.next(&it)) {
            size_t j = where[it];
            Ref mkey = Ref::steal(PyTuple_Pack(2, s.obj, s.items[j]));
            if (!mkey || PyDict_SetItem(lookaheads.get(), mkey.get(), map_entry[s.base + j]) < 0) return false;
        }
        return !walk.failed();
    };
    for (size_t w = 0; w < written.size(); ++w)
        if (!write_closure(written[w], w < seeded)) return -1;

    if (keep) {
        std::vector<const Edge*> flat;
        flat.reserve(edge_count);
        for (auto& grp : groups)
            for (auto& e : grp.edges) flat.push_back(&e);
        for (size_t ei : record_order) {
            const Edge& e = *flat[ei];
            LR0ItemObject* o = as_item(e.item);
            Ref left = Ref::steal(PyList_GetSlice(o->_left, 0, PY_SSIZE_T_MAX));
            if (!left || PyList_Append(left.get(), e.symbol) < 0) return -1;
            Ref right = Ref::steal(PyList_GetSlice(o->_right, 1, PY_SSIZE_T_MAX));
            Ref moved = right ? make_item(LR0, o->_head, left.get(), right.get(), nullptr) : Ref();
            PyObject* src_state = states[static_cast<size_t>(e.state)].obj;
            Ref key = moved ? Ref::steal(PyTuple_Pack(5, as_state(src_state)->_id, e.item, e.symbol,
                                                      as_state(states[static_cast<size_t>(e.target)].obj)->_id,
                                                      moved.get()))
                            : Ref();
            Ref value = key ? maker.set(E(static_cast<size_t>(e.src)), true) : Ref();
            if (!value || PyDict_SetItem(record.get(), key.get(), value.get()) < 0) return -1;
        }
    }

    // The LALR(1) states: each item with its final set, numbered as its LR(0) state.
    std::unordered_map<PyObject*, int> state_of_lalr;
    std::unordered_map<PyObject*, size_t> position_of_lalr;  // LALR item -> position in its state
    std::vector<PyObject*> lalr_of(n);                      // held by the result set
    std::vector<const std::string*> texts;                  // item texts of one state
    for (size_t i = 0; i < n; ++i) {
        const State& s = states[i];
        Ref items = Ref::steal(PySet_New(nullptr));
        if (!items) return -1;
        texts.clear();
        for (size_t j = 0; j < s.items.size(); ++j) {
            Ref las = maker.set(E(s.base + j), false);
            Ref it = las ? maker.make(s.items[j], s.code[j], E(s.base + j), std::move(las)) : Ref();
            if (!it || PySet_Add(items.get(), it.get()) < 0) return -1;
            position_of_lalr[it.get()] = j;
            if (maker.own()) texts.push_back(&maker.last_text());
        }
        Ref st;
        if (maker.own()) {
            st = maker.state(items.get(), texts, as_state(s.obj)->_index);
        } else {
            Ref index = Ref::steal(PyLong_FromLong(as_state(s.obj)->_index));
            st = index ? make_state(LALR, items.get(), index.get()) : Ref();
        }
        if (!st || PySet_Add(result.get(), st.get()) < 0) return -1;
        state_of_lalr[st.get()] = static_cast<int>(i);
        lalr_of[i] = st.get();
    }
    if (!tables) {
        *out = PyTuple_Pack(3, result.get(), lookaheads.get(), record.get());
        return *out ? 1 : -1;
    }

    // The LALR(1) tables, in the documented order: states as the result set gives them, the
    // items of each as the set of their LR(0) forms gives them, lookaheads as each item's set.
    // Targets come from the collection's transitions: the gotos would read the closures the
    // collection has just written.
    Ref go = Ref::steal(PyDict_New());
    Ref action = Ref::steal(PyDict_New());
    Ref shift_text = action_text("SHIFT"), reduce_text = shift_text ? action_text("REDUCE") : Ref();
    Ref accept = reduce_text ? action_text("ACCEPT") : Ref();
    Ref accept_pair = accept ? Ref::steal(PyTuple_Pack(2, accept.get(), Py_None)) : Ref();
    if (!go || !action || !accept_pair) return -1;
    // The kind of an entry differs from a text (the enumeration's texts are exact strs).
    auto differs = [](PyObject* kind, PyObject* text) -> int {
        return kind == text ? 0 : PyObject_RichCompareBool(kind, text, Py_NE);
    };
    auto shift = [&](PyObject* state, PyObject* x, PyObject* target) -> bool {
        Ref key = Ref::steal(PyTuple_Pack(2, state, x));
        if (!key || PyDict_SetItem(go.get(), key.get(), target) < 0) return false;
        if (reinterpret_cast<SymbolObject*>(x)->_is_terminal) {
            PyObject* existing = PyDict_GetItemWithError(action.get(), key.get());
            if (existing) {
                Ref held = Ref::borrow(existing);
                int d = differs(PyTuple_GET_ITEM(existing, 0), shift_text.get());
                if (d < 0) return false;
                if (d) raise_conflict(conflict_sr[LALR], state, x, target, PyTuple_GET_ITEM(existing, 1));
                return !d;
            }
            if (PyErr_Occurred()) return false;
        }
        Ref value = Ref::steal(PyTuple_Pack(2, shift_text.get(), target));
        return value && PyDict_SetItem(action.get(), key.get(), value.get()) == 0;
    };
    auto reduce = [&](PyObject* state, PyObject* a, PyObject* production) -> bool {
        Ref key = Ref::steal(PyTuple_Pack(2, state, a));
        if (!key) return false;
        PyObject* existing = PyDict_GetItemWithError(action.get(), key.get());
        if (!existing) {
            if (PyErr_Occurred()) return false;
            Ref value = Ref::steal(PyTuple_Pack(2, reduce_text.get(), production));
            return value && PyDict_SetItem(action.get(), key.get(), value.get()) == 0;
        }
        Ref held = Ref::borrow(existing);
        int d = differs(PyTuple_GET_ITEM(existing, 0), reduce_text.get());
        if (d < 0) return false;
        if (d) {
            raise_conflict(conflict_sr[LALR], state, a, PyTuple_GET_ITEM(existing, 1), production);
            return false;
        }
        int ne = PyObject_RichCompareBool(PyTuple_GET_ITEM(existing, 1), production, Py_NE);
        if (ne > 0) raise_conflict(conflict_rr[LALR], state, a, PyTuple_GET_ITEM(existing, 1), production);
        return ne == 0;
    };
    auto accept_entry = [&](PyObject* state, PyObject* end) -> bool {
        Ref key = Ref::steal(PyTuple_Pack(2, state, end));
        if (!key) return false;
        PyObject* existing = PyDict_GetItemWithError(action.get(), key.get());
        if (existing) {
            Ref held = Ref::borrow(existing);
            int d = differs(PyTuple_GET_ITEM(existing, 0), reduce_text.get());
            if (d < 0) return false;
            if (!d) {  // a REDUCE met by the ACCEPT: the conflict either order raises
                raise_conflict(conflict_sr[LALR], state, end, Py_None, PyTuple_GET_ITEM(existing, 1));
                return false;
            }
        } else if (PyErr_Occurred()) {
            return false;
        }
        return PyDict_SetItem(action.get(), key.get(), accept_pair.get()) == 0;
    };
    const size_t augmented = core.lhs.size() - 1;
    native::SetWalk states_walk(result.get());
    PyObject* lalr_state;
    while (states_walk.next(&lalr_state)) {
        size_t i = static_cast<size_t>(state_of_lalr[lalr_state]);
        const State& s = states[i];
        Ref cores = Ref::steal(PySet_New(nullptr));
        if (!cores) return -1;
        std::unordered_map<PyObject*, PyObject*> las_of;  // LR(0) item -> lookahead set
        native::SetWalk items_walk(as_state(lalr_state)->_items);
        PyObject* it;
        while (items_walk.next(&it)) {
            size_t j = position_of_lalr[it];
            if (PySet_Add(cores.get(), s.items[j]) < 0) return -1;
            las_of[s.items[j]] = reinterpret_cast<LALRItemObject*>(it)->_lookaheads;
        }
        if (items_walk.failed()) return -1;
        Ref l_items = Ref::steal(PySet_New(cores.get()));  // the LR(0) state's own copy
        if (!l_items) return -1;
        auto moves = col.moves.find(s.obj);
        std::unordered_map<PyObject*, char> shifted;  // a SHIFT written again changes nothing
        native::SetWalk cores_walk(l_items.get());
        while (cores_walk.next(&it)) {
            auto [p, k] = core.split(code_memo[it]);
            LR0ItemObject* o = as_item(it);
            if (static_cast<size_t>(k) < core.rhs[static_cast<size_t>(p)].size()) {
                PyObject* x = PyList_GET_ITEM(o->_right, 0);
                if (!shifted.emplace(x, 1).second) continue;
                PyObject* t = moves == col.moves.end() ? nullptr : PyDict_GetItemWithError(moves->second.get(), x);
                if (!t) {
                    if (!PyErr_Occurred()) native::err_key(x);
                    return -1;
                }
                if (!shift(lalr_state, x, lalr_of[static_cast<size_t>(index_of_state[t])])) return -1;
                continue;
            }
            Ref las = Ref::borrow(las_of[it]);
            native::SetWalk las_walk(las.get());
            PyObject* a;
            while (las_walk.next(&a)) {
                if (static_cast<size_t>(p) == augmented && a == core.terminal[static_cast<size_t>(end_code)]) {
                    if (!accept_entry(lalr_state, a)) return -1;
                    continue;
                }
                if (!reduce(lalr_state, a, core.prod[static_cast<size_t>(p)].get())) return -1;
            }
            if (las_walk.failed()) return -1;
        }
        if (cores_walk.failed()) return -1;
    }
    if (states_walk.failed()) return -1;
    *out = PyTuple_Pack(2, go.get(), action.get());
    return *out ? 1 : -1;
}

}  // namespace

}  // namespace stelmark

namespace stelmark {

// What the integer closures of one operation keep: the grammar as integers, the closure items
// made so far, and what each item adds and `first` answered, remembered.
struct Pool::Fast {
    Core core;
    std::unordered_map<int64_t, Ref> items;                     // (production, lookahead) -> item
    std::unordered_map<int64_t, std::vector<int64_t>> children;  // item -> the items its closure adds
    std::unordered_map<int64_t, std::vector<int>> firsts;        // (item, lookahead) -> first(rest + [a])
    std::vector<uint32_t> seen;  // item -> the closure that last met it
    uint32_t closure = 0;
};

namespace {

// The symbols after the next one of item code c, followed by `la`, as a new list.
Ref rest_with(const Core& core, int c, GrammarObject* g, PyObject* la) {
    auto [p, k] = core.split(c);
    PyObject* body = static_cast<size_t>(p) < core.prod.size()
                         ? reinterpret_cast<ProductionObject*>(core.prod[static_cast<size_t>(p)].get())->_production
                         : nullptr;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Ref();
    if (body) {
        Ref rest = Ref::steal(PyList_GetSlice(body, k + 1, PY_SSIZE_T_MAX));
        if (!rest || PyList_SetSlice(out.get(), 0, 0, rest.get()) < 0) return Ref();
    } else {
        (void)g;  // the augmented start production has nothing after its one symbol
    }
    if (PyList_Append(out.get(), la) < 0) return Ref();
    return out;
}

// The KeyError the step-by-step closure raises for the nonterminal after the dot of item
// code c, which has no entry in `_productions_by_symbol`, carrying the symbol object the item
// holds there: the one in the production's body (the augmented start item's is the start
// symbol). -1.
int missing_entry(const Core& core, int c, GrammarObject* g) {
    auto [p, k] = core.split(c);
    PyObject* x = core.nonterminal[static_cast<size_t>(~core.rhs[static_cast<size_t>(p)][static_cast<size_t>(k)])];
    if (static_cast<size_t>(p) == core.prod.size()) {
        x = g->_start_symbol;
    } else {
        PyObject* body = reinterpret_cast<ProductionObject*>(core.prod[static_cast<size_t>(p)].get())->_production;
        if (PyList_Check(body) && k < PyList_GET_SIZE(body)) x = PyList_GET_ITEM(body, k);
    }
    native::err_key(x);
    return -1;
}

}  // namespace

int fast_closure(Variant v, PyObject* given, PyObject* result, GrammarObject* g) {
    if (!active_pool || active_pool->g != g || !active_pool->plain_first || !PyList_CheckExact(given)) return 0;
    Pool& pool = *active_pool;
    if (!pool.fast_tried) {
        pool.fast_tried = true;
        auto fast = std::make_shared<Pool::Fast>();
        int built = fast->core.build(g);
        if (built < 0) return -1;
        if (built > 0) pool.fast = std::move(fast);
    }
    if (!pool.fast) return 0;
    Pool::Fast& F = *pool.fast;
    const Core& core = F.core;
    const int64_t T = core.T;
    auto lr = [&](int64_t c, int64_t t) { return v == LR1 ? c * T + t : c; };

    std::vector<int64_t> stack;
    F.seen.resize(static_cast<size_t>(v == LR1 ? int64_t(core.items) * T : core.items), 0);
    if (++F.closure == 0) {  // the stamps wrapped around: start afresh
        std::fill(F.seen.begin(), F.seen.end(), 0);
        F.closure = 1;
    }
    const uint32_t stamp = F.closure;
    auto meet = [&](int64_t code) {
        uint32_t& s = F.seen[static_cast<size_t>(code)];
        if (s == stamp) return false;
        s = stamp;
        return true;
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given); ++i) {
        PyObject* it = PyList_GET_ITEM(given, i);
        if (!Py_IS_TYPE(it, cls.item[v])) return 0;
        int c = F.core.item_code(it, g->_start_symbol);
        if (c == -2) return -1;
        if (c < 0) return 0;
        int t = 0;
        if (v == LR1) {
            PyObject* la = reinterpret_cast<LR1ItemObject*>(it)->_lookahead;
            if (!la || !plain_symbol(la)) return 0;
            t = F.core.code_of(la);
            if (t < 0) return PyErr_Occurred() ? -1 : 0;
        }
        int64_t code = lr(c, t);
        meet(code);
        stack.push_back(code);
    }
    std::vector<int64_t> added;
    while (!stack.empty()) {
        int64_t code = stack.back();
        stack.pop_back();
        auto found = F.children.find(code);
        if (found == F.children.end()) {
            int c = static_cast<int>(v == LR1 ? code / T : code);
            int t = static_cast<int>(v == LR1 ? code % T : 0);
            auto [p, k] = core.split(c);
            const auto& body = core.rhs[static_cast<size_t>(p)];
            std::vector<int64_t> kids;
            if (static_cast<size_t>(k) < body.size() && body[static_cast<size_t>(k)] < 0) {
                if (!core.has_entry[static_cast<size_t>(~body[static_cast<size_t>(k)])])
                    return missing_entry(core, c, g);
                const auto& prods = core.prods[static_cast<size_t>(~body[static_cast<size_t>(k)])];
                if (v == LR0) {
                    for (int q : prods) kids.push_back(core.off[static_cast<size_t>(q)]);
                } else {
                    int64_t fkey = int64_t(c) * T + t;
                    auto fs = F.firsts.find(fkey);
                    if (fs == F.firsts.end()) {
                        Ref list = rest_with(core, c, g, core.terminal[static_cast<size_t>(t)]);
                        Ref set = list ? Ref::steal(g->ops->first(g, list.get())) : Ref();
                        Ref members = set ? Ref::steal(PySequence_List(set.get())) : Ref();
                        if (!members) return -1;
                        std::vector<int> order;
                        for (Py_ssize_t m = 0; m < PyList_GET_SIZE(members.get()); ++m) {
                            PyObject* b = PyList_GET_ITEM(members.get(), m);
                            int bc = plain_symbol(b) ? core.code_of(b) : INT32_MIN;
                            if (bc < 0) return PyErr_Occurred() ? -1 : 0;
                            order.push_back(bc);
                        }
                        fs = F.firsts.emplace(fkey, std::move(order)).first;
                    }
                    for (int q : prods)
                        for (int b : fs->second) kids.push_back(int64_t(core.off[static_cast<size_t>(q)]) * T + b);
                }
            }
            found = F.children.emplace(code, std::move(kids)).first;
        }
        for (int64_t kid : found->second)
            if (meet(kid)) {
                added.push_back(kid);
                stack.push_back(kid);
            }
    }
    for (int64_t kid : added) {
        auto made = F.items.find(kid);
        if (made == F.items.end()) {
            int c = static_cast<int>(v == LR1 ? kid / T : kid);
            size_t p = static_cast<size_t>(core.split(c).first);
            auto* po = reinterpret_cast<ProductionObject*>(core.prod[p].get());
            Ref left = Ref::steal(PyList_New(0));
            Ref item = left ? make_item(v, po->_head, left.get(), po->_production,
                                        v == LR1 ? core.terminal[static_cast<size_t>(kid % T)] : nullptr)
                            : Ref();
            if (!item) return -1;
            made = F.items.emplace(kid, std::move(item)).first;
        }
        if (PySet_Add(result, made->second.get()) < 0) return -1;
    }
    return 1;
}

}  // namespace stelmark
