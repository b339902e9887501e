// The exported entry points: augmentation and the two regularity tests.
#define VANTREL_GRAMMAR_MODULE
#include <string>
#include <unordered_set>
#include "vantrel/grammar/grammar.hpp"

using native::Ref;

namespace grammar_internal {

namespace {

bool check_grammar(GrammarObject* g) {
    PyObject* o = reinterpret_cast<PyObject*>(g);
    if (o && PyObject_TypeCheck(o, &GrammarType)) return true;
    if (o) native::err_cannot_convert(o, &GrammarType);
    else PyErr_SetString(PyExc_TypeError, "a grammar is required");
    return false;
}

// Collects the UTF-8 texts of the symbols of a set.
bool collect_texts(PyObject* set, std::unordered_set<std::string>& texts) {
    Ref members = Ref::steal(PySequence_List(set));
    if (!members) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
        PyObject* s = PyList_GET_ITEM(members.get(), i);
        if (!is_symbol(s) || !PyUnicode_Check(sym(s)->_symbol)) continue;
        std::string_view v;
        if (!native::utf8_of(sym(s)->_symbol, &v)) return false;
        texts.emplace(v);
    }
    return true;
}

// 1 when `s` is a nonterminal of the grammar, 0 when not, -1 on error.
int nonterminal_ok(GrammarObject* g, PyObject* s) {
    if (sym(s)->_is_terminal) return 0;
    Ref set = Ref::borrow(g->_non_terminals);
    return PySequence_Contains(set.get(), s);
}

// 1 when `t` is a terminal of the grammar other than epsilon and the end symbol.
int terminal_ok(GrammarObject* g, PyObject* t) {
    if (!sym(t)->_is_terminal || is_epsilon(t)) return 0;
    Ref set = Ref::borrow(g->_terminals), end = Ref::borrow(g->_end_symbol);
    int in = PySequence_Contains(set.get(), t);
    if (in <= 0) return in;
    int is_end = PyObject_RichCompareBool(t, end.get(), Py_EQ);
    return is_end < 0 ? -1 : !is_end;
}

// Left-linear bodies: [B, a], [a], [B], [epsilon]; right-linear: [a, B], [a], [B], [epsilon].
int is_regular(GrammarObject* g, bool left) {
    if (!check_grammar(g)) return -1;
    Ref productions = Ref::borrow(g->_productions);
    if (!PyDict_CheckExact(productions.get())) {
        native::err_expected("dict", productions.get());
        return -1;
    }
    Ref sets = Ref::steal(PyDict_Values(productions.get()));
    if (!sets) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sets.get()); ++i) {
        PyObject* ps = PyList_GET_ITEM(sets.get(), i);
        if (!native::element_is(ps, &ProductionsSetType)) return -1;
        PyObject* bodies_dict = reinterpret_cast<ProductionsSetObject*>(ps)->_productions;
        if (!PyDict_CheckExact(bodies_dict)) {
            native::err_expected("dict", bodies_dict);
            return -1;
        }
        Ref bodies = Ref::steal(PyDict_Values(bodies_dict));
        if (!bodies) return -1;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(bodies.get()); ++j) {
            PyObject* body = PyList_GET_ITEM(bodies.get(), j);
            if (!PyList_CheckExact(body)) {
                native::err_expected("list", body);
                return -1;
            }
            Ref copy = Ref::steal(copy_body(body));
            if (!copy) return -1;
            Py_ssize_t n = PyList_GET_SIZE(copy.get());
            if (n == 0 || n > 2) return 0;
            int r;
            if (n == 1) {
                PyObject* s = PyList_GET_ITEM(copy.get(), 0);
                if (is_epsilon(s)) continue;
                r = sym(s)->_is_terminal ? terminal_ok(g, s) : nonterminal_ok(g, s);
            } else {
                PyObject* nt = PyList_GET_ITEM(copy.get(), left ? 0 : 1);
                PyObject* t = PyList_GET_ITEM(copy.get(), left ? 1 : 0);
                r = nonterminal_ok(g, nt);
                if (r > 0) r = terminal_ok(g, t);
            }
            if (r <= 0) return r;
        }
    }
    return 1;
}

}  // namespace

// A new Grammar whose start symbol S' is fresh (its text is the start symbol's followed by
// as many "'" as make it differ from every symbol text of g), with g's productions and
// S' -> [start]. g is left unchanged.
GrammarObject* augment_grammar(GrammarObject* g) {
    if (!check_grammar(g) || !grammar_ready(g)) return nullptr;
    Ref keep = Ref::borrow(reinterpret_cast<PyObject*>(g));
    std::unordered_set<std::string> texts;
    if (!collect_texts(g->_symbols, texts) || !collect_texts(g->_non_terminals, texts) ||
        !collect_texts(g->_terminals, texts))
        return nullptr;
    std::string name = "S";
    if (PyUnicode_Check(sym(g->_start_symbol)->_symbol)) {
        std::string_view v;
        if (!native::utf8_of(sym(g->_start_symbol)->_symbol, &v)) return nullptr;
        name.assign(v);
    }
    do name.push_back('\''); while (texts.count(name));
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!text) return nullptr;
    Ref start = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(types.Symbol), text.get()));
    if (!start) return nullptr;
    Ref result = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&GrammarType), start.get()));
    if (!result) return nullptr;
    auto* ng = reinterpret_cast<GrammarObject*>(result.get());

    Ref productions;
    bool ok = for_each_production(g, productions, [&](ProductionObject* po) {
        // Held: a finaliser may re-initialise the production while the copy is made (where an
        // allocation runs the collector).
        Ref head = Ref::borrow(po->_head), body = Ref::borrow(po->_production);
        return static_cast<bool>(Ref::steal(add_production_core(ng, head.get(), body.get(), nullptr)));
    });
    if (!ok) return nullptr;
    Ref body = Ref::steal(PyList_New(1));
    if (!body) return nullptr;
    PyList_SET_ITEM(body.get(), 0, Py_NewRef(g->_start_symbol));
    if (!Ref::steal(add_production_core(ng, start.get(), body.get(), nullptr))) return nullptr;
    // Like g's, the augmented grammar's nonterminals leave the augmented start out, so "head not
    // among the nonterminals" picks out the augmented start item with either grammar.
    if (PySet_Discard(ng->_non_terminals, start.get()) < 0 || PySet_Discard(ng->_symbols, start.get()) < 0)
        return nullptr;
    return reinterpret_cast<GrammarObject*>(result.release());
}

int is_left_regular(GrammarObject* g) { return is_regular(g, true); }

int is_right_regular(GrammarObject* g) { return is_regular(g, false); }

}  // namespace grammar_internal
