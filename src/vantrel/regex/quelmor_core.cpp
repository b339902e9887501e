// The native regex core: a regex tree becomes its automaton, and then its minimal DFA, on
// integer-indexed C++ structures; a lexer's kinds become its scanner DFA the same way. Every
// node's automaton and every intermediate result of a fold is what the step-by-step
// translation builds (the same state ids, values, accept flags, transitions and epsilon
// moves; ids and content identifiers hashed from the same texts), and determinisation,
// completion and minimisation give what `to_deterministic`, `make_complete` and `minimize`
// give; Python objects are made only for the result and the states nested in its values.
// Orders that the step-by-step path takes from Python sets (the members of a union, the
// characters of a set, epsilon targets, the worklist) are fixed here: operands left to right,
// characters by code point, targets as they are added, subsets as they are found.
//
// The step-by-step path runs instead whenever a script could tell the difference: a node of
// a script class, a `sha256` replaced in the automaton module, a character that is not
// exactly a str, or any error on the way (the step-by-step path then raises it as it always
// did). The size limits are the only errors raised here.
#define VANTREL_QUELMOR_MODULE
#include <openssl/sha.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "vantrel/regex/quelmor.hpp"
#include "native/gc.hpp"
#include "vantrel/automaton/automaton_limits.hpp"

using native::Ref;

namespace quelmor_detail {

// What a fold must build at least, before it starts: each result holds the one before it
// (every state of a concatenation is the start, an eps key or an endpoint of a move, and all
// of them pass on), a new start and its epsilon move, and the copy of a character operand
// (its states are endpoints of its moves, so all pass on).
long long fold_minimum(const std::vector<Ref>& operands) {
    long long result = 0, total = 0;
    for (size_t i = 0; i < operands.size(); ++i) {
        long long least = 0;
        PyObject* o = operands[i].get();
        if (Py_TYPE(o) == &CharASTType) {
            PyObject* ch = field(as<CharASTObject>(o)->_char);
            if (PyUnicode_CheckExact(ch) && PyUnicode_GET_LENGTH(ch) > 0)
                least = 2 * static_cast<long long>(PyUnicode_GET_LENGTH(ch)) + 1;
        }
        if (i == 0) {
            result = least;
            continue;
        }
        result += 2 + least;
        total += result;
        if (total > kMaxTranslationSize) break;
    }
    return total;
}

namespace {

PyObject* automaton_dict = nullptr;  // the automaton module's namespace, held for the process
PyObject* standard_sha256 = nullptr;  // hashlib's sha256
unsigned long long native_runs = 0, fallback_runs = 0;
CreateDfaFn create_dfa = nullptr;

// ---- hashing, counted ----

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void append_hex(std::string& out, SHA256_CTX& ctx) {
    unsigned char d[32];
    SHA256_Final(d, &ctx);
    // two digits per byte from one table
    static const auto pairs = [] {
        std::array<char, 512> t{};
        const char* digits = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            t[2 * i] = digits[i >> 4];
            t[2 * i + 1] = digits[i & 15];
        }
        return t;
    }();
    size_t at = out.size();
    out.resize(at + 64);
    char* hex = out.data() + at;
    for (int i = 0; i < 32; ++i) std::memcpy(hex + 2 * i, pairs.data() + 2 * d[i], 2);
}

std::string hex_digest(std::string_view text) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, text.data(), text.size());
    native::count_digest(text.size());
    std::string out;
    append_hex(out, ctx);
    return out;
}

// Digests of texts that share a prefix: the prefix's blocks are hashed once.
class Prefixed {
public:
    explicit Prefixed(const std::string& prefix) {
        SHA256_Init(&ctx_);
        SHA256_Update(&ctx_, prefix.data(), prefix.size());
        native::digest_counters->bytes += prefix.size();
    }
    // Appends the digest of the prefix and `tail` to `out`.
    void append(std::string_view tail, std::string& out) const {
        SHA256_CTX ctx = ctx_;
        SHA256_Update(&ctx, tail.data(), tail.size());
        native::count_digest(tail.size());
        append_hex(out, ctx);
    }

private:
    SHA256_CTX ctx_;
};

// A long text fed in pieces.
class Stream {
public:
    Stream() { SHA256_Init(&ctx_); }
    void add(std::string_view piece) {
        SHA256_Update(&ctx_, piece.data(), piece.size());
        native::digest_counters->bytes += piece.size();
    }
    std::string hex() {
        ++native::digest_counters->digests;
        std::string out;
        append_hex(out, ctx_);
        return out;
    }

private:
    SHA256_CTX ctx_;
};
#pragma GCC diagnostic pop

// ---- the native automaton ----

struct NState {
    uint32_t id_at, id_size;  // the id's UTF-8 in the automaton's id buffer
    int value;                // index into the translation's value texts
    bool accept;
};

struct NTrans {
    int from, symbol, to;
};

struct NAut {
    bool dfa = false;
    std::vector<NState> states;  // in the order of _states_by_id
    std::string id_text;         // the ids, one after another
    int start = 0;
    std::vector<int> alphabet;   // symbol indices, each once
    std::vector<NTrans> trans;   // in table order
    std::vector<int> eps_keys;   // sources in the order of _epsilons
    std::vector<std::vector<int>> eps;  // per state: targets, each once, in order of entry
    std::vector<char> has_eps;
    bool complete = false;
    std::string ident;  // the content identifier, once computed

    std::string_view id(int i) const { return std::string_view(id_text.data() + states[i].id_at, states[i].id_size); }

    size_t size() const {
        size_t n = states.size() + trans.size();
        for (int k : eps_keys) n += eps[k].size();
        return n;
    }
};

using Aut = std::unique_ptr<NAut>;

// What failed: a Python error to hand over, or a reason to run the step-by-step path.
enum class Outcome { ok, error, fallback };

class Core {
public:
    // ---- symbols and values ----

    // The index of a one-character (or any) exact str symbol; -1: not representable.
    int symbol(PyObject* s) {
        if (!PyUnicode_CheckExact(s)) return -1;
        Py_UCS4 c = PyUnicode_GET_LENGTH(s) == 1 ? PyUnicode_READ_CHAR(s, 0) : kNoCode;
        if (c < by_code_.size()) {
            // Latin-1 characters are found by code point only, their UTF-8 written here
            if (by_code_[c] < 0) {
                char utf8[2] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
                by_code_[c] = static_cast<int>(symbol_texts_.size());
                symbol_texts_.push_back(c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string(utf8, 2));
                symbol_objects_.push_back(Ref::borrow(s));
            }
            return by_code_[c];
        }
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) {
            PyErr_Clear();
            return -1;
        }
        std::string text(p, static_cast<size_t>(n));
        auto found = symbol_index_.find(text);
        if (found != symbol_index_.end()) return found->second;
        int i = static_cast<int>(symbol_texts_.size());
        symbol_texts_.push_back(text);
        symbol_objects_.push_back(Ref::borrow(s));
        symbol_index_.emplace(std::move(text), i);
        return i;
    }

    // The symbol of one code point; -1: not representable (no error set).
    int code_symbol(Py_UCS4 c) {
        if (c < by_code_.size() && by_code_[c] >= 0) return by_code_[c];
        Ref text = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!text) {
            PyErr_Clear();
            return -1;
        }
        return symbol(text.get());
    }

    // The symbols of code points, in code-point order, each once; false: one is not representable.
    bool code_symbols(std::vector<Py_UCS4>& codes, std::vector<int>* out) {
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        out->reserve(codes.size());
        for (Py_UCS4 c : codes) {
            int s = code_symbol(c);
            if (s < 0) return false;
            out->emplace_back(s);
        }
        return true;
    }

    int value(std::string text) {
        values_.push_back(std::move(text));
        return static_cast<int>(values_.size()) - 1;
    }

    int fixed_value(const char* text) {
        auto found = fixed_values_.find(text);
        if (found != fixed_values_.end()) return found->second;
        int v = value(text);
        fixed_values_.emplace(text, v);
        return v;
    }

    // ---- building ----

    static int add_state(NAut& a, std::string_view id, int value, bool accept) {
        uint32_t at = static_cast<uint32_t>(a.id_text.size());
        a.id_text.append(id);
        return push_state(a, at, value, accept);
    }

    // A state whose id was just appended to the id buffer from `at` on.
    static int push_state(NAut& a, uint32_t at, int value, bool accept) {
        a.states.push_back({at, static_cast<uint32_t>(a.id_text.size() - at), value, accept});
        a.eps.emplace_back();
        a.has_eps.push_back(0);
        return static_cast<int>(a.states.size()) - 1;
    }

    static void refresh_complete(NAut& a) {
        a.complete = a.trans.size() == a.states.size() * a.alphabet.size();
    }

    static void put_epsilon(NAut& a, int from, int to) {
        if (!a.has_eps[from]) {
            a.has_eps[from] = 1;
            a.eps_keys.push_back(from);
        }
        std::vector<int>& t = a.eps[from];
        if (std::find(t.begin(), t.end(), to) == t.end()) t.push_back(to);
    }

    static void add_alphabet(NAut& a, const std::vector<int>& symbols, std::vector<char>& seen) {
        for (int s : symbols) {
            if (static_cast<size_t>(s) >= seen.size()) seen.resize(s + 1, 0);
            if (!seen[s]) {
                seen[s] = 1;
                a.alphabet.push_back(s);
            }
        }
    }

    // Maps an operand's state indices to the result's, registering each on first use.
    // The new id of an operand state is the digest of the prefix and its old id, or the old
    // id itself without a prefix; it is made when the state is registered.
    struct Relabel {
        NAut* result;
        const NAut* operand;
        std::unique_ptr<Prefixed> digest;
        std::vector<int> at;  // result index, or -1 until registered
        bool keep_accept;

        int adopt(int old) {
            if (at[old] >= 0) return at[old];
            const NState& s = operand->states[old];
            uint32_t from = static_cast<uint32_t>(result->id_text.size());
            if (digest)
                digest->append(operand->id(old), result->id_text);
            else
                result->id_text.append(operand->id(old));
            at[old] = push_state(*result, from, s.value, keep_accept && s.accept);
            return at[old];
        }
    };

    static Relabel relabel(NAut& result, const NAut& operand, const std::string* prefix, bool keep_accept) {
        Relabel r{&result, &operand, nullptr, std::vector<int>(operand.states.size(), -1), keep_accept};
        if (prefix) r.digest = std::make_unique<Prefixed>(*prefix);
        result.id_text.reserve(result.id_text.size() + operand.states.size() * 64);
        return r;
    }

    // add_transition and add_epsilon_transition on a result being built.
    static void link(Relabel& r, int from, int to, int symbol) {
        int f = r.adopt(from), t = r.adopt(to);
        r.result->trans.push_back({f, symbol, t});
        refresh_complete(*r.result);
    }

    static void link_epsilon(NAut& a, int from, int to) {
        put_epsilon(a, from, to);
        refresh_complete(a);
    }

    // ---- the content identifier ----

    // Sorts by key (least significant 11 bits first, six stable passes), then orders the
    // runs of equal keys by their whole text.
    template <class T>
    static void sort_keyed(std::vector<T>& v, std::vector<T>& scratch) {
        if (v.size() < 2048) {
            std::sort(v.begin(), v.end());
            return;
        }
        scratch.resize(v.size());
        uint32_t counts[1 << 11];
        for (int shift = 0; shift < 64; shift += 11) {
            std::fill(std::begin(counts), std::end(counts), 0);
            for (const T& x : v) ++counts[(x.key >> shift) & 0x7ff];
            uint32_t total = 0;
            for (uint32_t& c : counts) {
                uint32_t here = c;
                c = total;
                total += here;
            }
            for (const T& x : v) scratch[counts[(x.key >> shift) & 0x7ff]++] = x;
            v.swap(scratch);
        }
        for (size_t i = 0; i < v.size();) {
            size_t j = i + 1;
            while (j < v.size() && v[j].key == v[i].key) ++j;
            if (j - i > 1) std::sort(v.begin() + i, v.begin() + j);
            i = j;
        }
    }

    // A text of the canonical form, first ordered by its leading eight bytes as a number.
    struct Keyed {
        uint64_t key;
        std::string_view text;
        bool operator<(const Keyed& o) const { return key != o.key ? key < o.key : text < o.text; }
    };

    const std::string& identifier(NAut& a) {
        if (!a.ident.empty()) return a.ident;
        std::string& buffer = text_buffer_;
        std::vector<size_t>& ends = text_ends_;
        buffer.clear();
        ends.clear();
        auto sorted_join = [&](Stream& out) {
            std::vector<Keyed>& views = views_;
            views.clear();
            views.reserve(ends.size());
            size_t begin = 0;
            for (size_t end : ends) {
                uint64_t key = 0;
                for (size_t i = 0; i < 8; ++i)
                    key = (key << 8) | (begin + i < end ? static_cast<unsigned char>(buffer[begin + i]) : 0u);
                views.push_back({key, std::string_view(buffer.data() + begin, end - begin)});
                begin = end;
            }
            sort_keyed(views, radix_scratch_);
            std::string& piece = piece_;
            piece.clear();
            for (size_t i = 0; i < views.size(); ++i) {
                if (i) piece += '-';
                piece.append(views[i].text);
                if (piece.size() >= (1u << 16)) {
                    out.add(piece);
                    piece.clear();
                }
            }
            if (!piece.empty()) out.add(piece);
            buffer.clear();
            ends.clear();
        };
        Stream out;
        std::string head = "START: ";
        head += a.id(a.start);
        head += " STATES: ";
        out.add(head);
        for (size_t i = 0; i < a.states.size(); ++i) {
            buffer += a.id(static_cast<int>(i));
            buffer += a.states[i].accept ? " ACCEPTING: True" : " ACCEPTING: False";
            ends.push_back(buffer.size());
        }
        sorted_join(out);
        out.add(" TRANSITIONS: ");
        for (const NTrans& t : a.trans) {
            buffer += '(';
            buffer += a.id(t.from);
            buffer += ',';
            buffer += symbol_texts_[t.symbol];
            buffer += ") ---> ";
            buffer += a.id(t.to);
            ends.push_back(buffer.size());
        }
        sorted_join(out);
        out.add(" EPSILONS: ");
        std::vector<std::string_view> targets;
        for (int k : a.eps_keys) {
            buffer += a.id(k);
            buffer += " --e--> {";
            targets.clear();
            for (int t : a.eps[k]) targets.push_back(a.id(t));
            std::sort(targets.begin(), targets.end());
            for (size_t i = 0; i < targets.size(); ++i) {
                if (i) buffer += ',';
                buffer += targets[i];
            }
            buffer += '}';
            ends.push_back(buffer.size());
        }
        sorted_join(out);
        a.ident = out.hex();
        return a.ident;
    }

    // ---- the operations ----

    // start --c--> final for every character, by code point (`sorted`: already so, each once).
    Aut char_set(std::vector<int> chars, bool sorted = false) {
        if (!sorted) {
            std::sort(chars.begin(), chars.end(),
                      [&](int x, int y) { return symbol_texts_[x] < symbol_texts_[y]; });
            chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
        }
        Aut a = std::make_unique<NAut>();
        a->dfa = true;
        a->alphabet = chars;
        add_state(*a, "start", fixed_value("start"), false);
        for (int c : chars) {
            if (a->states.size() == 1) add_state(*a, "final", fixed_value("final"), true);
            a->trans.push_back({0, c, 1});
            refresh_complete(*a);
        }
        return a;
    }

    // The word DFA of a character node: start -> 0-w0 -> 1-w1 ..., accepting at its end.
    Aut word(PyObject* text) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        Aut a = std::make_unique<NAut>();
        a->dfa = true;
        std::vector<int> chars;
        std::vector<char> seen;
        for (Py_ssize_t i = 0; i < n; ++i) {
            int s = code_symbol(PyUnicode_READ_CHAR(text, i));
            if (s < 0) return nullptr;
            chars.push_back(s);
        }
        add_alphabet(*a, chars, seen);
        add_state(*a, "start", fixed_value("start"), n == 0);
        int last = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::string id = std::to_string(i) + "-" + symbol_texts_[chars[i]];
            int v = value(id);
            int s = add_state(*a, std::move(id), v, i == n - 1);
            a->trans.push_back({last, chars[i], s});
            refresh_complete(*a);
            last = s;
        }
        return a;
    }

    // Union of two automata (operands in this order).
    Aut union_of(NAut& first, NAut& second) {
        NAut* members[2] = {&first, &second};
        Aut r = std::make_unique<NAut>();
        std::vector<char> seen;
        for (NAut* m : members) add_alphabet(*r, m->alphabet, seen);
        std::string ids[2] = {identifier(first), identifier(second)};
        // Equal identifiers: one copy when the values agree too, else a copy of its own.
        bool shared = ids[0] == ids[1] && same_values(first, second);
        std::string prefixes[2] = {ids[0] + "-", ids[1] + (ids[0] == ids[1] && !shared ? "#1-" : "-")};
        std::vector<std::string> sorted(ids, ids + 2);
        std::sort(sorted.begin(), sorted.end());
        std::string start = hex_digest("UNION-" + sorted[0] + "-" + sorted[1]);
        int sv = value(start);
        add_state(*r, std::move(start), sv, false);
        for (int i = 0; i < (shared ? 1 : 2); ++i) {
            NAut& m = *members[i];
            // a shared copy holds the later member's values: equal texts
            Relabel c = relabel(*r, m, &prefixes[i], true);
            link_epsilon(*r, 0, c.adopt(m.start));
            for (const NTrans& t : m.trans) link(c, t.from, t.to, t.symbol);
            for (int k : m.eps_keys)
                for (int t : m.eps[k]) {
                    int f = c.adopt(k), to = c.adopt(t);
                    link_epsilon(*r, f, to);
                }
        }
        return r;
    }

    bool same_values(const NAut& a, const NAut& b) const {
        if (a.states.size() != b.states.size()) return false;
        std::unordered_map<std::string_view, int> by_id;
        for (size_t i = 0; i < a.states.size(); ++i) by_id.emplace(a.id(static_cast<int>(i)), a.states[i].value);
        for (size_t i = 0; i < b.states.size(); ++i) {
            auto found = by_id.find(b.id(static_cast<int>(i)));
            if (found == by_id.end() || values_[found->second] != values_[b.states[i].value]) return false;
        }
        return true;
    }

    Aut concatenation(NAut& first, NAut& second) {
        const std::string i1 = identifier(first), i2 = identifier(second);
        Aut r = std::make_unique<NAut>();
        std::vector<char> seen;
        add_alphabet(*r, first.alphabet, seen);
        add_alphabet(*r, second.alphabet, seen);
        std::string start = hex_digest("CONCAT-" + i1 + "-" + i2);
        int sv = value(start);
        add_state(*r, std::move(start), sv, false);
        std::string p1 = "first-" + i1 + "-", p2 = "second-" + i2 + "-";
        Relabel one = relabel(*r, first, &p1, false), two = relabel(*r, second, &p2, true);
        link_epsilon(*r, 0, one.adopt(first.start));
        for (const NTrans& t : first.trans) link(one, t.from, t.to, t.symbol);
        copy_epsilons(one, first);
        for (size_t f = 0; f < first.states.size(); ++f) {
            if (!first.states[f].accept) continue;
            int from = one.adopt(static_cast<int>(f));
            link_epsilon(*r, from, two.adopt(second.start));
        }
        for (const NTrans& t : second.trans) link(two, t.from, t.to, t.symbol);
        copy_epsilons(two, second);
        return r;
    }

    // An operand's epsilon map written straight into a concatenation (no flag refresh).
    static void copy_epsilons(Relabel& c, const NAut& m) {
        NAut& r = *c.result;
        for (int k : m.eps_keys) {
            int f = c.adopt(k);
            if (!r.has_eps[f]) {
                r.has_eps[f] = 1;
                r.eps_keys.push_back(f);
            }
            r.eps[f].clear();
            for (int t : m.eps[k]) {
                int to = c.adopt(t);
                put_epsilon(r, f, to);
            }
        }
    }

    Aut closure(NAut& a, int kind) {
        Aut r = std::make_unique<NAut>();
        r->alphabet = a.alphabet;
        std::string start = identifier(a) + "-kleene-star";
        int sv = value(start);
        add_state(*r, std::move(start), sv, kind == 0 || kind == 2);
        Relabel c = relabel(*r, a, nullptr, true);
        for (const NTrans& t : a.trans) link(c, t.from, t.to, t.symbol);
        for (int k : a.eps_keys)
            for (int t : a.eps[k]) {
                int f = c.adopt(k), to = c.adopt(t);
                link_epsilon(*r, f, to);
            }
        link_epsilon(*r, 0, c.adopt(a.start));
        if (kind == 2) return r;
        for (size_t f = 0; f < a.states.size(); ++f)
            if (a.states[f].accept) link_epsilon(*r, c.adopt(static_cast<int>(f)), 0);
        return r;
    }

    // Bounded repetition: numbered copies of the operand, linked from its accepting states.
    Outcome repeat(PyObject* node, NAut& a, Aut* out) {
        auto* n = as<RepeatPatternASTObject>(node);
        int32_t max, min;
        if (!repeat_bound(field(n->_max), &max) || !repeat_bound(field(n->_min), &min)) return Outcome::fallback;
        Aut r = std::make_unique<NAut>();
        r->alphabet = a.alphabet;
        add_state(*r, "start", fixed_value("start"), false);
        if (max <= 0) {
            if (max == 0 && min == 0) r->states[0].accept = true;
            *out = std::move(r);
            return Outcome::ok;
        }
        Py_ssize_t count = static_cast<Py_ssize_t>(a.states.size());
        if (static_cast<long long>(max) * count > kMaxRepeatStates) {
            PyErr_Format(PyExc_ValueError,
                         "repetition too large: %d copies of %zd states exceed the limit of %lld states a "
                         "repetition may build",
                         max, count, kMaxRepeatStates);
            return Outcome::error;
        }
        size_t m = a.states.size();
        std::vector<int> at(static_cast<size_t>(max) * m, -1);
        auto copy = [&](int32_t i, int j) {
            int& slot = at[static_cast<size_t>(i) * m + j];
            if (slot < 0) {
                bool accept = int64_t(i) >= int64_t(min) - 1 && a.states[j].accept;
                slot = add_state(*r, std::to_string(i) + "-" + std::string(a.id(j)), a.states[j].value, accept);
            }
            return slot;
        };
        int k = copy(0, a.start);
        r->start = k;
        if (min == 0) r->states[k].accept = true;

        struct Edge {
            int from, to, symbol;  // symbol -1: epsilon
        };
        std::vector<Edge> edges;
        for (const NTrans& t : a.trans) edges.push_back({t.from, t.to, t.symbol});
        for (int f : a.eps_keys)
            for (int t : a.eps[f]) edges.push_back({f, t, -1});
        bool start_moves = false;
        for (const Edge& e : edges) start_moves = start_moves || e.from == a.start || e.to == a.start;
        bool link_start = a.states[a.start].accept && !start_moves;
        for (int32_t i = 0; i < max; ++i) {
            bool linked = i < max - 1;
            if (linked && link_start) link_epsilon(*r, copy(i, a.start), copy(i + 1, a.start));
            for (const Edge& e : edges) {
                int nf = copy(i, e.from), nt = copy(i, e.to);
                if (e.symbol >= 0) {
                    r->trans.push_back({nf, e.symbol, nt});
                    refresh_complete(*r);
                } else {
                    link_epsilon(*r, nf, nt);
                }
                if (!linked) continue;
                if (a.states[e.from].accept) link_epsilon(*r, nf, copy(i + 1, a.start));
                if (a.states[e.to].accept) link_epsilon(*r, nt, copy(i + 1, a.start));
            }
        }
        *out = std::move(r);
        return Outcome::ok;
    }

    // ---- leaves ----

    // The characters of a Python set (or other iterable) as symbols; false: not representable.
    bool symbols_of(PyObject* chars, std::vector<int>* out) {
        if (!chars || !PyAnySet_CheckExact(chars)) return false;
        Ref it = Ref::steal(PyObject_GetIter(chars));
        if (!it) return false;
        while (PyObject* key = PyIter_Next(it.get())) {
            Ref hold = Ref::steal(key);
            int s = symbol(key);
            if (s < 0) return false;
            out->emplace_back(s);
        }
        return !PyErr_Occurred();
    }

    Aut leaf(PyObject* node, Kind kind) {
        std::vector<int> chars;
        switch (kind) {
            case Kind::Char: {
                PyObject* ch = field(as<CharASTObject>(node)->_char);
                if (!PyUnicode_CheckExact(ch)) return nullptr;
                return word(ch);
            }
            case Kind::Constant: {
                PyObject* re = field(as<ConstantRegexASTObject>(node)->_re);
                std::vector<Py_UCS4> codes;
                int known = class_code_points(re, &codes);
                if (known < 0) return nullptr;
                if (known) return code_symbols(codes, &chars) ? char_set(std::move(chars), true) : nullptr;
                // a class text rebound to something else than a str: read it as the set it makes
                Ref set = predefined_chars(re);
                if (!set || !symbols_of(set.get(), &chars)) return nullptr;
                return char_set(std::move(chars));
            }
            case Kind::Explicit: {
                Ref set = Ref::borrow(field(as<CharSetExplicitASTObject>(node)->_char_set));
                if (!PySet_CheckExact(set.get()) || !symbols_of(set.get(), &chars)) return nullptr;
                return char_set(std::move(chars));
            }
            case Kind::Range: {
                Py_UCS4 lo, hi;
                if (!range_bounds(node, &lo, &hi)) return nullptr;
                for (Py_UCS4 c = lo; c <= hi; ++c) {
                    int s = code_symbol(c);
                    if (s < 0) return nullptr;
                    chars.emplace_back(s);
                }
                return char_set(std::move(chars), true);
            }
            default:
                return nullptr;
        }
    }

    Aut complement(const NAut& operand) {
        std::vector<Py_UCS4> codes;
        std::vector<int> all, chars;
        int known = text_code_points(NATIVE_STR("printable"), &codes);
        if (known < 0) return nullptr;
        if (known) {
            if (!code_symbols(codes, &all)) return nullptr;
        } else {
            Ref printable = global(NATIVE_STR("printable"));
            Ref set = printable ? Ref::steal(PySet_New(printable.get())) : Ref();
            if (!set || !symbols_of(set.get(), &all)) return nullptr;
        }
        std::vector<char> in_operand(symbol_texts_.size(), 0);
        for (int s : operand.alphabet) in_operand[s] = 1;
        for (int s : all)
            if (!in_operand[s]) chars.push_back(s);
        return char_set(std::move(chars), known);
    }

    // ---- the size bound ----

    // Counts what was built; with `keep` false only checks that `size` more would fit (a
    // fold's minimum, counted as its results are built).
    bool spend(long long size, bool keep = true) { return spend_translation(spent_, size, keep); }

    // ---- the walk ----

    struct Frame {
        PyObject* node;  // held by the tree, which the caller holds
        Kind kind;
        std::vector<Ref> operands;
        size_t done = 0;
        Aut result;
    };

    static bool own_class(PyObject* node) {
        PyTypeObject* t = Py_TYPE(node);
        for (PyTypeObject* own : {&CharASTType, &ConcatenationASTType, &OrASTType, &ConstantRegexASTType,
                                  &KleeneStarASTType, &PositiveClosureASTType, &OptionalASTType, &CharSetASTType,
                                  &CharSetExplicitASTType, &CharRangeASTType, &ComplementCharSetASTType,
                                  &RepeatPatternASTType})
            if (t == own) return true;
        return false;
    }

    Outcome open(std::vector<Frame>& stack, PyObject* node) {
        if (!own_class(node)) return Outcome::fallback;
        Kind kind = node_kind(node);
        if (kind == Kind::Abstract) return Outcome::fallback;
        Frame f{node, kind, {}, 0, nullptr};
        if (!node_operands(node, kind, &f.operands)) return Outcome::fallback;
        if (kind == Kind::Concatenation && !spend(fold_minimum(f.operands), false)) return Outcome::error;
        stack.push_back(std::move(f));
        return Outcome::ok;
    }

    // Takes in the next operand's automaton; returns the node's when complete.
    Outcome combine(Frame& f, Aut operand, Aut* out) {
        size_t i = f.done++;
        bool complete = f.done == f.operands.size();
        switch (f.kind) {
            case Kind::Concatenation:
                if (i == 0) {
                    f.result = std::move(operand);
                } else {
                    f.result = concatenation(*f.result, *operand);
                    if (!spend(static_cast<long long>(f.result->size()))) return Outcome::error;
                }
                if (complete) *out = std::move(f.result);
                return Outcome::ok;
            case Kind::Chain:
            case Kind::Or:
                if (i == 0) {
                    f.result = std::move(operand);
                    return Outcome::ok;
                }
                *out = union_of(*f.result, *operand);
                return Outcome::ok;
            case Kind::Star:
                *out = closure(*operand, 0);
                return Outcome::ok;
            case Kind::Plus:
                *out = closure(*operand, 1);
                return Outcome::ok;
            case Kind::Optional:
                *out = closure(*operand, 2);
                return Outcome::ok;
            case Kind::Complement:
                *out = complement(*operand);
                return *out ? Outcome::ok : Outcome::fallback;
            case Kind::Repeat:
                return repeat(f.node, *operand, out);
            default:
                return Outcome::fallback;
        }
    }

    Outcome translate(PyObject* root, Aut* out) {
        std::vector<Frame> stack;
        Outcome o = open(stack, root);
        if (o != Outcome::ok) return o;
        Aut value;
        while (true) {
            Frame& f = stack.back();
            if (!value) {
                if (f.operands.empty()) {
                    value = leaf(f.node, f.kind);
                    if (!value) return Outcome::fallback;
                    if (!spend(static_cast<long long>(value->size()))) return Outcome::error;
                } else {
                    o = open(stack, f.operands[f.done].get());
                    if (o != Outcome::ok) return o;
                    continue;
                }
            } else {
                Aut done;
                o = combine(f, std::move(value), &done);
                if (o != Outcome::ok) return o;
                if (!done) {
                    o = open(stack, f.operands[f.done].get());
                    if (o != Outcome::ok) return o;
                    continue;
                }
                value = std::move(done);
                if (f.kind != Kind::Concatenation && !spend(static_cast<long long>(value->size())))
                    return Outcome::error;
            }
            stack.pop_back();
            if (stack.empty()) {
                *out = std::move(value);
                return Outcome::ok;
            }
        }
    }

    // ---- the boundary: the root's automaton as Python objects ----

    Ref text_of(std::string_view s) {
        return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
    }

    // A value that is a Python object already (a state of a given automaton).
    int object_value(PyObject* o) {
        values_.emplace_back();
        value_objects_.resize(values_.size());
        value_objects_.back() = Ref::borrow(o);
        return static_cast<int>(values_.size()) - 1;
    }

    // ---- a lexer's kinds: their DFAs read, united as `_automaton_union` unites them ----

    // A DFA of exactly the library's class, read; false when anything is irregular.
    bool read_dfa(PyObject* m, NAut* out) {
        if (Py_TYPE(m) != automata.DFA) return false;
        auto* d = as<AutomatonObject>(m);
        if (!d->_states_by_id || !PyDict_CheckExact(d->_states_by_id) || !d->_epsilons ||
            !PyDict_CheckExact(d->_epsilons) || PyDict_GET_SIZE(d->_epsilons) != 0 || !d->_alphabet ||
            !PySet_CheckExact(d->_alphabet) || !d->_trans_func || Py_TYPE(d->_trans_func) != TableType ||
            !d->_start_state || Py_TYPE(d->_start_state) != automata.State)
            return false;
        PyObject* table = as<TableObject>(d->_trans_func)->_table;
        if (!table || !PyDict_CheckExact(table)) return false;
        std::unordered_map<std::string, int> index;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(d->_states_by_id, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || Py_TYPE(value) != automata.State) return false;
            auto* st = as<StateObject>(value);
            if (st->_id != key && PyUnicode_Compare(st->_id, key) != 0) return false;
            std::string_view id;
            if (!native::utf8_of(key, &id)) return false;
            int v = object_value(st->_value);
            index.emplace(std::string(id), add_state(*out, id, v, st->_is_accept != 0));
        }
        auto find = [&](PyObject* id) -> int {
            std::string_view text;
            if (!PyUnicode_CheckExact(id) || !native::utf8_of(id, &text)) return -1;
            auto found = index.find(std::string(text));
            return found == index.end() ? -1 : found->second;
        };
        out->start = find(as<StateObject>(d->_start_state)->_id);
        if (out->start < 0) return false;
        std::vector<char> seen;
        std::vector<int> symbols;
        Ref it = Ref::steal(PyObject_GetIter(d->_alphabet));
        if (!it) return false;
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref sym = Ref::steal(raw);
            int s = symbol(raw);
            if (s < 0) return false;
            symbols.push_back(s);
        }
        if (PyErr_Occurred()) return false;
        add_alphabet(*out, symbols, seen);
        pos = 0;
        while (PyDict_Next(table, &pos, &key, &value)) {
            if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return false;
            int from = find(PyTuple_GET_ITEM(key, 0)), to = find(value), sym = symbol(PyTuple_GET_ITEM(key, 1));
            if (from < 0 || to < 0 || sym < 0) return false;
            if (static_cast<size_t>(sym) >= seen.size() || !seen[sym]) return false;
            out->trans.push_back({from, sym, to});
        }
        return true;
    }

    // The union of the kinds' DFAs, in the order of the given list; Outcome::error with an
    // exception from a value's __eq__ or a copy.
    Outcome lexer_union(PyObject* members, Aut* out) {
        Py_ssize_t n = PyList_GET_SIZE(members);
        std::vector<Aut> read(static_cast<size_t>(n));
        std::vector<std::string> idents(static_cast<size_t>(n));
        Aut r = std::make_unique<NAut>();
        std::vector<char> seen;
        for (Py_ssize_t i = 0; i < n; ++i) {
            read[i] = std::make_unique<NAut>();
            if (!read_dfa(PyList_GET_ITEM(members, i), read[i].get())) return Outcome::fallback;
            add_alphabet(*r, read[i]->alphabet, seen);
            idents[i] = identifier(*read[i]);
        }
        // copies: members of one identifier share one when their values are equal
        std::vector<int> copy_of(static_cast<size_t>(n));
        std::vector<std::string> prefixes;
        std::vector<Py_ssize_t> copy_member;
        std::unordered_map<std::string, std::vector<int>> groups;
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::vector<int>& group = groups[idents[i]];
            int shared = -1;
            for (int c : group) {
                int same = equal_values(*read[copy_member[c]], *read[i]);
                if (same < 0) return Outcome::error;
                if (same) {
                    shared = c;
                    break;
                }
            }
            if (shared < 0) {
                std::string prefix = idents[i];
                if (!group.empty()) prefix += "#" + std::to_string(group.size());
                shared = static_cast<int>(prefixes.size());
                group.push_back(shared);
                prefixes.push_back(prefix + "-");
                copy_member.push_back(i);
            }
            copy_of[i] = shared;
        }
        std::vector<std::string> sorted = idents;
        std::sort(sorted.begin(), sorted.end());
        std::string text = "UNION-";
        for (size_t i = 0; i < sorted.size(); ++i) {
            if (i) text += '-';
            text += sorted[i];
        }
        std::string start = hex_digest(text);
        add_state(*r, start, value(start), false);
        std::vector<char> done(prefixes.size(), 0);
        for (Py_ssize_t i = 0; i < n; ++i) {
            int c = copy_of[i];
            if (done[c]) continue;  // a shared copy adds nothing new
            done[c] = 1;
            NAut& m = *read[copy_member[c]];
            Relabel copy = relabel(*r, m, &prefixes[c], true);
            size_t before = r->states.size();
            link_epsilon(*r, 0, copy.adopt(m.start));
            for (const NTrans& t : m.trans) link(copy, t.from, t.to, t.symbol);
            // a copied state holds a copy of a set value
            for (size_t s = before; s < r->states.size(); ++s) {
                PyObject* v = value_objects_[r->states[s].value].get();
                if (PyAnySet_Check(v) && !PyFrozenSet_Check(v)) {
                    Ref fresh = Ref::steal(PySet_New(v));
                    if (!fresh) return Outcome::error;
                    r->states[s].value = object_value(fresh.get());
                }
            }
        }
        *out = std::move(r);
        return Outcome::ok;
    }

    // Whether two automata of one identifier hold equal values state by state (1), not (0),
    // or an error (-1).
    int equal_values(const NAut& a, const NAut& b) {
        if (a.states.size() != b.states.size()) return 0;
        std::unordered_map<std::string_view, int> by_id;
        for (size_t i = 0; i < a.states.size(); ++i) by_id.emplace(a.id(static_cast<int>(i)), a.states[i].value);
        for (size_t i = 0; i < b.states.size(); ++i) {
            auto found = by_id.find(b.id(static_cast<int>(i)));
            if (found == by_id.end()) return 0;
            int eq = PyObject_RichCompareBool(value_objects_[found->second].get(),
                                              value_objects_[b.states[i].value].get(), Py_EQ);
            if (eq < 0) PyErr_Clear();
            if (eq != 1) return 0;
        }
        return 1;
    }

    // The kinds each state of the union stands for, as the lexer's partition reads them.
    bool union_kinds(const NAut& u, PyObject* enum_type, std::vector<Ref>* out) {
        out->resize(u.states.size());
        for (size_t i = 0; i < u.states.size(); ++i) {
            Ref v = value_object(u.states[i].value);
            if (!v) return false;
            Ref list = Ref::steal(PyList_New(0));
            if (!list) return false;
            if (PySet_Check(v.get())) {
                Ref inner = Ref::steal(PySequence_List(v.get()));
                if (!inner) return false;
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(inner.get()); ++j) {
                    PyObject* m = PyList_GET_ITEM(inner.get(), j);
                    if (!PyObject_TypeCheck(m, automata.State)) continue;
                    Ref nv = Ref::borrow(as<StateObject>(m)->_value);
                    int is = PyObject_IsInstance(nv.get(), enum_type);
                    if (is < 0 || (is && PyList_Append(list.get(), nv.get()) < 0)) return false;
                }
            } else {
                int is = PyObject_IsInstance(v.get(), enum_type);
                if (is < 0 || (is && PyList_Append(list.get(), v.get()) < 0)) return false;
            }
            (*out)[i] = std::move(list);
        }
        return true;
    }

    Ref value_object(int v) {
        if (static_cast<size_t>(v) >= value_objects_.size()) value_objects_.resize(values_.size());
        if (!value_objects_[v]) value_objects_[v] = text_of(values_[v]);
        return value_objects_[v] ? Ref::borrow(value_objects_[v].get()) : Ref();
    }

    // A State made as the constructor makes it (the automaton module's `sha256` is standard).
    Ref new_state(PyObject* id, PyObject* value, bool accept) {
        std::string_view bytes;
        if (!native::utf8_of(id, &bytes)) return Ref();
        unsigned char d[32];
        native::sha256_raw(bytes.data(), bytes.size(), d);
        auto* s = reinterpret_cast<StateObject*>(automata.State->tp_alloc(automata.State, 0));
        if (!s) return Ref();
        s->_is_accept = accept;
        s->_value = Py_NewRef(value);
        s->_id = Py_NewRef(id);
        s->_hash = native::hash32_of_digest(d);
        return Ref::steal(reinterpret_cast<PyObject*>(s));
    }

    // The NFA; None (a new reference) when ids coincide, so the step-by-step path runs.
    PyObject* to_python(const NAut& a) {
        native::GcPause gc;
        Ref alphabet = Ref::steal(PySet_New(nullptr));
        if (!alphabet) return nullptr;
        for (int s : a.alphabet)
            if (PySet_Add(alphabet.get(), symbol_objects_[s].get()) < 0) return nullptr;
        Ref id0 = text_of(a.id(0)), value0 = value_object(a.states[0].value);
        if (!id0 || !value0) return nullptr;
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(obj(automata.NFA), id0.get(), value0.get(),
                                                              alphabet.get(), a.states[0].accept ? Py_True : Py_False,
                                                              nullptr));
        if (!result) return nullptr;
        auto* r = as<AutomatonObject>(result.get());
        std::vector<PyObject*> ids(a.states.size());  // borrowed from the states
        std::vector<Ref> states(a.states.size());
        states[0] = Ref::borrow(r->_start_state);
        ids[0] = as<StateObject>(r->_start_state)->_id;
        for (size_t i = 1; i < a.states.size(); ++i) {
            Ref id = text_of(a.id(static_cast<int>(i))), v = value_object(a.states[i].value);
            if (!id || !v) return nullptr;
            states[i] = new_state(id.get(), v.get(), a.states[i].accept);
            if (!states[i] || PyDict_SetItem(r->_states_by_id, id.get(), states[i].get()) < 0) return nullptr;
            ids[i] = as<StateObject>(states[i].get())->_id;
        }
        if (PyDict_GET_SIZE(r->_states_by_id) != static_cast<Py_ssize_t>(a.states.size())) return Py_NewRef(Py_None);
        if (a.start != 0) native::assign_borrowed(r->_start_state, states[a.start].get());
        PyObject* table = as<TableObject>(r->_trans_func)->_table;
        for (const NTrans& t : a.trans) {
            Ref key = Ref::steal(PyTuple_Pack(2, ids[t.from], symbol_objects_[t.symbol].get()));
            if (!key || PyDict_SetItem(table, key.get(), ids[t.to]) < 0) return nullptr;
        }
        if (PyDict_GET_SIZE(table) != static_cast<Py_ssize_t>(a.trans.size())) return Py_NewRef(Py_None);
        for (int k : a.eps_keys) {
            Ref targets = Ref::steal(PySet_New(nullptr));
            if (!targets) return nullptr;
            for (int t : a.eps[k])
                if (PySet_Add(targets.get(), ids[t]) < 0) return nullptr;
            if (PyDict_SetItem(r->_epsilons, ids[k], targets.get()) < 0) return nullptr;
        }
        r->_is_complete = a.complete;
        return result.release();
    }

    static int column_of(const NAut& a, int symbol) {
        return static_cast<int>(std::find(a.alphabet.begin(), a.alphabet.end(), symbol) - a.alphabet.begin());
    }

    // ---- determinisation and minimisation, straight from the native NFA ----
    //
    // As `to_deterministic` and `minimize` (default partition) make it: subset states with the
    // digest of their members' joined ids (in code-point order) and a set of the NFA's states
    // as value; completion with a fault state (digest of every subset id joined, value
    // "FAULT") when a transition is missing; blocks of the coarsest partition under the
    // digest of their members' joined ids, with a set of copies of the subset states as value.
    // The orders of the step-by-step path come from Python sets; here they follow the
    // worklist. Returns the DFA, None (a new reference) when ids collide (the step-by-step
    // path reports it), NULL with an error (the determinisation guard's included).
    PyObject* minimal_dfa(const NAut& a, const std::vector<Ref>* kinds = nullptr, PyObject* enum_type = nullptr) {
        const int n = static_cast<int>(a.states.size());
        const int k = static_cast<int>(a.alphabet.size());
        // ranks: states by id text
        std::vector<int> by_rank(n), rank(n);
        for (int i = 0; i < n; ++i) by_rank[i] = i;
        std::sort(by_rank.begin(), by_rank.end(), [&](int x, int y) { return a.id(x) < a.id(y); });
        for (int r = 0; r < n; ++r) rank[by_rank[r]] = r;
        // The moves by symbol, then by the source's rank: a subset's members are read in rank
        // order, so one symbol's moves are read from one short row.
        std::vector<int> delta(static_cast<size_t>(n) * k, -1);
        {
            std::vector<int> column(symbol_texts_.size(), -1);
            for (int j = 0; j < k; ++j) column[a.alphabet[j]] = j;
            for (const NTrans& t : a.trans)
                delta[static_cast<size_t>(column[t.symbol]) * n + rank[t.from]] = t.to;
        }
        // Every closure kept counts as members, as the step-by-step road counts them: an
        // epsilon chain would otherwise fill memory before any subset is counted.
        fa::SubsetBudget budget(k);
        bool over_budget = false;
        // epsilon closures by rank, on demand
        std::vector<std::vector<int>> closures(n);
        std::vector<char> closed(n, 0);
        std::vector<unsigned> mark(n, 0);
        unsigned stamp = 0;
        std::vector<int> stack;
        auto closure = [&](int v) -> const std::vector<int>& {
            if (closed[v]) return closures[v];
            ++stamp;
            std::vector<int>& c = closures[v];
            stack.assign(1, v);
            mark[v] = stamp;
            while (!stack.empty()) {
                int u = stack.back();
                stack.pop_back();
                c.push_back(rank[u]);
                if (!a.has_eps[u]) continue;
                for (int w : a.eps[u])
                    if (mark[w] != stamp) {
                        mark[w] = stamp;
                        stack.push_back(w);
                    }
            }
            std::sort(c.begin(), c.end());
            closed[v] = 1;
            if (!over_budget && !budget.add_members(static_cast<long long>(c.size()))) over_budget = true;
            return c;
        };

        std::vector<std::vector<int>> members;  // by rank, sorted
        // Subsets by a sum of their members' mixed ranks (kept as the members are gathered,
        // in any order), each bucket chained through `next_alike`.
        std::unordered_map<uint64_t, int> by_members;
        std::vector<int> next_alike;
        auto mix = [](int x) {
            uint64_t z = static_cast<uint64_t>(x) + 0x9e3779b97f4a7c15ull;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            return z ^ (z >> 31);
        };
        uint64_t succ_key = 0;
        std::vector<NTrans> trans;  // symbol: column
        std::vector<unsigned> seen(n, 0);
        unsigned seen_stamp = 0;
        std::vector<int> succ;
        auto subset_of = [&](std::vector<int>& m, bool* fresh) -> int {
            auto found = by_members.find(succ_key);
            int head = found == by_members.end() ? -1 : found->second;
            for (int d = head; d >= 0; d = next_alike[d])
                if (members[d] == m) {
                    *fresh = false;
                    return d;
                }
            *fresh = true;
            if (!budget.add_state(static_cast<long long>(m.size()))) return -1;
            int idx = static_cast<int>(members.size());
            members.push_back(m);
            next_alike.push_back(head);
            by_members[succ_key] = idx;
            return idx;
        };
        // Without epsilon moves the NFA's own states and table are the DFA's (unreachable
        // states included), as `to_deterministic` copies them.
        const bool direct = a.eps_keys.empty();
        bool fresh = false;
        if (direct) {
            for (int v = 0; v < n; ++v) members.push_back({rank[v]});
            for (const NTrans& t : a.trans) trans.push_back({t.from, column_of(a, t.symbol), t.to});
        } else {
            succ = closure(a.start);
            for (int x : succ) succ_key += mix(x);
            if (over_budget || subset_of(succ, &fresh) < 0) return nullptr;
        }
        for (size_t d = 0; d < members.size() && !direct; ++d) {
            for (int j = 0; j < k; ++j) {
                ++seen_stamp;
                succ.clear();
                succ_key = 0;
                const int* row = delta.data() + static_cast<size_t>(j) * n;
                for (int r : members[d]) {
                    int t = row[r];
                    if (t < 0) continue;
                    for (int x : closure(t))
                        if (seen[x] != seen_stamp) {
                            seen[x] = seen_stamp;
                            succ.push_back(x);
                            succ_key += mix(x);
                        }
                    if (over_budget) return nullptr;
                }
                if (succ.empty()) continue;
                std::sort(succ.begin(), succ.end());
                int to = subset_of(succ, &fresh);
                if (to < 0) return nullptr;
                if (!budget.add_transition()) return nullptr;
                trans.push_back({static_cast<int>(d), j, to});
            }
        }
        const int subsets = static_cast<int>(members.size());

        // subset ids and flags
        std::vector<std::string> ids(subsets);
        std::vector<char> accept(subsets + 1, 0);
        {
            std::string joined;
            for (int d = 0; d < subsets; ++d) {
                joined.clear();
                for (int r : members[d]) {
                    joined.append(a.id(by_rank[r]));
                    accept[d] = accept[d] || a.states[by_rank[r]].accept;
                }
                if (direct) {
                    ids[d] = joined;
                    continue;
                }
                Stream digest;
                digest.add(joined);
                ids[d] = digest.hex();
            }
        }
        auto id_of = [&](int d) { return std::string_view(ids[d]); };
        {
            std::unordered_map<std::string_view, int> distinct;
            for (int d = 0; d < subsets; ++d)
                if (!distinct.emplace(id_of(d), d).second) return Py_NewRef(Py_None);
        }

        // completion
        int states = subsets;
        size_t plain = trans.size();
        if (trans.size() != static_cast<size_t>(subsets) * k) {
            std::vector<std::string_view> sorted;
            sorted.reserve(subsets);
            for (int d = 0; d < subsets; ++d) sorted.push_back(id_of(d));
            std::sort(sorted.begin(), sorted.end());
            Stream digest;
            for (std::string_view v : sorted) digest.add(v);
            std::string fault = digest.hex();
            for (int d = 0; d < subsets; ++d)
                if (id_of(d) == fault) return Py_NewRef(Py_None);
            ids.push_back(fault);
            states = subsets + 1;
            std::vector<char> has(static_cast<size_t>(states) * k, 0);
            for (const NTrans& t : trans) has[static_cast<size_t>(t.from) * k + t.symbol] = 1;
            for (int d = 0; d < states; ++d)
                for (int j = 0; j < k; ++j)
                    if (!has[static_cast<size_t>(d) * k + j]) trans.push_back({d, j, subsets});
        }

        // the coarsest partition (Hopcroft), from accepting / non-accepting
        std::vector<int> block_of(states), elems, where(states), starts, ends;
        std::vector<std::pair<int, unsigned>> queue;
        std::vector<unsigned> versions;
        std::vector<char> queued;
        auto new_block = [&](const std::vector<int>& m) {
            int b = static_cast<int>(starts.size());
            starts.push_back(static_cast<int>(elems.size()));
            for (int v : m) {
                where[v] = static_cast<int>(elems.size());
                elems.push_back(v);
                block_of[v] = b;
            }
            ends.push_back(static_cast<int>(elems.size()));
            versions.push_back(0);
            queued.push_back(0);
            return b;
        };
        auto push = [&](int b) {
            queue.emplace_back(b, versions[b]);
            queued[b] = 1;
        };
        if (kinds) {
            // A lexer's start: accepting states by the set of kinds their members stand for
            // (blocks in order of first appearance), then the rejecting states.
            Ref block_of_kinds = Ref::steal(PyDict_New());
            if (!block_of_kinds) return nullptr;
            std::vector<std::vector<int>> accepting;
            std::vector<int> rejecting;
            for (int v = 0; v < states; ++v) {
                if (!accept[v]) {
                    rejecting.push_back(v);
                    continue;
                }
                Ref found = Ref::steal(PySet_New(nullptr));
                if (!found) return nullptr;
                for (int r : members[v]) {
                    PyObject* list = (*kinds)[by_rank[r]].get();
                    for (Py_ssize_t i = 0; list && i < PyList_GET_SIZE(list); ++i)
                        if (PySet_Add(found.get(), PyList_GET_ITEM(list, i)) < 0) return nullptr;
                }
                Ref key = Ref::steal(PyFrozenSet_New(found.get()));
                if (!key) return nullptr;
                PyObject* at = PyDict_GetItemWithError(block_of_kinds.get(), key.get());
                if (!at && PyErr_Occurred()) return nullptr;
                size_t b = at ? PyLong_AsSize_t(at) : accepting.size();
                if (!at) {
                    Ref num = Ref::steal(PyLong_FromSize_t(b));
                    if (!num || PyDict_SetItem(block_of_kinds.get(), key.get(), num.get()) < 0) return nullptr;
                    accepting.emplace_back();
                }
                accepting[b].push_back(v);
            }
            for (const std::vector<int>& m : accepting) push(new_block(m));
            push(new_block(rejecting));
        } else {
            std::vector<int> f, nf;
            for (int v = 0; v < states; ++v) (accept[v] ? f : nf).push_back(v);
            new_block(f);
            new_block(nf);
            if (f.size() <= nf.size()) push(0);
            if (nf.size() <= f.size()) push(1);
        }
        (void)enum_type;
        std::vector<int> offsets(static_cast<size_t>(states) * k + 1, 0), sources(trans.size());
        for (const NTrans& t : trans) ++offsets[static_cast<size_t>(t.to) * k + t.symbol + 1];
        for (size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
        {
            std::vector<int> fill(offsets.begin(), offsets.end() - 1);
            for (const NTrans& t : trans) sources[fill[static_cast<size_t>(t.to) * k + t.symbol]++] = t.from;
        }
        std::vector<int> count, touched, preimage, block;
        std::vector<unsigned> in_pre(states, 0);
        unsigned pre_stamp = 0;
        while (!queue.empty()) {
            auto [b, version] = queue.back();
            queue.pop_back();
            if (version != versions[b]) continue;
            queued[b] = 0;
            block.assign(elems.begin() + starts[b], elems.begin() + ends[b]);
            for (int j = 0; j < k; ++j) {
                ++pre_stamp;
                preimage.clear();
                for (int s : block)
                    for (int i = offsets[static_cast<size_t>(s) * k + j]; i < offsets[static_cast<size_t>(s) * k + j + 1];
                         ++i) {
                        int p = sources[i];
                        if (in_pre[p] == pre_stamp) continue;
                        in_pre[p] = pre_stamp;
                        preimage.push_back(p);
                    }
                touched.clear();
                for (int p : preimage) {
                    int y = block_of[p];
                    if (count.size() < starts.size()) count.resize(starts.size(), 0);
                    if (count[y] == 0) touched.push_back(y);
                    int front = starts[y] + count[y]++;
                    int other = elems[front];
                    std::swap(elems[front], elems[where[p]]);
                    std::swap(where[p], where[other]);
                }
                for (int y : touched) {
                    int c = count[y];
                    count[y] = 0;
                    if (c == ends[y] - starts[y]) continue;
                    // The smaller part gets the new block (and is renamed), so every state is
                    // renamed O(log n) times.
                    int d = static_cast<int>(starts.size());
                    int begin = starts[y], middle = starts[y] + c, end = ends[y];
                    bool front_smaller = c < end - middle;
                    starts.push_back(front_smaller ? begin : middle);
                    ends.push_back(front_smaller ? middle : end);
                    versions.push_back(0);
                    queued.push_back(0);
                    if (front_smaller)
                        starts[y] = middle;
                    else
                        ends[y] = middle;
                    ++versions[y];
                    for (int i = starts[d], e = ends[d]; i < e; ++i) block_of[elems[i]] = d;
                    int size_i = ends[y] - starts[y], size_d = ends[d] - starts[d];
                    if (queued[y] || size_d == size_i) {
                        push(d);
                        push(y);
                    } else {
                        push(size_d < size_i ? d : y);
                    }
                }
            }
        }

        // Python objects: the NFA's states, the subset states' copies, the blocks
        native::GcPause gc;
        std::vector<Ref> nfa_states(n);
        auto nfa_state = [&](int i) -> PyObject* {
            if (!nfa_states[i]) {
                Ref id = text_of(a.id(i)), v = value_object(a.states[i].value);
                if (!id || !v) return nullptr;
                nfa_states[i] = new_state(id.get(), v.get(), a.states[i].accept);
            }
            return nfa_states[i].get();
        };
        std::vector<Ref> copies(states);
        for (int d = 0; d < states; ++d) {
            Ref value;
            if (direct && d < subsets) {
                value = value_object(a.states[d].value);
                if (!value) return nullptr;
            } else if (d < subsets) {
                value = Ref::steal(PySet_New(nullptr));
                if (!value) return nullptr;
                for (int r : members[d]) {
                    PyObject* m = nfa_state(by_rank[r]);
                    if (!m || PySet_Add(value.get(), m) < 0) return nullptr;
                }
            } else {
                value = Ref::borrow(NATIVE_STR("FAULT"));
            }
            Ref id = text_of(id_of(d));
            if (!id) return nullptr;
            copies[d] = new_state(id.get(), value.get(), accept[d]);
            if (!copies[d]) return nullptr;
        }
        Ref result_states = Ref::steal(PySet_New(nullptr));
        if (!result_states) return nullptr;
        std::vector<Ref> block_ids(starts.size());
        std::unordered_map<std::string, int> distinct;
        std::vector<std::string_view> texts;
        std::string joined;
        for (size_t b = 0; b < starts.size(); ++b) {
            if (starts[b] == ends[b]) continue;
            texts.clear();
            bool acc = false;
            Ref value = Ref::steal(PySet_New(nullptr));
            if (!value) return nullptr;
            for (int i = starts[b]; i < ends[b]; ++i) {
                int v = elems[i];
                texts.push_back(id_of(v));
                acc = acc || accept[v];
                if (PySet_Add(value.get(), copies[v].get()) < 0) return nullptr;
            }
            std::sort(texts.begin(), texts.end());
            joined.clear();
            for (std::string_view t : texts) joined.append(t);
            std::string id = hex_digest(joined);
            if (!distinct.emplace(id, static_cast<int>(b)).second) return Py_NewRef(Py_None);
            block_ids[b] = text_of(id);
            if (!block_ids[b]) return nullptr;
            Ref state = new_state(block_ids[b].get(), value.get(), acc);
            if (!state || PySet_Add(result_states.get(), state.get()) < 0) return nullptr;
        }
        Ref table = Ref::steal(PyObject_CallNoArgs(obj(TableType)));
        if (!table) return nullptr;
        PyObject* dict = as<TableObject>(table.get())->_table;
        (void)plain;
        // Every member of a block moves to the same block on a symbol, so only the first move
        // of each (block, symbol) is entered: later ones would rewrite the same entry in place.
        std::vector<char> entered(starts.size() * static_cast<size_t>(k), 0);
        for (const NTrans& t : trans) {
            char& done = entered[static_cast<size_t>(block_of[t.from]) * k + t.symbol];
            if (done) continue;
            done = 1;
            Ref key = Ref::steal(
                PyTuple_Pack(2, block_ids[block_of[t.from]].get(), symbol_objects_[a.alphabet[t.symbol]].get()));
            if (!key || PyDict_SetItem(dict, key.get(), block_ids[block_of[t.to]].get()) < 0) return nullptr;
        }
        Ref alphabet = Ref::steal(PySet_New(nullptr));
        if (!alphabet) return nullptr;
        for (int s : a.alphabet)
            if (PySet_Add(alphabet.get(), symbol_objects_[s].get()) < 0) return nullptr;
        int start = direct ? a.start : 0;
        return create_dfa(result_states.get(), table.get(), block_ids[block_of[start]].get(), alphabet.get());
    }

private:
    std::vector<std::string> symbol_texts_;
    std::vector<Ref> symbol_objects_;
    std::unordered_map<std::string, int> symbol_index_;
    static constexpr Py_UCS4 kNoCode = 0x110000;
    std::array<int, 256> by_code_ = make_by_code();  // Latin-1 symbols by code point
    static std::array<int, 256> make_by_code() {
        std::array<int, 256> t;
        t.fill(-1);
        return t;
    }
    std::vector<std::string> values_;
    std::vector<Ref> value_objects_;
    std::unordered_map<std::string, int> fixed_values_;
    long long spent_ = 0;
    // reused by every identifier
    std::string text_buffer_, piece_;
    std::vector<size_t> text_ends_;
    std::vector<Keyed> views_, radix_scratch_;
};

// Whether the automaton module still hashes with the standard function.
bool standard_hashing() {
    if (!automaton_dict || !standard_sha256) return false;
    PyObject* cur = PyDict_GetItemWithError(automaton_dict, NATIVE_STR("sha256"));
    if (!cur) PyErr_Clear();
    return cur == standard_sha256;
}

PyObject* translations(PyObject*, PyObject*) { return Py_BuildValue("(KK)", native_runs, fallback_runs); }

PyMethodDef core_functions[] = {
    {"_translations", translations, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* translate_native(PyObject* root, bool* fallback) {
    *fallback = true;
    if (!standard_hashing()) {
        ++fallback_runs;
        return nullptr;
    }
    try {
        Core core;
        Aut result;
        Outcome o = core.translate(root, &result);
        if (o == Outcome::error) {
            *fallback = false;
            return nullptr;
        }
        if (o == Outcome::ok && !result->dfa) {
            PyObject* nfa = core.to_python(*result);
            if (nfa != Py_None) {
                *fallback = false;
                if (nfa) ++native_runs;
                return nfa;
            }
            Py_DECREF(nfa);
        }
    } catch (const std::bad_alloc&) {
        *fallback = false;
        PyErr_NoMemory();
        return nullptr;
    }
    // A leaf's DFA at the root, or something only the step-by-step path handles.
    if (PyErr_Occurred()) PyErr_Clear();
    ++fallback_runs;
    return nullptr;
}

PyObject* compile_minimal(PyObject* root) {
    if (!standard_hashing()) {
        ++fallback_runs;
        Py_RETURN_NONE;
    }
    Ref hold = Ref::borrow(root);
    try {
        Core core;
        Aut nfa;
        Outcome o = core.translate(root, &nfa);
        if (o == Outcome::error) return nullptr;
        if (o == Outcome::ok && !nfa->dfa) {
            PyObject* dfa = core.minimal_dfa(*nfa);
            if (dfa && dfa != Py_None) ++native_runs;
            return dfa;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (PyErr_Occurred()) PyErr_Clear();
    Py_RETURN_NONE;
}

PyObject* lexer_minimal(PyObject* automatons, PyObject* enum_type) {
    if (!standard_hashing() || !PyType_Check(enum_type) || !PyAnySet_Check(automatons)) {
        ++fallback_runs;
        Py_RETURN_NONE;
    }
    Ref hold_set = Ref::borrow(automatons), hold_enum = Ref::borrow(enum_type);
    Ref members = Ref::steal(PySequence_List(automatons));
    if (!members) return nullptr;
    try {
        Core core;
        Aut u;
        Outcome o = core.lexer_union(members.get(), &u);
        if (o == Outcome::error) return nullptr;
        if (o == Outcome::ok) {
            std::vector<Ref> kinds;
            if (!core.union_kinds(*u, enum_type, &kinds)) return nullptr;
            PyObject* dfa = core.minimal_dfa(*u, &kinds, enum_type);
            if (dfa && dfa != Py_None) ++native_runs;
            return dfa;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (PyErr_Occurred()) PyErr_Clear();
    ++fallback_runs;
    Py_RETURN_NONE;
}

int core_load(PyObject* module) {
    if (native::bind_entry_point(kAutomatonModule, "create_dfa", kSigCreateDfa, &create_dfa) < 0) return -1;
    Ref automaton = Ref::steal(PyImport_ImportModule(kAutomatonModule));
    if (!automaton) return -1;
    automaton_dict = Py_NewRef(PyModule_GetDict(automaton.get()));
    Ref hashlib = Ref::steal(PyImport_ImportModule("hashlib"));
    if (!hashlib) return -1;
    standard_sha256 = PyObject_GetAttrString(hashlib.get(), "sha256");
    if (!standard_sha256) return -1;
    auto* counters = static_cast<native::DigestCounters*>(PyCapsule_Import(kDigestCountersCapsule, 0));
    if (!counters) return -1;
    native::digest_counters = counters;
    Ref compile = Ref::steal(
        PyCapsule_New(reinterpret_cast<void*>(compile_minimal), kQuelmorCompileCapsule, nullptr));
    if (!compile || PyModule_AddObjectRef(module, "_compile_minimal", compile.get()) < 0) return -1;
    Ref lexer = Ref::steal(PyCapsule_New(reinterpret_cast<void*>(lexer_minimal), kLexerMinimalCapsule, nullptr));
    if (!lexer || PyModule_AddObjectRef(module, "_lexer_minimal", lexer.get()) < 0) return -1;
    return PyModule_AddFunctions(module, core_functions);
}

}  // namespace quelmor_detail
