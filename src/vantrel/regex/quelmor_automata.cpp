// Each regex node's automaton. The translation walks the subtree with an explicit stack, so
// a deep tree (a long chain of closures) cannot exhaust the C stack; operands are built
// left to right, each just before it is combined, as a recursive translation would.
#define VANTREL_QUELMOR_MODULE
#include <algorithm>
#include <iterator>
#include <vector>
#include "vantrel/regex/quelmor.hpp"
#include "native/sets.hpp"
#include "native/gc.hpp"

using native::Ref;

namespace quelmor_detail {

// Raises NotImplementedError and returns null. kind_of does not list this function among its
// slots, so a node carrying it is classed Kind::Abstract and open_frame raises the same error
// without calling it.
PyObject* get_automaton_abstract(ASTObject*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

namespace {

// Declared ahead because get_automaton calls it, while its own definition needs kind_of, which
// takes the addresses of the get_automaton instances.
PyObject* translate(PyObject* root);

}  // namespace

// K is not used in the body: it gives each kind a function with an address of its own, and kind_of
// relies on those addresses being distinct to tell the kinds apart.
template <Kind K>
PyObject* get_automaton(ASTObject* self) {
    return translate(obj(self));
}

namespace {

// Recovers a node's kind from the function in its _get_automaton slot. It reads the node's ops
// without checking the type, so open_frame tests for RegexASTType first. A slot that matches no
// instance, such as get_automaton_abstract, gives Kind::Abstract.
Kind kind_of(PyObject* node) {
    auto f = regex_ops(node)->_get_automaton;
    // This array and slots are parallel: entry i of one must describe entry i of the other. A new
    // kind needs an entry at the same position in both, and a case in expand and combine or in
    // leaf.
    constexpr Kind kinds[] = {Kind::Char,  Kind::Constant,      Kind::Explicit, Kind::Range, Kind::Complement,
                              Kind::Chain, Kind::Or,            Kind::Concatenation, Kind::Star, Kind::Plus,
                              Kind::Optional, Kind::Repeat};
    PyObject* (*slots[])(ASTObject*) = {
        get_automaton<Kind::Char>,  get_automaton<Kind::Constant>, get_automaton<Kind::Explicit>,
        get_automaton<Kind::Range>, get_automaton<Kind::Complement>, get_automaton<Kind::Chain>,
        get_automaton<Kind::Or>,    get_automaton<Kind::Concatenation>, get_automaton<Kind::Star>,
        get_automaton<Kind::Plus>,  get_automaton<Kind::Optional>, get_automaton<Kind::Repeat>};
    for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); ++i)
        if (f == slots[i]) return kinds[i];
    return Kind::Abstract;
}

// ---- character-set DFAs ----

// start --c--> final for every c of `chars`; with no character the lone start state.
PyObject* char_set_dfa(PyObject* chars) {
    // Keeps the set alive across the constructor calls and the iteration, whatever happens to the
    // caller's own reference.
    Ref hold = Ref::borrow(chars);
    PyObject* start = NATIVE_STR("start");
    PyObject* final_text = NATIVE_STR("final");
    Ref dfa = Ref::steal(
        PyObject_CallFunctionObjArgs(obj(automata.DFA), start, start, chars, nullptr));
    if (!dfa) return nullptr;
    // The DFA is not given this state directly: it comes in only as the target of the transitions
    // added below, so with an empty set it is dropped on return and nothing is accepted.
    Ref final_state = Ref::steal(
        PyObject_CallFunctionObjArgs(obj(automata.State), final_text, final_text, Py_True, nullptr));
    if (!final_state) return nullptr;
    auto* a = as<AutomatonObject>(dfa.get());
    Ref from = Ref::borrow(a->_start_state);
    Ref it = Ref::steal(PyObject_GetIter(chars));
    if (!it) return nullptr;
    while (PyObject* c = PyIter_Next(it.get())) {
        Ref ch = Ref::steal(c);
        if (a->ops->add_transition(a, from.get(), final_state.get(), c) < 0) return nullptr;
    }
    // PyIter_Next returns null both at the end and on failure, so the pending error is the only
    // sign that the iteration broke off early.
    if (PyErr_Occurred()) return nullptr;
    return dfa.release();
}

// A new set of the characters of a namespace name (`digits`, `printable`, ...).
Ref chars_of(const char* name) {
    // The name is looked up at each call, so the current binding counts. The text is split into a
    // fresh set of one-character strings, which callers may add to or discard from without
    // touching the global.
    Ref name_text = Ref::steal(PyUnicode_InternFromString(name));
    if (!name_text) return Ref();
    Ref value = global(name_text.get());
    return value ? Ref::steal(PySet_New(value.get())) : Ref();
}

// Items missing from the set are no error, since PySet_Discard then just returns 0. The two
// arguments must be different objects, because a set may not change size while it is iterated.
bool discard_all(PyObject* set, PyObject* items) {
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return false;
    while (PyObject* x = PyIter_Next(it.get())) {
        Ref item = Ref::steal(x);
        if (PySet_Discard(set, x) < 0) return false;
    }
    return !PyErr_Occurred();
}

bool add_all(PyObject* set, PyObject* items) { return native::set_update(set, items) == 0; }

// The characters of a predefined class.
Ref constant_chars(PyObject* re) {
    // The type test comes first because the ASCII comparison needs a str.
    auto is = [&](const char* text) {
        return PyUnicode_Check(re) && PyUnicode_CompareWithASCIIString(re, text) == 0;
    };
    if (is("\\d")) return chars_of("digits");
    if (is("\\s")) return chars_of("whitespace");
    if (is("\\w")) {
        Ref set = chars_of("digits");
        Ref letters = chars_of("ascii_letters");
        if (!set || !letters || !add_all(set.get(), letters.get()) || PySet_Add(set.get(), NATIVE_STR("_")) < 0)
            return Ref();
        return set;
    }
    // The remaining classes are complements within `printable`, not within all of Unicode. With
    // printable "a1_" and digits "1", \D is {a, _}. The last branch takes whatever text was not
    // matched before it, and that is where \W lands.
    Ref set = chars_of("printable");
    if (!set) return Ref();
    bool ok;
    if (is("\\D")) {
        Ref d = chars_of("digits");
        ok = d && discard_all(set.get(), d.get());
    } else if (is("\\S")) {
        Ref w = chars_of("whitespace");
        ok = w && discard_all(set.get(), w.get());
    } else if (is(".")) {
        ok = PySet_Discard(set.get(), NATIVE_STR("\n")) >= 0;
    } else {
        Ref d = chars_of("digits"), l = chars_of("ascii_letters");
        ok = d && l && discard_all(set.get(), d.get()) && discard_all(set.get(), l.get()) &&
             PySet_Discard(set.get(), NATIVE_STR("_")) >= 0;
    }
    return ok ? std::move(set) : Ref();
}

// ord() of a range end, with its messages.
bool code_point(PyObject* ch, Py_UCS4* out) {
    if (!PyUnicode_Check(ch)) {
        PyErr_Format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found", Py_TYPE(ch)->tp_name);
        return false;
    }
    if (PyUnicode_GET_LENGTH(ch) != 1) {
        PyErr_Format(PyExc_ValueError, "ord() expected a character, but string of length %zd found",
                     PyUnicode_GET_LENGTH(ch));
        return false;
    }
    *out = PyUnicode_READ_CHAR(ch, 0);
    return true;
}

// Returns a borrowed pointer that the node keeps alive, or null when the node is not a
// CharASTType.
PyObject* char_of(PyObject* char_node) {
    if (!native::element_is(char_node, &CharASTType)) return nullptr;
    return field(as<CharASTObject>(char_node)->_char);
}

// The two ends of a range node, the right one read first.
bool range_ends(PyObject* node, Py_UCS4* lo, Py_UCS4* hi) {
    auto* n = as<CharRangeASTObject>(node);
    Ref left = Ref::borrow(field(n->_left)), right = Ref::borrow(field(n->_right));
    // The order decides which error surfaces when both ends are bad: the right end's.
    PyObject* r = char_of(right.get());
    if (!r || !code_point(r, hi)) return false;
    PyObject* l = char_of(left.get());
    return l && code_point(l, lo);
}

// Both ends are included, so a to c gives {a, b, c}. Reversed ends give an empty set and no error,
// which range_dfa turns into a DFA that accepts nothing. A code point stays far below the Py_UCS4
// maximum, so the counter cannot wrap at the top.
Ref range_set(PyObject* node) {
    Py_UCS4 hi, lo;
    if (!range_ends(node, &lo, &hi)) return Ref();
    Ref set = Ref::steal(PySet_New(nullptr));
    if (!set) return Ref();
    for (Py_UCS4 c = lo; c <= hi; ++c) {
        Ref text = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!text || PySet_Add(set.get(), text.get()) < 0) return Ref();
    }
    return set;
}

PyObject* range_dfa(PyObject* node) {
    Ref set = range_set(node);
    return set ? char_set_dfa(set.get()) : nullptr;
}

// Uses only the operand's alphabet, not its states or moves: the result accepts one character of
// `printable` that is not in that alphabet. For an operand over {a, b}, every printable character
// but a and b is left.
PyObject* complement_dfa(PyObject* operand) {
    Ref set = chars_of("printable");
    if (!set) return nullptr;
    Ref alphabet = Ref::borrow(field(as<AutomatonObject>(operand)->_alphabet));
    if (!discard_all(set.get(), alphabet.get())) return nullptr;
    return char_set_dfa(set.get());
}

// automaton_union takes its operands as one set, so their left and right order is not passed on.
PyObject* union_of(PyObject* first, PyObject* second) {
    Ref set = Ref::steal(PySet_New(nullptr));
    if (!set || PySet_Add(set.get(), first) < 0 || PySet_Add(set.get(), second) < 0) return nullptr;
    return automaton_union(set.get());
}

// ---- repetition ----

// The integer value of a bound's text, as a signed 32-bit integer.
bool bound_value(PyObject* bound, int32_t* out) {
    // The text goes through Python's int conversion, so its rules decide what counts as a number.
    // Negative values pass here, and repeat_nfa deals with them.
    if (!native::element_is(bound, &StringASTType)) return false;
    Ref text = Ref::borrow(field(as<StringASTObject>(bound)->_string));
    Ref value = Ref::steal(PyNumber_Long(text.get()));
    return value && native::to_int32(value.get(), out);
}

// Copy 2 of state q is named 2-q. The copy number ends at the first dash, so names stay distinct
// when repetitions nest: 1-2-q can only be copy 1 of 2-q.
PyObject* copy_id(Py_ssize_t i, PyObject* id) { return PyUnicode_FromFormat("%zd-%U", i, id); }

// Unrolls the operand into max copies and joins each to the next by epsilon moves from its
// accepting states. For {2,3} there are copies 0, 1 and 2, and only copies 1 and 2 accept, so a
// word must pass through two copies at least and three at most.
PyObject* repeat_nfa(PyObject* node, PyObject* operand) {
    auto* n = as<RepeatPatternASTObject>(node);
    auto* a = as<AutomatonObject>(operand);
    int32_t max, min;
    if (!bound_value(field(n->_max), &max) || !bound_value(field(n->_min), &min)) return nullptr;

    PyObject* start = NATIVE_STR("start");
    Ref alphabet = Ref::borrow(field(a->_alphabet));
    Ref r_obj = Ref::steal(PyObject_CallFunctionObjArgs(obj(automata.NFA), start, start, alphabet.get(), nullptr));
    if (!r_obj) return nullptr;
    auto* r = as<AutomatonObject>(r_obj.get());
    // No copy at all: {0,0} accepts the empty word alone, an upper bound below the lower
    // one accepts nothing.
    if (max <= 0) {
        if (max == 0 && min == 0) as<StateObject>(r->_start_state)->_is_accept = 1;
        return r_obj.release();
    }

    Ref states = Ref::borrow(field(a->_states_by_id));
    if (!PyDict_Check(states.get())) {
        native::err_expected("dict", states.get());
        return nullptr;
    }
    Py_ssize_t count = PyDict_GET_SIZE(states.get());
    // The product is formed in long long, so a large bound cannot overflow int, and the test comes
    // before any copy is allocated. With 1000 copies of 50 states it compares 50000 with the
    // limit.
    if (static_cast<long long>(max) * count > kMaxRepeatStates) {
        PyErr_Format(PyExc_ValueError,
                     "repetition too large: %d copies of %zd states exceed the limit of %lld states a repetition "
                     "may build",
                     max, count, kMaxRepeatStates);
        return nullptr;
    }

    // The operand's states in order, and the position of each id.
    std::vector<Ref> ids, values;
    std::vector<int> accepts;
    // Maps a state id to its position, which is the same in ids, values, accepts and every
    // copies[i]. Moves can therefore be resolved once to a pair of positions and replayed in each
    // copy.
    Ref index = Ref::steal(PyDict_New());
    if (!index) return nullptr;
    {
        Py_ssize_t pos = 0;
        PyObject *id, *state;
        while (PyDict_Next(states.get(), &pos, &id, &state)) {
            if (!native::element_is(state, automata.State)) return nullptr;
            Ref at = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(ids.size())));
            if (!at || PyDict_SetItem(index.get(), id, at.get()) < 0) return nullptr;
            // PyDict_Next hands out borrowed references, so the id and value are held here for use
            // after the loop.
            ids.push_back(Ref::borrow(id));
            values.push_back(Ref::borrow(field(as<StateObject>(state)->_value)));
            accepts.push_back(as<StateObject>(state)->_is_accept);
        }
    }
    // The copies: copy i of state j, accepting where the operand does once i >= min - 1.
    std::vector<std::vector<Ref>> copies(static_cast<size_t>(max));
    PyObject* State = obj(automata.State);
    for (int32_t i = 0; i < max; ++i) {
        copies[i].reserve(ids.size());
        for (size_t j = 0; j < ids.size(); ++j) {
            Ref id = Ref::steal(copy_id(i, ids[j].get()));
            if (!id) return nullptr;
            // The subtraction is done in 64 bits because min may be the lowest 32-bit integer.
            // With min 2, copy 0 does not accept and copy 1 onward does; with min 0 or 1, every
            // copy accepts where the operand does.
            bool accept = int64_t(i) >= int64_t(min) - 1 && accepts[j];
            Ref s = Ref::steal(PyObject_CallFunctionObjArgs(State, id.get(), values[j].get(),
                                                            accept ? Py_True : Py_False, nullptr));
            if (!s) return nullptr;
            copies[i].push_back(std::move(s));
        }
    }
    // Index of an id of the operand; KeyError with the copy's id when it has no state.
    auto position = [&](PyObject* id, int32_t i, size_t* out) {
        // A missing key and a failed lookup both give null. A KeyError is made only when no error
        // is pending, so an error from hashing or comparing is kept. The copy number i serves only
        // to name the state in that error.
        PyObject* at = PyDict_GetItemWithError(index.get(), id);
        if (!at) {
            if (!PyErr_Occurred()) {
                Ref missing = Ref::steal(copy_id(i, id));
                if (missing) native::err_key(missing.get());
            }
            return false;
        }
        *out = PyLong_AsSize_t(at);
        return true;
    };
    size_t start_at;
    Ref start_id = Ref::borrow(field(as<StateObject>(field(a->_start_state))->_id));
    if (!native::element_is(field(a->_start_state), automata.State) || !position(start_id.get(), 0, &start_at))
        return nullptr;
    // The operand's transitions and epsilon transitions, read once.
    struct Edge {
        size_t from, to;
        PyObject* symbol;  // nullptr: epsilon
    };
    std::vector<Edge> edges;
    // Owns the key tuples, because Edge::symbol points into them without a reference of its own.
    // It must live until the last add_transition call below.
    std::vector<Ref> held;
    PyObject* trans = field(a->_trans_func);
    PyObject* table = PyObject_TypeCheck(trans, TableType) ? as<TableObject>(trans)->_table : nullptr;
    if (table && PyDict_Check(table)) {
        Ref hold = Ref::borrow(table);
        Py_ssize_t pos = 0;
        PyObject *key, *target;
        while (PyDict_Next(table, &pos, &key, &target)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
                native::err_expected("tuple", key);
                return nullptr;
            }
            // A table key is the pair of source state id and symbol, and its value is the target
            // state id.
            Edge e{0, 0, PyTuple_GET_ITEM(key, 1)};
            if (!position(PyTuple_GET_ITEM(key, 0), 0, &e.from) || !position(target, 0, &e.to)) return nullptr;
            held.push_back(Ref::borrow(key));
            edges.push_back(e);
        }
    } else {
        native::err_none_subscript();
        return nullptr;
    }
    // Splits the edge list: those before this index are symbol moves, those from it on are epsilon
    // moves. The transition table must therefore be read before the epsilons.
    size_t plain = edges.size();
    Ref epsilons = Ref::borrow(field(a->_epsilons));
    if (PyDict_Check(epsilons.get())) {
        Py_ssize_t pos = 0;
        PyObject *from, *targets;
        while (PyDict_Next(epsilons.get(), &pos, &from, &targets)) {
            held.push_back(Ref::borrow(targets));
            Ref it = Ref::steal(PyObject_GetIter(targets));
            if (!it) return nullptr;
            size_t f;
            if (!position(from, 0, &f)) return nullptr;
            while (PyObject* t = PyIter_Next(it.get())) {
                Ref target = Ref::steal(t);
                Edge e{f, 0, nullptr};
                if (!position(t, 0, &e.to)) return nullptr;
                held.push_back(std::move(target));
                edges.push_back(e);
            }
            if (PyErr_Occurred()) return nullptr;
        }
    }

    // Links leave only from endpoints of the operand's moves, so an accepting start that takes
    // part in none (an operand that accepts the empty word alone, as x{0,0}) is linked on its
    // own: otherwise the copies after the first are unreachable and (x{0,0}){2,2} accepts nothing.
    bool start_moves = false;
    for (const Edge& edge : edges) start_moves = start_moves || edge.from == start_at || edge.to == start_at;
    bool link_start = accepts[start_at] && !start_moves;
    // With min 0 copy 0's start accepts the empty word. Made accepting in place, it would also
    // accept the words of the moves that enter it again from states that do not accept (as the
    // closure inside (b+){2,2} does after one b): such a start gets R's own "start" before it.
    bool reentered = false;
    // An epsilon move into the start from an accepting state is left out: with min 0 that state
    // already accepts in copy 0, so the word is accepted one step earlier anyway. A symbol move
    // counts from any state, since it makes the word longer.
    for (size_t e = 0; e < edges.size(); ++e)
        reentered = reentered || (edges[e].to == start_at && (e < plain || !accepts[edges[e].from]));

    auto add_epsilon = nfa_ops_of(r)->add_epsilon_transition;
    PyObject* k = copies[0][start_at].get();
    // Take an operand that loops on a at its start and then moves on b to its final state, with
    // {0,1}. Making that start accepting would also accept the word a. Here the separate start
    // accepts the empty word and leads to copy 0 by epsilon, so a alone is still refused.
    if (min == 0 && !accepts[start_at] && reentered) {
        as<StateObject>(r->_start_state)->_is_accept = 1;
        if (add_epsilon(r, r->_start_state, k) < 0) return nullptr;
    } else {
        // Copy 0's start becomes the start of the result itself. It is registered by hand because
        // an operand without moves may lead to no add call that names it.
        native::assign_borrowed(r->_start_state, k);
        if (PyDict_SetItem(r->_states_by_id, as<StateObject>(k)->_id, k) < 0) return nullptr;
        if (min == 0) as<StateObject>(k)->_is_accept = 1;
    }
    // For an operand with the single move start to final on x, and {2,3}, the path is 0-start, x,
    // 0-final, epsilon, 1-start, x, 1-final, epsilon, 2-start, x, 2-final. The accepting states
    // 1-final and 2-final give xx and xxx. The last copy has no successor and gets no links.
    for (int32_t i = 0; i < max; ++i) {
        bool linked = i < max - 1;
        if (linked && link_start &&
            add_epsilon(r, copies[i][start_at].get(), copies[i + 1][start_at].get()) < 0)
            return nullptr;
        for (size_t e = 0; e < edges.size(); ++e) {
            const Edge& edge = edges[e];
            PyObject* nf = copies[i][edge.from].get();
            PyObject* nt = copies[i][edge.to].get();
            int rc = e < plain ? r->ops->add_transition(r, nf, nt, edge.symbol) : add_epsilon(r, nf, nt);
            if (rc < 0) return nullptr;
            if (!linked) continue;
            PyObject* ns = copies[i + 1][start_at].get();
            // The test uses the operand's accept flags, not those of the copy: copies below min -
            // 1 do not accept, yet a word must be able to go on from them. A state at the end of
            // several moves has the same link added several times.
            if (accepts[edge.from] && add_epsilon(r, nf, ns) < 0) return nullptr;
            if (accepts[edge.to] && add_epsilon(r, nt, ns) < 0) return nullptr;
        }
    }
    return r_obj.release();
}

// ---- the size bound ----

// What the automata built so far in one translation hold together, against
// kMaxTranslationSize.
class Budget {
public:
    // Counts the states, transitions and epsilon moves of an automaton just built.
    bool spend(PyObject* automaton) {
        auto* a = as<AutomatonObject>(automaton);
        // Each table entry is one transition, so a DFA over three characters costs 2 states plus 3
        // transitions, 5 in all. Parts that are not of the expected type count nothing, while an
        // epsilon entry whose targets are not a set counts as one move.
        long long size = 0;
        if (a->_states_by_id && PyDict_Check(a->_states_by_id)) size += PyDict_GET_SIZE(a->_states_by_id);
        PyObject* trans = a->_trans_func;
        if (trans && PyObject_TypeCheck(trans, TableType)) {
            PyObject* table = as<TableObject>(trans)->_table;
            if (table && PyDict_Check(table)) size += PyDict_GET_SIZE(table);
        }
        if (a->_epsilons && PyDict_Check(a->_epsilons)) {
            Py_ssize_t pos = 0;
            PyObject *from, *targets;
            while (PyDict_Next(a->_epsilons, &pos, &from, &targets))
                size += PyAnySet_Check(targets) ? PySet_GET_SIZE(targets) : 1;
        }
        return reserve(size);
    }

    // A fold refused before it starts when its minimum exceeds the limit.
    bool fold(const std::vector<Ref>& operands) { return reserve(fold_minimum(operands), false); }
    // The same advance check for a chain of unions, made from its top node; it counts nothing
    // towards the total.
    bool union_chain(PyObject* top) { return reserve(union_chain_minimum(top), false); }

private:
    // Counts what was built; with `keep` false only checks that `size` more would fit.
    bool reserve(long long size, bool keep = true) { return spend_translation(spent_, size, keep); }

    // Running total of one translate call. It only grows: an automaton stays counted after it has
    // been merged into a larger one.
    long long spent_ = 0;
};

// ---- the walk ----

struct Frame {
    Ref node;
    Kind kind;
    // Left empty for a leaf, which is how translate decides between calling leaf and going down.
    std::vector<Ref> operands;
    size_t done = 0;  // operands translated so far
    Ref result;       // the first operand's automaton, or the concatenation so far
};

// The operand nodes of a node, in the order their automata are built.
bool expand(Frame& f) {
    PyObject* node = f.node.get();
    // Each operand gets a reference of its own, so the walk does not depend on the node keeping
    // its fields unchanged while automata are built.
    auto push = [&](PyObject* o) { f.operands.push_back(Ref::borrow(field(o))); };
    switch (f.kind) {
        case Kind::Complement:
            push(as<ComplementCharSetASTObject>(node)->_char_set);
            break;
        case Kind::Chain:
            push(as<CharSetASTObject>(node)->_preceding);
            push(as<CharSetASTObject>(node)->_next);
            break;
        case Kind::Or:
            push(as<RegexBinaryASTObject>(node)->_left);
            push(as<RegexBinaryASTObject>(node)->_right);
            break;
        case Kind::Star:
        case Kind::Plus:
        case Kind::Optional:
            push(as<RegexUnaryASTObject>(node)->_regex);
            break;
        case Kind::Repeat:
            push(as<RepeatPatternASTObject>(node)->_regex);
            break;
        case Kind::Concatenation: {
            Ref sequence = Ref::borrow(field(as<ConcatenationASTObject>(node)->_sequence));
            if (sequence.get() == Py_None) {
                native::err_none_subscript();
                return false;
            }
            if (!PyList_Check(sequence.get())) {
                native::err_expected("list", sequence.get());
                return false;
            }
            // An empty sequence must fail here: a frame without operands would otherwise be
            // treated as a leaf.
            if (PyList_GET_SIZE(sequence.get()) == 0) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return false;
            }
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence.get()); ++i)
                f.operands.push_back(Ref::borrow(PyList_GET_ITEM(sequence.get(), i)));
            break;
        }
        default:
            break;
    }
    return true;
}

// A leaf's automaton.
PyObject* leaf(PyObject* node, Kind kind) {
    switch (kind) {
        case Kind::Char: {
            Ref ch = Ref::borrow(field(as<CharASTObject>(node)->_char));
            return get_word_automaton(ch.get());
        }
        case Kind::Constant: {
            Ref re = Ref::borrow(field(as<ConstantRegexASTObject>(node)->_re));
            Ref set = constant_chars(re.get());
            return set ? char_set_dfa(set.get()) : nullptr;
        }
        case Kind::Explicit: {
            Ref set = Ref::borrow(field(as<CharSetExplicitASTObject>(node)->_char_set));
            return char_set_dfa(set.get());
        }
        case Kind::Range:
            return range_dfa(node);
        default:
            PyErr_SetNone(PyExc_NotImplementedError);
            return nullptr;
    }
}

// Takes in the automaton of the next operand; returns the node's automaton once complete.
// `*complete` tells whether it is.
Ref combine(Frame& f, Ref operand, Budget& budget, bool* complete) {
    // i is the position of the operand that has just arrived. After the increment, done is the
    // position of the next one, which translate uses to open the next frame.
    size_t i = f.done++;
    *complete = f.done == f.operands.size();
    switch (f.kind) {
        case Kind::Concatenation:
            if (i == 0) {
                f.result = std::move(operand);
            } else {
                // Folds from the left, so a, b, c becomes (ab)c. Each intermediate result is
                // charged at once, two charges for three operands, and the fold stops as soon as
                // one exceeds the budget.
                f.result = Ref::steal(automaton_concatenation(f.result.get(), operand.get()));
                if (!f.result || !budget.spend(f.result.get())) return Ref();
            }
            // None stands for "not finished yet", because an empty Ref already means failure.
            // translate throws the None away.
            return *complete ? std::move(f.result) : Ref::none();
        case Kind::Chain:
        case Kind::Or:
            if (i == 0) {
                f.result = std::move(operand);
                return Ref::none();
            }
            return Ref::steal(union_of(f.result.get(), operand.get()));
        case Kind::Star:
            // The second argument selects the form of closure: 0 for star, 1 for plus, 2 for
            // optional.
            return Ref::steal(automaton_closure(operand.get(), 0));
        case Kind::Plus:
            return Ref::steal(automaton_closure(operand.get(), 1));
        case Kind::Optional:
            return Ref::steal(automaton_closure(operand.get(), 2));
        case Kind::Complement:
            return Ref::steal(complement_dfa(operand.get()));
        case Kind::Repeat:
            return Ref::steal(repeat_nfa(f.node.get(), operand.get()));
        default:
            PyErr_SetNone(PyExc_NotImplementedError);
            return Ref();
    }
}

// Pushes a node's frame with its operands filled in, or fails with nothing built for that node.
// The size checks come last since the fold check needs the operands that expand collects.
bool open_frame(std::vector<Frame>& stack, PyObject* node, Budget& budget) {
    if (!native::element_is(node, &RegexASTType)) return false;
    Kind kind = kind_of(node);
    if (kind == Kind::Abstract) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return false;
    }
    // Asked before the push, while the top of the stack is still the node's parent.
    bool chain_top = heads_union_chain(kind, stack);
    stack.push_back(Frame{Ref::borrow(node), kind, {}, 0, Ref()});
    if (!expand(stack.back())) return false;
    if (chain_top && !budget.union_chain(node)) return false;
    return kind != Kind::Concatenation || budget.fold(stack.back().operands);
}

PyObject* translate(PyObject* root) {
    bool fallback = false;
    // A null result without the fallback flag is a real error and is passed on; only a null with
    // the flag set leads to the walk below.
    PyObject* native = translate_native(root, &fallback);
    if (native || !fallback) return native;
    // Many states, tables and automata, none of them garbage while the translation runs.
    native::GcPause gc;
    std::vector<Frame> stack;
    Budget budget;
    if (!open_frame(stack, root, budget)) return nullptr;
    Ref value;  // the automaton of the frame just closed
    // An empty value means going down, a set one means a child has just closed. For the
    // concatenation ab: its frame opens, a is built and closed, combine keeps it, b is built and
    // closed, combine joins the two, and the last pop returns the result.
    while (true) {
        // Fetched anew on each turn, because open_frame pushes onto the vector and may move the
        // frames. That is why each successful open_frame is followed by continue, with no further
        // use of f.
        Frame& f = stack.back();
        if (!value) {
            if (f.operands.empty()) {
                value = Ref::steal(leaf(f.node.get(), f.kind));
                if (!value || !budget.spend(value.get())) return nullptr;
            } else {
                if (!open_frame(stack, f.operands[f.done].get(), budget)) return nullptr;
                continue;
            }
        } else {
            bool complete;
            value = combine(f, std::move(value), budget, &complete);
            if (!value) return nullptr;
            if (!complete) {
                // Clears the None placeholder; otherwise the next turn would take it for the
                // finished automaton of a child.
                value = Ref();
                if (!open_frame(stack, f.operands[f.done].get(), budget)) return nullptr;
                continue;
            }
            // a fold's results were counted as they were made
            if (f.kind != Kind::Concatenation && !budget.spend(value.get())) return nullptr;
        }
        stack.pop_back();
        if (stack.empty()) return value.release();
    }
}

}  // namespace

Kind node_kind(PyObject* node) { return kind_of(node); }

// Borrows expand through a temporary frame. The kind must be the node's own, as node_kind gives
// it, because expand casts the node by it without a check. On failure *out is left as it was; on
// success its old contents are replaced.
bool node_operands(PyObject* node, Kind kind, std::vector<Ref>* out) {
    Frame f{Ref::borrow(node), kind, {}, 0, Ref()};
    if (!expand(f)) return false;
    *out = std::move(f.operands);
    return true;
}

// The code points of a namespace text (`digits`, `printable`, ...): 1, or 0 when the name
// is bound to something else than an exact str, -1 when it is not bound (error set).
int text_code_points(PyObject* name, std::vector<Py_UCS4>* out) {
    Ref text = global(name);
    if (!text) return -1;
    // A str subclass can define its own iteration, so its code points need not match the
    // characters that the set route would collect.
    if (!PyUnicode_CheckExact(text.get())) return 0;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    // Appends to what *out already holds, which lets class_code_points gather digits and letters
    // in one vector.
    out->reserve(out->size() + static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out->push_back(PyUnicode_READ_CHAR(text.get(), i));
    return 1;
}

// The code points of a predefined class, as the class's set computes them: 1, 0 when a
// class text is no exact str (the set route reads it), -1 with an error.
int class_code_points(PyObject* re, std::vector<Py_UCS4>* out) {
    auto is = [&](const char* text) {
        return PyUnicode_Check(re) && PyUnicode_CompareWithASCIIString(re, text) == 0;
    };
    // Sorts and removes duplicates over the whole vector, including anything it held before the
    // call. The sorted order is what minus needs for its first argument.
    auto read = [&](PyObject* name, std::vector<Py_UCS4>* into) {
        int r = text_code_points(name, into);
        std::sort(into->begin(), into->end());
        into->erase(std::unique(into->begin(), into->end()), into->end());
        return r;
    };
    // set_difference requires both inputs sorted. drop is sorted here, but from must arrive
    // sorted, as read leaves it.
    auto minus = [](std::vector<Py_UCS4>& from, std::vector<Py_UCS4> drop) {
        std::sort(drop.begin(), drop.end());
        std::vector<Py_UCS4> kept;
        std::set_difference(from.begin(), from.end(), drop.begin(), drop.end(), std::back_inserter(kept));
        from.swap(kept);
    };
    if (is("\\d")) return read(NATIVE_STR("digits"), out);
    if (is("\\s")) return read(NATIVE_STR("whitespace"), out);
    int r;
    // This result is neither sorted nor freed of duplicates, unlike the other classes: it is the
    // digits, then the letters, then the underscore.
    if (is("\\w")) {
        if ((r = text_code_points(NATIVE_STR("digits"), out)) <= 0 ||
            (r = text_code_points(NATIVE_STR("ascii_letters"), out)) <= 0)
            return r;
        out->push_back('_');
        return 1;
    }
    if ((r = read(NATIVE_STR("printable"), out)) <= 0) return r;
    std::vector<Py_UCS4> drop;
    if (is("\\D")) {
        r = text_code_points(NATIVE_STR("digits"), &drop);
    } else if (is("\\S")) {
        r = text_code_points(NATIVE_STR("whitespace"), &drop);
    } else if (is(".")) {
        // r still holds the 1 from reading `printable`, so the test below lets this case through.
        drop.push_back('\n');
    } else if ((r = text_code_points(NATIVE_STR("digits"), &drop)) > 0 &&
               (r = text_code_points(NATIVE_STR("ascii_letters"), &drop)) > 0) {
        // Reached only when both texts were read. Otherwise r carries the 0 or -1 to the return
        // below and nothing is subtracted.
        drop.push_back('_');
    }
    if (r <= 0) return r;
    minus(*out, std::move(drop));
    return 1;
}

// These four give other source files access to helpers that the unnamed namespace keeps local to
// this one.
Ref predefined_chars(PyObject* re) { return constant_chars(re); }
Ref range_chars(PyObject* node) { return range_set(node); }
bool range_bounds(PyObject* node, Py_UCS4* lo, Py_UCS4* hi) { return range_ends(node, lo, hi); }
bool repeat_bound(PyObject* bound, int32_t* out) { return bound_value(bound, out); }

// The template body is defined here, so these instantiations provide the functions that other
// source files link to. Each one matches an entry of slots in kind_of.
template PyObject* get_automaton<Kind::Char>(ASTObject*);
template PyObject* get_automaton<Kind::Constant>(ASTObject*);
template PyObject* get_automaton<Kind::Explicit>(ASTObject*);
template PyObject* get_automaton<Kind::Range>(ASTObject*);
template PyObject* get_automaton<Kind::Complement>(ASTObject*);
template PyObject* get_automaton<Kind::Chain>(ASTObject*);
template PyObject* get_automaton<Kind::Or>(ASTObject*);
template PyObject* get_automaton<Kind::Concatenation>(ASTObject*);
template PyObject* get_automaton<Kind::Star>(ASTObject*);
template PyObject* get_automaton<Kind::Plus>(ASTObject*);
template PyObject* get_automaton<Kind::Optional>(ASTObject*);
template PyObject* get_automaton<Kind::Repeat>(ASTObject*);

}  // namespace quelmor_detail
