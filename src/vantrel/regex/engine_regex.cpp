// Automata in normal form (one start state without incoming edges, one accepting state
// without outgoing ones) and their conversion to regex text by state elimination.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include "native/gc.hpp"
#include "vantrel/regex/engine_internal.hpp"

namespace engine {

namespace {

inline uint64_t pair_key(int p, int q) { return (uint64_t(uint32_t(p)) << 32) | uint32_t(q); }

// ---- normal form ----

int is_normalized_graph(const AutomatonGraph& g) {
    size_t n = g.ids.size();
    std::vector<std::vector<int>> next(n);
    for (const Edge& e : g.transitions) next[static_cast<size_t>(e.from)].push_back(e.to);
    for (const Edge& e : g.epsilons) next[static_cast<size_t>(e.from)].push_back(e.to);
    std::vector<char> seen(n, 0);
    std::vector<int> queue{g.start};
    seen[static_cast<size_t>(g.start)] = 1;
    for (size_t head = 0; head < queue.size(); ++head)
        for (int t : next[static_cast<size_t>(queue[head])])
            if (!seen[static_cast<size_t>(t)]) {
                seen[static_cast<size_t>(t)] = 1;
                queue.push_back(t);
            }
    // Ids that only edges name count as reached, as a list of reached ids would hold them.
    if (queue.size() < g.known) {
        PyErr_SetString(PyExc_ValueError, "unreachables states detected");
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

// The copy of id `i` made by the normalisation, or NULL with KeyError carrying the id.
PyObject* copy_of(const AutomatonGraph& g, const std::vector<Ref>& copies, int i) {
    PyObject* c = copies[static_cast<size_t>(i)].get();
    if (!c) native::err_key(g.ids[static_cast<size_t>(i)].get());
    return c;
}

// ---- labels ----

// A label is the UTF-8 of its text (lone surrogates passed through). Lengths in the rules
// below are in characters.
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

PyObject* text_of(const std::string& label) {
    return PyUnicode_DecodeUTF8(label.data(), static_cast<Py_ssize_t>(label.size()), "surrogatepass");
}

bool one_char(const std::string& s) {
    if (s.empty() || s.size() > 4) return false;
    size_t chars = 0;
    for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
    return chars == 1;
}

// "x" -> "x?", "xy" -> "(xy)?", "" stays "".
std::string made_optional(const std::string& s) {
    if (s.empty()) return s;
    if (one_char(s)) return s + "?";
    return "(" + s + ")?";
}

// The labels of the edges, keyed by (from, to) in order of first entry.
struct Labels {
    std::vector<std::pair<int, int>> pairs;
    std::vector<std::string> texts;
    std::unordered_map<uint64_t, size_t> where;

    std::string* find(int p, int q) {
        auto it = where.find(pair_key(p, q));
        return it == where.end() ? nullptr : &texts[it->second];
    }
    std::string& add(int p, int q) {
        where.emplace(pair_key(p, q), texts.size());
        pairs.emplace_back(p, q);
        return texts.emplace_back();
    }
};

// Parallel symbols join with "|", and every label holding a "|" is wrapped once more after
// each symbol.
bool build_labels(const AutomatonGraph& g, Labels* labels) {
    std::string symbol;
    for (const Edge& e : g.transitions) {
        if (!utf8_text(g.symbols[static_cast<size_t>(e.symbol)].get(), &symbol)) return false;
        std::string* label = labels->find(e.from, e.to);
        if (!label) {
            label = &labels->add(e.from, e.to);
            *label = symbol;
        } else {
            *label += '|';
            *label += symbol;
        }
        if (label->find('|') != std::string::npos) *label = "(" + *label + ")";
    }
    return true;
}

Ref pair_of(const AutomatonGraph& g, int p, int q) {
    return Ref::steal(PyTuple_Pack(2, g.ids[static_cast<size_t>(p)].get(), g.ids[static_cast<size_t>(q)].get()));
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

// The regex text of a normalised automaton; NULL with an exception set.
PyObject* eliminate(const AutomatonGraph& g) {
    Labels labels;
    if (!build_labels(g, &labels)) return nullptr;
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

    // An edge's text on a path: its label, made optional when it is also an epsilon edge or
    // the label is exactly "()".
    auto path_text = [&](int p, int q) {
        const std::string* label = labels.find(p, q);
        std::string text = label ? *label : std::string();
        return (text == "()" || is_eps(p, q)) ? made_optional(text) : text;
    };

    std::vector<std::string> out_texts;
    while (!order.empty()) {
        int c = order.back();
        order.pop_back();
        std::string loop;
        if (const std::string* self = labels.find(c, c)) {
            if (one_char(*self)) loop = *self + "*";
            else if (!self->empty()) loop = "(" + *self + ")*";
        }
        std::vector<int>& ins = pred[static_cast<size_t>(c)];
        std::vector<int>& outs = succ[static_cast<size_t>(c)];
        out_texts.assign(outs.size(), std::string());
        for (size_t k = 0; k < outs.size(); ++k)
            if (outs[k] != c) out_texts[k] = path_text(c, outs[k]);
        for (int p : ins) {
            if (p == c) continue;
            std::string in = path_text(p, c) + loop;
            for (size_t k = 0; k < outs.size(); ++k) {
                int s = outs[k];
                if (s == c) continue;
                if (std::string* old = labels.find(p, s)) {
                    std::string joined;
                    joined.reserve(old->size() + in.size() + out_texts[k].size() + 3);
                    joined += '(';
                    joined += *old;
                    joined += '|';
                    joined += in;
                    joined += out_texts[k];
                    joined += ')';
                    *old = std::move(joined);
                } else {
                    labels.add(p, s) = in + out_texts[k];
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
        if (std::string* label = labels.find(g.start, final_id)) {
            if (is_eps(g.start, final_id)) *label = one_char(*label) ? *label + "?" : "(" + *label + ")?";
            return text_of(*label);
        }
        if (is_eps(g.start, final_id)) return PyUnicode_FromStringAndSize(nullptr, 0);
    }
    PyErr_SetString(PyExc_ValueError, "the given automaton is empty");
    return nullptr;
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
        Ref start_name = Ref::steal(PyUnicode_FromFormat("normalized-start-%S", g.ids[size_t(g.start)].get()));
        if (!start_name) return nullptr;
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
        if (!final_name) return nullptr;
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
            Ref text = Ref::steal(text_of(labels.texts[k]));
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
        if (normal < 0) return nullptr;
        if (!normal && !(subject = Ref::steal(normalize(automaton)))) return nullptr;
        AutomatonGraph g;
        if (g.read(as_automaton(subject.get())) < 0) return nullptr;
        return eliminate(g);
    });
}

}  // namespace engine
