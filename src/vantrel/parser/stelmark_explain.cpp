// The notes of a build's failures, in the grammar's own texts: a conflict (the conflicting
// state's items and the two actions) and a nonterminal without productions. Built only when
// a builder raises one.
#define VANTREL_STELMARK_MODULE
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include "vantrel/grammar/grammar_text.hpp"
#include "vantrel/parser/stelmark.hpp"

namespace stelmark {

namespace {

// Binds the module's own Symbol type, so the other helpers here render symbols alike; the
// comparisons with "end of input" below rely on the exact text this returns.
std::string symbol_text(PyObject* s) { return grammar_text::symbol(s, cls.types.Symbol); }

// A symbol whose text is + comes out as '+', while the end of input stays bare, so a note reads
// "on '+'" or "on end of input".
std::string quoted(PyObject* s) {
    std::string t = symbol_text(s);
    return t == "end of input" ? t : "'" + t + "'";
}

std::string symbols_text(PyObject* list) { return grammar_text::symbols(list, cls.types.Symbol); }

std::string production_text(PyObject* p) {
    return grammar_text::production(p, cls.grammar.Production, cls.types.Symbol);
}

// The state's layout when `o` is a state of any variant (all three share LR0State's), else nullptr.
LR0StateObject* as_any_state(PyObject* o) {
    // The null tests come before the type check because a class slot in cls.state may be unset and
    // callers may pass a null object.
    for (PyTypeObject* t : cls.state)
        if (o && t && PyObject_TypeCheck(o, t)) return reinterpret_cast<LR0StateObject*>(o);
    return nullptr;
}

// The variant of an item (its layout starts with LR0Item's), -1 for anything else. The
// LR(1) and LALR(1) classes derive from LR0Item: asked first.
int item_variant(PyObject* o) {
    // k is both the index into cls.item and the Variant returned. Counting up instead would match
    // LR0Item first for every item and lose the lookaheads.
    for (int k = 2; k >= 0; --k)
        if (cls.item[k] && PyObject_TypeCheck(o, cls.item[k])) return k;
    return -1;
}

// Sorts lookahead texts with the end of input first.
void sort_lookaheads(std::vector<std::string>& v) {
    // When exactly one side is the end of input, that side goes first; otherwise plain string
    // order decides. So {"b", "end of input", "a"} becomes end of input, a, b.
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
        bool ea = a == "end of input", eb = b == "end of input";
        return ea != eb ? ea : a < b;
    });
    // std::unique drops only neighbouring repeats, so it must follow the sort.
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The state's items, one per line, items of one core together with their lookaheads.
std::string items_text(PyObject* state) {
    // Returns "" when the object is no state or its items are not a set; explain_conflict then
    // leaves the section out.
    LR0StateObject* st = as_any_state(state);
    if (!st) return "";
    Ref items = Ref::borrow(st->_items);
    if (!items || !PyAnySet_Check(items.get())) return "";
    Ref list = Ref::steal(PySequence_List(items.get()));
    if (!list) {
        // The note is an extra to a failure already being reported, so an error met while building
        // it is dropped and not raised.
        PyErr_Clear();
        return "";
    }
    std::map<std::string, std::vector<std::string>> cores;  // ordered by text: a stable note
    bool with_lookaheads = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        int variant = item_variant(item);
        if (variant < 0) continue;
        auto* it = reinterpret_cast<LR0ItemObject*>(item);
        std::string left = symbols_text(it->_left), right = symbols_text(it->_right);
        // Spaces appear only beside a non-empty side: left "a" and right "b" give "H -> a ◦ b", an
        // empty left gives "H -> ◦ b", and two empty sides give "H -> ◦".
        std::string core = symbol_text(it->_head) + " -> " + left + (left.empty() ? "" : " ") + "\u25e6" +
                           (right.empty() ? "" : " ") + right;
        // Indexing creates the entry even for an LR(0) item, which adds no lookahead, so its core
        // is still listed.
        auto& la = cores[core];
        if (variant == LR1) {
            with_lookaheads = true;
            // An LR(1) item carries one lookahead, so several items of one core each add theirs to
            // the same line.
            la.push_back(symbol_text(reinterpret_cast<LR1ItemObject*>(item)->_lookahead));
        } else if (variant == LALR) {
            with_lookaheads = true;
            PyObject* set = reinterpret_cast<LALRItemObject*>(item)->_lookaheads;
            if (set && PyAnySet_Check(set)) {
                Ref members = Ref::steal(PySequence_List(set));
                // A set that cannot be copied adds nothing; the loop condition tests members
                // before reading its size.
                if (!members) PyErr_Clear();
                for (Py_ssize_t k = 0; members && k < PyList_GET_SIZE(members.get()); ++k)
                    la.push_back(symbol_text(PyList_GET_ITEM(members.get(), k)));
            }
        }
    }
    std::string out;
    size_t shown = 0;
    for (auto& [core, la] : cores) {
        // At most 40 cores are printed: with 43, the 41st pass writes "... and 3 more" and stops.
        if (++shown > 40) {
            out += "\n    ... and " + std::to_string(cores.size() - 40) + " more";
            break;
        }
        out += "\n    " + core;
        // The flag covers the whole state, so a core with no lookahead still prints an empty
        // bracket beside the others.
        if (with_lookaheads) {
            sort_lookaheads(la);
            out += "    [lookahead: ";
            for (size_t k = 0; k < la.size(); ++k) out += (k ? ", " : "") + la[k];
            out += "]";
        }
    }
    return out;
}

// -1 stands for an object that is not a state, and would appear as that number in the note.
int32_t state_index(PyObject* state) {
    LR0StateObject* st = as_any_state(state);
    return st ? st->_index : -1;
}

}  // namespace

// Returns "" unless type is one of the six conflict classes. For reduce/reduce, c and d are both
// productions; for shift/reduce, c is the target state and d the production, and None in either
// place means accept.
std::string explain_conflict(PyTypeObject* type, PyObject* state, PyObject* symbol, PyObject* c, PyObject* d) {
    static const char* const methods[3] = {"SLR", "LR(1)", "LALR(1)"};
    int v = -1;
    bool reduce_reduce = false;
    // The match is by identity, so a subclass of a conflict class gets no note. The index k also
    // picks the method's name.
    for (int k = 0; k < 3; ++k) {
        if (type == conflict_sr[k]) v = k;
        if (type == conflict_rr[k]) v = k, reduce_reduce = true;
    }
    if (v < 0) return "";
    std::string on = quoted(symbol);
    std::string text = std::string(methods[v]) + (reduce_reduce ? " reduce/reduce" : " shift/reduce") +
                       " conflict in state " + std::to_string(state_index(state)) + " on " + on + ".";
    std::string items = items_text(state);
    if (!items.empty()) text += "\nThe state's items:" + items;
    if (reduce_reduce) {
        text += "\nOn " + on + " one action reduces by " + production_text(c) + ", the other by " +
                production_text(d) + ".";
    } else {
        std::string shift = c == Py_None ? std::string("accepts the input")
                                         : "shifts " + on + " (to state " + std::to_string(state_index(c)) + ")";
        std::string reduce = d == Py_None ? std::string("accepts the input") : "reduces by " + production_text(d);
        text += "\nOn " + on + " one action " + shift + ", the other " + reduce + ".";
    }
    text += "\nThe builder resolves no conflict: an ambiguous grammar (an operator without precedence levels) "
            "must be rewritten, for instance with one nonterminal per level; a grammar that is not ambiguous "
            "may build with a stronger method (SLR, then LALR1, then LR1).";
    // The text helpers may leave an error pending; it must not accompany a text that was built
    // successfully.
    if (PyErr_Occurred()) PyErr_Clear();
    return text;
}

// Answers only for an exception whose args hold exactly one nonterminal Symbol; anything else
// gives "", meaning no note.
std::string explain_missing(PyObject* exc, GrammarObject* g) {
    Ref args = Ref::steal(PyObject_GetAttrString(exc, "args"));
    if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) return "";
    Ref x = Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
    if (!PyObject_TypeCheck(x.get(), cls.types.Symbol) || reinterpret_cast<SymbolObject*>(x.get())->_is_terminal)
        return "";
    // Only a symbol the grammar really lacks: a KeyError of a script's own code is left alone.
    Ref by_symbol = Ref::borrow(g->_productions_by_symbol);
    // Testing != 0 rejects both a symbol that is present (1) and a failed lookup (-1).
    if (!by_symbol || !PyDict_Check(by_symbol.get()) || PyDict_Contains(by_symbol.get(), x.get()) != 0) return "";
    std::string name = symbol_text(x.get());
    Ref start = Ref::borrow(g->_start_symbol);
    // An unset start symbol counts as "not the start", and the general note below is used.
    int is_start = start ? PyObject_RichCompareBool(x.get(), start.get(), Py_EQ) : 0;
    if (is_start < 0) return "";
    if (is_start) {
        bool attributed = PyObject_TypeCheck(reinterpret_cast<PyObject*>(g), cls.grammar.AttributedGrammar);
        return "The start symbol " + name + " has no production, so no parser can be built; add one with " +
               (attributed ? "g._add_attributed_production(" + name + ", body, reductor)"
                           : "g._add_production(" + name + ", body)") +
               ".";
    }
    // The first production, in the grammar's order, whose body holds it.
    auto holder = [&]() -> std::string {
        // Dictionary values come in insertion order, which makes the production named here the
        // first one. A failure returns "" and its error is cleared after the call.
        Ref sets = Ref::steal(PyDict_Values(by_symbol.get()));
        for (Py_ssize_t i = 0; sets && i < PyList_GET_SIZE(sets.get()); ++i) {
            Ref prods = Ref::steal(PySequence_List(PyList_GET_ITEM(sets.get(), i)));
            if (!prods) return "";
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(prods.get()); ++j) {
                PyObject* p = PyList_GET_ITEM(prods.get(), j);
                if (!PyObject_TypeCheck(p, cls.grammar.Production)) continue;
                Ref body = Ref::borrow(reinterpret_cast<ProductionObject*>(p)->_production);
                if (!body || !PyList_Check(body.get())) continue;
                int in = PySequence_Contains(body.get(), x.get());
                if (in < 0) return "";
                if (in) return production_text(p);
            }
        }
        return "";
    };
    std::string where = holder();
    if (PyErr_Occurred()) PyErr_Clear();
    // With a holder the note reads "T stands in E -> T but has no production"; without one it is
    // just "T has no production".
    return name + (where.empty() ? "" : " stands in " + where + " but") + " has no production; add one, or an " +
           "empty body [] if " + name + " may be empty.";
}

}  // namespace stelmark
