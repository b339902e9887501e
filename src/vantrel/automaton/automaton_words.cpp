// Automata of literal words, and the module functions that make them.
#include <string>
#include "vantrel/automaton/automaton_ops.hpp"
#include "vantrel/automaton/automaton_ops_util.hpp"

using native::Ref;
using namespace fa::ops;

namespace {

// The word as a str; None is not iterable, and only an exact str is a word.
bool check_word(PyObject* word) {
    // None gets its own error ahead of the str check, so a missing word reads as "not iterable"
    // and not as a wrong type.
    if (word == Py_None) {
        native::err_none_iterable();
        return false;
    }
    return need_str(word);
}

// The word DFA: a chain start -> 0-w0 -> 1-w1 ... accepting at its end. `value` nullptr
// means the plain form, whose states hold their own ids. The empty word gives a lone start
// that accepts (holding the last state's value), so the automaton accepts exactly "".
PyObject* word_dfa(PyObject* word, PyObject* value, bool only_finals) {
    // The check comes first because PyUnicode_GET_LENGTH does not verify its argument.
    if (!check_word(word)) return nullptr;
    Py_ssize_t n = PyUnicode_GET_LENGTH(word);
    Ref alphabet = Ref::steal(PySet_New(nullptr));
    if (!alphabet) return nullptr;
    std::vector<Ref> chars;
    chars.reserve(static_cast<size_t>(n));
    // The set drops repeated characters while `chars` keeps them in order: "aba" gives the
    // alphabet {a, b} but three entries in `chars`, one per state to build.
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref c = Ref::steal(PyUnicode_Substring(word, i, i + 1));
        if (!c || PySet_Add(alphabet.get(), c.get()) < 0) return nullptr;
        chars.push_back(std::move(c));
    }
    PyObject* start_text = NATIVE_STR("start");
    PyObject* start_value = start_text;
    // With only_finals the start keeps the plain value "start", unless the word is empty: then the
    // start is itself the accepting state and must carry `value`. Only nullptr means "no value",
    // so a Python None is stored like any other value.
    if (value && (n == 0 || !only_finals)) start_value = value;
    Ref result = Ref::steal(fa::new_dfa(start_text, start_value, alphabet.get(), n == 0));
    if (!result) return nullptr;
    AutomatonObject* r = as_result(result);
    // `last` owns a reference of its own, because the loop below replaces it with each new state.
    Ref last = Ref::borrow(r->_start_state);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The index keeps repeated characters apart: "aba" gives the ids "0-a", "1-b" and "2-a".
        Ref id = Ref::steal(PyUnicode_FromFormat("%zd-%U", i, chars[i].get()));
        if (!id) return nullptr;
        bool is_last = i == n - 1;
        // For "ab" with value V, only_finals leaves "0-a" holding its own id and gives V to "1-b";
        // without only_finals both states hold V.
        PyObject* v = (!value || (only_finals && !is_last)) ? id.get() : value;
        Ref state = new_state(id.get(), v, is_last);
        // The link runs from the previous state, so `last` may only move on after it; otherwise
        // the new state would be linked to itself.
        if (!state || link(r, last.get(), state.get(), chars[i].get()) < 0) return nullptr;
        last = std::move(state);
    }
    return result.release();
}

// One word automaton per element of `words`, in list order, gathered in a new set.
Ref word_set(PyObject* words, PyObject* value, bool only_finals) {
    GcPause gc;
    if (words == Py_None) {
        native::err_none_iterable();
        return Ref();
    }
    Ref set = Ref::steal(PySet_New(nullptr));
    if (!set) return Ref();
    Ref it = Ref::steal(PyObject_GetIter(words));
    if (!it) return Ref();
    // PyIter_Next returns a new reference, which `word` takes over so that each early return
    // releases it.
    while (PyObject* w = PyIter_Next(it.get())) {
        Ref word = Ref::steal(w);
        // None is let through on purpose: word_dfa then raises the "not iterable" error for it
        // through check_word.
        if (w != Py_None && !need_str(w)) return Ref();
        Ref a = Ref::steal(word_dfa(w, value, only_finals));
        // Adding to a set hashes the automaton and drops one that equals a member already there.
        // The set does not keep list order, so the union may meet its members in another order
        // than the words were given.
        if (!a || PySet_Add(set.get(), a.get()) < 0) return Ref();
    }
    // PyIter_Next returns null both at the end and on failure; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) return Ref();
    return set;
}

// ---- script-facing functions ----

bool truth_of(PyObject* o, bool* out) { return o == Py_None ? (*out = false, true) : native::truth(o, out); }

PyObject* py_get_word_automaton(PyObject* const* a) {
    if (!native::check_str(a[0], "word", true)) return nullptr;
    return get_word_automaton(a[0]);
}

PyObject* py_get_words_automaton(PyObject* const* a) {
    if (!native::check_list(a[0], "words", true)) return nullptr;
    return get_words_automaton(a[0]);
}

PyObject* py_get_word_automaton_with_value(PyObject* const* a) {
    bool only = false;
    // `value` is passed on without a check, so it may be an object of any type, None included.
    if (!native::check_str(a[0], "word", true) || !truth_of(a[2], &only)) return nullptr;
    return get_word_automaton_with_value(a[0], a[1], only);
}

PyObject* py_get_words_automaton_with_value(PyObject* const* a) {
    bool only = false;
    if (!native::check_list(a[0], "words", true) || !truth_of(a[2], &only)) return nullptr;
    return get_words_automaton_with_value(a[0], a[1], only);
}

// The number after the parameter names is how many are required: `value` must be given, and
// only_finals is the one parameter that may be left out.
const native::FunctionSpec word_functions[] = {
    {"get_word_automaton", nullptr, nullptr, {"word"}, 1, {}, nullptr, py_get_word_automaton},
    {"get_words_automaton", nullptr, nullptr, {"words"}, 1, {}, nullptr, py_get_words_automaton},
    {"get_word_automaton_with_value", nullptr, nullptr, {"word", "value", "only_finals"}, 2, {}, nullptr,
     py_get_word_automaton_with_value},
    {"get_words_automaton_with_value", nullptr, nullptr, {"words", "value", "only_finals"}, 2, {}, nullptr,
     py_get_words_automaton_with_value},
};

}  // namespace

PyObject* get_word_automaton(PyObject* word) {
    return guarded([&] { return word_dfa(word, nullptr, false); });
}

PyObject* get_word_automaton_with_value(PyObject* word, PyObject* value, int only_finals) {
    return guarded([&] { return word_dfa(word, value, only_finals != 0); });
}

PyObject* get_words_automaton(PyObject* words) {
    return guarded([&]() -> PyObject* {
        Ref set = word_set(words, nullptr, false);
        // `set` holds the automata until the union has returned.
        return set ? automaton_union(set.get()) : nullptr;
    });
}

PyObject* get_words_automaton_with_value(PyObject* words, PyObject* value, int only_finals) {
    return guarded([&]() -> PyObject* {
        Ref set = word_set(words, value, only_finals != 0);
        if (!set) return nullptr;
        Ref result = Ref::steal(automaton_union(set.get()));
        if (!result) return nullptr;
        // The union makes a fresh start state whose value is its own digest. When all states are
        // to carry `value`, that start must be overwritten too; with only_finals it keeps the
        // digest, as it is not a final state.
        if (!only_finals) native::assign_borrowed(fa::as_state(as_result(result)->_start_state)->_value, value);
        return result.release();
    });
}

int automaton_ops_install_word_functions(PyObject* module) {
    // "(O)" builds a tuple of one element, the default for only_finals.
    Ref no_default = Ref::steal(Py_BuildValue("(O)", Py_False));
    if (!no_default) return -1;
    // The loop goes by reference so that add_function receives the address of the static table
    // entry, not of a loop copy that dies at the end of the pass.
    for (const native::FunctionSpec& spec : word_functions) {
        // The valued functions have 3 parameters of which 2 are required, so they get the defaults
        // tuple; the plain ones have 1 of 1 and get none.
        PyObject* defaults = static_cast<Py_ssize_t>(spec.params.size()) > spec.required ? no_default.get() : nullptr;
        if (native::add_function(module, &spec, defaults) < 0) return -1;
    }
    return 0;
}
