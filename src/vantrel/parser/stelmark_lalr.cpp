// Lookahead propagation edges, canonical LALR(1) states and the LALR(1) tables.
#define VANTREL_STELMARK_MODULE
#include <unordered_set>
#include "vantrel/parser/stelmark.hpp"

namespace stelmark {

namespace {

// Derives LALR(1) lookaheads by propagating them over the LR(0) automaton, then turns the finished
// states into goto and action tables. Each LR(0) kernel is closed once to seed the lookahead sets,
// keyed by (state, LR(0) item). Passes then alternate between closing states again and copying
// sets along the edges until a pass adds nothing. The table builder asks for those states, groups
// their items by LR(0) core, and needs that index complete before it resolves a single goto.
// Errors travel as an empty Ref or a null result, and the lookahead sets are shared, growing
// objects that must keep their identity throughout the passes.
LR0ItemObject* as_item(PyObject* o) { return reinterpret_cast<LR0ItemObject*>(o); }
LR0StateObject* as_state(PyObject* o) { return reinterpret_cast<LR0StateObject*>(o); }

// The result is a fresh list, so a caller can walk it by index even if script code changes the
// source meanwhile. Null and None both set the error for a non-iterable and give an empty Ref, so
// callers test only for that.
Ref list_of(PyObject* iterable) {
    if (!iterable || iterable == Py_None) {
        native::err_none_iterable();
        return Ref();
    }
    return Ref::steal(PySequence_List(iterable));
}

// The cast is unchecked: the argument must already be known to be a state object.
Ref index_of(PyObject* state) { return Ref::steal(PyLong_FromLong(as_state(state)->_index)); }

// LR0Item of the head and sides of any item.
Ref lr0_form(PyObject* item) {
    ItemParts parts;
    return item_parts(item, parts) ? make_item_from(LR0, parts, nullptr) : Ref();
}

// The LR(0) forms of items met again and again (the closures come from the cache).
class Forms {
public:
    // The map is keyed by address, so each entry also holds the item itself; otherwise a freed
    // item's address could be reused and fetch the wrong form. A failed conversion is not stored.
    // The returned reference is taken before f is moved into the map, because f is empty
    // afterwards.
    Ref get(PyObject* item) {
        auto it = map_.find(item);
        if (it != map_.end()) return Ref::borrow(it->second.second.get());
        Ref f = lr0_form(item);
        if (!f) return Ref();
        Ref out = Ref::borrow(f.get());
        map_.emplace(item, std::make_pair(Ref::borrow(item), std::move(f)));
        return out;
    }

private:
    std::unordered_map<PyObject*, std::pair<Ref, Ref>> map_;
};

// On success out receives a borrowed pointer to the item's own set, not a copy, so changes made
// through it are changes to the item. Frozen sets pass the check too. On failure an error is set
// and out is left untouched.
bool lookahead_set(PyObject* item, PyObject** out) {
    PyObject* s = reinterpret_cast<LALRItemObject*>(item)->_lookaheads;
    if (!s || !PyAnySet_Check(s)) {
        if (!s || s == Py_None) native::err_none_iterable();
        else native::err_expected("set", s);
        return false;
    }
    *out = s;
    return true;
}

// A closure may come back as None without an error set. Turning that into an error here lets
// callers treat an empty Ref as the one sign of failure.
Ref closure_of(Variant v, PyObject* items, GrammarObject* g) {
    Ref c = Ref::steal(closure(v, items, g));
    if (c && c.get() == Py_None) {
        native::err_none_iterable();
        return Ref();
    }
    return c;
}

}  // namespace

namespace {

// The edges of one kernel state, in the order of its closure: (item, symbol) -> (target, moved).
Ref edges_of(PyObject* ks, GrammarObject* g) {
    Ref edges = Ref::steal(PyDict_New());
    if (!edges) return Ref();
    Ref closed = closure_of(LR0, as_state(ks)->_items ? as_state(ks)->_items : Py_None, g);
    if (!closed) return Ref();
    Ref members = Ref::steal(PySequence_List(closed.get()));
    // Take the closure S' -> . S, S -> . a S, S -> . a. It yields three edges but only two gotos,
    // since both items before a share the target made for the first of them.
    Ref targets = Ref::steal(PyDict_New());  // symbol -> state of the goto, made once
    if (!members || !targets) return Ref();
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(members.get()); ++j) {
        PyObject* item = PyList_GET_ITEM(members.get(), j);
        if (!native::element_is(item, cls.item[LR0])) return Ref();
        // The parts as read now: the look-ups below may run script code.
        ItemParts parts;
        if (!item_parts(item, parts)) return Ref();
        // A completed item has no symbol to move over, so it is the source of no edge.
        if (PyList_GET_SIZE(parts.right.get()) == 0) continue;
        PyObject* symbol = PyList_GET_ITEM(parts.right.get(), 0);
        // Held because hashing and comparing the symbol in the dict look-ups may run script code
        // that changes the list it came from.
        Ref hsym = Ref::borrow(symbol);
        PyObject* target = PyDict_GetItemWithError(targets.get(), symbol);
        // A null from the look-up means either not found or failed; only the pending error tells
        // them apart.
        if (!target && PyErr_Occurred()) return Ref();
        Ref ht;
        if (!target) {
            Ref gset = Ref::steal(goto_set(LR0, closed.get(), symbol, g));
            // The target gets no index here. Later look-ups that start from it therefore depend on
            // state equality not taking the index into account.
            ht = gset ? make_state(LR0, gset.get(), nullptr) : Ref();
            if (!ht || PyDict_SetItem(targets.get(), symbol, ht.get()) < 0) return Ref();
            target = ht.get();
        }
        Ref edge = Ref::steal(PyTuple_Pack(2, item, symbol));
        if (!edge) return Ref();
        int has = PyDict_Contains(edges.get(), edge.get());
        if (has < 0) return Ref();
        // The first occurrence of an (item, symbol) pair wins; a repeat would only lead to the
        // same target and moved item.
        if (has) continue;
        // Passing the symbol asks for the item with the dot moved past it: A -> a . b c with b
        // gives A -> a b . c.
        Ref moved = make_item_from(LR0, parts, nullptr, symbol);
        Ref value = moved ? Ref::steal(PyTuple_Pack(2, target, moved.get())) : Ref();
        if (!value || PyDict_SetItem(edges.get(), edge.get(), value.get()) < 0) return Ref();
    }
    return edges;
}

// The kernel state of a numbered state: its kernel items with its index.
Ref kernel_state(PyObject* s, GrammarObject* g) {
    Ref kernel = Ref::steal(kernel_items(LR0, s, g));
    Ref index = kernel ? index_of(s) : Ref();
    return index ? make_state(LR0, kernel.get(), index.get()) : Ref();
}

PyObject* edges_impl(GrammarObject* g) {
    PoolScope pool(g);
    // Keeps the grammar alive for the whole call, as script code run from comparisons could drop
    // the caller's reference.
    Ref hg = Ref::borrow(reinterpret_cast<PyObject*>(g));
    Collection col;
    if (!canonical(LR0, g, col)) return nullptr;
    Ref result = Ref::steal(PyDict_New());
    Ref states = Ref::steal(PySequence_List(col.states.get()));
    if (!result || !states) return nullptr;
    // Only states with edges enter: a kernel without edges may print like one with edges (the
    // completed and the fresh start item, when the start symbol's text is empty) and would
    // take its place.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.get()); ++i) {
        Ref ks = kernel_state(PyList_GET_ITEM(states.get(), i), g);
        Ref edges = ks ? edges_of(ks.get(), g) : Ref();
        if (!edges) return nullptr;
        if (PyDict_GET_SIZE(edges.get()) > 0 && PyDict_SetItem(result.get(), ks.get(), edges.get()) < 0) return nullptr;
    }
    return PyTuple_Pack(2, result.get(), col.states.get());
}

PyObject* lalr_states_impl(GrammarObject* g, int keep) {
    PoolScope pool(g);
    Ref hg = Ref::borrow(reinterpret_cast<PyObject*>(g));
    PyObject* fast = nullptr;
    int core = lalr_states_core(g, keep, &fast);
    // A positive value means fast already is the finished result, and a negative one means
    // failure. Only zero goes on to the general path below, which starts from scratch and uses
    // nothing from the core.
    if (core != 0) return core > 0 ? fast : nullptr;
    Ref lookaheads = Ref::steal(PyDict_New());
    Ref record = Ref::steal(PyDict_New());
    Ref result = Ref::steal(PySet_New(nullptr));
    if (!lookaheads || !record || !result) return nullptr;
    Collection col;
    if (!canonical(LR0, g, col)) return nullptr;
    Ref states = Ref::steal(PySequence_List(col.states.get()));
    if (!states) return nullptr;
    // The edges of every state with edges, in the collection's order. They are kept apart per
    // state: two kernels can share one identity text (the start item S' -> . S and S' -> S .
    // print alike when the start symbol's text is empty), which a table keyed by kernel state
    // would merge.
    std::vector<std::pair<Ref, Ref>> edge_table;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.get()); ++i) {
        Ref ks = kernel_state(PyList_GET_ITEM(states.get(), i), g);
        Ref edges = ks ? edges_of(ks.get(), g) : Ref();
        if (!edges) return nullptr;
        if (PyDict_GET_SIZE(edges.get()) > 0) edge_table.emplace_back(std::move(ks), std::move(edges));
    }
    Py_ssize_t n = PyList_GET_SIZE(states.get());
    std::vector<Ref> kernels(static_cast<size_t>(n));  // the LR(0) kernel of each state, as a list
    Forms forms;
    Ref default_las;  // shared only as a constructor argument, which the item copies

    // Entry (S, item), made empty when missing.
    auto entry = [&](PyObject* s, PyObject* item, bool create) -> Ref {
        Ref key = Ref::steal(PyTuple_Pack(2, s, item));
        if (!key) return Ref();
        PyObject* e = PyDict_GetItemWithError(lookaheads.get(), key.get());
        if (e) return Ref::borrow(e);
        if (PyErr_Occurred()) return Ref();
        if (!create) {
            native::err_key(key.get());
            return Ref();
        }
        Ref fresh = Ref::steal(PySet_New(nullptr));
        if (!fresh || PyDict_SetItem(lookaheads.get(), key.get(), fresh.get()) < 0) return Ref();
        return fresh;
    };

    Ref nts = Ref::borrow(g->_non_terminals);
    std::unordered_set<PyObject*> aliased;  // sets already standing as entries (held by the map)
    // Seeding: each state's kernel is closed with lookaheads attached, and every member of that
    // closure gets an entry. The look-ups before and after the passes that refuse to create
    // entries rely on this having covered all states.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyList_GET_ITEM(states.get(), i);
        Ref kernel = Ref::steal(kernel_items(LR0, s, g));
        if (!kernel) return nullptr;
        kernels[static_cast<size_t>(i)] = Ref::steal(PySequence_List(kernel.get()));
        PyObject* kl = kernels[static_cast<size_t>(i)].get();
        if (!kl) return nullptr;
        Ref lalr_kernel = Ref::steal(PySet_New(nullptr));
        if (!lalr_kernel) return nullptr;
        bool start = false;
        if (PyList_GET_SIZE(kl) == 1) {
            ItemParts parts;
            if (!item_parts(PyList_GET_ITEM(kl, 0), parts)) return nullptr;
            if (!nts || nts.get() == Py_None) {
                native::err_none_iterable();
                return nullptr;
            }
            int in = PySequence_Contains(nts.get(), parts.head.get());
            if (in < 0) return nullptr;
            // The start state is recognised by shape: a single kernel item whose head is not a
            // grammar non-terminal and whose left side is empty. S' -> . S qualifies, whereas S'
            // -> S . does not, because its left side already has one symbol.
            start = !in && PyList_GET_SIZE(parts.left.get()) == 0;
        }
        if (start) {
            Ref head = Ref::borrow(as_item(PyList_GET_ITEM(kl, 0))->_head);
            Ref l = Ref::steal(PyList_New(0));
            Ref r = Ref::steal(PyList_New(1));
            Ref las = Ref::steal(PySet_New(nullptr));
            if (!l || !r || !las) return nullptr;
            // PyList_SET_ITEM takes over a reference, so one is made for it; without that the
            // grammar's start symbol would be released once too often.
            PyList_SET_ITEM(r.get(), 0, Py_NewRef(g->_start_symbol ? g->_start_symbol : Py_None));
            // The end symbol on the start item is the one lookahead put in by hand.
            if (PySet_Add(las.get(), g->_end_symbol ? g->_end_symbol : Py_None) < 0) return nullptr;
            Ref it = make_item(LALR, head.get(), l.get(), r.get(), las.get());
            if (!it || PySet_Add(lalr_kernel.get(), it.get()) < 0) return nullptr;
        } else {
            // Other kernels start with no lookaheads handed to them. What they inherit from their
            // predecessors arrives later, along the edges.
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(kl); ++k) {
                ItemParts parts;
                if (!item_parts(PyList_GET_ITEM(kl, k), parts)) return nullptr;
                Ref it = make_item_from(LALR, parts, nullptr);
                if (!it || PySet_Add(lalr_kernel.get(), it.get()) < 0) return nullptr;
            }
        }
        Ref closed = closure_of(LALR, lalr_kernel.get(), g);
        if (!closed) return nullptr;
        Ref members = Ref::steal(PySequence_List(closed.get()));
        if (!members) return nullptr;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(members.get()); ++k) {
            PyObject* it = PyList_GET_ITEM(members.get(), k);
            if (!native::element_is(it, cls.item[LALR])) return nullptr;
            PyObject* las;
            if (!lookahead_set(it, &las)) return nullptr;
            Ref form = forms.get(it);
            Ref key = form ? Ref::steal(PyTuple_Pack(2, s, form.get())) : Ref();
            if (!key) return nullptr;
            // The entry is the item's own set, grown in place by the passes. Cached items of a
            // table build share their (final) sets: a set met again becomes an entry of its own.
            Ref entry_set = Ref::borrow(las);
            // Insertion fails when this very set already serves as an entry. Without the copy, a
            // symbol added for one state would also show up in the other state's lookaheads.
            if (!aliased.insert(las).second && !(entry_set = Ref::steal(PySet_New(las)))) return nullptr;
            if (PyDict_SetItem(lookaheads.get(), key.get(), entry_set.get()) < 0) return nullptr;
        }
    }
    (void)default_las;

    std::unordered_map<PyObject*, Ref> full_state;  // kernel or target state -> its full numbered form
    // Entries are keyed by full states of the collection, while edges name kernels and bare gotos.
    // Closing those first gives the form under which their entries can be found. The result is
    // remembered by address, so the state passed in must outlive the map's use of it.
    auto full_of = [&](PyObject* st) -> Ref {
        auto f = full_state.find(st);
        if (f != full_state.end()) return Ref::borrow(f->second.get());
        Ref closed = closure_of(LR0, as_state(st)->_items ? as_state(st)->_items : Py_None, g);
        Ref index = closed ? index_of(st) : Ref();
        Ref made = index ? make_state(LR0, closed.get(), index.get()) : Ref();
        if (!made) return Ref();
        Ref out = Ref::borrow(made.get());
        full_state.emplace(st, std::move(made));
        return out;
    };
    std::vector<Ref> held_targets;  // keeps the target states alive while keyed by address

    // Lookahead sets only grow, so their sizes tell whether anything changed. A state whose
    // kernel sets kept their sizes since its last closure would meet the closure it met then
    // (from the cache) and add nothing: it is passed over. The sets are the map's own entries,
    // which stay in place for the whole call.
    std::vector<std::vector<std::pair<Ref, Py_ssize_t>>> kernel_sets(static_cast<size_t>(n));
    // The sizes are taken straight after seeding, which has just closed every kernel. The first
    // pass therefore finds no grown state and goes directly to the edges; closing again starts
    // only once an edge has enlarged a kernel set.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyList_GET_ITEM(states.get(), i);
        PyObject* kl = kernels[static_cast<size_t>(i)].get();
        auto& ks = kernel_sets[static_cast<size_t>(i)];
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(kl); ++k) {
            Ref e = entry(s, PyList_GET_ITEM(kl, k), false);
            if (!e) return nullptr;
            Py_ssize_t size = PyObject_Length(e.get());
            if (size < 0) return nullptr;
            ks.emplace_back(std::move(e), size);
        }
    }
    // Per edge, in table order: the source and target sets once found, and the size of the
    // source set when it was last carried along (an unchanged source adds nothing).
    struct EdgeSets {
        Ref src, dst;
        // No set has size -1, so a source that was never carried cannot be mistaken for an
        // unchanged one.
        Py_ssize_t carried = -1;
    };
    std::vector<std::vector<EdgeSets>> edge_sets(edge_table.size());
    std::vector<Ref> edge_lists;  // the items of each edge dict, in table order
    bool first_pass = true;

    bool change = true;
    // Each pass has two halves: growth in a kernel is spread through its state's closure, then
    // along the edges to successor kernels. Either half may set change, so the loop ends only
    // after a pass in which neither added a symbol. Sets never shrink and draw on a finite
    // alphabet, so it does end.
    while (change) {
        change = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* s = PyList_GET_ITEM(states.get(), i);
            PyObject* kl = kernels[static_cast<size_t>(i)].get();
            auto& ks = kernel_sets[static_cast<size_t>(i)];
            bool grown = false;
            for (auto& [set, size] : ks) {
                Py_ssize_t now = PyObject_Length(set.get());
                if (now < 0) return nullptr;
                if (now != size) grown = true;
            }
            if (!grown) continue;
            Ref lalr_kernel = Ref::steal(PySet_New(nullptr));
            if (!lalr_kernel) return nullptr;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(kl); ++k) {
                PyObject* item = PyList_GET_ITEM(kl, k);
                Ref e = entry(s, item, false);
                ItemParts parts;
                if (!e || !item_parts(item, parts)) return nullptr;
                // The item is rebuilt from the entry as it stands now, so the closure below sees
                // the symbols the edges have brought since the last one.
                Ref it = make_item_from(LALR, parts, e.get());
                if (!it || PySet_Add(lalr_kernel.get(), it.get()) < 0) return nullptr;
            }
            Ref closed = closure_of(LALR, lalr_kernel.get(), g);
            if (!closed) return nullptr;
            Ref members = Ref::steal(PySequence_List(closed.get()));
            if (!members) return nullptr;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(members.get()); ++k) {
                PyObject* it = PyList_GET_ITEM(members.get(), k);
                if (!native::element_is(it, cls.item[LALR])) return nullptr;
                Ref form = forms.get(it);
                Ref e = form ? entry(s, form.get(), true) : Ref();
                PyObject* las;
                if (!e || !lookahead_set(it, &las)) return nullptr;
                // The symbols are listed before e is touched, so the walk stays valid even when
                // the item's set and the entry are the same object.
                Ref add = Ref::steal(PySequence_List(las));
                if (!add) return nullptr;
                for (Py_ssize_t a = 0; a < PyList_GET_SIZE(add.get()); ++a) {
                    int has = PySet_Contains(e.get(), PyList_GET_ITEM(add.get(), a));
                    if (has < 0) return nullptr;
                    if (!has) {
                        if (PySet_Add(e.get(), PyList_GET_ITEM(add.get(), a)) < 0) return nullptr;
                        change = true;
                    }
                }
            }
            // Measured after merging, so symbols the closure itself put into the kernel sets do
            // not count as new. Only growth after this point makes the state due again.
            for (auto& [set, size] : ks) {
                size = PyObject_Length(set.get());
                if (size < 0) return nullptr;
            }
        }
        for (size_t i = 0; i < edge_table.size(); ++i) {
            PyObject* ks = edge_table[i].first.get();
            auto& sets = edge_sets[i];
            // Lists are appended in edge_table order, so index i means the same state in
            // edge_table, edge_sets and edge_lists. Filling them once also keeps the cached sets
            // of each edge attached to the same list position in later passes.
            if (first_pass) {
                Ref list = Ref::steal(PyDict_Items(edge_table[i].second.get()));
                if (!list) return nullptr;
                edge_lists.push_back(std::move(list));
                sets.resize(static_cast<size_t>(PyList_GET_SIZE(edge_lists.back().get())));
            }
            PyObject* list = edge_lists[i].get();
            Ref source = full_of(ks);
            if (!source) return nullptr;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list); ++j) {
                PyObject* kv = PyList_GET_ITEM(list, j);
                PyObject *ek = PyTuple_GET_ITEM(kv, 0), *ev = PyTuple_GET_ITEM(kv, 1);
                if (!PyTuple_Check(ek) || PyTuple_GET_SIZE(ek) < 2 || !PyTuple_Check(ev) || PyTuple_GET_SIZE(ev) < 2) {
                    native::err_expected("tuple", PyTuple_Check(ek) ? ev : ek);
                    return nullptr;
                }
                PyObject *a_item = PyTuple_GET_ITEM(ek, 0), *x = PyTuple_GET_ITEM(ek, 1);
                PyObject *t_state = PyTuple_GET_ITEM(ev, 0), *b_item = PyTuple_GET_ITEM(ev, 1);
                EdgeSets& es = sets[static_cast<size_t>(j)];
                // Looked up once per edge and then kept: the entry stays the same object while it
                // grows, so the cached reference shows its current contents.
                if (!es.src && !(es.src = entry(source.get(), a_item, false))) return nullptr;
                Py_ssize_t size = PyObject_Length(es.src.get());
                if (size < 0) return nullptr;
                // For a source holding one symbol, size 1 differs from -1, so it is copied and
                // carried becomes 1. If it still has one symbol in the next pass it is skipped;
                // once it gains a second, size 2 sends the whole set along again.
                if (size == 0 || size == es.carried) continue;
                held_targets.push_back(Ref::borrow(t_state));
                Ref target = full_of(t_state);
                if (!target) return nullptr;
                if (!es.dst && !(es.dst = entry(target.get(), b_item, false))) return nullptr;
                Ref symbols = Ref::steal(PySequence_List(es.src.get()));
                if (!symbols) return nullptr;
                if (keep) {
                    // The key names the edge by both state ids, the item before and after the
                    // move, and the symbol between them. Its value gathers every symbol ever
                    // carried over that edge, including those the target already had.
                    Ref rkey = Ref::steal(PyTuple_Pack(5, as_state(source.get())->_id, a_item, x,
                                                       as_state(target.get())->_id, b_item));
                    if (!rkey) return nullptr;
                    // None is a placeholder that saves building a set for keys already present; it
                    // is replaced at once by a real set.
                    PyObject* rec = PyDict_SetDefault(record.get(), rkey.get(), Py_None);
                    if (!rec) return nullptr;
                    if (rec == Py_None) {
                        Ref fresh = Ref::steal(PySet_New(nullptr));
                        if (!fresh || PyDict_SetItem(record.get(), rkey.get(), fresh.get()) < 0) return nullptr;
                        // A borrowed pointer: fresh is released at the end of this block, and the
                        // reference held by record keeps the set alive for the update below.
                        rec = fresh.get();
                    }
                    if (!set_update(rec, symbols.get())) return nullptr;
                }
                for (Py_ssize_t a = 0; a < PyList_GET_SIZE(symbols.get()); ++a) {
                    PyObject* sym = PyList_GET_ITEM(symbols.get(), a);
                    int has = PySequence_Contains(es.dst.get(), sym);
                    if (has < 0) return nullptr;
                    if (!has) {
                        if (PySet_Add(es.dst.get(), sym) < 0) return nullptr;
                        change = true;
                    }
                }
                es.carried = PyObject_Length(es.src.get());
                if (es.carried < 0) return nullptr;
            }
        }
        first_pass = false;
    }

    // With the sets settled, every state is rebuilt from all its LR(0) items, not just the kernel,
    // each paired with its entry. The old index is kept, so state numbers carry over from the
    // LR(0) collection.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyList_GET_ITEM(states.get(), i);
        Ref items = list_of(as_state(s)->_items);
        Ref lalr_items = items ? Ref::steal(PySet_New(nullptr)) : Ref();
        if (!lalr_items) return nullptr;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
            PyObject* item = PyList_GET_ITEM(items.get(), k);
            Ref e = entry(s, item, false);
            ItemParts parts;
            Ref it = e && item_parts(item, parts) ? make_item_from(LALR, parts, e.get()) : Ref();
            if (!it || PySet_Add(lalr_items.get(), it.get()) < 0) return nullptr;
        }
        Ref index = index_of(s);
        Ref st = index ? make_state(LALR, lalr_items.get(), index.get()) : Ref();
        if (!st || PySet_Add(result.get(), st.get()) < 0) return nullptr;
    }
    return PyTuple_Pack(3, result.get(), lookaheads.get(), record.get());
}

// The general path works in two rounds. The first indexes states by their LR(0) cores, lookaheads
// by (state, core) and productions by completed core. The second writes the cells, and must wait
// because a goto may lead to a state that comes later in the list.
PyObject* lalr_tables_impl(GrammarObject* g) {
    PoolScope pool(g);
    Ref hg = Ref::borrow(reinterpret_cast<PyObject*>(g));
    PyObject* fast = nullptr;
    int core = lalr_tables_core(g, &fast);
    if (core != 0) return core > 0 ? fast : nullptr;
    Ref go = Ref::steal(PyDict_New());
    Ref action = Ref::steal(PyDict_New());
    Ref by_kernel = Ref::steal(PyDict_New());
    Ref las_by = Ref::steal(PyDict_New());
    Ref prod_by = Ref::steal(PyDict_New());
    if (!go || !action || !by_kernel || !las_by || !prod_by) return nullptr;
    // The propagation record is not needed for tables, hence keep is 0.
    Ref all = Ref::steal(get_canonical_lalr_states(g, 0));
    if (!all) return nullptr;
    Ref states = Ref::steal(PySequence_List(PyTuple_GET_ITEM(all.get(), 0)));
    if (!states) return nullptr;
    PyObject* nts = g->_non_terminals;
    if (!nts || nts == Py_None) {
        native::err_none_iterable();
        return nullptr;
    }
    // nts is used as a raw pointer down to the end, so it is held here in case script code
    // replaces the grammar's attribute.
    Ref hn = Ref::borrow(nts);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.get()); ++i) {
        PyObject* s = PyList_GET_ITEM(states.get(), i);
        Ref items = list_of(as_state(s)->_items);
        Ref cores = items ? Ref::steal(PySet_New(nullptr)) : Ref();
        if (!cores) return nullptr;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
            PyObject* it = PyList_GET_ITEM(items.get(), k);
            if (!native::element_is(it, cls.item[LALR])) return nullptr;
            Ref c = lr0_form(it);
            if (!c || PySet_Add(cores.get(), c.get()) < 0) return nullptr;
            PyObject* las = reinterpret_cast<LALRItemObject*>(it)->_lookaheads;
            Ref key = Ref::steal(PyTuple_Pack(2, s, c.get()));
            // A null set is stored as None and causes no error yet. Only a completed item has its
            // lookaheads read in the second round, and list_of rejects the None there.
            if (!key || PyDict_SetItem(las_by.get(), key.get(), las ? las : Py_None) < 0) return nullptr;
            LR0ItemObject* o = as_item(c.get());
            if (PyList_GET_SIZE(o->_right) != 0) continue;
            int in = PySequence_Contains(nts, o->_head);
            if (in < 0) return nullptr;
            // A completed item whose head is outside the non-terminals gets no production; the
            // second round handles it as an accept.
            if (!in) continue;
            Ref prods = productions_of(g, o->_head);
            if (!prods) return nullptr;
            // The dot stands at the end, so the left side is the whole body: E -> E + T . has left
            // side E, +, T and matches the production with that body. An empty left side matches
            // an empty body. The first match is taken.
            for (Py_ssize_t p = 0; p < PyList_GET_SIZE(prods.get()); ++p) {
                auto* po = reinterpret_cast<ProductionObject*>(PyList_GET_ITEM(prods.get(), p));
                // Held: the comparisons may run script code that re-initialises the production.
                Ref ph = Ref::borrow(po->_head ? po->_head : Py_None);
                int eh = PyObject_RichCompareBool(ph.get(), o->_head, Py_EQ);
                if (eh < 0) return nullptr;
                if (!eh) continue;
                Ref pb = Ref::borrow(po->_production ? po->_production : Py_None);
                int eb = PyObject_RichCompareBool(pb.get(), o->_left, Py_EQ);
                if (eb < 0) return nullptr;
                if (!eb) continue;
                if (PyDict_SetItem(prod_by.get(), c.get(), reinterpret_cast<PyObject*>(po)) < 0) return nullptr;
                break;
            }
        }
        Ref index = index_of(s);
        Ref l = index ? make_state(LR0, cores.get(), index.get()) : Ref();
        if (!l || PyDict_SetItem(by_kernel.get(), l.get(), s) < 0) return nullptr;
    }
    Ref pairs = Ref::steal(PyDict_Items(by_kernel.get()));
    if (!pairs) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* l = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), i), 0);
        PyObject* s = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), i), 1);
        Ref items = list_of(as_state(l)->_items);
        // Kept per state, so items waiting on the same symbol compute the goto once.
        Ref targets = items ? Ref::steal(PyDict_New()) : Ref();
        if (!targets) return nullptr;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
            PyObject* c = PyList_GET_ITEM(items.get(), k);
            LR0ItemObject* o = as_item(c);
            if (PyList_GET_SIZE(o->_right) > 0) {
                Ref hx = Ref::borrow(PyList_GET_ITEM(o->_right, 0));
                PyObject* x = hx.get();
                PyObject* target = PyDict_GetItemWithError(targets.get(), x);
                if (!target && PyErr_Occurred()) return nullptr;
                if (!target) {
                    Ref gset = Ref::steal(goto_set(LR0, as_state(l)->_items, x, g));
                    Ref wrapped = gset ? make_state(LR0, gset.get(), nullptr) : Ref();
                    if (!wrapped) return nullptr;
                    // The goto is built from cores and carries no index, while the keys do, so
                    // finding it relies on state equality ignoring the index. A goto matching no
                    // known state is a key error, not an empty cell.
                    target = PyDict_GetItemWithError(by_kernel.get(), wrapped.get());
                    if (!target) {
                        if (!PyErr_Occurred()) native::err_key(wrapped.get());
                        return nullptr;
                    }
                    if (PyDict_SetItem(targets.get(), x, target) < 0) return nullptr;
                }
                // Reached once per item, not once per symbol: with S -> . a S and S -> . a the
                // same target is written twice for a, so the writer has to accept an identical
                // repeat.
                if (!write_lalr_shift(go.get(), action.get(), s, x, target)) return nullptr;
                continue;
            }
            Ref key = Ref::steal(PyTuple_Pack(2, s, c));
            PyObject* las = key ? PyDict_GetItemWithError(las_by.get(), key.get()) : nullptr;
            if (!las) {
                if (!PyErr_Occurred() && key) native::err_key(key.get());
                return nullptr;
            }
            Ref members = list_of(las);
            if (!members) return nullptr;
            int head_in = PySequence_Contains(nts, o->_head);
            if (head_in < 0) return nullptr;
            for (Py_ssize_t a = 0; a < PyList_GET_SIZE(members.get()); ++a) {
                PyObject* la = PyList_GET_ITEM(members.get(), a);
                int is_end = PyObject_RichCompareBool(la, g->_end_symbol ? g->_end_symbol : Py_None, Py_EQ);
                if (is_end < 0) return nullptr;
                // S' -> S . on the end symbol accepts, since S' is not a non-terminal; a completed
                // item of an ordinary non-terminal on the same symbol reduces. An outside head
                // with some other lookahead falls through and ends in the key error below, as it
                // has no production.
                if (is_end && !head_in) {
                    if (!write_lalr_accept(action.get(), s, la)) return nullptr;
                    continue;
                }
                PyObject* p = PyDict_GetItemWithError(prod_by.get(), c);
                if (!p) {
                    if (!PyErr_Occurred()) native::err_key(c);
                    return nullptr;
                }
                if (!write_lalr_reduce(action.get(), s, la, p)) return nullptr;
            }
        }
    }
    return PyTuple_Pack(2, go.get(), action.get());
}

}  // namespace

// The pair holds the edge dict, keyed by kernel state, and the LR(0) state collection it was built
// from.
PyObject* build_lookaheads_propagation_edges(GrammarObject* g) {
    return guarded([&] { return edges_impl(g); });
}

// On the general path the result is a triple: the set of states, the lookahead sets by (state,
// item), and the propagation record, which stays empty when keep is 0.
PyObject* get_canonical_lalr_states(GrammarObject* g, int keep) {
    return guarded([&] { return lalr_states_impl(g, keep); });
}

// The goto table comes first in the pair and the action table second, so callers must unpack in
// that order.
PyObject* get_goto_action_tables_lalr(GrammarObject* g) {
    return guarded([&] { return lalr_tables_impl(g); });
}

}  // namespace stelmark
