// Automata in normal form (one start state without incoming edges, one accepting state
// without outgoing ones) and their conversion to regex text by state elimination.
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include "native/gc.hpp"
#include "native/notes.hpp"
#include "vantrel/regex/engine_internal.hpp"

namespace engine {

namespace {

inline uint64_t pair_key(int p, int q) { return (uint64_t(uint32_t(p)) << 32) | uint32_t(q); }

// ---- normal form ----

// The ids reached from `from` over edges (transitions and epsilon transitions), followed
// forward, or backward when `forward` is false; `*count` is how many.
std::vector<char> reached_from(const AutomatonGraph& g, int from, bool forward, size_t* count = nullptr) {
    size_t n = g.ids.size();
    std::vector<std::vector<int>> next(n);
    for (const auto* edges : {&g.transitions, &g.epsilons})
        for (const Edge& e : *edges) {
            if (forward) next[static_cast<size_t>(e.from)].push_back(e.to);
            else next[static_cast<size_t>(e.to)].push_back(e.from);
        }
    std::vector<char> seen(n, 0);
    std::vector<int> queue{from};
    seen[static_cast<size_t>(from)] = 1;
    for (size_t head = 0; head < queue.size(); ++head)
        for (int t : next[static_cast<size_t>(queue[head])])
            if (!seen[static_cast<size_t>(t)]) {
                seen[static_cast<size_t>(t)] = 1;
                queue.push_back(t);
            }
    if (count) *count = queue.size();
    return seen;
}

constexpr const char* kUnreachable = "unreachables states detected";

int is_normalized_graph(const AutomatonGraph& g) {
    size_t reached = 0;
    reached_from(g, g.start, true, &reached);
    // Ids that only edges name count as reached, as a list of reached ids would hold them.
    if (reached < g.known) {
        PyErr_SetString(PyExc_ValueError, kUnreachable);
        return -1;
    }

    std::unordered_set<int> reached_finals;
    auto accepts = [&](int i, int* out) {
        PyObject* s = g.state(i);
        if (!s) return false;
        *out = as_state(s)->_is_accept;
        return true;
    };
    int accept = 0;
    for (const Edge& e : g.transitions) {
        if (e.to == g.start) return 0;
        if (!accepts(e.from, &accept)) return -1;
        if (accept) return 0;
        if (!accepts(e.to, &accept)) return -1;
        if (accept) reached_finals.insert(e.to);
    }
    for (const EpsilonSource& src : g.epsilon_sources) {
        if (!accepts(src.from, &accept)) return -1;
        if (accept) return 0;
        for (size_t k = src.begin; k < src.end; ++k) {
            int t = g.epsilons[k].to;
            if (t == g.start) return 0;
            if (!accepts(t, &accept)) return -1;
            if (accept) reached_finals.insert(t);
        }
    }
    return reached_finals.size() == 1 ? 1 : 0;
}

// `name`, or when a state of the automaton already has that id, `name` with as many "'"
// appended as make it unused: a new state must not merge with one of the automaton's (the
// completion names its fault state by the digest of all ids, which is the digest of the
// accepting ids when every other state accepts).
Ref unused_id(PyObject* taken, Ref name) {
    for (;;) {
        int in = PySet_Contains(taken, name.get());
        if (in < 0) return Ref();
        if (!in) return name;
        name = Ref::steal(PyUnicode_FromFormat("%U'", name.get()));
        if (!name) return Ref();
    }
}

// The copy of id `i` made by the normalisation, or NULL with KeyError carrying the id.
PyObject* copy_of(const AutomatonGraph& g, const std::vector<Ref>& copies, int i) {
    PyObject* c = copies[static_cast<size_t>(i)].get();
    if (!c) native::err_key(g.ids[static_cast<size_t>(i)].get());
    return c;
}

// ---- labels ----

// A symbol's text as UTF-8 (lone surrogates passed through).
bool utf8_text(PyObject* s, std::string* out) {
    if (!PyUnicode_Check(s)) {
        native::err_expected("str", s);
        return false;
    }
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) {
        out->assign(p, static_cast<size_t>(n));
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    Ref b = Ref::steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!b) return false;
    out->assign(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
    return true;
}

// Label texts, which elimination builds by joining earlier labels and grows exponentially
// in the worst case. A text is a node that joins two others or holds a piece, so joining
// copies nothing; only the texts handed out are written out in full.
class Texts {
public:
    using Id = uint32_t;

    Texts() {
        empty = piece("");
        lp = piece("(");
        rp = piece(")");
        bar = piece("|");
        star = piece("*");
        question = piece("?");
        rp_star = piece(")*");
        rp_question = piece(")?");
    }

    Id piece(std::string text) {
        uint64_t chars = 0;
        for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
        bool has_bar = text.find('|') != std::string::npos;
        uint64_t bytes = text.size();
        pieces_.push_back(std::move(text));
        nodes_.push_back(Node{0, 0, static_cast<int64_t>(pieces_.size() - 1), bytes, chars, has_bar});
        return static_cast<Id>(nodes_.size() - 1);
    }

    Id cat(Id a, Id b) {
        if (!nodes_[a].chars) return b;
        if (!nodes_[b].chars) return a;
        const Node &x = nodes_[a], &y = nodes_[b];
        nodes_.push_back(Node{a, b, -1, x.bytes + y.bytes, x.chars + y.chars, x.has_bar || y.has_bar});
        return static_cast<Id>(nodes_.size() - 1);
    }
    template <class... More>
    Id cat(Id a, Id b, More... more) {
        return cat(cat(a, b), more...);
    }

    uint64_t chars(Id t) const { return nodes_[t].chars; }
    bool has_bar(Id t) const { return nodes_[t].has_bar; }
    bool is(Id t, std::string_view text) const { return nodes_[t].bytes == text.size() && str(t) == text; }

    // The whole text. A node met again is copied from where it was first written out, so
    // the work is one step per node plus the copying of the bytes.
    std::string str(Id t) const {
        std::string out;
        out.reserve(nodes_[t].bytes);  // never reallocated below: copies may read `out` itself
        std::unordered_map<Id, size_t> written;
        std::vector<Id> todo{t};
        while (!todo.empty()) {
            Id id = todo.back();
            todo.pop_back();
            const Node& n = nodes_[id];
            if (n.piece >= 0) {
                out += pieces_[static_cast<size_t>(n.piece)];
                continue;
            }
            auto [at, first] = written.emplace(id, out.size());
            if (!first) {
                out.append(out.data() + at->second, n.bytes);
                continue;
            }
            todo.push_back(n.right);
            todo.push_back(n.left);
        }
        return out;
    }

    PyObject* text_of(Id t) const {
        std::string s = str(t);
        return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    }

    // "x" -> "x?", "xy" -> "(xy)?", "" stays "".
    Id optional(Id t) {
        if (!chars(t)) return t;
        return chars(t) == 1 ? cat(t, question) : cat(lp, t, rp_question);
    }

    Id empty, lp, rp, bar, star, question, rp_star, rp_question;

private:
    struct Node {
        Id left, right;
        int64_t piece;  // index into pieces_, or -1 for a join of left and right
        uint64_t bytes, chars;
        bool has_bar;
    };
    std::vector<Node> nodes_;
    std::vector<std::string> pieces_;
};

// The labels of the edges, keyed by (from, to) in order of first entry.
struct Labels {
    Texts texts;
    std::vector<std::pair<int, int>> pairs;
    std::vector<Texts::Id> ids;
    std::unordered_map<uint64_t, size_t> where;

    Texts::Id* find(int p, int q) {
        auto it = where.find(pair_key(p, q));
        return it == where.end() ? nullptr : &ids[it->second];
    }
    void add(int p, int q, Texts::Id text) {
        where.emplace(pair_key(p, q), ids.size());
        pairs.emplace_back(p, q);
        ids.push_back(text);
    }
};

// Parallel symbols join with "|", and every label holding a "|" is wrapped once more after
// each symbol.
bool build_labels(const AutomatonGraph& g, Labels* labels) {
    Texts& t = labels->texts;
    std::unordered_map<PyObject*, Texts::Id> pieces;  // one piece per symbol object
    std::string text;
    for (const Edge& e : g.transitions) {
        PyObject* symbol = g.symbols[static_cast<size_t>(e.symbol)].get();
        auto known = pieces.find(symbol);
        if (known == pieces.end()) {
            if (!utf8_text(symbol, &text)) return false;
            known = pieces.emplace(symbol, t.piece(text)).first;
        }
        Texts::Id* label = labels->find(e.from, e.to);
        Texts::Id joined = label ? t.cat(*label, t.bar, known->second) : known->second;
        if (t.has_bar(joined)) joined = t.cat(t.lp, joined, t.rp);
        if (label) *label = joined;
        else labels->add(e.from, e.to, joined);
    }
    return true;
}

Ref pair_of(const AutomatonGraph& g, int p, int q) {
    return Ref::steal(PyTuple_Pack(2, g.ids[static_cast<size_t>(p)].get(), g.ids[static_cast<size_t>(q)].get()));
}

// ---- the language of the empty word alone ----

// Whether the accepting state is reached and no transition on a symbol lies on a path from
// the start to it: the language holds the empty word and nothing else.
bool only_empty_word(const AutomatonGraph& g, int final_id) {
    std::vector<char> from_start = reached_from(g, g.start, true);
    if (!from_start[static_cast<size_t>(final_id)]) return false;
    std::vector<char> to_final = reached_from(g, final_id, false);
    for (const Edge& e : g.transitions)
        if (from_start[static_cast<size_t>(e.from)] && to_final[static_cast<size_t>(e.to)]) return false;
    return true;
}

// The dialect has no empty regex text, so the language of the empty word alone is written as
// a repetition {0,0} of one character: the automaton's own symbol when it has one the dialect
// can write alone (letters and digits before other characters, whitespace last, then the
// smallest code point; a special character escaped; never a backslash, which would escape the
// "{"), else "a".
bool empty_word_spelling(PyObject* alphabet, std::string* out) {
    static const std::string_view special = "()[]{}-*+?^|.,";
    static const std::string_view whitespace = " \t\n\r\x0b\x0c";
    int best_rank = 3;
    char best = 'a';
    if (alphabet && PyAnySet_Check(alphabet)) {
        Ref it = Ref::steal(PyObject_GetIter(alphabet));
        if (!it) return false;
        while (Ref symbol = Ref::steal(PyIter_Next(it.get()))) {
            if (!PyUnicode_Check(symbol.get()) || PyUnicode_GET_LENGTH(symbol.get()) != 1) continue;
            Py_UCS4 c = PyUnicode_READ_CHAR(symbol.get(), 0);
            bool printable = (c >= 0x20 && c < 0x7f) || whitespace.find(static_cast<char>(c)) != std::string_view::npos;
            if (c >= 0x80 || !printable || c == '\\') continue;
            int rank = whitespace.find(static_cast<char>(c)) != std::string_view::npos ? 2
                       : std::isalnum(static_cast<int>(c))                             ? 0
                                                                                       : 1;
            if (rank < best_rank || (rank == best_rank && static_cast<char>(c) < best)) {
                best_rank = rank;
                best = static_cast<char>(c);
            }
        }
        if (PyErr_Occurred()) return false;
    }
    out->clear();
    if (special.find(best) != std::string_view::npos) *out += '\\';
    *out += best;
    *out += "{0,0}";
    return true;
}

PyObject* empty_word_text(PyObject* alphabet) {
    std::string text;
    if (!empty_word_spelling(alphabet, &text)) return nullptr;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- state elimination ----

void erase_one(std::vector<int>& v, int x) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == x) {
            v[i] = v.back();
            v.pop_back();
            return;
        }
}

// The regex text of a normalised automaton whose symbols are `alphabet`; NULL with an
// exception set.
PyObject* eliminate(const AutomatonGraph& g, PyObject* alphabet) {
    Labels labels;
    if (!build_labels(g, &labels)) return nullptr;
    Texts& t = labels.texts;
    std::unordered_set<uint64_t> eps;
    for (const Edge& e : g.epsilons) eps.insert(pair_key(e.from, e.to));
    auto is_eps = [&](int p, int q) { return eps.count(pair_key(p, q)) != 0; };

    // pred / succ hold the neighbours not yet eliminated; an edge exists while it has a label
    // or is an epsilon transition, so each pair enters a list once.
    size_t n = g.ids.size();
    std::vector<std::vector<int>> pred(n), succ(n);
    std::unordered_set<uint64_t> edges;
    auto link = [&](const Edge& e) {
        if (!edges.insert(pair_key(e.from, e.to)).second) return;
        succ[static_cast<size_t>(e.from)].push_back(e.to);
        pred[static_cast<size_t>(e.to)].push_back(e.from);
    };
    for (const Edge& e : g.transitions) link(e);
    for (const Edge& e : g.epsilons) link(e);

    std::vector<int> order;
    int final_id = -1;
    for (size_t i = 0; i < g.known; ++i) {
        if (as_state(g.states[i].get())->_is_accept) final_id = static_cast<int>(i);
        else if (static_cast<int>(i) != g.start) order.push_back(static_cast<int>(i));
    }
    // Elimination would give "" or a union of empty texts, neither of which reads back.
    if (final_id >= 0 && only_empty_word(g, final_id)) return empty_word_text(alphabet);

    // An edge's text on a path: its label, made optional when it is also an epsilon edge or
    // the label is exactly "()".
    auto path_text = [&](int p, int q) {
        const Texts::Id* label = labels.find(p, q);
        Texts::Id text = label ? *label : t.empty;
        return (t.is(text, "()") || is_eps(p, q)) ? t.optional(text) : text;
    };

    // An empty side of an alternative (a path of epsilon moves) is written as the empty
    // word's text, since the dialect has no empty alternative; a union of two empty paths is
    // empty itself.
    std::string spelling;
    if (!empty_word_spelling(alphabet, &spelling)) return nullptr;
    const Texts::Id empty_word = t.piece(std::move(spelling));
    auto alternative = [&](Texts::Id text) { return t.chars(text) ? text : empty_word; };

    std::vector<Texts::Id> out_texts;
    while (!order.empty()) {
        int c = order.back();
        order.pop_back();
        Texts::Id loop = t.empty;
        if (const Texts::Id* self = labels.find(c, c)) {
            if (t.chars(*self) == 1) loop = t.cat(*self, t.star);
            else if (t.chars(*self)) loop = t.cat(t.lp, *self, t.rp_star);
        }
        std::vector<int>& ins = pred[static_cast<size_t>(c)];
        std::vector<int>& outs = succ[static_cast<size_t>(c)];
        out_texts.assign(outs.size(), t.empty);
        for (size_t k = 0; k < outs.size(); ++k)
            if (outs[k] != c) out_texts[k] = path_text(c, outs[k]);
        for (int p : ins) {
            if (p == c) continue;
            Texts::Id in = t.cat(path_text(p, c), loop);
            for (size_t k = 0; k < outs.size(); ++k) {
                int s = outs[k];
                if (s == c) continue;
                Texts::Id path = t.cat(in, out_texts[k]);
                if (Texts::Id* old = labels.find(p, s)) {
                    if (t.chars(*old) || t.chars(path))
                        *old = t.cat(t.lp, alternative(*old), t.bar, alternative(path), t.rp);
                } else {
                    labels.add(p, s, path);
                }
                if (edges.insert(pair_key(p, s)).second) {
                    succ[static_cast<size_t>(p)].push_back(s);
                    pred[static_cast<size_t>(s)].push_back(p);
                }
            }
        }
        for (int p : ins)
            if (p != c) erase_one(succ[static_cast<size_t>(p)], c);
        for (int s : outs)
            if (s != c) erase_one(pred[static_cast<size_t>(s)], c);
        ins.clear();
        outs.clear();
    }

    if (final_id >= 0) {
        if (const Texts::Id* label = labels.find(g.start, final_id)) {
            Texts::Id text = *label;
            if (is_eps(g.start, final_id))
                text = t.chars(text) == 1 ? t.cat(text, t.question) : t.cat(t.lp, text, t.rp_question);
            return t.text_of(text);
        }
        if (is_eps(g.start, final_id)) return PyUnicode_FromStringAndSize(nullptr, 0);
    }
    PyErr_SetString(PyExc_ValueError, "the given automaton is empty");
    return nullptr;
}

// Explains the refusal of states the start cannot reach: determinisation from the start makes
// only the states it reaches, and a new start with an epsilon move gets one road there.
void note_unreachable(PyObject* automaton) {
    native::note_raised_by([&](PyObject* e) -> std::string {
        if (!Py_IS_TYPE(e, reinterpret_cast<PyTypeObject*>(PyExc_ValueError))) return "";
        Ref args = Ref::steal(PyObject_GetAttrString(e, "args"));
        if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) return "";
        PyObject* text = PyTuple_GET_ITEM(args.get(), 0);
        if (!PyUnicode_Check(text) || PyUnicode_CompareWithASCIIString(text, kUnreachable) != 0) return "";
        PyObject* epsilons = as_automaton(automaton)->_epsilons;
        bool moves = PyObject_TypeCheck(automaton, automata.NFA) && epsilons && PyDict_Check(epsilons) &&
                     PyDict_GET_SIZE(epsilons) > 0;
        std::string note =
            "GetRegex reads an automaton from its start state, and this one has states the start cannot "
            "reach (the reversal of a compiled DFA has one: its dead state). ";
        // Without epsilon moves, to_deterministic copies every state as it is.
        note += moves ? "Determinising it keeps only the states its start reaches, and its language: "
                        "GetRegex(a.to_deterministic())."
                      : "Determinising it from a new start keeps only the states its start reaches, and its "
                        "language: GetRegex(Automaton.Union({a}).to_deterministic()).";
        return note;
    });
}

// Runs `body`, turning an exhausted allocation into MemoryError.
template <class R, class F>
R guarded(R failure, F body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    }
    return failure;
}

}  // namespace

int is_normalized(PyObject* automaton) {
    return guarded(-1, [&] {
        AutomatonGraph g;
        if (g.read(as_automaton(automaton)) < 0) return -1;
        return is_normalized_graph(g);
    });
}

PyObject* normalize(PyObject* automaton) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        native::GcPause pause;  // a state copy per state, no cycles
        AutomatonGraph g;
        if (g.read(as_automaton(automaton)) < 0) return nullptr;
        Ref alphabet = held(as_automaton(automaton)->_alphabet);
        Ref taken = Ref::steal(PySet_New(nullptr));
        if (!taken) return nullptr;
        for (const Ref& id : g.ids)
            if (PySet_Add(taken.get(), id.get()) < 0) return nullptr;
        Ref start_name = Ref::steal(PyUnicode_FromFormat("normalized-start-%S", g.ids[size_t(g.start)].get()));
        if (!start_name || !(start_name = unused_id(taken.get(), std::move(start_name)))) return nullptr;
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(automata.NFA),
                                                             start_name.get(), start_name.get(), alphabet.get(),
                                                             nullptr));
        if (!result) return nullptr;
        AutomatonObject* nfa = as_automaton(result.get());

        std::vector<Ref> copies(g.ids.size());
        Ref finals = Ref::steal(PyList_New(0));  // (id, index) pairs, sorted by id below
        if (!finals) return nullptr;
        bool any_final = false;
        for (size_t i = 0; i < g.known && !any_final; ++i) any_final = as_state(g.states[i].get())->_is_accept;
        if (!any_final) {
            PyErr_SetString(PyExc_ValueError, "Automaton must have at least one final state");
            return nullptr;
        }
        for (size_t i = 0; i < g.known; ++i) {
            StateObject* s = as_state(g.states[i].get());
            Ref value = held(s->_value);
            if (!(copies[i] = new_state(g.ids[i].get(), value.get(), false))) return nullptr;
            if (s->_is_accept) {
                Ref entry = Ref::steal(Py_BuildValue("(On)", g.ids[i].get(), static_cast<Py_ssize_t>(i)));
                if (!entry || PyList_Append(finals.get(), entry.get()) < 0) return nullptr;
            }
        }
        if (PyList_Sort(finals.get()) < 0) return nullptr;

        const NFAOps* ops = reinterpret_cast<const NFAOps*>(nfa->ops);
        Ref new_start = held(nfa->_start_state);
        PyObject* old_start = copy_of(g, copies, g.start);
        if (!old_start || ops->add_epsilon_transition(nfa, new_start.get(), old_start) < 0) return nullptr;
        for (const Edge& e : g.transitions) {
            PyObject* from = copy_of(g, copies, e.from);
            PyObject* to = from ? copy_of(g, copies, e.to) : nullptr;
            if (!to || ops->base.add_transition(nfa, from, to, g.symbols[size_t(e.symbol)].get()) < 0)
                return nullptr;
        }
        for (const Edge& e : g.epsilons) {
            PyObject* from = copy_of(g, copies, e.from);
            PyObject* to = from ? copy_of(g, copies, e.to) : nullptr;
            if (!to || ops->add_epsilon_transition(nfa, from, to) < 0) return nullptr;
        }

        std::string joined;
        Py_ssize_t nfinals = PyList_GET_SIZE(finals.get());
        for (Py_ssize_t k = 0; k < nfinals; ++k) {
            PyObject* id = PyTuple_GET_ITEM(PyList_GET_ITEM(finals.get(), k), 0);
            if (!PyUnicode_Check(id)) {
                native::err_expected("str", id);
                return nullptr;
            }
            if (!native::append_utf8(joined, id)) return nullptr;
        }
        Ref final_name = Ref::steal(sha256.hexdigest(joined));
        if (!final_name || !(final_name = unused_id(taken.get(), std::move(final_name)))) return nullptr;
        Ref final_state = new_state(final_name.get(), final_name.get(), true);
        if (!final_state) return nullptr;
        for (Py_ssize_t k = 0; k < nfinals; ++k) {
            Py_ssize_t i = PyLong_AsSsize_t(PyTuple_GET_ITEM(PyList_GET_ITEM(finals.get(), k), 1));
            if (ops->add_epsilon_transition(nfa, copies[size_t(i)].get(), final_state.get()) < 0) return nullptr;
        }
        return result.release();
    });
}

PyObject* build_tags_for_regex_reduction(PyObject* automaton) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        AutomatonGraph g;
        Labels labels;
        if (g.read(as_automaton(automaton)) < 0 || !build_labels(g, &labels)) return nullptr;
        Ref tags = Ref::steal(PyDict_New());
        Ref epsilons = Ref::steal(PyList_New(0));
        if (!tags || !epsilons) return nullptr;
        for (size_t k = 0; k < labels.pairs.size(); ++k) {
            Ref key = pair_of(g, labels.pairs[k].first, labels.pairs[k].second);
            Ref text = Ref::steal(labels.texts.text_of(labels.ids[k]));
            if (!key || !text || PyDict_SetItem(tags.get(), key.get(), text.get()) < 0) return nullptr;
        }
        for (const Edge& e : g.epsilons) {
            Ref key = pair_of(g, e.from, e.to);
            if (!key || PyList_Append(epsilons.get(), key.get()) < 0) return nullptr;
        }
        return PyTuple_Pack(2, tags.get(), epsilons.get());
    });
}

PyObject* get_predecessors_and_successors(PyObject* automaton) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        AutomatonGraph g;
        if (g.read(as_automaton(automaton)) < 0) return nullptr;
        Ref predecessors = Ref::steal(PyDict_New());
        Ref successors = Ref::steal(PyDict_New());
        if (!predecessors || !successors) return nullptr;
        std::vector<Ref> pred_sets(g.ids.size()), succ_sets(g.ids.size());
        // The set of id `i` in `map`, made and entered when missing.
        auto set_of = [&](std::vector<Ref>& sets, PyObject* map, int i) -> PyObject* {
            Ref& s = sets[static_cast<size_t>(i)];
            if (!s && (!(s = Ref::steal(PySet_New(nullptr))) ||
                       PyDict_SetItem(map, g.ids[static_cast<size_t>(i)].get(), s.get()) < 0))
                return nullptr;
            return s.get();
        };
        auto add = [&](int from, int to) {
            PyObject* out = set_of(succ_sets, successors.get(), from);
            if (!out || PySet_Add(out, g.ids[static_cast<size_t>(to)].get()) < 0) return false;
            PyObject* in = set_of(pred_sets, predecessors.get(), to);
            return in && PySet_Add(in, g.ids[static_cast<size_t>(from)].get()) == 0;
        };
        for (const Edge& e : g.transitions)
            if (!add(e.from, e.to)) return nullptr;
        for (const EpsilonSource& src : g.epsilon_sources) {
            if (!set_of(succ_sets, successors.get(), src.from)) return nullptr;
            for (size_t k = src.begin; k < src.end; ++k)
                if (!add(src.from, g.epsilons[k].to)) return nullptr;
        }
        return PyTuple_Pack(2, predecessors.get(), successors.get());
    });
}

PyObject* get_regex(PyObject* automaton) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref subject = Ref::borrow(automaton);
        int normal = is_normalized(automaton);
        if (normal < 0) {
            note_unreachable(automaton);
            return nullptr;
        }
        if (!normal && !(subject = Ref::steal(normalize(automaton)))) return nullptr;
        AutomatonGraph g;
        if (g.read(as_automaton(subject.get())) < 0) return nullptr;
        Ref alphabet = held(as_automaton(automaton)->_alphabet);
        return eliminate(g, alphabet.get());
    });
}

}  // namespace engine
