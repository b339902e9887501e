// Canonical LR(0) and LR(1) collections and the SLR and LR(1) tables.
#define VANTREL_STELMARK_MODULE
#include <algorithm>
#include "vantrel/parser/stelmark.hpp"

namespace stelmark {

namespace {

// Builds LR parsing tables for a grammar held as Python objects. canonical starts from the closed
// start item, follows gotos through a worklist until no new state turns up, and records the target
// of each goto it forms in a Collection. lr_tables then walks the items of those states: a symbol
// after the dot gives GOTO and SHIFT entries, and a completed item gives REDUCE or ACCEPT.
// Failures travel as a false or null result with a Python exception set, so callers return at
// once. Variant picks the item kind, the lookahead handling and the conflict exceptions.
LR0ItemObject* as_item(PyObject* o) { return reinterpret_cast<LR0ItemObject*>(o); }

// Stores in out the same pointer it was given, without taking a reference, and leaves out
// untouched on failure. Null and None raise the not-iterable error, while another type raises the
// error that a list was expected.
bool list_field(PyObject* f, PyObject** out) {
    if (!f || !PyList_Check(f)) {
        if (!f || f == Py_None) native::err_none_iterable();
        else native::err_expected("list", f);
        return false;
    }
    *out = f;
    return true;
}

// Returns a fresh list, so a caller can walk the items by index even if the state's own container
// changes meanwhile. An empty Ref means that an exception is set. The cast serves LR(1) states
// too, as both kinds are read through the LR(0) layout.
Ref items_of(PyObject* state) {
    PyObject* items = reinterpret_cast<LR0StateObject*>(state)->_items;
    if (!items || items == Py_None) {
        native::err_none_iterable();
        return Ref();
    }
    return Ref::steal(PySequence_List(items));
}

}  // namespace

// ValueError when a production body names the end symbol: no collection can tell the end of
// the input from that symbol.
bool refuse_end_in_bodies(GrammarObject* g) {
    PyObject* by_symbol = g->_productions_by_symbol;
    PyObject* end = g->_end_symbol;
    // With no dictionary of productions or no end symbol there is nothing to compare, so the
    // grammar passes.
    if (!by_symbol || !PyDict_Check(by_symbol) || !end || end == Py_None) return true;
    // Symbol comparison below may run Python code that replaces these fields of the grammar, so
    // both objects are held for the whole walk.
    Ref hb = Ref::borrow(by_symbol), he = Ref::borrow(end);
    Ref values = Ref::steal(PyDict_Values(by_symbol));
    if (!values) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        Ref prods = Ref::steal(PySequence_List(PyList_GET_ITEM(values.get(), i)));
        if (!prods) return false;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(prods.get()); ++j) {
            PyObject* p = PyList_GET_ITEM(prods.get(), j);
            if (!PyObject_TypeCheck(p, cls.grammar.Production)) continue;
            auto* po = reinterpret_cast<ProductionObject*>(p);
            PyObject* body = po->_production;
            if (!body || !PyList_Check(body)) continue;
            Ref hbody = Ref::borrow(body);
            // The size is read again on every pass because the comparison may run code that
            // shortens the body. The element is held for the same reason.
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(body); ++k) {
                Ref x = Ref::borrow(PyList_GET_ITEM(body, k));
                int eq = PyObject_RichCompareBool(x.get(), end, Py_EQ);
                if (eq < 0) return false;
                if (eq) {
                    // The message shows the text inside a Symbol; a head or end of another type is
                    // shown as it is.
                    PyObject* head = po->_head ? po->_head : Py_None;
                    PyErr_Format(PyExc_ValueError, "a body of %R names the end symbol %R; no table can be built for it",
                                 PyObject_TypeCheck(head, cls.types.Symbol)
                                     ? reinterpret_cast<SymbolObject*>(head)->_symbol : head,
                                 PyObject_TypeCheck(end, cls.types.Symbol)
                                     ? reinterpret_cast<SymbolObject*>(end)->_symbol : end);
                    return false;
                }
            }
        }
    }
    return true;
}

// The symbols of an item, head first.
Ref item_symbols(PyObject* item) {
    // For an item A -> b . c the result is [A, b, c]. The place of the dot is not kept, and a side
    // that is null or not a list adds nothing.
    LR0ItemObject* o = as_item(item);
    Ref out = Ref::steal(PyList_New(0));
    if (!out || PyList_Append(out.get(), o->_head ? o->_head : Py_None) < 0) return Ref();
    // A slice that starts past the end of the list is clamped to the end, so this assignment
    // appends the whole side.
    for (PyObject* side : {o->_left, o->_right})
        if (side && PyList_Check(side) && PyList_SetSlice(out.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, side) < 0)
            return Ref();
    return out;
}

// Adds the kind to the text, so that two symbols both written 'a' can still be told apart as 'a'
// (terminal) and 'a' (nonterminal). An object that is not a Symbol, such as the None used for a
// missing position, is given by its repr.
Ref symbol_word(PyObject* s) {
    if (!PyObject_TypeCheck(s, cls.types.Symbol)) return Ref::steal(PyObject_Repr(s));
    auto* so = reinterpret_cast<SymbolObject*>(s);
    return Ref::steal(PyUnicode_FromFormat("%R (%s)", so->_symbol, so->_is_terminal ? "terminal" : "nonterminal"));
}

// ValueError for two different item sets whose identity texts coincide: they would be taken
// for one state. Names an item text both sets hold for different items, and the first two
// symbols in which those items differ.
bool refuse_coinciding(PyObject* known, PyObject* fresh) {
    // Each path returns false with an exception set, so the result says nothing about whether an
    // explanation was found. The caller needs no check of its own.
    Ref a = Ref::steal(PySequence_List(reinterpret_cast<LR0StateObject*>(known)->_items));
    Ref b = a ? Ref::steal(PySequence_List(reinterpret_cast<LR0StateObject*>(fresh)->_items)) : Ref();
    if (!b) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a.get()); ++i) {
        PyObject* x = PyList_GET_ITEM(a.get(), i);
        int in = PySequence_Contains(b.get(), x);
        if (in < 0) return false;
        // An item present in both sets cannot explain the difference, so the search goes on to an
        // item the second set lacks.
        if (in) continue;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(b.get()); ++j) {
            PyObject* y = PyList_GET_ITEM(b.get(), j);
            Ref tx = Ref::steal(PyObject_Str(x)), ty = tx ? Ref::steal(PyObject_Str(y)) : Ref();
            if (!ty) return false;
            int same = PyObject_RichCompareBool(tx.get(), ty.get(), Py_EQ);
            if (same < 0) return false;
            // The pair wanted has equal texts but unequal items; a pair that fails either test is
            // passed over.
            if (!same) continue;
            int eq = PyObject_RichCompareBool(x, y, Py_EQ);
            if (eq < 0) return false;
            if (eq) continue;
            Ref sx = item_symbols(x), sy = sx ? item_symbols(y) : Ref();
            if (!sy) return false;
            // Only the common length is compared. For [A, b] and [A, b, c] the loop ends at k = 2,
            // where the first list has run out, so None is reported against c.
            Py_ssize_t n = std::min(PyList_GET_SIZE(sx.get()), PyList_GET_SIZE(sy.get()));
            Py_ssize_t k = 0;
            for (; k < n; ++k) {
                int e = PyObject_RichCompareBool(PyList_GET_ITEM(sx.get(), k), PyList_GET_ITEM(sy.get(), k), Py_EQ);
                if (e < 0) return false;
                if (!e) break;
            }
            PyObject* u = k < PyList_GET_SIZE(sx.get()) ? PyList_GET_ITEM(sx.get(), k) : Py_None;
            PyObject* w = k < PyList_GET_SIZE(sy.get()) ? PyList_GET_ITEM(sy.get(), k) : Py_None;
            Ref wu = symbol_word(u), ww = wu ? symbol_word(w) : Ref();
            if (!ww) return false;
            PyErr_Format(PyExc_ValueError,
                         "two different item sets share one identity: the item text %R stands for different items, "
                         "over the symbols %U and %U; give the symbols distinct texts",
                         tx.get(), wu.get(), ww.get());
            return false;
        }
    }
    // Reached when no single pair of items shows the clash; the message then names the identity
    // that the two states share.
    PyErr_Format(PyExc_ValueError, "two different item sets share the identity %R; give the symbols distinct texts",
                 reinterpret_cast<LR0StateObject*>(known)->_id);
    return false;
}

// The collection, with the targets of its gotos. Gotos are formed only for the symbols that
// stand after a dot (the others give empty sets), and a kernel already met is not closed and
// hashed again: the closure of a kernel is fixed within one call.
bool canonical(Variant v, GrammarObject* g, Collection& out) {
    PoolScope pool(g);
    Ref hg = Ref::borrow(reinterpret_cast<PyObject*>(g));
    Ref augmented = Ref::steal(reinterpret_cast<PyObject*>(grammar_eps.augment_grammar(g)));
    if (!augmented) return false;
    auto* aug = reinterpret_cast<GrammarObject*>(augmented.get());
    if (!refuse_end_in_bodies(g)) return false;
    // The start item has nothing before its dot and the grammar's own start symbol after it, under
    // the augmented head. In LR(1) its lookahead is the end symbol; the other variants pass none.
    Ref left = Ref::steal(PyList_New(0));
    Ref right = Ref::steal(PyList_New(1));
    if (!left || !right) return false;
    // PyList_SET_ITEM takes over the reference it is given, hence the new reference to the start
    // symbol.
    PyList_SET_ITEM(right.get(), 0, Py_NewRef(g->_start_symbol ? g->_start_symbol : Py_None));
    Ref start = make_item(v, aug->_start_symbol ? aug->_start_symbol : Py_None, left.get(), right.get(),
                          v == LR1 ? (g->_end_symbol ? g->_end_symbol : Py_None) : nullptr);
    if (!start) return false;
    Ref one = Ref::steal(PySet_New(nullptr));
    if (!one || PySet_Add(one.get(), start.get()) < 0) return false;
    Ref closed = Ref::steal(closure(v, one.get(), aug));
    if (!closed) return false;
    // The start state is made without a number, while later states receive one.
    Ref s0 = make_state(v, closed.get(), nullptr);
    if (!s0) return false;
    Ref result = Ref::steal(PySet_New(nullptr));
    // A Python set can tell that an equal state exists but cannot hand it back. This dictionary
    // maps each state to itself so that the stored object, with its number, can be fetched.
    Ref by_value = Ref::steal(PyDict_New());  // state -> the numbered state equal to it
    Ref worklist = Ref::steal(PyList_New(0));
    // This is a shortcut in front of by_value: it is asked before any closure is computed, whereas
    // by_value needs the finished state.
    Ref known = Ref::steal(PyDict_New());  // frozenset of kernel items -> numbered state
    if (!result || !by_value || !worklist || !known) return false;
    if (PySet_Add(result.get(), s0.get()) < 0 || PyDict_SetItem(by_value.get(), s0.get(), s0.get()) < 0 ||
        PyList_Append(worklist.get(), s0.get()) < 0)
        return false;
    Ref end = Ref::borrow(v == LR0 ? (aug->_end_symbol ? aug->_end_symbol : Py_None)
                                   : (g->_end_symbol ? g->_end_symbol : Py_None));
    if (!g->_symbols || g->_symbols == Py_None) {
        native::err_none_iterable();
        return false;
    }
    Ref symbols = Ref::steal(PySequence_List(g->_symbols));
    if (!symbols) return false;
    // When every symbol is a plain Symbol (whose equality runs no script), a state visits only
    // the symbols after its dots, in the order of `symbols`: the others give empty gotos.
    Ref position = Ref::steal(PyDict_New());  // symbol -> its place in `symbols`; null: visit all
    if (!position) return false;
    for (Py_ssize_t si = 0; position && si < PyList_GET_SIZE(symbols.get()); ++si) {
        PyObject* sym = PyList_GET_ITEM(symbols.get(), si);
        // One symbol of another type, even a subclass, or such an end symbol, drops the map for
        // the whole call. Subclass equality could run code and give different answers, so every
        // symbol is then tried in turn.
        if (!Py_IS_TYPE(sym, cls.types.Symbol) || !Py_IS_TYPE(end.get(), cls.types.Symbol)) {
            position = Ref();
            break;
        }
        int is_end = PyObject_RichCompareBool(sym, end.get(), Py_EQ);
        if (is_end < 0) return false;
        // The end symbol gets no place in the map, which is how the fast path leaves it out. The
        // slow path tests for it on each visit instead.
        if (is_end) continue;
        Ref at = Ref::steal(PyLong_FromSsize_t(si));
        // SetDefault keeps the first place when equal symbols occur twice, so such symbols are
        // visited once.
        if (!at || PyDict_SetDefault(position.get(), sym, at.get()) == nullptr) return false;
    }
    // Pairs of a place in symbols and the symbol there; the pointers are borrowed from the symbols
    // list, which outlives them.
    std::vector<std::pair<Py_ssize_t, PyObject*>> visit;
    // item -> (the item, held so that its address is not reused; the item moved past its next symbol)
    std::unordered_map<PyObject*, std::pair<Ref, Ref>> advanced_of;
    while (PyList_GET_SIZE(worklist.get()) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(worklist.get()) - 1;
        // The reference must be taken before the slice is deleted, since the deletion drops the
        // one held by the worklist. Taking the last entry makes the walk depth-first, which
        // affects the numbers that states receive.
        Ref cur = Ref::borrow(PyList_GET_ITEM(worklist.get(), last));
        if (PyList_SetSlice(worklist.get(), last, last + 1, nullptr) < 0) return false;
        Ref items = items_of(cur.get());
        if (!items) return false;
        // Groups the items by the symbol after their dot. Items standing before a, B and a again
        // give a: [first, third] and B: [second], so one pass over the items serves all gotos of
        // the state.
        Ref by_symbol = Ref::steal(PyDict_New());
        Ref moves = Ref::steal(PyDict_New());
        if (!by_symbol || !moves) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            if (!native::element_is(item, cls.item[v])) return false;
            PyObject* r;
            if (!list_field(as_item(item)->_right, &r)) return false;
            // A completed item has no symbol to move past and so adds to no goto.
            if (PyList_GET_SIZE(r) == 0) continue;
            Ref x = Ref::borrow(PyList_GET_ITEM(r, 0));
            if (!native::element_is(x.get(), cls.types.Symbol)) return false;
            // None marks a symbol seen for the first time, so a list is allocated just for new
            // keys. The bucket pointer stays valid after fresh is gone because the dictionary
            // holds the list.
            PyObject* bucket = PyDict_SetDefault(by_symbol.get(), x.get(), Py_None);
            if (!bucket) return false;
            if (bucket == Py_None) {
                Ref fresh = Ref::steal(PyList_New(0));
                if (!fresh || PyDict_SetItem(by_symbol.get(), x.get(), fresh.get()) < 0) return false;
                bucket = fresh.get();
            }
            if (PyList_Append(bucket, item) < 0) return false;
        }
        visit.clear();
        if (position) {
            Py_ssize_t bp = 0;
            PyObject *key, *bucket_list;
            while (PyDict_Next(by_symbol.get(), &bp, &key, &bucket_list)) {
                PyObject* at = PyDict_GetItemWithError(position.get(), key);
                if (!at) {
                    if (PyErr_Occurred()) return false;
                    continue;  // the end symbol, or a symbol the grammar's set lacks
                }
                Py_ssize_t si = PyLong_AsSsize_t(at);
                visit.emplace_back(si, PyList_GET_ITEM(symbols.get(), si));
            }
            // The dictionary gives symbols in the order of the items. Sorting by place restores
            // the order of the symbols list, so new states are numbered as they would be if all
            // symbols were visited. Unequal keys have different places, so pointers are never
            // compared.
            std::sort(visit.begin(), visit.end());
        } else {
            for (Py_ssize_t si = 0; si < PyList_GET_SIZE(symbols.get()); ++si)
                visit.emplace_back(si, PyList_GET_ITEM(symbols.get(), si));
        }
        for (auto& [si, sym_at] : visit) {
            PyObject* sym = sym_at;
            if (!position) {
                if (!native::element_is(sym, cls.types.Symbol)) return false;
                int is_end = PyObject_RichCompareBool(sym, end.get(), Py_EQ);
                if (is_end < 0) return false;
                if (is_end) continue;
            }
            PyObject* bucket = PyDict_GetItemWithError(by_symbol.get(), sym);
            if (!bucket) {
                if (PyErr_Occurred()) return false;
                // No item of this state stands before the symbol; the empty goto creates no state
                // and no entry in moves.
                continue;
            }
            Ref hb = Ref::borrow(bucket);
            Ref advanced = Ref::steal(PyList_New(0));
            if (!advanced) return false;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(bucket); ++k) {
                PyObject* item = PyList_GET_ITEM(bucket, k);
                // The same item object can occur in several states, and moving it past its symbol
                // gives the same result each time, so the moved item is made once per object.
                auto found = advanced_of.find(item);
                if (found == advanced_of.end()) {
                    ItemParts parts;
                    if (!item_parts(item, parts)) return false;
                    // Moving the dot leaves an LR(1) lookahead unchanged; for other variants the
                    // Ref is null.
                    Ref la = Ref::borrow(v == LR1 ? reinterpret_cast<LR1ItemObject*>(item)->_lookahead : nullptr);
                    Ref a = make_item_from(v, parts, la.get(), sym);
                    if (!a) return false;
                    found = advanced_of.emplace(item, std::make_pair(Ref::borrow(item), std::move(a))).first;
                }
                if (PyList_Append(advanced.get(), found->second.second.get()) < 0) return false;
            }
            // A frozenset can be a dictionary key and ignores order, so the same kernel reached
            // from two states with its items in another order is still found.
            Ref kernel = Ref::steal(PyFrozenSet_New(advanced.get()));
            if (!kernel) return false;
            PyObject* target = PyDict_GetItemWithError(known.get(), kernel.get());
            if (!target && PyErr_Occurred()) return false;
            if (!target) {
                Ref gset = Ref::steal(PySet_New(nullptr));
                if (!gset) return false;
                // Each kernel item is closed by itself and the results are united. Closure adds
                // items on account of one item at a time, so this equals the closure of the whole
                // kernel.
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(advanced.get()); ++k) {
                    Ref single = Ref::steal(PySet_New(nullptr));
                    if (!single || PySet_Add(single.get(), PyList_GET_ITEM(advanced.get(), k)) < 0) return false;
                    Ref c = Ref::steal(closure(v, single.get(), g));
                    if (!c) return false;
                    if (c.get() == Py_None) {
                        native::err_none_iterable();
                        return false;
                    }
                    if (!set_update(gset.get(), c.get())) return false;
                }
                // The number is the count of states so far: with the start state alone in result
                // the next one is 1. It is read before the state is added, and if an equal state
                // turns up the number goes unused, so no gap arises.
                Ref index = Ref::steal(PyLong_FromSsize_t(PySet_GET_SIZE(result.get())));
                if (!index) return false;
                Ref state = make_state(v, gset.get(), index.get());
                if (!state) return false;
                PyObject* same = PyDict_GetItemWithError(by_value.get(), state.get());
                if (!same && PyErr_Occurred()) return false;
                // Equal states need not have equal items, because identity rests on texts. The
                // item sets are compared before the states are merged, since merging different
                // sets would send a goto to the wrong state.
                if (same) {
                    Ref hsame = Ref::borrow(same);
                    Ref a = Ref::borrow(reinterpret_cast<LR0StateObject*>(same)->_items);
                    Ref b = Ref::borrow(reinterpret_cast<LR0StateObject*>(state.get())->_items);
                    int eq = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
                    if (eq < 0) return false;
                    if (!eq) {
                        refuse_coinciding(same, state.get());
                        return false;
                    }
                    target = same;
                } else {
                    if (PySet_Add(result.get(), state.get()) < 0 ||
                        PyDict_SetItem(by_value.get(), state.get(), state.get()) < 0 ||
                        PyList_Append(worklist.get(), state.get()) < 0)
                        return false;
                    // The plain pointer outlives the local Ref because result and by_value now
                    // hold the state.
                    target = state.get();
                }
                // The kernel is recorded even when it led to an older state, so meeting it again
                // skips the closure as well.
                if (PyDict_SetItem(known.get(), kernel.get(), target) < 0) return false;
            }
            if (PyDict_SetItem(moves.get(), sym, target) < 0) return false;
        }
        // The key is a bare address; it stays meaningful because the set of states, handed over
        // after the loop, keeps each state alive.
        out.moves[cur.get()] = std::move(moves);
    }
    out.states = std::move(result);
    return true;
}

// The set of states is released to the caller as a new reference; the goto targets are discarded
// with the Collection.
PyObject* get_canonical_lr0_states(GrammarObject* g) {
    return guarded([&]() -> PyObject* {
        Collection c;
        return canonical(LR0, g, c) ? c.states.release() : nullptr;
    });
}

// Works as the LR(0) version does, but items that differ just in lookahead stay distinct, so it
// can yield many more states.
PyObject* get_canonical_lr1_states(GrammarObject* g) {
    return guarded([&]() -> PyObject* {
        Collection c;
        return canonical(LR1, g, c) ? c.states.release() : nullptr;
    });
}

namespace {

// The numbered target of the goto of `state` on `symbol`. Symbols that the collection never
// tried (the end symbol, or one missing from the grammar's symbols) are looked up by the
// hash of the goto's state, which fails with KeyError when no state of the collection has it.
Ref next_state(Variant v, const Collection& col, PyObject* state, PyObject* symbol, GrammarObject* g, Ref& by_hash) {
    auto it = col.moves.find(state);
    if (it != col.moves.end()) {
        PyObject* t = PyDict_GetItemWithError(it->second.get(), symbol);
        if (t) return Ref::borrow(t);
        if (PyErr_Occurred()) return Ref();
    }
    // The index by hash is built on the first miss and kept by the caller, so a table whose gotos
    // were all recorded never pays for it.
    if (!by_hash) {
        by_hash = Ref::steal(PyDict_New());
        Ref all = by_hash ? Ref::steal(PySequence_List(col.states.get())) : Ref();
        if (!all) return Ref();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
            PyObject* s = PyList_GET_ITEM(all.get(), i);
            Ref h = Ref::steal(PyLong_FromLong(reinterpret_cast<LR0StateObject*>(s)->_hash));
            if (!h || PyDict_SetItem(by_hash.get(), h.get(), s) < 0) return Ref();
        }
    }
    PyObject* items = reinterpret_cast<LR0StateObject*>(state)->_items;
    Ref gset = Ref::steal(goto_set(v, items ? items : Py_None, symbol, g));
    if (!gset) return Ref();
    // This state is temporary and has no number. It exists to obtain a hash, and the numbered
    // state found under that hash is what gets returned.
    Ref wrapped = make_state(v, gset.get(), nullptr);
    if (!wrapped) return Ref();
    Ref h = Ref::steal(PyLong_FromLong(reinterpret_cast<LR0StateObject*>(wrapped.get())->_hash));
    if (!h) return Ref();
    PyObject* t = PyDict_GetItemWithError(by_hash.get(), h.get());
    if (!t) {
        if (!PyErr_Occurred()) native::err_key(h.get());
        return Ref();
    }
    return Ref::borrow(t);
}

// An existing ACTION entry, or null (no error) when the key has none.
bool lookup(PyObject* action, PyObject* key, PyObject** out) {
    *out = PyDict_GetItemWithError(action, key);
    return *out || !PyErr_Occurred();
}

// 1 when `kind` differs from the text of `member`, 0 when equal, -1 on error.
int kind_differs(PyObject* kind, const char* member) {
    Ref text = action_text(member);
    if (!text) return -1;
    // The comparison is for inequality, so 1 means different; callers must test for -1 first,
    // since it also counts as true.
    return PyObject_RichCompareBool(kind, text.get(), Py_NE);
}

// Builds an ACTION value. The payload is the production for REDUCE, the target state for SHIFT and
// None for ACCEPT.
Ref pair(const char* member, PyObject* payload) {
    Ref text = action_text(member);
    if (!text) return Ref();
    return Ref::steal(PyTuple_Pack(2, text.get(), payload));
}

Ref new_production(PyObject* head, PyObject* body) {
    // The spare slot before the arguments is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the
    // callee may briefly overwrite it. That is why args + 1 is passed with a count of 2.
    PyObject* args[3] = {nullptr, head, body};
    return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(cls.grammar.Production), args + 1,
                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Writes a REDUCE by `production` at `key`, raising the variant's conflict when the key holds
// another action.
bool write_reduce(Variant v, PyObject* action, PyObject* state, PyObject* symbol, PyObject* production) {
    Ref key = Ref::steal(PyTuple_Pack(2, state, symbol));
    if (!key) return false;
    PyObject* existing;
    if (!lookup(action, key.get(), &existing)) return false;
    if (!existing) {
        Ref value = pair("REDUCE", production);
        return value && PyDict_SetItem(action, key.get(), value.get()) == 0;
    }
    // The comparisons may run code that changes the table, so the tuple is held while its members
    // are in use.
    Ref held = Ref::borrow(existing);
    int differs = kind_differs(PyTuple_GET_ITEM(existing, 0), "REDUCE");
    if (differs < 0) return false;
    if (differs) {
        // A shift/reduce conflict takes the shift side third and the production fourth, whichever
        // was written first. Here the held entry supplies the shift side.
        raise_conflict(conflict_sr[v], state, symbol, PyTuple_GET_ITEM(existing, 1), production);
        return false;
    }
    // Productions are compared by value, because lr_tables makes a new object for each entry. The
    // same reduction written twice is accepted and the first entry stays; a different one is a
    // reduce/reduce conflict.
    int ne = PyObject_RichCompareBool(PyTuple_GET_ITEM(existing, 1), production, Py_NE);
    if (ne < 0) return false;
    if (ne) {
        raise_conflict(conflict_rr[v], state, symbol, PyTuple_GET_ITEM(existing, 1), production);
        return false;
    }
    return true;
}

// Writes the GOTO and SHIFT entries of an item whose dot stands before `symbol`.
bool write_shift(Variant v, PyObject* go, PyObject* action, PyObject* state, PyObject* symbol, PyObject* next) {
    Ref key = Ref::steal(PyTuple_Pack(2, state, symbol));
    // GOTO is written for terminals and nonterminals alike, and before the conflict test, so a
    // failed call can leave this entry behind.
    if (!key || PyDict_SetItem(go, key.get(), next) < 0) return false;
    // Only a terminal is checked against an existing action. For a nonterminal the SHIFT value is
    // stored directly.
    if (reinterpret_cast<SymbolObject*>(symbol)->_is_terminal) {
        PyObject* existing;
        if (!lookup(action, key.get(), &existing)) return false;
        if (existing) {
            Ref held = Ref::borrow(existing);
            int differs = kind_differs(PyTuple_GET_ITEM(existing, 0), "SHIFT");
            if (differs < 0) return false;
            if (differs) {
                raise_conflict(conflict_sr[v], state, symbol, next, PyTuple_GET_ITEM(existing, 1));
                return false;
            }
            // The SHIFT already held is kept, as one state and symbol lead to one target.
            return true;
        }
    }
    Ref value = pair("SHIFT", next);
    return value && PyDict_SetItem(action, key.get(), value.get()) == 0;
}

// The ACCEPT entry on the end symbol. A REDUCE already there is a shift/reduce conflict, as
// a REDUCE written after the ACCEPT is: the outcome must not hang on the order of the items.
bool write_accept(Variant v, PyObject* action, PyObject* state, PyObject* end) {
    Ref key = Ref::steal(PyTuple_Pack(2, state, end));
    if (!key) return false;
    PyObject* existing;
    if (!lookup(action, key.get(), &existing)) return false;
    if (existing) {
        Ref held = Ref::borrow(existing);
        int differs = kind_differs(PyTuple_GET_ITEM(existing, 0), "REDUCE");
        if (differs < 0) return false;
        if (!differs) {
            // None takes the place of the shift target, since accepting moves to no state.
            raise_conflict(conflict_sr[v], state, end, Py_None, PyTuple_GET_ITEM(existing, 1));
            return false;
        }
    }
    Ref value = pair("ACCEPT", Py_None);
    return value && PyDict_SetItem(action, key.get(), value.get()) == 0;
}

// SLR (follow sets) and LR(1) (each item's lookahead) tables.
PyObject* lr_tables(Variant v, GrammarObject* g) {
    // The LR0 variant yields the SLR table: its items carry no lookahead, so reductions are spread
    // over the follow set of the head.
    PoolScope pool(g);
    Ref hg = Ref::borrow(reinterpret_cast<PyObject*>(g));
    Ref go = Ref::steal(PyDict_New());
    Ref action = Ref::steal(PyDict_New());
    if (!go || !action) return nullptr;
    Collection col;
    if (!canonical(v, g, col)) return nullptr;
    Ref by_hash;
    Ref states = Ref::steal(PySequence_List(col.states.get()));
    if (!states) return nullptr;
    // A SHIFT written again on its key changes nothing (the same target; a REDUCE on that key
    // raises): each (state, symbol object) is written once. Heads are asked about once.
    std::unordered_map<PyObject*, std::unordered_map<PyObject*, char>> shifted;
    std::unordered_map<PyObject*, int> head_is_nt;
    std::vector<Ref> keys_held;  // the symbols keying the two maps, so no address is reused
    for (Py_ssize_t si = 0; si < PyList_GET_SIZE(states.get()); ++si) {
        PyObject* state = PyList_GET_ITEM(states.get(), si);
        Ref items = items_of(state);
        if (!items) return nullptr;
        // The reference remains valid while the map grows, because unordered_map does not move its
        // elements when it rehashes.
        auto& done = shifted[state];
        for (Py_ssize_t ii = 0; ii < PyList_GET_SIZE(items.get()); ++ii) {
            PyObject* item = PyList_GET_ITEM(items.get(), ii);
            if (!native::element_is(item, cls.item[v])) return nullptr;
            // The item's parts are read again after each call that may run script code: such
            // code may re-initialise the item.
            ItemParts parts;
            if (!item_parts(item, parts)) return nullptr;
            PyObject* right = parts.right.get();
            if (PyList_GET_SIZE(right) > 0) {
                Ref symbol = Ref::borrow(PyList_GET_ITEM(right, 0));
                if (!native::element_is(symbol.get(), cls.types.Symbol)) return nullptr;
                // The test is by address. An equal symbol held in another object passes through
                // write_shift again, which finds the same target and keeps the entry.
                if (done.count(symbol.get())) continue;
                Ref next = next_state(v, col, state, symbol.get(), g, by_hash);
                if (!next || !write_shift(v, go.get(), action.get(), state, symbol.get(), next.get())) return nullptr;
                done.emplace(symbol.get(), 1);
                keys_held.push_back(std::move(symbol));
                continue;
            }
            PyObject* nts = g->_non_terminals;
            if (!nts || nts == Py_None) {
                native::err_none_iterable();
                return nullptr;
            }
            Ref hn = Ref::borrow(nts);
            PyObject* head = parts.head.get();
            auto known = head_is_nt.find(head);
            // Membership is asked of the original grammar, not the augmented one. A completed item
            // whose head is not listed there is treated as the finished start item and gives
            // ACCEPT.
            int is_nt = known != head_is_nt.end() ? known->second : PySequence_Contains(nts, head);
            if (is_nt < 0) return nullptr;
            // Answers are kept just for plain Symbols; for other types equality may run code, so
            // the question is put again each time.
            if (known == head_is_nt.end() && Py_IS_TYPE(head, cls.types.Symbol)) {
                head_is_nt.emplace(head, is_nt);
                keys_held.push_back(Ref::borrow(head));
            }
            if (!is_nt) {
                Ref end = Ref::borrow(g->_end_symbol ? g->_end_symbol : Py_None);
                if (!write_accept(v, action.get(), state, end.get())) return nullptr;
                continue;
            }
            if (v == LR1) {
                Ref la = Ref::borrow(reinterpret_cast<LR1ItemObject*>(item)->_lookahead);
                ItemParts now;
                // With the dot at the end, the left side is the entire body: E -> E + T . has left
                // [E, +, T], which gives the production E -> E + T. The reduction is entered under
                // the item's single lookahead.
                Ref production = item_parts(item, now) ? new_production(now.head.get(), now.left.get()) : Ref();
                if (!production || !write_reduce(v, action.get(), state, la.get(), production.get())) return nullptr;
                continue;
            }
            // One REDUCE is written per member of the follow set. If the follow set of T is {+,
            // )}, a completed item of T fills two keys in this state, and either may clash with an
            // entry already there.
            Ref follows = Ref::steal(g->ops->follow(g, head));
            if (!follows) return nullptr;
            Ref members = Ref::steal(PySequence_List(follows.get()));
            if (!members) return nullptr;
            for (Py_ssize_t fi = 0; fi < PyList_GET_SIZE(members.get()); ++fi) {
                ItemParts now;
                if (!item_parts(item, now)) return nullptr;
                Ref production = new_production(now.head.get(), now.left.get());
                if (!production ||
                    !write_reduce(v, action.get(), state, PyList_GET_ITEM(members.get(), fi), production.get()))
                    return nullptr;
            }
        }
    }
    // The order is GOTO first, then ACTION. PyTuple_Pack takes its own references, so both
    // dictionaries survive the local Refs.
    return PyTuple_Pack(2, go.get(), action.get());
}

}  // namespace

// Conflicts are raised with the exceptions kept for the LR0 variant, which here stands for SLR.
PyObject* get_goto_action_tables_slr(GrammarObject* g) {
    return guarded([&] { return lr_tables(LR0, g); });
}
PyObject* get_goto_action_tables_lr1(GrammarObject* g) {
    return guarded([&] { return lr_tables(LR1, g); });
}

// Shared with the LALR(1) tables.
bool write_lalr_shift(PyObject* go, PyObject* action, PyObject* state, PyObject* symbol, PyObject* next) {
    // The LALR variant affects just which conflict exception is raised; the entries have the same
    // form as in the other tables.
    return write_shift(LALR, go, action, state, symbol, next);
}
bool write_lalr_reduce(PyObject* action, PyObject* state, PyObject* symbol, PyObject* production) {
    return write_reduce(LALR, action, state, symbol, production);
}
bool write_lalr_accept(PyObject* action, PyObject* state, PyObject* end) {
    return write_accept(LALR, action, state, end);
}

}  // namespace stelmark
