// Regular grammars to minimal DFAs (left- and right-linear constructions) and automata to
// right-linear grammars.
#include <initializer_list>
#include "native/gc.hpp"
#include "vantrel/regex/engine_internal.hpp"

namespace engine {

namespace {

// Converts both ways between regular grammars and finite automata. A grammar becomes an NFA with
// one state per nonterminal: productions turn into transitions, and the result is made
// deterministic and then minimal. The work has a fixed order, because later steps use what earlier
// ones set up: prepare, reserving extra ids, make_nfa, walking the productions, finish.
// get_automaton picks the left- or right-linear build, which differ in the direction of the arrows
// and in where acceptance sits. get_grammar goes back by writing edges and accepting states as
// productions. Failures come back as null or false with a Python exception set.
bool need_grammar(PyObject* g) { return native::element_is(g, grammars.Grammar); }
GrammarObject* as_grammar(PyObject* g) { return reinterpret_cast<GrammarObject*>(g); }
// Returns a borrowed pointer, with None standing in for a null text, so callers can use the result
// as a set member or dict key without a null test.
PyObject* symbol_text(PyObject* symbol) {
    PyObject* text = as_symbol(symbol)->_symbol;
    return text ? text : Py_None;
}
bool is_terminal(PyObject* symbol) { return as_symbol(symbol)->_is_terminal; }
bool is_epsilon(PyObject* symbol) { return as_symbol(symbol)->_is_epsilon; }

// One construction of an NFA from a regular grammar: a state per nonterminal, the NFA, and
// the junction states that let one (state, symbol) pair lead to several targets.
class Construction {
public:
    explicit Construction(GrammarObject* g) : g_(Ref::borrow(reinterpret_cast<PyObject*>(g))) {}

    // Reads the grammar's nonterminals (states made with `accept_start`: the start symbol's
    // state accepts) and terminals (the alphabet), and reserves their texts as ids.
    bool prepare(bool accept_start) {
        GrammarObject* g = as_grammar(g_.get());
        start_symbol_ = held(g->_start_symbol);
        end_symbol_ = held(g->_end_symbol);
        Ref non_terminals = held(g->_non_terminals);
        Ref terminals = held(g->_terminals);
        // Short-circuiting means the first failed allocation leaves its exception set and skips
        // the rest.
        if (!(states_ = Ref::steal(PyDict_New())) || !(junctions_ = Ref::steal(PyDict_New())) ||
            !(used_ids_ = Ref::steal(PySet_New(nullptr))) || !(alphabet_ = Ref::steal(PySet_New(nullptr))))
            return false;
        Ref it = Ref::steal(PyObject_GetIter(non_terminals.get()));
        if (!it) return false;
        while (Ref nt = Ref::steal(PyIter_Next(it.get()))) {
            if (!native::element_is(nt.get(), types.Symbol)) return false;
            // Equality may run script code and fail, hence three outcomes: 1, 0 or a negative
            // error. With `accept_start` false the comparison is skipped and no nonterminal state
            // accepts.
            int is_start = accept_start ? PyObject_RichCompareBool(nt.get(), start_symbol_.get(), Py_EQ) : 0;
            if (is_start < 0) return false;
            Ref text = held(as_symbol(nt.get())->_symbol);
            Ref state = new_state(text.get(), text.get(), is_start);
            // States are keyed by the symbol object, while ids are reserved by text. state_of
            // therefore looks up symbols, and fresh_id compares texts.
            if (!state || PyDict_SetItem(states_.get(), nt.get(), state.get()) < 0 ||
                PySet_Add(used_ids_.get(), text.get()) < 0)
                return false;
        }
        // PyIter_Next returns null both at the end and on an error, so only the pending exception
        // tells a finished loop from a broken one.
        if (PyErr_Occurred()) return false;
        it = Ref::steal(PyObject_GetIter(terminals.get()));
        if (!it) return false;
        while (Ref t = Ref::steal(PyIter_Next(it.get()))) {
            if (!native::element_is(t.get(), types.Symbol)) return false;
            int is_end = PyObject_RichCompareBool(t.get(), end_symbol_.get(), Py_EQ);
            if (is_end < 0) return false;
            // Neither the end marker nor epsilon is an input letter, so both stay out of the
            // alphabet. Epsilon productions are turned into epsilon transitions instead.
            if (is_end || as_symbol(t.get())->_is_epsilon) continue;
            if (PySet_Add(alphabet_.get(), symbol_text(t.get())) < 0) return false;
        }
        return !PyErr_Occurred();
    }

    // `base`, or `base` with as many "'" appended as make it an id no nonterminal and no
    // earlier construction state has: a nonterminal named "start", "final" or like a junction
    // must not share its state with that state.
    Ref fresh_id(Ref base) {
        // With "start" and "start'" already taken, the loop tries "start", then "start'", and
        // settles on "start''".
        for (;;) {
            int used = PySet_Contains(used_ids_.get(), base.get());
            if (used < 0) return Ref();
            if (!used) break;
            // The new text is built from the old one, so the old `base` must stay alive until
            // formatting is done; only then is it replaced.
            PyObject* primed = PyUnicode_FromFormat("%S'", base.get());
            base = Ref::steal(primed);
            if (!base) return Ref();
        }
        // The id is reserved as it is handed out, so a second request for the same base gets a
        // different one.
        if (PySet_Add(used_ids_.get(), base.get()) < 0) return Ref();
        return base;
    }

    // Needs the alphabet from prepare. nfa(), ops(), epsilon() and connect() dereference the
    // result, so they may be used only after this has returned true.
    bool make_nfa(PyObject* start_id) {
        Ref id = Ref::borrow(start_id);
        nfa_ = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(automata.NFA), id.get(), id.get(),
                                                       alphabet_.get(), nullptr));
        return static_cast<bool>(nfa_);
    }

    // The state of a nonterminal; NULL with KeyError carrying the symbol when it has none.
    PyObject* state_of(PyObject* symbol) {
        // A missing key returns null with no exception, while a failing hash or comparison returns
        // null with one. Only the first case becomes a KeyError. The pointer is borrowed from the
        // `states_` dict.
        PyObject* s = PyDict_GetItemWithError(states_.get(), symbol);
        if (!s && !PyErr_Occurred()) native::err_key(symbol);
        return s;
    }

    AutomatonObject* nfa() { return as_automaton(nfa_.get()); }
    const NFAOps* ops() { return reinterpret_cast<const NFAOps*>(nfa()->ops); }
    PyObject* start_symbol() { return start_symbol_.get(); }

    bool epsilon(PyObject* from, PyObject* to) { return ops()->add_epsilon_transition(nfa(), from, to) == 0; }

    // A transition source -a-> target; a second target for one (source, a) pair goes through
    // the pair's junction state, which has epsilon transitions to every target.
    bool connect(PyObject* source, PyObject* target, PyObject* a) {
        Ref src = Ref::borrow(source), dst = Ref::borrow(target), symbol = Ref::borrow(a);
        int has = ops()->base.has_transition(nfa(), src.get(), symbol.get());
        if (has < 0) return false;
        // The first target for a pair gets a plain transition, so a deterministic part of the
        // grammar creates no junctions.
        if (!has) return ops()->base.add_transition(nfa(), src.get(), dst.get(), symbol.get()) == 0;
        Ref source_id = held(as_state(src.get())->_id);
        // The same (source id, symbol) tuple indexes both `junctions_` and the NFA's transition
        // table, where it is used below to delete the old entry.
        Ref key = Ref::steal(PyTuple_Pack(2, source_id.get(), symbol.get()));
        if (!key) return false;
        Ref junction = Ref::borrow(PyDict_GetItemWithError(junctions_.get(), key.get()));
        // For S -> a A, S -> a B, S -> a C: the first call adds S -a-> A. The second finds that
        // entry, replaces it with S -a-> J, and links J by epsilon to A and B. The third finds J
        // in `junctions_` and just adds the epsilon link to C.
        if (!junction) {
            if (PyErr_Occurred()) return false;
            // The present target has to be read before its table entry is deleted below, or the
            // first production's target would be lost.
            Ref old = Ref::steal(ops()->base.next(nfa(), src.get(), symbol.get()));
            if (!old) return false;
            // Source "A" with symbol "a" gives "A-a", or "A-a'" if a nonterminal already has that
            // name.
            Ref id = fresh_id(Ref::steal(PyUnicode_FromFormat("%S-%S", source_id.get(), symbol.get())));
            if (!id || !(junction = new_state(id.get(), id.get(), false)) ||
                PyDict_SetItem(junctions_.get(), key.get(), junction.get()) < 0)
                return false;
            Ref table = held(reinterpret_cast<TableObject*>(nfa()->_trans_func)->_table);
            // The pair's direct entry goes before the junction is added under the same key, so the
            // pair leads to the junction alone.
            if (!need_dict(table.get()) || PyDict_DelItem(table.get(), key.get()) < 0) return false;
            if (ops()->base.add_transition(nfa(), src.get(), junction.get(), symbol.get()) < 0 ||
                !epsilon(junction.get(), old.get()))
                return false;
        }
        return epsilon(junction.get(), dst.get());
    }

    // Calls `body(head, production)` for every production, in table order.
    template <class F>
    bool each_production(F body) {
        Ref productions = held(as_grammar(g_.get())->_productions);
        if (!need_dict(productions.get())) return false;
        // Items and values are copied into lists first, so a callback that changes the grammar's
        // dicts cannot upset the iteration.
        Ref heads = Ref::steal(PyDict_Items(productions.get()));
        if (!heads) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(heads.get()); ++i) {
            PyObject* head = PyTuple_GET_ITEM(PyList_GET_ITEM(heads.get(), i), 0);
            PyObject* set = PyTuple_GET_ITEM(PyList_GET_ITEM(heads.get(), i), 1);
            if (!native::element_is(set, grammars.ProductionsSet)) return false;
            Ref bodies_dict = held(reinterpret_cast<ProductionsSetObject*>(set)->_productions);
            if (!need_dict(bodies_dict.get())) return false;
            Ref bodies = Ref::steal(PyDict_Values(bodies_dict.get()));
            if (!bodies) return false;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(bodies.get()); ++k) {
                PyObject* production = PyList_GET_ITEM(bodies.get(), k);
                if (!PyList_Check(production)) {
                    native::err_expected("list", production);
                    return false;
                }
                Ref hold = Ref::borrow(production);
                // The callbacks read item 0 without a size test, so an empty body must be stopped
                // here. An epsilon production is a body holding the epsilon symbol, not an empty
                // list.
                if (PyList_GET_SIZE(production) == 0) {
                    PyErr_SetString(PyExc_IndexError, "list index out of range");
                    return false;
                }
                // The callbacks look at no item past the second, so the type check stops there
                // too.
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(production) && j < 2; ++j)
                    if (!native::element_is(PyList_GET_ITEM(production, j), types.Symbol)) return false;
                // A copy: a symbol's __hash__ or __eq__ is script code that may edit the body
                // while its items are in use.
                Ref copy = Ref::steal(PyList_GetSlice(production, 0, PyList_GET_SIZE(production)));
                // The first callback that returns false ends the walk, leaving its exception for
                // the caller.
                if (!copy || !body(head, copy.get())) return false;
            }
        }
        return true;
    }

    // The minimal DFA of the NFA built.
    PyObject* finish() {
        Ref dfa = Ref::steal(ops()->to_deterministic(nfa()));
        if (!dfa) return nullptr;
        // The ops table is cast to DFAOps below, which is valid only for a DFA, so the type is
        // checked first.
        if (!PyObject_TypeCheck(dfa.get(), automata.DFA)) {
            native::err_cannot_convert(dfa.get(), automata.DFA);
            return nullptr;
        }
        AutomatonObject* d = as_automaton(dfa.get());
        return reinterpret_cast<const DFAOps*>(d->ops)->minimize(d, nullptr);
    }

private:
    Ref g_;
    Ref start_symbol_, end_symbol_;
    Ref states_;     // dict nonterminal -> State
    Ref junctions_;  // dict (source id, symbol) -> junction State
    Ref used_ids_;   // set of the ids taken
    // Set of terminal texts, without epsilon and the end symbol; filled by prepare and passed to
    // the NFA constructor.
    Ref alphabet_;
    // Null until make_nfa succeeds.
    Ref nfa_;
};


}  // namespace

// Left-linear bodies put the nonterminal first, so arrows run from body to head and a word ends in
// the start symbol's state, which accepts. A -> B a gives B -a-> A, and A -> a gives start -a-> A.
// For S -> A b, A -> a the path start -a-> A -b-> S accepts "ab".
PyObject* left_regular_automaton(PyObject* g) {
    if (!need_grammar(g)) return nullptr;
    Construction c(as_grammar(g));
    if (!c.prepare(true)) return nullptr;
    Ref start_id = c.fresh_id(Ref::steal(PyUnicode_FromString("start")));
    if (!start_id || !c.make_nfa(start_id.get())) return nullptr;
    Ref initial = held(c.nfa()->_start_state);
    bool ok = c.each_production([&](PyObject* head, PyObject* body) {
        PyObject* to = c.state_of(head);
        if (!to) return false;
        PyObject* first = PyList_GET_ITEM(body, 0);
        if (PyList_GET_SIZE(body) == 2) {
            PyObject* from = c.state_of(first);
            return from && c.connect(from, to, symbol_text(PyList_GET_ITEM(body, 1)));
        }
        // A lone nonterminal, A -> B, consumes no input: whatever reaches B also reaches A.
        if (!is_terminal(first)) {
            PyObject* from = c.state_of(first);
            return from && c.epsilon(from, to);
        }
        // Tested after the terminal check, so epsilon gets here only as a symbol flagged terminal,
        // the way get_grammar creates it.
        if (is_epsilon(first)) return c.epsilon(initial.get(), to);
        return c.connect(initial.get(), to, symbol_text(first));
    });
    return ok ? c.finish() : nullptr;
}

// Right-linear bodies put the nonterminal last, so arrows run from head to body and one extra
// state accepts. A -> a B gives A -a-> B, and A -> a gives A -a-> final. For S -> a A, A -> b the
// path S -a-> A -b-> final accepts "ab".
PyObject* right_regular_automaton(PyObject* g) {
    if (!need_grammar(g)) return nullptr;
    Construction c(as_grammar(g));
    if (!c.prepare(false)) return nullptr;
    Ref final_id = c.fresh_id(Ref::steal(PyUnicode_FromString("final")));
    if (!final_id) return nullptr;
    Ref final_state = new_state(final_id.get(), final_id.get(), true);
    if (!final_state) return nullptr;
    Ref start_symbol = Ref::borrow(c.start_symbol());
    if (!native::element_is(start_symbol.get(), types.Symbol)) return nullptr;
    Ref start_text = held(symbol_text(start_symbol.get()));
    if (!c.make_nfa(start_text.get())) return nullptr;
    // The start symbol's own state replaces the one the constructor made.
    Ref start = Ref::borrow(c.state_of(start_symbol.get()));
    if (!start) return nullptr;
    AutomatonObject* nfa = c.nfa();
    // The id map, the start state and the current state must all name the same object that
    // state_of returns, since the productions attach their transitions to that one.
    if (PyDict_SetItem(nfa->_states_by_id, start_text.get(), start.get()) < 0) return nullptr;
    native::assign_borrowed(nfa->_start_state, start.get());
    native::assign_borrowed(nfa->_current_state, start.get());
    bool ok = c.each_production([&](PyObject* head, PyObject* body) {
        PyObject* from = c.state_of(head);
        if (!from) return false;
        PyObject* first = PyList_GET_ITEM(body, 0);
        if (PyList_GET_SIZE(body) == 2) {
            PyObject* to = c.state_of(PyList_GET_ITEM(body, 1));
            return to && c.connect(from, to, symbol_text(first));
        }
        if (!is_terminal(first)) {
            PyObject* to = c.state_of(first);
            return to && c.epsilon(from, to);
        }
        // The head's state was created non-accepting, so a head that derives the empty word
        // accepts through an epsilon step to the final state.
        if (is_epsilon(first)) return c.epsilon(from, final_state.get());
        return c.connect(from, final_state.get(), symbol_text(first));
    });
    return ok ? c.finish() : nullptr;
}

PyObject* get_automaton(PyObject* g) {
    if (!need_grammar(g)) return nullptr;
    GrammarObject* grammar = as_grammar(g);
    // Both tests return 1, 0 or a negative error, and an error is passed on rather than read as
    // "no".
    int right = grammar_entries.is_right_regular(grammar);
    if (right < 0) return nullptr;
    if (!right) {
        int left = grammar_entries.is_left_regular(grammar);
        if (left < 0) return nullptr;
        if (!left) {
            PyErr_SetString(PyExc_ValueError, "g must be a regular grammar");
            return nullptr;
        }
    }
    int left = grammar_entries.is_left_regular(grammar);
    if (left < 0) return nullptr;
    // A grammar that passes both tests takes the left construction; the right one runs only when
    // the left test fails.
    return left ? left_regular_automaton(g) : right_regular_automaton(g);
}

// ---- automaton to grammar ----

namespace {

PyObject* grammar_symbol(PyObject* table, PyObject* key) {
    PyObject* s = PyDict_GetItemWithError(table, key);
    if (!s && !PyErr_Occurred()) native::err_key(key);
    return s;
}

}  // namespace

// Every state becomes a nonterminal and the result is right-linear. A start state 0 with an "a"
// edge to accepting state 1 gives S -> a A1 and A1 -> epsilon.
PyObject* get_grammar(PyObject* automaton) {
    native::GcPause pause;  // a symbol per state and a list per production, no cycles
    AutomatonGraph graph;
    AutomatonObject* a = as_automaton(automaton);
    if (graph.read(a) < 0) return nullptr;
    // States and alphabet symbols have tables of their own, so a state whose id equals a
    // symbol keeps its nonterminal.
    Ref terminals = Ref::steal(PyDict_New());
    Ref epsilon = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(types.Symbol), "sOO", "epsilon",
                                                   Py_True, Py_True));
    if (!terminals || !epsilon) return nullptr;
    // Sized for all ids, but filled only up to `graph.known`. Later slots stay null, which
    // `nonterminal` reports as a KeyError.
    std::vector<Ref> by_index(graph.ids.size());
    for (size_t i = 0; i < graph.known; ++i) {
        // Names come from the index, not the state's id, so they are distinct whatever the ids
        // look like. With start index 1 of three states they are A0, S and A2.
        Ref name = static_cast<int>(i) == graph.start ? Ref::steal(PyUnicode_FromString("S"))
                                                      : Ref::steal(PyUnicode_FromFormat("A%zu", i));
        if (!name) return nullptr;
        by_index[i] = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(types.Symbol), name.get()));
        if (!by_index[i]) return nullptr;
    }
    Ref alphabet = held(a->_alphabet);
    Ref it = Ref::steal(PyObject_GetIter(alphabet.get()));
    if (!it) return nullptr;
    while (Ref text = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyUnicode_Check(text.get())) {
            native::err_expected("str", text.get());
            return nullptr;
        }
        Ref terminal = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(types.Symbol), text.get(),
                                                               Py_True, nullptr));
        if (!terminal || PyDict_SetItem(terminals.get(), text.get(), terminal.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;

    auto nonterminal = [&](int i) -> PyObject* {
        PyObject* s = by_index[static_cast<size_t>(i)].get();
        if (!s) native::err_key(graph.ids[static_cast<size_t>(i)].get());
        return s;
    };
    PyObject* start = nonterminal(graph.start);
    if (!start) return nullptr;
    Ref result = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(grammars.Grammar), start));
    if (!result) return nullptr;
    GrammarObject* g = as_grammar(result.get());
    auto add = [&](PyObject* head, std::initializer_list<PyObject*> body) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(body.size())));
        if (!list) return false;
        Py_ssize_t k = 0;
        // PyList_SET_ITEM takes over a reference, so each symbol needs a new one; the same symbol
        // may appear in many bodies.
        for (PyObject* s : body) PyList_SET_ITEM(list.get(), k++, Py_NewRef(s));
        Ref done = Ref::steal(g->ops->_add_production(g, head, list.get()));
        return static_cast<bool>(done);
    };
    for (const Edge& e : graph.transitions) {
        PyObject* target_id = graph.ids[static_cast<size_t>(e.to)].get();
        if (!PyUnicode_Check(target_id)) {
            native::err_expected("str", target_id);
            return nullptr;
        }
        PyObject* head = nonterminal(e.from);
        // Each lookup runs only if the one before succeeded, so the first exception is the one the
        // caller sees. An edge symbol absent from the alphabet ends in a KeyError.
        PyObject* terminal = head ? grammar_symbol(terminals.get(), graph.symbols[size_t(e.symbol)].get()) : nullptr;
        PyObject* next = terminal ? nonterminal(e.to) : nullptr;
        if (!next || !add(head, {terminal, next})) return nullptr;
    }
    // An epsilon edge from p to q becomes a body with one nonterminal, which the constructions
    // above read back as an epsilon transition.
    for (const Edge& e : graph.epsilons) {
        PyObject* head = nonterminal(e.from);
        PyObject* next = head ? nonterminal(e.to) : nullptr;
        if (!next || !add(head, {next})) return nullptr;
    }
    // Acceptance has no edge to carry it, so an accepting state gets an epsilon production that
    // lets a derivation stop there.
    for (size_t i = 0; i < graph.known; ++i)
        if (as_state(graph.states[i].get())->_is_accept && !add(by_index[i].get(), {epsilon.get()})) return nullptr;
    return result.release();
}

}  // namespace engine
