// Closures, gotos and kernel items of LR(0), LR(1) and LALR(1) item sets, with the
// module-wide closure caches.
#define VANTREL_STELMARK_MODULE
#include "vantrel/parser/stelmark.hpp"

namespace stelmark {

namespace {

// Indexed by Variant, so the order must stay LR0, LR1, LALR. These are module-level names, which
// closure looks up afresh on each call.
const char* const kCacheNames[3] = {"_closures", "_closures_lr1", "_closures_lalr"};

LR0ItemObject* as_item(PyObject* o) { return reinterpret_cast<LR0ItemObject*>(o); }
SymbolObject* as_symbol(PyObject* o) { return reinterpret_cast<SymbolObject*>(o); }

// A side list of an item, which its constructor made; None on a half-built item.
bool side(PyObject* list, PyObject** out) {
    // On success *out is a borrowed pointer, valid only while the item keeps that list. On failure
    // *out is untouched and a Python error is set; a null field is reported the same way as None.
    if (!list || !PyList_Check(list)) {
        if (!list || list == Py_None) native::err_none_iterable();
        else native::err_expected("list", list);
        return false;
    }
    *out = list;
    return true;
}

}  // namespace

// The productions of nonterminal `x`, as a list in the collection's iteration order.
Ref productions_of(GrammarObject* g, PyObject* x) {
    // A null Ref means a Python error is set. On success each element is a Production whose body
    // is a list, so callers cast and read _production without further checks.
    PyObject* by_symbol = g->_productions_by_symbol;
    if (!by_symbol || by_symbol == Py_None) {
        native::err_none_subscript();
        return Ref();
    }
    // Held because hashing and comparing x may run script code that replaces the grammar's mapping
    // during the lookup.
    Ref holder = Ref::borrow(by_symbol);
    Ref prods;
    // The direct lookup is kept to exact dicts; a subclass or another mapping goes through
    // PyObject_GetItem, so its own __getitem__ or __missing__ is honoured.
    if (PyDict_CheckExact(by_symbol)) {
        PyObject* found = PyDict_GetItemWithError(by_symbol, x);
        if (!found) {
            // PyDict_GetItemWithError reports a missing key by null alone, so the key error has to
            // be raised here, and only if hashing or comparing did not fail first.
            if (!PyErr_Occurred()) native::err_key(x);
            return Ref();
        }
        prods = Ref::borrow(found);
    } else {
        prods = Ref::steal(PyObject_GetItem(by_symbol, x));
        if (!prods) return Ref();
    }
    // A private copy gives a stable order and length even if the collection changes while the
    // caller walks it.
    Ref list = Ref::steal(PySequence_List(prods.get()));
    if (!list) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* p = PyList_GET_ITEM(list.get(), i);
        if (!native::element_is(p, cls.grammar.Production)) return Ref();
        PyObject* body = reinterpret_cast<ProductionObject*>(p)->_production;
        if (!body || !PyList_Check(body)) {
            native::err_expected("list", body ? body : Py_None);
            return Ref();
        }
    }
    return list;
}

// The innermost operation's pool on this thread, null when none is running. Per thread, so
// operations on different threads do not see each other's remembered items.
thread_local Pool* active_pool = nullptr;

// A nested scope for the same grammar leaves the running pool in place, so its remembered items
// keep being shared. A scope for another grammar installs its own pool and links the outer one for
// the destructor to restore.
PoolScope::PoolScope(GrammarObject* g) {
    if (active_pool && active_pool->g == g) return;
    pool_.g = g;
    // The test is for the exact type: a subclass may override first, and then expansions cannot be
    // remembered.
    pool_.plain_first = Py_IS_TYPE(g, cls.grammar.Grammar) || Py_IS_TYPE(g, cls.grammar.AttributedGrammar);
    pool_.outer = active_pool;
    active_pool = &pool_;
    installed_ = true;
}

// Only the scope that installed a pool removes it. Scopes must therefore end in the reverse order
// of their start, as local objects do.
PoolScope::~PoolScope() {
    if (installed_) active_pool = pool_.outer;
}

namespace {

// A value remembered in the pool under (a, b, c), made by `make` when missing.
template <class F>
Ref pooled(std::unordered_map<Pool::Key, Pool::Entry, Pool::KeyHash>& map, PyObject* a, PyObject* b, PyObject* c,
           F&& make) {
    // The key compares the three objects by address, not by ==, so a lookup runs no script code.
    Pool::Key key{a, b, c};
    auto it = map.find(key);
    if (it != map.end()) return Ref::borrow(it->second.value.get());
    Ref value = make();
    if (!value) return Ref();
    // The tuple keeps a, b and c alive as long as the entry. Without it one could be freed, a new
    // object could take its address, and the lookup would return a value made for something else.
    Ref keep = Ref::steal(PyTuple_Pack(3, a, b, c ? c : Py_None));
    if (!keep) return Ref();
    // Taken before value is moved into the map, so the caller gets its own reference.
    Ref out = Ref::borrow(value.get());
    map.emplace(key, Pool::Entry{std::move(keep), std::move(value)});
    return out;
}

// A closure item (x, [], body of p[, b]): shared within the running operation.
Ref closure_item(Variant v, PyObject* x, ProductionObject* p, PyObject* b) {
    // The dot stands at the start: the left list is new and empty, and the right side is the
    // production's body.
    auto make = [&]() -> Ref {
        Ref left = Ref::steal(PyList_New(0));
        return left ? make_item(v, x, left.get(), p->_production, b) : Ref();
    };
    // LALR items are made anew each time because compute_lalr replaces their lookahead sets; a
    // shared one would carry lookaheads from one closure into another.
    if (!active_pool || v == LALR) return make();
    return pooled(active_pool->items, x, reinterpret_cast<PyObject*>(p), b, make);
}

// first(rest + [a]), remembered for one closure while the grammar's own `first` answers
// (a script's override is asked every time).
class FirstMemo {
public:
    // Remembering is limited to the two exact grammar types, whose first gives the same answer for
    // the same input during the operation.
    explicit FirstMemo(GrammarObject* g)
        : g_(g), memo_(Py_IS_TYPE(g, cls.grammar.Grammar) || Py_IS_TYPE(g, cls.grammar.AttributedGrammar)) {
        // With a pool running for this grammar, the results live in the pool and serve every
        // closure of the operation. Otherwise cache_ stays null here and a private dictionary is
        // made on first use.
        if (memo_ && active_pool && active_pool->g == g) {
            if (!active_pool->firsts) active_pool->firsts = Ref::steal(PyDict_New());
            cache_ = Ref::borrow(active_pool->firsts.get());
        }
    }

    // Whether first(rest + [a]) may be derived from first(rest): the grammar's own `first`.
    bool derivable() const { return memo_; }

    // What the closure adds for an item with tail `rest` and lookahead set `las`: the union
    // of first(rest + [a]) over a in `las`, as a list; null with no error when a lookahead
    // is not a Symbol (the caller asks `first` itself, which reports it).
    Ref union_over(PyObject* rest, PyObject* las, bool* unusable) {
        *unusable = false;
        // No lookahead, no first(rest + [a]): an item without lookaheads hands nothing on.
        if (PyAnySet_Check(las) && PySet_GET_SIZE(las) == 0) return Ref::steal(PyList_New(0));
        // A tuple of one, (rest), while get uses (rest, a). Both kinds share one dictionary, and
        // the different lengths keep them apart.
        Ref key = Ref::steal(PyTuple_Pack(1, rest));
        if (!key) return Ref();
        if (!cache_) cache_ = Ref::steal(PyDict_New());
        if (!cache_) return Ref();
        Ref tail;
        PyObject* hit = PyDict_GetItemWithError(cache_.get(), key.get());
        if (hit) {
            tail = Ref::borrow(hit);
        } else {
            if (PyErr_Occurred()) return Ref();
            Ref list = Ref::steal(PySequence_List(rest));
            // Asks for first(rest) alone, with no lookahead appended, so one answer serves
            // whatever lookahead set comes with this tail.
            Ref set = list ? Ref::steal(g_->ops->first(g_, list.get())) : Ref();
            Ref members = set ? Ref::steal(PySequence_List(set.get())) : Ref();
            if (!members) return Ref();
            tail = Ref::steal(PyList_New(0));
            // Stays None when rest cannot be empty; otherwise it becomes the epsilon symbol that
            // first returned.
            PyObject* epsilon = Py_None;
            for (Py_ssize_t i = 0; tail && i < PyList_GET_SIZE(members.get()); ++i) {
                PyObject* m = PyList_GET_ITEM(members.get(), i);
                if (!native::element_is(m, cls.types.Symbol)) return Ref();
                auto* so = reinterpret_cast<SymbolObject*>(m);
                if (so->_is_terminal && so->_is_epsilon) epsilon = m;
                else if (PyList_Append(tail.get(), m) < 0) return Ref();
            }
            // The entry is the pair (members other than epsilon, epsilon or None), and both parts
            // are needed to rebuild the union on a later hit.
            Ref entry = tail ? Ref::steal(PyTuple_Pack(2, tail.get(), epsilon)) : Ref();
            if (!entry || PyDict_SetItem(cache_.get(), key.get(), entry.get()) < 0) return Ref();
            tail = std::move(entry);
        }
        PyObject* epsilon = PyTuple_GET_ITEM(tail.get(), 1);
        // A copy, because the lookaheads appended below would otherwise pile up in the remembered
        // list.
        Ref out = Ref::steal(PyList_GetSlice(PyTuple_GET_ITEM(tail.get(), 0), 0, PY_SSIZE_T_MAX));
        // Without epsilon the lookaheads play no part. For las = {c, d}, a first(rest) of {b}
        // gives [b], while {b, epsilon} goes on to give [b, c, d]. Repeats may remain in the list;
        // the sets it is added to drop them.
        if (!out || epsilon == Py_None) return out;
        // A nullable tail lets every lookahead through (an epsilon lookahead lets epsilon through).
        Ref members = Ref::steal(PySequence_List(las));
        if (!members) return Ref();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
            PyObject* a = PyList_GET_ITEM(members.get(), i);
            // This is the one null result without a Python error. The flag tells compute_lalr to
            // take its path through get, one lookahead at a time.
            if (!PyObject_TypeCheck(a, cls.types.Symbol)) {
                *unusable = true;
                return Ref();
            }
            auto* so = reinterpret_cast<SymbolObject*>(a);
            if (PyList_Append(out.get(), so->_is_terminal && so->_is_epsilon ? epsilon : a) < 0) return Ref();
        }
        return out;
    }

    // A list of the members of the set `first` returns, each a Symbol or None.
    Ref get(PyObject* rest, PyObject* a) {
        // With memo_ set, the returned list is the remembered one itself, so callers must only
        // read it.
        Ref key;
        if (memo_) {
            if (!cache_) cache_ = Ref::steal(PyDict_New());
            if (!cache_) return Ref();
            key = Ref::steal(PyTuple_Pack(2, rest, a));
            if (!key) return Ref();
            PyObject* hit = PyDict_GetItemWithError(cache_.get(), key.get());
            if (hit) return Ref::borrow(hit);
            if (PyErr_Occurred()) return Ref();
        }
        Py_ssize_t n = PyTuple_GET_SIZE(rest);
        Ref list = Ref::steal(PyList_New(n + 1));
        if (!list) return Ref();
        // PyList_SET_ITEM takes over a reference, while the tuple keeps its own, hence a new one
        // for each slot.
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(PyTuple_GET_ITEM(rest, i)));
        PyList_SET_ITEM(list.get(), n, Py_NewRef(a));
        Ref set = Ref::steal(g_->ops->first(g_, list.get()));
        if (!set) return Ref();
        Ref members = Ref::steal(PySequence_List(set.get()));
        if (!members) return Ref();
        // Checked before being stored, so a later hit can be used without checking again.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i)
            if (!native::element_is(PyList_GET_ITEM(members.get(), i), cls.types.Symbol, true)) return Ref();
        if (memo_ && PyDict_SetItem(cache_.get(), key.get(), members.get()) < 0) return Ref();
        return members;
    }

private:
    GrammarObject* g_;
    bool memo_;
    // Either the pool's dictionary or one of this object's own; null until first needed.
    Ref cache_;
};

// The symbol after the dot, checked; nullptr with no error when the dot is at the end.
bool next_symbol(PyObject* item, PyObject** right, PyObject** x) {
    // An item stores only what follows the dot in _right, so the next symbol is element 0. Both
    // outputs are borrowed from the item: a caller that goes on to run script code must hold them
    // first.
    if (!side(as_item(item)->_right, right)) return false;
    *x = nullptr;
    if (PyList_GET_SIZE(*right) == 0) return true;
    *x = PyList_GET_ITEM(*right, 0);
    return native::element_is(*x, cls.types.Symbol);
}

// result already holds the given items when this starts; the function adds what they lead to. From
// E -> ◦ T it adds T -> ◦ a, then pops that, finds a terminal after the dot and stops.
bool compute_lr0(PyObject* result, PyObject* given, GrammarObject* g) {
    // A stack: taken from its end, new items pushed on its end.
    std::vector<Ref> worklist;
    worklist.reserve(static_cast<size_t>(PyList_GET_SIZE(given)) + 16);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given); ++i) worklist.push_back(Ref::borrow(PyList_GET_ITEM(given, i)));
    Ref empty_args;
    while (!worklist.empty()) {
        // Moved out before the pop, so the item, and the lists borrowed from it, stay alive for
        // this round.
        Ref item = std::move(worklist.back());
        worklist.pop_back();
        if (!native::element_is(item.get(), cls.item[LR0])) return false;
        PyObject *right, *x;
        if (!next_symbol(item.get(), &right, &x)) return false;
        if (!x || as_symbol(x)->_is_terminal) continue;
        // productions_of may run script code that changes the item, so x needs its own reference.
        Ref hx = Ref::borrow(x);
        Ref prods = productions_of(g, x);
        if (!prods) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prods.get()); ++i) {
            auto* p = reinterpret_cast<ProductionObject*>(PyList_GET_ITEM(prods.get(), i));
            Ref n = closure_item(LR0, x, p, nullptr);
            if (!n) return false;
            // Only an item not yet in result is pushed. This ends the loop for left recursion: E
            // -> ◦ E + T leads to itself, is found, and is not queued again.
            int has = PySet_Contains(result, n.get());
            if (has < 0) return false;
            if (!has) {
                if (PySet_Add(result, n.get()) < 0) return false;
                worklist.push_back(Ref::borrow(n.get()));
            }
        }
    }
    return true;
}

// The items that expanding `item` adds, in the order the expansion meets them, for the
// running operation's grammar; null with no error when they cannot be remembered.
Ref remembered_expansion(PyObject* item, GrammarObject* g, FirstMemo& first) {
    // The pool must belong to this very grammar and first must be its own; otherwise the null
    // result, with no error set, sends compute_lr1 to its step-by-step path.
    if (!active_pool || active_pool->g != g || !active_pool->plain_first) return Ref();
    // Found by the item's address. The entry stored below holds the item, so that address cannot
    // pass to another object while the pool lives.
    auto it = active_pool->expansions.find(item);
    if (it != active_pool->expansions.end()) return Ref::borrow(it->second.value.get());
    PyObject *right, *x;
    if (!next_symbol(item, &right, &x)) return Ref();
    Ref children = Ref::steal(PyList_New(0));
    if (!children) return Ref();
    // With the dot at the end or before a terminal, the empty list is remembered. That is still a
    // non-null answer, so the caller moves on to its next item.
    if (x && !as_symbol(x)->_is_terminal) {
        Ref hx = Ref::borrow(x);
        Ref rest = Ref::steal(PyList_GetSlice(right, 1, PyList_GET_SIZE(right)));
        Ref rest_t = rest ? Ref::steal(PyList_AsTuple(rest.get())) : Ref();
        PyObject* la = reinterpret_cast<LR1ItemObject*>(item)->_lookahead;
        if (!rest_t || !la) return Ref();
        Ref hla = Ref::borrow(la);
        Ref prods = productions_of(g, x);
        if (!prods) return Ref();
        // Asked once for all productions of x, which is sound only because the answer does not
        // change between calls. Example: with two productions and firsts [a, b], four children are
        // made.
        Ref firsts = first.get(rest_t.get(), la);
        if (!firsts) return Ref();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prods.get()); ++i) {
            auto* p = reinterpret_cast<ProductionObject*>(PyList_GET_ITEM(prods.get(), i));
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(firsts.get()); ++j) {
                Ref n = closure_item(LR1, x, p, PyList_GET_ITEM(firsts.get(), j));
                if (!n || PyList_Append(children.get(), n.get()) < 0) return Ref();
            }
        }
    }
    // Taken before children is moved into the pool's entry.
    Ref out = Ref::borrow(children.get());
    active_pool->expansions.emplace(item, Pool::Entry{Ref::borrow(item), std::move(children)});
    return out;
}

bool compute_lr1(PyObject* result, PyObject* given, GrammarObject* g) {
    // A stack: taken from its end, new items pushed on its end.
    std::vector<Ref> worklist;
    worklist.reserve(static_cast<size_t>(PyList_GET_SIZE(given)) + 16);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given); ++i) worklist.push_back(Ref::borrow(PyList_GET_ITEM(given, i)));
    // Created once for the whole closure, so tails met again in later items find their earlier
    // answer.
    FirstMemo first(g);
    while (!worklist.empty()) {
        Ref item = std::move(worklist.back());
        worklist.pop_back();
        if (!native::element_is(item.get(), cls.item[LR1])) return false;
        // The children do not depend on result, so a remembered list serves many closures; only
        // the ones new to this result are pushed.
        if (Ref children = remembered_expansion(item.get(), g, first)) {
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(children.get()); ++j) {
                PyObject* n = PyList_GET_ITEM(children.get(), j);
                // PySet_Add reports success but not whether the item was new. Comparing sizes
                // tells that with a single hash lookup.
                Py_ssize_t before = PySet_GET_SIZE(result);
                if (PySet_Add(result, n) < 0) return false;
                if (PySet_GET_SIZE(result) != before) worklist.push_back(Ref::borrow(n));
            }
            continue;
        }
        // A null expansion has two meanings: with an error pending the closure fails, without one
        // the item is expanded here.
        if (PyErr_Occurred()) return false;
        PyObject *right, *x;
        if (!next_symbol(item.get(), &right, &x)) return false;
        if (!x || as_symbol(x)->_is_terminal) continue;
        Ref hx = Ref::borrow(x);
        Ref rest = Ref::steal(PyList_GetSlice(right, 1, PyList_GET_SIZE(right)));
        if (!rest) return false;
        Ref rest_t = Ref::steal(PyList_AsTuple(rest.get()));
        PyObject* la = reinterpret_cast<LR1ItemObject*>(item.get())->_lookahead;
        if (!rest_t || !la) return false;
        Ref hla = Ref::borrow(la);
        Ref prods = productions_of(g, x);
        if (!prods) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prods.get()); ++i) {
            auto* p = reinterpret_cast<ProductionObject*>(PyList_GET_ITEM(prods.get(), i));
            // Inside the production loop so that an overridden first is asked again for each
            // production; with the grammar's own first the repeats are answered from the memo.
            Ref firsts = first.get(rest_t.get(), la);
            if (!firsts) return false;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(firsts.get()); ++j) {
                Ref n = closure_item(LR1, x, p, PyList_GET_ITEM(firsts.get(), j));
                if (!n) return false;
                int has = PySet_Contains(result, n.get());
                if (has < 0) return false;
                // As in compute_lr0, only unseen items are queued. Items that differ only in
                // lookahead count by item equality, so each new (production, lookahead) pair is
                // expanded in turn.
                if (!has) {
                if (PySet_Add(result, n.get()) < 0) return false;
                worklist.push_back(Ref::borrow(n.get()));
            }
            }
        }
    }
    return true;
}

// (head, tuple of left, tuple of right).
Ref core_key(PyObject* head, PyObject* left, PyObject* right) {
    // Lists cannot be hashed, so both sides become tuples. The split marks the dot: (S, (a), (b))
    // and (S, (), (a, b)) are different cores. Lookaheads are left out on purpose.
    Ref l = Ref::steal(PySequence_Tuple(left));
    Ref r = l ? Ref::steal(PySequence_Tuple(right)) : Ref();
    if (!r) return Ref();
    return Ref::steal(PyTuple_Pack(3, head, l.get(), r.get()));
}

bool lookahead_set(PyObject* item, PyObject** out) {
    // Like side, but for the lookahead set: *out is borrowed, and failure leaves a Python error
    // set.
    PyObject* s = reinterpret_cast<LALRItemObject*>(item)->_lookaheads;
    if (!s || !PyAnySet_Check(s)) {
        if (!s || s == Py_None) native::err_none_iterable();
        else native::err_expected("set", s);
        return false;
    }
    *out = s;
    return true;
}

// Takes given before result, the reverse of compute_lr0 and compute_lr1; both are PyObject*, so a
// swap would compile. It keeps one item per core and widens lookahead sets in repeated passes
// until nothing changes.
bool compute_lalr(PyObject* given, PyObject* result, GrammarObject* g) {
    FirstMemo first(g);
    // Maps a core to the item that represents it. Seeding it with the given items makes the
    // expansion extend a given item instead of adding a second one of the same core.
    Ref by_kernel = Ref::steal(PyDict_New());
    Ref seed = Ref::steal(PySequence_List(given));
    if (!by_kernel || !seed) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seed.get()); ++i) {
        PyObject* it = PyList_GET_ITEM(seed.get(), i);
        if (!native::element_is(it, cls.item[LALR])) return false;
        LR0ItemObject* o = as_item(it);
        if (!o->_left || !o->_right) {
            native::err_none_iterable();
            return false;
        }
        Ref k = core_key(o->_head, o->_left, o->_right);
        // Should two given items share a core, the later one becomes the representative; both stay
        // in result.
        if (!k || PyDict_SetItem(by_kernel.get(), k.get(), it) < 0) return false;
    }
    // Lookaheads can travel in cycles between items, so one pass is not enough. The sets only grow
    // within a finite set of symbols, so a pass without change is reached.
    bool change = true;
    while (change) {
        change = false;
        // A copy, because result grows during the pass and a set must not change while it is
        // walked. Items added now are expanded in the next pass.
        Ref snapshot = Ref::steal(PySequence_List(result));
        if (!snapshot) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(snapshot.get(), i);
            if (!native::element_is(item, cls.item[LALR])) return false;
            PyObject *right, *x;
            if (!next_symbol(item, &right, &x)) return false;
            if (!x || as_symbol(x)->_is_terminal) continue;
            Ref hx = Ref::borrow(x);
            Ref rest = Ref::steal(PyList_GetSlice(right, 1, PyList_GET_SIZE(right)));
            Ref rest_t = rest ? Ref::steal(PyList_AsTuple(rest.get())) : Ref();
            if (!rest_t) return false;
            Ref prods = productions_of(g, x);
            if (!prods) return false;
            // The lookaheads this item hands to every production of x, when they can be
            // worked out once for the item.
            Ref contribution;
            if (first.derivable()) {
                PyObject* own_set;
                // Read in each pass, since an earlier step may have given this item a wider set.
                if (!lookahead_set(item, &own_set)) return false;
                Ref own_held = Ref::borrow(own_set);
                bool unusable;
                contribution = first.union_over(rest_t.get(), own_set, &unusable);
                // Null with unusable set is not a failure: contribution stays null and the loop
                // further down asks first for each lookahead.
                if (!contribution && !unusable) return false;
            }
            for (Py_ssize_t pi = 0; pi < PyList_GET_SIZE(prods.get()); ++pi) {
                auto* p = reinterpret_cast<ProductionObject*>(PyList_GET_ITEM(prods.get(), pi));
                auto make_core = [&]() -> Ref {
                    Ref empty = Ref::steal(PyTuple_New(0));
                    Ref body = Ref::steal(PySequence_Tuple(p->_production));
                    return (empty && body) ? Ref::steal(PyTuple_Pack(3, x, empty.get(), body.get())) : Ref();
                };
                // The key has the same shape as core_key of an item with an empty left side, so it
                // also finds seeded items. It depends only on x and the production, so the pool
                // can keep it for the whole operation.
                Ref kernel = active_pool ? pooled(active_pool->cores, x, reinterpret_cast<PyObject*>(p), nullptr, make_core)
                                         : make_core();
                if (!kernel) return false;
                PyObject* found = PyDict_GetItemWithError(by_kernel.get(), kernel.get());
                if (!found && PyErr_Occurred()) return false;
                bool exists = found != nullptr;
                Ref rep;
                // The representative may be one of the given items. Its lookahead set is then
                // replaced on that very object, and the holder of the item sees the change.
                if (exists) {
                    rep = Ref::borrow(found);
                } else {
                    Ref left = Ref::steal(PyList_New(0));
                    if (!left) return false;
                    // The null extra leaves the lookahead argument out of the call, so the
                    // constructor supplies its own starting set.
                    rep = make_item(LALR, x, left.get(), p->_production, nullptr);
                    if (!rep) return false;
                }
                PyObject* rep_set;
                if (!lookahead_set(rep.get(), &rep_set)) return false;
                Ref rep_held = Ref::borrow(rep_set);  // the membership tests below may run script code
                if (contribution) {
                    // Nothing new for this representative: its set stays as it is.
                    bool all_in = true;
                    for (Py_ssize_t ci = 0; all_in && ci < PyList_GET_SIZE(contribution.get()); ++ci) {
                        int has = PySet_Contains(rep_set, PyList_GET_ITEM(contribution.get(), ci));
                        if (has < 0) return false;
                        all_in = has;
                    }
                    if (all_in) {
                        // A new representative must still be added and counted as a change even if
                        // it gained no lookahead, or the next pass would not come and its own next
                        // symbol would stay unexpanded.
                        if (!exists) {
                            if (PySet_Add(result, rep.get()) < 0 ||
                                PyDict_SetItem(by_kernel.get(), kernel.get(), rep.get()) < 0)
                                return false;
                            change = true;
                        }
                        continue;
                    }
                }
                // The merge happens in a copy and is assigned at the end, so a failure halfway
                // leaves the representative with its old set.
                Ref current = Ref::steal(PySet_New(rep_set));
                if (!current) return false;
                if (contribution) {
                    // Growth of the set is the sign of something new: {a} joined with [a, b] goes
                    // from 1 to 2 and asks for another pass.
                    Py_ssize_t before = PySet_GET_SIZE(current.get());
                    if (!set_update(current.get(), contribution.get())) return false;
                    if (PySet_GET_SIZE(current.get()) != before) change = true;
                }
                PyObject* own_set;
                if (!lookahead_set(item, &own_set)) return false;
                // With a contribution everything is already merged, so the empty list skips the
                // loop below. Otherwise the item's lookaheads are copied first, as first may run
                // script code that alters the set.
                Ref own = contribution ? Ref::steal(PyList_New(0)) : Ref::steal(PySequence_List(own_set));
                if (!own) return false;
                for (Py_ssize_t ai = 0; ai < PyList_GET_SIZE(own.get()); ++ai) {
                    PyObject* a = PyList_GET_ITEM(own.get(), ai);
                    if (!native::element_is(a, cls.types.Symbol, true)) return false;
                    Ref firsts = first.get(rest_t.get(), a);
                    if (!firsts) return false;
                    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(firsts.get()); ++j) {
                        PyObject* b = PyList_GET_ITEM(firsts.get(), j);
                        int has = PySet_Contains(current.get(), b);
                        if (has < 0) return false;
                        if (!has) {
                            if (PySet_Add(current.get(), b) < 0) return false;
                            change = true;
                        }
                    }
                }
                // Assigned before a new representative joins result, so it enters with its
                // lookaheads in place.
                native::assign(reinterpret_cast<LALRItemObject*>(rep.get())->_lookaheads, std::move(current));
                if (!exists) {
                    if (PySet_Add(result, rep.get()) < 0) return false;
                    change = true;
                }
                // Stored for later productions and passes, which then find this item by its core
                // and add to it.
                if (PyDict_SetItem(by_kernel.get(), kernel.get(), rep.get()) < 0) return false;
            }
        }
    }
    return true;
}

// Looks `key` up in a cache of any mapping type: 1 found, 0 not, -1 error.
int cache_get(PyObject* cache, PyObject* key, Ref* out) {
    // Exact dicts are read directly; any other cache is asked with "in" and then by index, so a
    // script's own mapping methods run.
    if (PyDict_CheckExact(cache)) {
        PyObject* v = PyDict_GetItemWithError(cache, key);
        if (v) {
            *out = Ref::borrow(v);
            return 1;
        }
        // Null alone may mean a missing key or a failed comparison, and only the pending error
        // tells them apart.
        return PyErr_Occurred() ? -1 : 0;
    }
    int has = PySequence_Contains(cache, key);
    if (has <= 0) return has;
    *out = Ref::steal(PyObject_GetItem(cache, key));
    return *out ? 1 : -1;
}

}  // namespace

// Accepts any iterable, not just a set. If it fails partway, members already added stay in the
// set.
bool set_update(PyObject* set, PyObject* iterable) {
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) return false;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref x = Ref::steal(raw);
        if (PySet_Add(set, raw) < 0) return false;
    }
    // PyIter_Next returns null both at the end and on an error, so success is decided here.
    return !PyErr_Occurred();
}

Ref make_item(Variant v, PyObject* head, PyObject* left, PyObject* right, PyObject* extra) {
    // Slot 0 is a spare that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite for the
    // duration of the call; the arguments proper start at args + 1.
    PyObject* args[5] = {nullptr, head, left, right, extra};
    // extra is the lookahead, or the lookahead set. A null one shortens the call to (head, left,
    // right), the form for LR(0).
    size_t n = extra ? 4 : 3;
    return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(cls.item[v]), args + 1,
                                          n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Same calling scheme as make_item; a null index is left out of the call. The result is null with
// an error set if the constructor fails.
Ref make_state(Variant v, PyObject* items, PyObject* index) {
    PyObject* args[3] = {nullptr, items, index};
    size_t n = index ? 2 : 1;
    return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(cls.state[v]), args + 1,
                                          n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The parts are held by reference, so they outlive a later change of the item. out is written only
// after both lists have passed, and a null head becomes None.
bool item_parts(PyObject* item, ItemParts& out) {
    LR0ItemObject* o = as_item(item);
    PyObject *l, *r;
    if (!side(o->_left, &l) || !side(o->_right, &r)) return false;
    out.head = Ref::borrow(o->_head ? o->_head : Py_None);
    out.left = Ref::borrow(l);
    out.right = Ref::borrow(r);
    return true;
}

// With moved, the dot steps over one symbol: left [a], right [b, c] and moved b give left [a, b],
// right [c]. The sides are copied so the source item keeps its own lists; without moved they are
// passed on as they are.
Ref make_item_from(Variant v, const ItemParts& parts, PyObject* extra, PyObject* moved) {
    if (!moved) return make_item(v, parts.head.get(), parts.left.get(), parts.right.get(), extra);
    PyObject *l0 = parts.left.get(), *r0 = parts.right.get();
    Ref l = Ref::steal(PyList_GetSlice(l0, 0, PyList_GET_SIZE(l0)));
    if (!l || PyList_Append(l.get(), moved) < 0) return Ref();
    Ref r = Ref::steal(PyList_GetSlice(r0, 1, PyList_GET_SIZE(r0)));
    return r ? make_item(v, parts.head.get(), l.get(), r.get(), extra) : Ref();
}

// Returns a new reference, or null with an error set. The set handed out is the same object the
// cache holds, so a caller that changes it also changes later answers for that key.
PyObject* closure(Variant v, PyObject* items, GrammarObject* g) {
    Ref held = Ref::borrow(items);
    Ref hg = Ref::borrow(reinterpret_cast<PyObject*>(g));
    Ref result = Ref::steal(PySet_New(items));
    if (!result) return nullptr;
    Ref worklist;
    // Only the LR(0) and LR(1) paths use this list; compute_lalr reads the given items itself.
    if (v != LALR && !(worklist = Ref::steal(PySequence_List(items)))) return nullptr;
    // The id is part of the key because the caches are shared by the whole module: equal item sets
    // of two grammars must not answer for each other.
    Ref id = Ref::steal(g->ops->_id(g));
    if (!id) return nullptr;
    // A plain set cannot be hashed; the frozen copy can, and the order of the items does not
    // matter to it.
    Ref frozen = Ref::steal(PyFrozenSet_New(items));
    if (!frozen) return nullptr;
    Ref key = Ref::steal(PyTuple_Pack(2, id.get(), frozen.get()));
    if (!key) return nullptr;
    Ref cache = module_name(kCacheNames[v]);
    if (!cache) return nullptr;
    Ref cached;
    int found = cache_get(cache.get(), key.get(), &cached);
    if (found < 0) return nullptr;
    if (found) {
        // The cache is open to scripts, so its value is checked: an exact set or None is passed
        // on, anything else is an error.
        if (cached.get() != Py_None && !PySet_CheckExact(cached.get())) {
            native::err_expected("set", cached.get());
            return nullptr;
        }
        return cached.release();
    }
    // Negative means an error, positive that result is filled, and 0 that the general routine must
    // do the work. LALR takes the general routine directly.
    int fast = v == LALR ? 0 : fast_closure(v, worklist.get(), result.get(), g);
    if (fast < 0) return nullptr;
    bool ok = fast > 0   ? true
              : v == LR0 ? compute_lr0(result.get(), worklist.get(), g)
              : v == LR1 ? compute_lr1(result.get(), worklist.get(), g)
                         : compute_lalr(items, result.get(), g);
    if (!ok) return nullptr;
    // The cache name may have been rebound meanwhile: store under the one looked up now.
    cache = module_name(kCacheNames[v]);
    if (!cache || PyObject_SetItem(cache.get(), key.get(), result.get()) < 0) return nullptr;
    return result.release();
}

// For each item with x after the dot, moves the dot past it, closes that single item and joins the
// closures. For {E -> ◦ T, T -> ◦ a} and x = T only E -> T ◦ results. An x that no item expects
// gives an empty set, not an error.
PyObject* goto_set(Variant v, PyObject* items, PyObject* x, GrammarObject* g) {
    Ref held = Ref::borrow(items), hx = Ref::borrow(x);
    Ref result = Ref::steal(PySet_New(nullptr));
    Ref list = Ref::steal(PySequence_List(items));
    if (!result || !list) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        if (!native::element_is(item, cls.item[v])) return nullptr;
        PyObject *right0, *sym0;
        if (!next_symbol(item, &right0, &sym0)) return nullptr;
        // With the dot at the end there is nothing to move over.
        if (!sym0) continue;
        // The item's parts as they are now: the comparison may run script code that
        // re-initialises the item and frees what it held.
        LR0ItemObject* o = as_item(item);
        PyObject* left0;
        if (!side(o->_left, &left0)) return nullptr;
        Ref right = Ref::borrow(right0), sym = Ref::borrow(sym0), head = Ref::borrow(o->_head);
        Ref left_held = Ref::borrow(left0), lookahead;
        if (v == LR1) {
            lookahead = Ref::borrow(reinterpret_cast<LR1ItemObject*>(item)->_lookahead);
        } else if (v == LALR) {
            PyObject* las;
            if (!lookahead_set(item, &las)) return nullptr;
            lookahead = Ref::borrow(las);
        }
        int eq = PyObject_RichCompareBool(sym.get(), x, Py_EQ);
        if (eq < 0) return nullptr;
        if (!eq) continue;
        Ref left = Ref::steal(PyList_GetSlice(left_held.get(), 0, PyList_GET_SIZE(left_held.get())));
        // Appends the caller's x, which is equal to the item's own symbol but may be another
        // object.
        if (!left || PyList_Append(left.get(), x) < 0) return nullptr;
        Ref rest = Ref::steal(PyList_GetSlice(right.get(), 1, PyList_GET_SIZE(right.get())));
        if (!rest) return nullptr;
        Ref extra;
        if (v == LR1) {
            extra = std::move(lookahead);
        } else if (v == LALR) {
            // A set of its own, so the advanced item does not share lookaheads with the item it
            // came from.
            extra = Ref::steal(PySet_New(lookahead.get()));
            if (!extra) return nullptr;
        }
        Ref advanced = make_item(v, head.get(), left.get(), rest.get(), extra.get());
        if (!advanced) return nullptr;
        // Closing items one at a time makes each closure's cache key a single item, which other
        // gotos reaching the same item can reuse. For LALR, lookaheads are merged by core within
        // each closure, while the union below goes by item equality.
        Ref one = Ref::steal(PySet_New(nullptr));
        if (!one || PySet_Add(one.get(), advanced.get()) < 0) return nullptr;
        Ref closed = Ref::steal(closure(v, one.get(), g));
        if (!closed) return nullptr;
        // closure passes a cached None through, so it has to be caught before the union.
        if (closed.get() == Py_None) {
            native::err_none_iterable();
            return nullptr;
        }
        // Copies the members into this call's own set, which leaves the cached closure unchanged.
        if (!set_update(result.get(), closed.get())) return nullptr;
    }
    return result.release();
}

// Keeps items whose dot has moved, and those whose head is not among the grammar's nonterminals,
// such as an added start symbol. With S' outside them, S' -> ◦ S and S -> a ◦ stay while S -> ◦ a
// goes.
PyObject* kernel_items(Variant v, PyObject* state, GrammarObject* g) {
    Ref hs = Ref::borrow(state);
    PyObject* items = reinterpret_cast<LR0StateObject*>(state)->_items;
    if (!items || items == Py_None) {
        native::err_none_iterable();
        return nullptr;
    }
    Ref list = Ref::steal(PySequence_List(items));
    Ref result = Ref::steal(PySet_New(nullptr));
    if (!list || !result) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        if (!native::element_is(item, cls.item[v])) return nullptr;
        PyObject* left;
        if (!side(as_item(item)->_left, &left)) return nullptr;
        bool keep = PyList_GET_SIZE(left) > 0;
        if (!keep) {
            // Needed only for items with an empty left side, so a missing collection raises no
            // error when every dot has moved.
            PyObject* nts = g->_non_terminals;
            if (!nts || nts == Py_None) {
                native::err_none_iterable();
                return nullptr;
            }
            // Both are held because the membership test may run a script's comparison, which could
            // replace either field.
            Ref hn = Ref::borrow(nts), head = Ref::borrow(as_item(item)->_head ? as_item(item)->_head : Py_None);
            int in = PySequence_Contains(nts, head.get());
            if (in < 0) return nullptr;
            keep = !in;
        }
        // Adds the state's own item objects, not copies, so they stay shared with the state.
        if (keep && PySet_Add(result.get(), item) < 0) return nullptr;
    }
    return result.release();
}

// These entry points fix the variant and run the work under guarded; goto_set calls closure
// directly and so does not enter it a second time.
PyObject* closure_lr0(PyObject* items, GrammarObject* g) {
    return guarded([&] { return closure(LR0, items, g); });
}
PyObject* closure_lr1(PyObject* items, GrammarObject* g) {
    return guarded([&] { return closure(LR1, items, g); });
}
// A given item may leave this call with a wider lookahead set, since compute_lalr can choose it as
// a representative. A cache hit skips that work.
PyObject* closure_lalr(PyObject* items, GrammarObject* g) {
    return guarded([&] { return closure(LALR, items, g); });
}
PyObject* goto_lr0(PyObject* items, PyObject* x, GrammarObject* g) {
    return guarded([&] { return goto_set(LR0, items, x, g); });
}
PyObject* goto_lr1(PyObject* items, PyObject* x, GrammarObject* g) {
    return guarded([&] { return goto_set(LR1, items, x, g); });
}
PyObject* goto_lalr(PyObject* items, PyObject* x, GrammarObject* g) {
    return guarded([&] { return goto_set(LALR, items, x, g); });
}
// kernel_items casts the state without a type check, so whoever calls these three must pass a real
// state object.
PyObject* get_kernel_items_lr0(PyObject* state, GrammarObject* g) {
    return guarded([&] { return kernel_items(LR0, state, g); });
}
PyObject* get_kernel_items_lr1(PyObject* state, GrammarObject* g) {
    return guarded([&] { return kernel_items(LR1, state, g); });
}
PyObject* get_kernel_items_lalr(PyObject* state, GrammarObject* g) {
    return guarded([&] { return kernel_items(LALR, state, g); });
}

}  // namespace stelmark
