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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "vantrel/regex/quelmor.hpp"
#include "native/address_map.hpp"
#include "native/gc.hpp"
#include "vantrel/automaton/automaton_limits.hpp"

using native::Ref;

namespace quelmor_detail {

namespace {

// The least states and moves of a character node's word automaton: all its states are
// endpoints of its moves.
long long word_least(PyObject* o) {
    if (Py_TYPE(o) != &CharASTType) return 0;
    PyObject* ch = field(as<CharASTObject>(o)->_char);
    if (!PyUnicode_CheckExact(ch) || PyUnicode_GET_LENGTH(ch) == 0) return 0;
    return 2 * static_cast<long long>(PyUnicode_GET_LENGTH(ch)) + 1;
}

// What a fold builds at least: its last result, and all its results together. Each result
// holds the one before it (every state of a concatenation or union is the start, an eps key
// or an endpoint of a move, and all of them pass on), a new start and an epsilon move, and
// the copy of the operand.
struct Least {
    long long result = 0, total = 0;
};

template <class LeastOf>
Least fold_least(size_t count, LeastOf least_of) {
    Least f;
    for (size_t i = 0; i < count; ++i) {
        long long least = least_of(i);
        if (i == 0) {
            f.result = least;
            continue;
        }
        f.result += 2 + least;
        f.total += f.result;
        if (f.total > kMaxTranslationSize) break;
    }
    return f;
}

// A word spelt as a concatenation of character nodes, as the parser gives one.
Least spelt_word_least(PyObject* o) {
    if (Py_TYPE(o) != &ConcatenationASTType) return {word_least(o), 0};
    PyObject* items = field(as<ConcatenationASTObject>(o)->_sequence);
    if (!PyList_CheckExact(items)) return {};
    return fold_least(static_cast<size_t>(PyList_GET_SIZE(items)),
                      [&](size_t i) { return word_least(PyList_GET_ITEM(items, static_cast<Py_ssize_t>(i))); });
}

}  // namespace

long long fold_minimum(const std::vector<Ref>& operands) {
    return fold_least(operands.size(), [&](size_t i) { return word_least(operands[i].get()); }).total;
}

// The unions of a chain a|b|c|... (nested to the left) fold like a concatenation. A union
// copies its operand once when it equals the other one, which only the first pair can do:
// the first pair counts one copy.
long long union_chain_minimum(PyObject* top) {
    std::vector<PyObject*> operands;
    PyObject* node = top;
    while (Py_TYPE(node) == &OrASTType) {
        operands.push_back(field(as<RegexBinaryASTObject>(node)->_right));
        node = field(as<RegexBinaryASTObject>(node)->_left);
    }
    operands.push_back(node);
    std::reverse(operands.begin(), operands.end());
    long long inner = 0;
    std::vector<long long> least(operands.size());
    for (size_t i = 0; i < operands.size() && inner <= kMaxTranslationSize; ++i) {
        Least w = spelt_word_least(operands[i]);
        least[i] = w.result;
        inner += w.total;
    }
    return inner + fold_least(operands.size(), [&](size_t i) { return i == 1 ? 0 : least[i]; }).total;
}

namespace {

PyObject* automaton_dict = nullptr;  // the automaton module's namespace, held for the process
PyObject* standard_sha256 = nullptr;  // hashlib's sha256
unsigned long long native_runs = 0, fallback_runs = 0;
CreateDfaFn create_dfa = nullptr;

// ---- hashing, counted ----
//
// SHA-256 driven block by block: a digest starts from a chaining state (the initial one, or
// the one a shared prefix's whole blocks left), the rest of its text is laid out with its
// padding in one buffer and compressed in one call, and the result is written as hex straight
// where it belongs. A context copy and SHA256_Final per digest cost about as much as the two
// or three blocks of the short texts that relabelling hashes.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(sizeof(SHA_LONG) == 4, "SHA-256 chaining words are 32 bits");

// A number as its bytes go in memory most significant first (and back).
inline uint64_t big_endian(uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
    return v;
}

struct Chain {
    uint32_t h[8];

    // Compresses `count` whole 64-byte blocks into the chaining state.
    void compress(const void* blocks, size_t count) {
        if (!count) return;
        SHA256_CTX c;
        std::memcpy(c.h, h, sizeof h);
        c.Nl = c.Nh = 0;
        c.num = 0;  // nothing buffered: whole blocks are hashed from `blocks` in place
        SHA256_Update(&c, blocks, count * 64);
        std::memcpy(h, c.h, sizeof h);
    }
};

const Chain& initial_chain() {
    static const Chain c = [] {
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        Chain s;
        std::memcpy(s.h, ctx.h, sizeof s.h);
        return s;
    }();
    return c;
}

// Blocks that a text of `length` bytes takes with its padding.
constexpr size_t padded_size(size_t length) { return (length + 9 + 63) & ~size_t(63); }

// The digest's 32 bytes (the chaining words, most significant byte first) as 64 hex digits.
void write_hex(const uint32_t h[8], char* out) {
#if defined(__SSE2__)
    // a nibble n becomes '0' + n, plus 39 more from 10 on ('a' - '0' - 10)
    const __m128i low = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'),
                  skip = _mm_set1_epi8(39);
    for (int half = 0; half < 2; ++half) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4 * half));
        // each word's bytes reversed: its halves swapped, then the bytes of each half
        v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low), lo = _mm_and_si128(v, low);
        __m128i nibbles[2] = {_mm_unpacklo_epi8(hi, lo), _mm_unpackhi_epi8(hi, lo)};
        for (int j = 0; j < 2; ++j) {
            __m128i n = nibbles[j];
            __m128i c = _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), skip));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half + 16 * j), c);
        }
    }
#else
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        unsigned byte = (h[i / 4] >> (24 - 8 * (i % 4))) & 255;
        out[2 * i] = digits[byte >> 4];
        out[2 * i + 1] = digits[byte & 15];
    }
#endif
}

// Ends a digest: `state` holds the text's first `done` bytes (whole blocks), `rest` and `tail`
// are the others. Writes the 64 hex digits to `hex`; counts the digest and its blocks.
void finish(Chain state, uint64_t done, std::string_view rest, std::string_view tail, char* hex) {
    const size_t n = rest.size() + tail.size(), padded = padded_size(n);
    unsigned char local[256];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* buf = local;
    if (padded > sizeof local) {
        large.reset(new unsigned char[padded]);
        buf = large.get();
    }
    if (!rest.empty()) std::memcpy(buf, rest.data(), rest.size());
    if (!tail.empty()) std::memcpy(buf + rest.size(), tail.data(), tail.size());
    buf[n] = 0x80;
    std::memset(buf + n + 1, 0, padded - n - 9);
    const uint64_t bits = big_endian((done + n) * 8);
    std::memcpy(buf + padded - 8, &bits, 8);
    state.compress(buf, padded / 64);
    write_hex(state.h, hex);
    ++native::digest_counters->digests;
    native::digest_counters->blocks += padded / 64;
}

// Appends 64 hex digits' room to `out` and returns where they go.
char* hex_room(std::string& out) {
    size_t at = out.size();
    out.resize(at + 64);
    return out.data() + at;
}

std::string hex_digest(std::string_view text) {
    std::string out;
    finish(initial_chain(), 0, {}, text, hex_room(out));
    native::digest_counters->bytes += text.size();
    return out;
}

// Digests of texts that share a prefix: the prefix's whole blocks are hashed once.
class Prefixed {
public:
    explicit Prefixed(std::string_view prefix) : state_(initial_chain()) {
        done_ = prefix.size() & ~size_t(63);
        state_.compress(prefix.data(), done_ / 64);
        rest_size_ = prefix.size() - done_;
        std::memcpy(rest_, prefix.data() + done_, rest_size_);
        native::count_prefix(prefix.size());
    }
    // Appends the digest of the prefix and `tail` to `out`.
    void append(std::string_view tail, std::string& out) const {
        finish(state_, done_, std::string_view(rest_, rest_size_), tail, hex_room(out));
        native::digest_counters->bytes += tail.size();
    }

private:
    Chain state_;
    uint64_t done_;
    char rest_[64];
    size_t rest_size_;
};

// A long text fed in pieces, gathered into whole blocks.
class Stream {
public:
    Stream() : state_(initial_chain()) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // inlined: most pieces are literals, whose copies then have a fixed size
    __attribute__((always_inline)) void add(std::string_view piece) {
        if (fill_ + piece.size() < sizeof buf_) {
            std::memcpy(buf_ + fill_, piece.data(), piece.size());
            fill_ += piece.size();
        } else {
            spill(piece);
        }
    }
    // An id: most are 64 hex digits, copied by a fixed-size move.
    __attribute__((always_inline)) void add_id(std::string_view id) {
        if (id.size() == 64 && fill_ + 64 < sizeof buf_) {
            std::memcpy(buf_ + fill_, id.data(), 64);
            fill_ += 64;
        } else {
            add(id);
        }
    }
    void add(char c) {
        buf_[fill_++] = static_cast<unsigned char>(c);
        if (fill_ == sizeof buf_) spill({});
    }

    std::string hex() {
        std::string out;
        hex_into(hex_room(out));
        return out;
    }
    void hex_into(char* out) {
        size_t whole = fill_ & ~size_t(63);
        state_.compress(buf_, whole / 64);
        done_ += whole;
        native::digest_counters->bytes += done_ + fill_ - whole;
        native::digest_counters->blocks += done_ / 64;
        finish(state_, done_, std::string_view(reinterpret_cast<const char*>(buf_) + whole, fill_ - whole), {}, out);
    }

private:
    // Hashes the full buffer, then the piece's whole blocks in place; keeps the rest.
    void spill(std::string_view piece) {
        const char* p = piece.data();
        size_t n = piece.size();
        size_t take = std::min(n, sizeof buf_ - fill_);
        if (take) std::memcpy(buf_ + fill_, p, take);
        fill_ += take;
        p += take;
        n -= take;
        if (fill_ < sizeof buf_) return;
        state_.compress(buf_, sizeof buf_ / 64);
        done_ += sizeof buf_;
        fill_ = 0;
        size_t whole = n & ~size_t(63);
        state_.compress(p, whole / 64);
        done_ += whole;
        std::memcpy(buf_, p + whole, n - whole);
        fill_ = n - whole;
    }

    Chain state_;
    uint64_t done_ = 0;
    size_t fill_ = 0;
    unsigned char buf_[4096];
};

// The digests of the subsets' joined member ids (members in rank order, subset d from
// member_at[d] to member_at[d + 1]), 64 hex digits each into `out`. Subsets are hashed in the
// order of their member lists, so subsets that begin with the same members hash those once:
// the hash state after each shared member is kept for the next subset.
template <class IdOf>
void prefix_shared_digests(const std::vector<int>& members, const std::vector<size_t>& member_at, IdOf id_of,
                           char* out) {
    const size_t subsets = member_at.size() - 1;
    auto span_of = [&](size_t d) {
        return std::span<const int>(members.data() + member_at[d], members.data() + member_at[d + 1]);
    };
    std::vector<int> order(subsets);
    for (size_t d = 0; d < subsets; ++d) order[d] = static_cast<int>(d);
    std::sort(order.begin(), order.end(), [&](int x, int y) {
        std::span<const int> p = span_of(x), q = span_of(y);
        return std::lexicographical_compare(p.begin(), p.end(), q.begin(), q.end());
    });
    // shared[i]: how many leading members the i-th subset in that order shares with the one before
    std::vector<size_t> shared(subsets + 1, 0);
    for (size_t i = 1; i < subsets; ++i) {
        std::span<const int> p = span_of(order[i - 1]), q = span_of(order[i]);
        shared[i] = static_cast<size_t>(std::mismatch(p.begin(), p.end(), q.begin(), q.end()).first - p.begin());
    }
    // states[l], lengths[l]: the hash state after the first l members, and its bytes so far
    std::vector<SHA256_CTX> states(1);
    std::vector<size_t> lengths(1, 0);
    SHA256_Init(&states[0]);
    std::string rest;
    for (size_t i = 0; i < subsets; ++i) {
        std::span<const int> m = span_of(order[i]);
        size_t keep = shared[i + 1];  // what the next subset reuses
        states.resize(shared[i] + 1);
        lengths.resize(shared[i] + 1);
        for (size_t l = shared[i]; l < keep; ++l) {
            SHA256_CTX next = states[l];
            std::string_view id = id_of(m[l]);
            SHA256_Update(&next, id.data(), id.size());
            size_t before = lengths[l], after = before + id.size();
            native::digest_counters->bytes += id.size();
            native::digest_counters->blocks += after / 64 - before / 64;
            states.push_back(next);
            lengths.push_back(after);
        }
        rest.clear();
        for (size_t l = keep; l < m.size(); ++l) rest.append(id_of(m[l]));
        SHA256_CTX last = states[keep];
        SHA256_Update(&last, rest.data(), rest.size());
        native::count_prefixed_digest(lengths[keep], rest.size());
        unsigned char d[32];
        SHA256_Final(d, &last);
        native::hex_of_digest(d, out + static_cast<size_t>(order[i]) * 64);
    }
}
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

// A state's epsilon targets: most states have none, one or two, kept in place; more go to the
// heap. A fold step makes a list per copied source, so this spares an allocation each.
class Targets {
public:
    Targets() = default;
    Targets(const Targets& o) { copy(o); }
    Targets(Targets&& o) noexcept : size_(o.size_), cap_(o.cap_) {
        if (o.cap_ > kInline) {
            heap_ = o.heap_;
            o.cap_ = kInline;
            o.size_ = 0;
        } else {
            std::memcpy(inline_, o.inline_, sizeof inline_);
        }
    }
    Targets& operator=(const Targets& o) {
        if (this != &o) {
            size_ = 0;
            copy(o);
        }
        return *this;
    }
    Targets& operator=(Targets&& o) noexcept {
        if (this != &o) {
            this->~Targets();
            new (this) Targets(std::move(o));
        }
        return *this;
    }
    ~Targets() {
        if (cap_ > kInline) delete[] heap_;
    }

    int* begin() { return data(); }
    int* end() { return data() + size_; }
    const int* begin() const { return data(); }
    const int* end() const { return data() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void reserve(size_t n) {
        if (n > cap_) grow(static_cast<uint32_t>(n));
    }
    void push_back(int v) {
        if (size_ == cap_) grow(cap_ * 2);
        data()[size_++] = v;
    }

private:
    static constexpr uint32_t kInline = 2;
    int* data() { return cap_ > kInline ? heap_ : inline_; }
    const int* data() const { return cap_ > kInline ? heap_ : inline_; }
    void grow(uint32_t cap) {
        int* fresh = new int[cap];
        if (size_) std::memcpy(fresh, data(), size_ * sizeof(int));
        if (cap_ > kInline) delete[] heap_;
        heap_ = fresh;
        cap_ = cap;
    }
    void copy(const Targets& o) {
        reserve(o.size_);
        if (o.size_) std::memcpy(data(), o.data(), o.size_ * sizeof(int));
        size_ = o.size_;
    }

    union {
        int inline_[kInline];
        int* heap_;
    };
    uint32_t size_ = 0, cap_ = kInline;
};

struct NAut {
    bool dfa = false;
    std::vector<NState> states;  // in the order of _states_by_id
    std::string id_text;         // the ids, one after another
    int start = 0;
    std::vector<int> alphabet;   // symbol indices, each once
    std::vector<NTrans> trans;   // in table order
    std::vector<int> eps_keys;   // sources in the order of _epsilons
    std::vector<Targets> eps;    // per state: targets, each once, in order of entry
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

// Up to this many 64-bit words per subset (NFAs of up to 1,024 states), subsets are gathered
// and compared as bitsets; larger NFAs keep them as lists of members.
constexpr int kBitsetWords = 16;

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
        Targets& t = a.eps[from];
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

    // Room for a new start state and relabelled copies of one or two operands, their ids
    // digests: the fold steps then fill their result without regrowing it.
    static void reserve(NAut& r, const NAut& one, const NAut* two) {
        size_t states = 1 + one.states.size() + (two ? two->states.size() : 0);
        r.states.reserve(states);
        r.eps.reserve(states);
        r.has_eps.reserve(states);
        r.id_text.reserve(64 * states);
        r.trans.reserve(one.trans.size() + (two ? two->trans.size() : 0));
        r.eps_keys.reserve(1 + one.eps_keys.size() + (two ? two->eps_keys.size() : 0));
    }

    // Maps an operand's state indices to the result's, registering each on first use.
    // The new id of an operand state is the digest of the prefix and its old id, or the old
    // id itself without a prefix; it is made when the state is registered.
    struct Relabel {
        NAut* result;
        const NAut* operand;
        std::optional<Prefixed> digest;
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
        Relabel r{&result, &operand, std::nullopt, std::vector<int>(operand.states.size(), -1), keep_accept};
        if (prefix) r.digest.emplace(*prefix);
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
    // runs of equal keys by `less`.
    template <class T, class Less>
    static void sort_keyed(std::vector<T>& v, std::vector<T>& scratch, Less less) {
        if (v.size() < 2048) {
            std::sort(v.begin(), v.end(), less);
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
            if (j - i > 1) std::sort(v.begin() + i, v.begin() + j, less);
            i = j;
        }
    }

    // A text's leading eight bytes as a number, zero-padded: the texts' order where it differs.
    static uint64_t leading_key(std::string_view text) {
        if (text.size() >= 8) {
            uint64_t k;
            std::memcpy(&k, text.data(), 8);
            return big_endian(k);
        }
        uint64_t k = 0;
        for (size_t i = 0; i < 8; ++i) k = (k << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
        return k;
    }

    // A text of the canonical form, first ordered by its leading eight bytes as a number.
    struct Keyed {
        uint64_t key;
        std::string_view text;
        bool operator<(const Keyed& o) const { return key != o.key ? key < o.key : text < o.text; }
    };

    // A state by its id's leading bytes.
    struct IdKey {
        uint64_t key;
        int state;
    };

    // Ranks of the symbols in code-point order, and whether each is one code point.
    void order_symbols() {
        size_t n = symbol_texts_.size();
        if (symbol_rank_.size() == n) return;
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int x, int y) { return symbol_texts_[x] < symbol_texts_[y]; });
        symbol_rank_.resize(n);
        symbol_single_.resize(n);
        for (size_t r = 0; r < n; ++r) symbol_rank_[order[r]] = static_cast<int>(r);
        for (size_t i = 0; i < n; ++i) {
            const std::string& t = symbol_texts_[i];
            unsigned char lead = t.empty() ? 0 : static_cast<unsigned char>(t[0]);
            size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
            symbol_single_[i] = !t.empty() && t.size() == length;
        }
    }

    // The content identifier: the digest of "START: " start id, " STATES: " the sorted state
    // texts, " TRANSITIONS: " the sorted transition texts and " EPSILONS: " the sorted epsilon
    // texts, each list joined by "-", written straight into the digest.
    const std::string& identifier(NAut& a) {
        if (!a.ident.empty()) return a.ident;
        Stream out;
        out.add("START: ");
        out.add(a.id(a.start));
        out.add(" STATES: ");
        if (!ranked_parts(a, out)) sorted_parts(a, out);
        a.ident = out.hex();
        return a.ident;
    }

    // When no id is a prefix of another (ids of one length that differ, or a closure's
    // longer start beside its operand's ids) and every symbol of a transition is one code
    // point, the canonical order is the order of the ids: a state's text sorts by its id, a
    // transition's by (source id, symbol, target id), an epsilon entry's by its source id,
    // its targets by id (two ids then differ before either ends; one code point is no prefix
    // of another; a target id ends its text). The ids are then sorted once and the parts
    // written by rank. False, with nothing written, when that does not hold.
    bool ranked_parts(const NAut& a, Stream& out) {
        const size_t n = a.states.size();
        if (n == 0) return false;
        const uint32_t length = a.states[0].id_size;
        bool one_length = true;
        for (const NState& s : a.states) one_length &= s.id_size == length;
        order_symbols();
        for (const NTrans& t : a.trans)
            if (!symbol_single_[t.symbol]) return false;

        if (!sort_ids(a)) return false;
        const std::vector<int>& by_rank = by_rank_;
        if (!one_length) {
            // an id that is a prefix of another sorts just before it or before one that
            // shares that prefix too: neighbours tell
            for (size_t r = 1; r < n; ++r)
                if (a.id(by_rank[r]).starts_with(a.id(by_rank[r - 1]))) return false;
        }
        std::vector<int>& rank = rank_;
        rank.resize(n);
        for (size_t r = 0; r < n; ++r) rank[by_rank[r]] = static_cast<int>(r);

        for (size_t r = 0; r < n; ++r) {
            int s = by_rank[r];
            if (r) out.add('-');
            out.add_id(a.id(s));
            if (a.states[s].accept)
                out.add(" ACCEPTING: True");
            else
                out.add(" ACCEPTING: False");
        }

        // transitions bucketed by their source's rank, a bucket ordered by (symbol, target)
        out.add(" TRANSITIONS: ");
        std::vector<int>& begin = bucket_begin_;
        std::vector<int>& order = bucket_items_;
        begin.assign(n + 1, 0);
        for (const NTrans& t : a.trans) ++begin[rank[t.from] + 1];
        for (size_t r = 0; r < n; ++r) begin[r + 1] += begin[r];
        order.resize(a.trans.size());
        {
            std::vector<int>& next = bucket_next_;
            next.assign(begin.begin(), begin.end() - 1);
            for (size_t i = 0; i < a.trans.size(); ++i) order[next[rank[a.trans[i].from]]++] = static_cast<int>(i);
        }
        auto move_less = [&](int x, int y) {
            const NTrans &p = a.trans[x], &q = a.trans[y];
            int sp = symbol_rank_[p.symbol], sq = symbol_rank_[q.symbol];
            return sp != sq ? sp < sq : rank[p.to] < rank[q.to];
        };
        for (size_t r = 0; r < n; ++r) {
            // a set's moves, copied, keep their symbol order: most buckets need no sort
            auto first = order.begin() + begin[r], last = order.begin() + begin[r + 1];
            if (last - first > 1 && !std::is_sorted(first, last, move_less)) std::sort(first, last, move_less);
        }
        for (size_t i = 0; i < order.size(); ++i) {
            const NTrans& t = a.trans[order[i]];
            if (i) out.add('-');
            out.add('(');
            out.add_id(a.id(t.from));
            out.add(',');
            out.add(symbol_texts_[t.symbol]);
            out.add(") ---> ");
            out.add_id(a.id(t.to));
        }

        out.add(" EPSILONS: ");
        std::vector<int>& key_at = bucket_next_;
        key_at.assign(n, -1);
        for (int k : a.eps_keys) key_at[rank[k]] = k;
        std::vector<int>& targets = bucket_items_;
        bool first = true;
        for (size_t r = 0; r < n; ++r) {
            int k = key_at[r];
            if (k < 0) continue;
            if (!first) out.add('-');
            first = false;
            out.add_id(a.id(k));
            out.add(" --e--> {");
            targets.clear();
            for (int t : a.eps[k]) targets.push_back(rank[t]);
            if (targets.size() == 2) {  // the usual case: a union's or a concatenation's start
                if (targets[1] < targets[0]) std::swap(targets[0], targets[1]);
            } else {
                std::sort(targets.begin(), targets.end());
            }
            for (size_t i = 0; i < targets.size(); ++i) {
                if (i) out.add(',');
                out.add_id(a.id(by_rank[targets[i]]));
            }
            out.add('}');
        }
        return true;
    }

    // The states in the order of their ids (of one length), into by_rank_; false when two ids
    // are equal. Ids of hex digits sort by their first eight digits as a 32-bit number, the
    // others by their first eight bytes; equal keys by the whole id.
    bool sort_ids(const NAut& a) {
        const size_t n = a.states.size();
        std::vector<int>& by_rank = by_rank_;
        by_rank.resize(n);
        std::vector<uint64_t>& items = hex_items_;
        items.clear();
        items.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            uint32_t key;
            if (!hex_key(a.id(static_cast<int>(i)), &key)) break;
            items.push_back((static_cast<uint64_t>(key) << 32) | i);
        }
        if (items.size() == n) {
            if (n < 64) {
                std::sort(items.begin(), items.end());
            } else {
                // four stable passes of eight bits over the key
                std::vector<uint64_t>& scratch = hex_scratch_;
                scratch.resize(n);
                for (int shift = 32; shift < 64; shift += 8) {
                    uint32_t counts[256] = {};
                    for (uint64_t x : items) ++counts[(x >> shift) & 0xff];
                    uint32_t total = 0;
                    for (uint32_t& c : counts) {
                        uint32_t here = c;
                        c = total;
                        total += here;
                    }
                    for (uint64_t x : items) scratch[counts[(x >> shift) & 0xff]++] = x;
                    items.swap(scratch);
                }
            }
            for (size_t i = 0; i < n; ++i) by_rank[i] = static_cast<int>(items[i] & 0xffffffffu);
            for (size_t i = 0; i < n;) {
                size_t j = i + 1;
                while (j < n && (items[j] >> 32) == (items[i] >> 32)) ++j;
                if (j - i > 1 && !sort_run(a, by_rank.begin() + i, by_rank.begin() + j)) return false;
                i = j;
            }
            return true;
        }
        std::vector<IdKey>& keys = id_keys_;
        keys.clear();
        keys.reserve(n);
        for (size_t i = 0; i < n; ++i) keys.push_back({leading_key(a.id(static_cast<int>(i))), static_cast<int>(i)});
        sort_keyed(keys, id_keys_scratch_, [&](const IdKey& x, const IdKey& y) {
            return x.key != y.key ? x.key < y.key : a.id(x.state) < a.id(y.state);
        });
        for (size_t r = 0; r < n; ++r) by_rank[r] = keys[r].state;
        for (size_t r = 1; r < n; ++r)
            if (keys[r].key == keys[r - 1].key && a.id(keys[r].state) == a.id(keys[r - 1].state)) return false;
        return true;
    }

    // Orders states whose keys are equal by their whole ids; false when two ids are equal.
    static bool sort_run(const NAut& a, std::vector<int>::iterator begin, std::vector<int>::iterator end) {
        std::sort(begin, end, [&](int x, int y) { return a.id(x) < a.id(y); });
        for (auto it = begin + 1; it < end; ++it)
            if (a.id(*it) == a.id(*(it - 1))) return false;
        return true;
    }

    // The first eight characters of an id as a number, when they are lowercase hex digits.
    static bool hex_key(std::string_view id, uint32_t* out) {
        if (id.size() < 8) return false;
        // eight bytes at once: each must be '0'..'9' (high nibble 3, low up to 9) or 'a'..'f'
        // (high nibble 6, low 1 to 6); byte tests set bit 7 of each byte (no byte carries)
        const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
        uint64_t x;
        std::memcpy(&x, id.data(), 8);
        if (x & high) return false;
        uint64_t hi = (x >> 4) & (0x0f * ones), lo = x & (0x0f * ones);
        uint64_t is3 = ~((hi ^ (0x03 * ones)) + 0x7f * ones) & high;
        uint64_t is6 = ~((hi ^ (0x06 * ones)) + 0x7f * ones) & high;
        uint64_t le9 = ~(lo + 0x76 * ones) & high, ge1 = (lo + 0x7f * ones) & high, le6 = ~(lo + 0x79 * ones) & high;
        if (((is3 & le9) | (is6 & ge1 & le6)) != high) return false;
        uint64_t v = big_endian(lo + (is6 >> 7) * 9);  // digit values, the first on top
        v = (v | (v >> 4)) & 0x00ff00ff00ff00ffull;
        v = (v | (v >> 8)) & 0x0000ffff0000ffffull;
        v = (v | (v >> 16)) & 0xffffffffull;
        *out = static_cast<uint32_t>(v);
        return true;
    }

    // Any automaton: the texts made, sorted as texts and joined.
    void sorted_parts(const NAut& a, Stream& out) {
        std::string& buffer = text_buffer_;
        std::vector<size_t>& ends = text_ends_;
        buffer.clear();
        ends.clear();
        auto sorted_join = [&]() {
            std::vector<Keyed>& views = views_;
            views.clear();
            views.reserve(ends.size());
            size_t begin = 0;
            for (size_t end : ends) {
                std::string_view text(buffer.data() + begin, end - begin);
                views.push_back({leading_key(text), text});
                begin = end;
            }
            sort_keyed(views, radix_scratch_, std::less<Keyed>());
            for (size_t i = 0; i < views.size(); ++i) {
                if (i) out.add('-');
                out.add(views[i].text);
            }
            buffer.clear();
            ends.clear();
        };
        for (size_t i = 0; i < a.states.size(); ++i) {
            buffer += a.id(static_cast<int>(i));
            buffer += a.states[i].accept ? " ACCEPTING: True" : " ACCEPTING: False";
            ends.push_back(buffer.size());
        }
        sorted_join();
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
        sorted_join();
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
        sorted_join();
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
        reserve(*r, first, shared ? nullptr : &second);
        add_state(*r, std::move(start), sv, false);
        for (int i = 0; i < (shared ? 1 : 2); ++i) {
            NAut& m = *members[i];
            // a shared copy holds the later member's values: equal texts
            Relabel c = relabel(*r, m, &prefixes[i], true);
            link_epsilon(*r, 0, c.adopt(m.start));
            for (const NTrans& t : m.trans) link(c, t.from, t.to, t.symbol);
            for (int k : m.eps_keys) {
                int f = c.adopt(k);
                r->eps[f].reserve(r->eps[f].size() + m.eps[k].size());
                for (int t : m.eps[k]) link_epsilon(*r, f, c.adopt(t));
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
        reserve(*r, first, &second);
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
            r.eps[f].reserve(m.eps[k].size());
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
        struct Edge {
            int from, to, symbol;  // symbol -1: epsilon
        };
        std::vector<Edge> edges;
        for (const NTrans& t : a.trans) edges.push_back({t.from, t.to, t.symbol});
        for (int f : a.eps_keys)
            for (int t : a.eps[f]) edges.push_back({f, t, -1});
        bool start_moves = false, reentered = false;
        for (const Edge& e : edges) {
            start_moves = start_moves || e.from == a.start || e.to == a.start;
            reentered = reentered || (e.to == a.start && (e.symbol >= 0 || !a.states[e.from].accept));
        }
        bool link_start = a.states[a.start].accept && !start_moves;

        // The start as the step-by-step translation chooses it: R's own "start" before copy
        // 0's when accepting that one in place would accept more than the empty word.
        int k = copy(0, a.start);
        if (min == 0 && !a.states[a.start].accept && reentered) {
            r->states[0].accept = true;
            link_epsilon(*r, 0, k);
        } else {
            r->start = k;
            if (min == 0) r->states[k].accept = true;
        }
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
                // Held: the namespace look-ups may compare a script's key, which may
                // re-initialise the node.
                Ref re = Ref::borrow(field(as<ConstantRegexASTObject>(node)->_re));
                std::vector<Py_UCS4> codes;
                int known = class_code_points(re.get(), &codes);
                if (known < 0) return nullptr;
                if (known) return code_symbols(codes, &chars) ? char_set(std::move(chars), true) : nullptr;
                // a class text rebound to something else than a str: read it as the set it makes
                Ref set = predefined_chars(re.get());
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
        if (heads_union_chain(kind, stack) && !spend(union_chain_minimum(node), false)) return Outcome::error;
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
        // States by id text (views into the keys, which the DFA holds while it is read), and
        // by the id objects themselves: the table names states by the very same objects.
        std::unordered_map<std::string_view, int> index;
        index.reserve(static_cast<size_t>(PyDict_GET_SIZE(d->_states_by_id)));
        native::AddressMap<int> by_object(2 * static_cast<size_t>(PyDict_GET_SIZE(d->_states_by_id)));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(d->_states_by_id, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || Py_TYPE(value) != automata.State) return false;
            auto* st = as<StateObject>(value);
            if (st->_id != key && PyUnicode_Compare(st->_id, key) != 0) return false;
            std::string_view id;
            if (!native::utf8_of(key, &id)) return false;
            int v = object_value(st->_value);
            int at = add_state(*out, id, v, st->_is_accept != 0);
            index.emplace(id, at);
            by_object.insert(key, at);
            by_object.insert(st->_id, at);
        }
        auto find = [&](PyObject* id) -> int {
            if (const int* same = by_object.find(id)) return *same;
            std::string_view text;
            if (!PyUnicode_CheckExact(id) || !native::utf8_of(id, &text)) return -1;
            auto found = index.find(text);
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
    // worklist. Returns the DFA, None (a new reference) when ids collide or a move lies
    // outside the alphabet (the step-by-step path deals with both), NULL with an error (the
    // determinisation guard's included).
    // With a lexer's `token_type`, `*values` also gets (a new reference, or stays NULL when
    // the states' values are not all plain) a dict of each result state's id to the kinds
    // its value stands for, as the lexer's own reading of a state's value gathers them.
    PyObject* minimal_dfa(const NAut& a, const std::vector<Ref>* kinds = nullptr, PyObject* enum_type = nullptr,
                          PyObject* token_type = nullptr, PyObject** values = nullptr) {
        const int n = static_cast<int>(a.states.size());
        const int k = static_cast<int>(a.alphabet.size());
        // ranks: states by id text
        std::vector<int> by_rank(n), rank(n);
        for (int i = 0; i < n; ++i) by_rank[i] = i;
        std::sort(by_rank.begin(), by_rank.end(), [&](int x, int y) { return a.id(x) < a.id(y); });
        for (int r = 0; r < n; ++r) rank[by_rank[r]] = r;
        // The NFA's moves by column, then by the source's rank; of two moves of one pair the
        // later one holds, as in a table.
        std::vector<int> column(symbol_texts_.size(), -1);
        for (int j = 0; j < k; ++j) column[a.alphabet[j]] = j;
        struct Move {
            int col, from, to;
        };
        std::vector<Move> moves;
        moves.reserve(a.trans.size());
        for (const NTrans& t : a.trans) {
            // a move on a symbol outside the alphabet: the step-by-step path knows what to do
            if (static_cast<size_t>(t.symbol) >= column.size() || column[t.symbol] < 0) return Py_NewRef(Py_None);
            moves.push_back({column[t.symbol], rank[t.from], t.to});
        }
        std::stable_sort(moves.begin(), moves.end(),
                         [](const Move& x, const Move& y) { return x.col != y.col ? x.col < y.col : x.from < y.from; });
        {
            size_t kept = 0;
            for (size_t i = 0; i < moves.size(); ++i) {
                if (i + 1 < moves.size() && moves[i + 1].col == moves[i].col && moves[i + 1].from == moves[i].from)
                    continue;
                moves[kept++] = moves[i];
            }
            moves.resize(kept);
        }
        std::vector<size_t> column_at(static_cast<size_t>(k) + 1, 0);
        for (const Move& m : moves) ++column_at[m.col + 1];
        for (int j = 0; j < k; ++j) column_at[j + 1] += column_at[j];
        // Symbols whose columns are equal move every state alike: one of them stands for its
        // class wherever a move is computed, and the others copy its result.
        std::vector<int> class_of(k), class_rep;
        {
            auto same_column = [&](int x, int y) {
                return std::equal(moves.begin() + column_at[x], moves.begin() + column_at[x + 1],
                                  moves.begin() + column_at[y], moves.begin() + column_at[y + 1],
                                  [](const Move& p, const Move& q) { return p.from == q.from && p.to == q.to; });
            };
            std::vector<uint64_t> class_hash;
            for (int j = 0; j < k; ++j) {
                uint64_t h = 1469598103934665603ull;
                for (size_t i = column_at[j]; i < column_at[j + 1]; ++i) {
                    h = (h ^ static_cast<uint32_t>(moves[i].from)) * 1099511628211ull;
                    h = (h ^ static_cast<uint32_t>(moves[i].to)) * 1099511628211ull;
                }
                int c = -1;
                for (int other = 0; other < static_cast<int>(class_rep.size()) && c < 0; ++other)
                    if (class_hash[other] == h && same_column(j, class_rep[other])) c = other;
                if (c < 0) {
                    c = static_cast<int>(class_rep.size());
                    class_rep.push_back(j);
                    class_hash.push_back(h);
                }
                class_of[j] = c;
            }
        }
        const int classes = static_cast<int>(class_rep.size());
        // Each rank's moves, by class: a subset's moves are gathered from its members' own
        // moves, so a symbol that no member moves on costs nothing.
        std::vector<int> out_at(static_cast<size_t>(n) + 1, 0), out_col, out_to;
        {
            for (int c = 0; c < classes; ++c)
                for (size_t i = column_at[class_rep[c]]; i < column_at[class_rep[c] + 1]; ++i) ++out_at[moves[i].from + 1];
            for (int r = 0; r < n; ++r) out_at[r + 1] += out_at[r];
            out_col.resize(out_at[n]);
            out_to.resize(out_at[n]);
            std::vector<int> fill(out_at.begin(), out_at.end() - 1);
            for (int c = 0; c < classes; ++c)
                for (size_t i = column_at[class_rep[c]]; i < column_at[class_rep[c] + 1]; ++i) {
                    int r = moves[i].from;
                    out_col[fill[r]] = c;
                    out_to[fill[r]++] = moves[i].to;
                }
        }
        // Every closure kept counts as members, as the step-by-step road counts them: an
        // epsilon chain would otherwise fill memory before any subset is counted.
        fa::SubsetBudget budget(k);
        bool over_budget = false;
        // epsilon closures by state, on demand, as sorted ranks; with few states also as bits
        const int words = (n + 63) / 64;
        const bool bits = words <= kBitsetWords;
        std::vector<int> closure_pool;  // the closures one after another
        std::vector<size_t> closure_at(n, 0), closure_end(n, 0);
        std::vector<uint64_t> closure_bits(bits ? static_cast<size_t>(n) * words : 0);
        std::vector<char> closed(n, 0);
        std::vector<unsigned> mark(n, 0);
        unsigned stamp = 0;
        std::vector<int> stack;
        // Computing a closure and counting it are apart: the count comes where the closure is
        // first asked for, in the order subsets and symbols are taken.
        std::vector<char> counted(n, 0);
        auto compute = [&](int v) {
            if (closed[v])
                return std::span<const int>(closure_pool.data() + closure_at[v], closure_pool.data() + closure_end[v]);
            ++stamp;
            closure_at[v] = closure_pool.size();
            std::vector<int>& c = closure_pool;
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
            closure_end[v] = closure_pool.size();
            std::span<int> made(closure_pool.data() + closure_at[v], closure_pool.data() + closure_end[v]);
            std::sort(made.begin(), made.end());
            if (bits) {
                uint64_t* b = closure_bits.data() + static_cast<size_t>(v) * words;
                for (int x : made) b[x >> 6] |= uint64_t{1} << (x & 63);
            }
            closed[v] = 1;
            return std::span<const int>(made);
        };
        auto closure = [&](int v) {
            std::span<const int> c = compute(v);
            if (!counted[v]) {
                counted[v] = 1;
                if (!over_budget && !budget.add_members(static_cast<long long>(c.size()))) over_budget = true;
            }
            return c;
        };

        // The subsets' members, by rank, sorted, one after another; with few states also as bits.
        std::vector<int> member_list;
        std::vector<size_t> member_at(1, 0);
        std::vector<uint64_t> subset_bits;
        auto members_of = [&](int d) {
            return std::span<const int>(member_list.data() + member_at[d], member_list.data() + member_at[d + 1]);
        };
        // Subsets by a key that does not depend on the order the members are gathered in:
        // an open-addressed table of subset indices, at most half full.
        std::vector<int> slots(64, -1);
        std::vector<uint64_t> key_of;
        auto mix = [](uint64_t x) {
            uint64_t z = x + 0x9e3779b97f4a7c15ull;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            return z ^ (z >> 31);
        };
        // The subsets' moves by class, a row per subset; -1: none.
        std::vector<int> step;
        std::vector<unsigned> seen(n, 0);
        unsigned seen_stamp = 0;
        std::vector<int> succ;
        std::vector<uint64_t> succ_bits(bits ? words : 0);
        // The subset just gathered (in `succ` and marked in `seen`, or in `succ_bits`);
        // -1: refused by the budget.
        auto subset_of = [&](uint64_t key) -> int {
            size_t mask = slots.size() - 1, slot = key & mask;
            for (; slots[slot] >= 0; slot = (slot + 1) & mask) {
                int d = slots[slot];
                if (key_of[d] != key) continue;
                if (bits) {
                    if (std::equal(succ_bits.begin(), succ_bits.end(), subset_bits.begin() + static_cast<size_t>(d) * words))
                        return d;
                    continue;
                }
                std::span<const int> m = members_of(d);
                if (m.size() != succ.size()) continue;
                bool same = true;
                for (int x : m)
                    if (seen[x] != seen_stamp) {
                        same = false;
                        break;
                    }
                if (same) return d;
            }
            if (bits) {
                succ.clear();
                for (int w = 0; w < words; ++w)
                    for (uint64_t b = succ_bits[w]; b; b &= b - 1) succ.push_back(w * 64 + std::countr_zero(b));
                subset_bits.insert(subset_bits.end(), succ_bits.begin(), succ_bits.end());
            } else {
                std::sort(succ.begin(), succ.end());
            }
            if (!budget.add_state(static_cast<long long>(succ.size()))) return -1;
            int idx = static_cast<int>(member_at.size()) - 1;
            member_list.insert(member_list.end(), succ.begin(), succ.end());
            member_at.push_back(member_list.size());
            key_of.push_back(key);
            slots[slot] = idx;
            if (key_of.size() * 2 > slots.size()) {
                std::vector<int> wider(slots.size() * 2, -1);
                mask = wider.size() - 1;
                for (int d = 0; d <= idx; ++d) {
                    size_t at = key_of[d] & mask;
                    while (wider[at] >= 0) at = (at + 1) & mask;
                    wider[at] = d;
                }
                slots.swap(wider);
            }
            return idx;
        };
        auto bits_key = [&] {
            uint64_t key = 0;
            for (int w = 0; w < words; ++w) key = mix(key ^ succ_bits[w]);
            return key;
        };
        // Without epsilon moves the NFA's own states and table are the DFA's (unreachable
        // states included), as `to_deterministic` copies them.
        const bool direct = a.eps_keys.empty();
        if (direct) {
            for (int v = 0; v < n; ++v) {
                member_list.push_back(rank[v]);
                member_at.push_back(member_list.size());
            }
            step.assign(static_cast<size_t>(n) * classes, -1);
            for (const NTrans& t : a.trans) step[static_cast<size_t>(t.from) * classes + class_of[column[t.symbol]]] = t.to;
        } else {
            std::span<const int> c = closure(a.start);
            if (over_budget) return nullptr;
            uint64_t key = 0;
            if (bits) {
                std::copy_n(closure_bits.begin() + static_cast<size_t>(a.start) * words, words, succ_bits.begin());
                key = bits_key();
            } else {
                ++seen_stamp;
                succ.assign(c.begin(), c.end());
                for (int x : succ) {
                    seen[x] = seen_stamp;
                    key += mix(static_cast<uint64_t>(x));
                }
            }
            if (subset_of(key) < 0) return nullptr;
        }
        // the targets of one subset's moves, by class, in the order of the members' ranks
        std::vector<int> head(classes, -1), tail(classes, -1), target, next_target;
        // with bitsets: each class's closures joined as the moves are read, and the targets
        // whose closure is not counted yet, in the order they are read
        std::vector<uint64_t> joined_bits(bits ? static_cast<size_t>(classes) * words : 0);
        std::vector<char> has_move(classes, 0);
        std::vector<std::pair<int, int>> uncounted;  // (class, target)
        for (size_t d = 0; d + 1 < member_at.size() && !direct; ++d) {
            step.resize(step.size() + classes, -1);
            int* moved = step.data() + d * classes;
            bool any = false;
            if (bits) {
                uncounted.clear();
                for (size_t i = member_at[d]; i < member_at[d + 1]; ++i) {
                    int r = member_list[i];
                    for (int e = out_at[r]; e < out_at[r + 1]; ++e) {
                        int c = out_col[e], t = out_to[e];
                        uint64_t* into = joined_bits.data() + static_cast<size_t>(c) * words;
                        if (!has_move[c]) {
                            has_move[c] = 1;
                            std::fill(into, into + words, 0);
                        }
                        compute(t);
                        if (!counted[t]) uncounted.emplace_back(c, t);
                        const uint64_t* b = closure_bits.data() + static_cast<size_t>(t) * words;
                        for (int w = 0; w < words; ++w) into[w] |= b[w];
                        any = true;
                    }
                }
            } else {
                target.clear();
                next_target.clear();
                for (size_t i = member_at[d]; i < member_at[d + 1]; ++i) {
                    int r = member_list[i];
                    for (int e = out_at[r]; e < out_at[r + 1]; ++e) {
                        int c = out_col[e], at = static_cast<int>(target.size());
                        target.push_back(out_to[e]);
                        next_target.push_back(-1);
                        if (head[c] < 0)
                            head[c] = at;
                        else
                            next_target[tail[c]] = at;
                        tail[c] = at;
                    }
                }
                any = !target.empty();
            }
            if (!any) continue;
            // Symbols in column order, as one column after another would make them; a class
            // is gathered at its first symbol, and its other symbols reuse the subset found.
            for (int j = 0; j < k; ++j) {
                int c = class_of[j];
                if (bits ? !has_move[c] : head[c] < 0) continue;
                if (j == class_rep[c]) {
                    uint64_t key = 0;
                    if (bits) {
                        for (const auto& [uc, t] : uncounted)
                            if (uc == c) {
                                closure(t);
                                if (over_budget) return nullptr;
                            }
                        const uint64_t* b = joined_bits.data() + static_cast<size_t>(c) * words;
                        std::copy(b, b + words, succ_bits.begin());
                        key = bits_key();
                    } else {
                        ++seen_stamp;
                        succ.clear();
                        for (int at = head[c]; at >= 0; at = next_target[at]) {
                            for (int x : closure(target[at]))
                                if (seen[x] != seen_stamp) {
                                    seen[x] = seen_stamp;
                                    succ.push_back(x);
                                    key += mix(static_cast<uint64_t>(x));
                                }
                            if (over_budget) return nullptr;
                        }
                    }
                    moved[c] = subset_of(key);
                    if (moved[c] < 0) return nullptr;
                }
                if (!budget.add_transition()) return nullptr;
            }
            for (int c = 0; c < classes; ++c) {
                head[c] = -1;
                has_move[c] = 0;
            }
        }
        const int subsets = static_cast<int>(member_at.size()) - 1;

        // subset ids and flags
        std::string id_buf;  // the ids one after another
        std::vector<size_t> id_at(1, 0);
        std::vector<char> accept(subsets + 1, 0);
        for (int d = 0; d < subsets; ++d)
            for (int r : members_of(d)) accept[d] = accept[d] || a.states[by_rank[r]].accept;
        if (direct) {
            for (int d = 0; d < subsets; ++d) {
                for (int r : members_of(d)) id_buf.append(a.id(by_rank[r]));
                id_at.push_back(id_buf.size());
            }
        } else {
            id_buf.resize(static_cast<size_t>(subsets) * 64);
            for (int d = 0; d < subsets; ++d) id_at.push_back(static_cast<size_t>(d + 1) * 64);
            prefix_shared_digests(member_list, member_at, [&](int r) { return a.id(by_rank[r]); }, id_buf.data());
        }
        auto id_of = [&](int d) { return std::string_view(id_buf.data() + id_at[d], id_at[d + 1] - id_at[d]); };
        // the ids in code-point order: none may occur twice
        std::vector<std::string_view> sorted;
        sorted.reserve(subsets);
        for (int d = 0; d < subsets; ++d) sorted.push_back(id_of(d));
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return Py_NewRef(Py_None);

        // completion
        std::vector<long long> class_size(classes, 0);
        for (int j = 0; j < k; ++j) ++class_size[class_of[j]];
        long long made = 0;
        for (size_t d = 0; d < static_cast<size_t>(subsets); ++d)
            for (int c = 0; c < classes; ++c)
                if (step[d * classes + c] >= 0) made += class_size[c];
        int states = subsets;
        if (made != static_cast<long long>(subsets) * k) {
            Stream digest;
            for (std::string_view v : sorted) digest.add(v);
            std::string fault = digest.hex();
            for (int d = 0; d < subsets; ++d)
                if (id_of(d) == fault) return Py_NewRef(Py_None);
            id_buf.append(fault);
            id_at.push_back(id_buf.size());
            states = subsets + 1;
            step.resize(static_cast<size_t>(states) * classes, -1);
        }
        // the complete automaton's move: a missing one leads to the fault state
        auto move_of = [&](int d, int c) {
            int t = step[static_cast<size_t>(d) * classes + c];
            return t >= 0 ? t : subsets;
        };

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
                for (int r : members_of(v)) {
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
            // Stable under every block but one means stable under that one too (the automaton
            // is complete), so the largest starting block is left out of the queue.
            for (const std::vector<int>& m : accepting) new_block(m);
            new_block(rejecting);
            int largest = 0;
            for (int b = 1; b < static_cast<int>(starts.size()); ++b)
                if (ends[b] - starts[b] > ends[largest] - starts[largest]) largest = b;
            for (int b = 0; b < static_cast<int>(starts.size()); ++b)
                if (b != largest) push(b);
        } else {
            std::vector<int> f, nf;
            for (int v = 0; v < states; ++v) (accept[v] ? f : nf).push_back(v);
            new_block(f);
            new_block(nf);
            if (f.size() <= nf.size()) push(0);
            if (nf.size() <= f.size()) push(1);
        }
        (void)enum_type;
        // Inverse moves of one symbol per class: the others split every block alike.
        std::vector<int> offsets(static_cast<size_t>(states) * classes + 1, 0), sources;
        for (int d = 0; d < states; ++d)
            for (int c = 0; c < classes; ++c) ++offsets[static_cast<size_t>(move_of(d, c)) * classes + c + 1];
        for (size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
        sources.resize(offsets.back());
        {
            std::vector<int> fill(offsets.begin(), offsets.end() - 1);
            for (int d = 0; d < states; ++d)
                for (int c = 0; c < classes; ++c) sources[fill[static_cast<size_t>(move_of(d, c)) * classes + c]++] = d;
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
            for (int c = 0; c < classes; ++c) {
                ++pre_stamp;
                preimage.clear();
                for (int s : block)
                    for (int i = offsets[static_cast<size_t>(s) * classes + c];
                         i < offsets[static_cast<size_t>(s) * classes + c + 1]; ++i) {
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
                for (int r : members_of(d)) {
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
        std::vector<std::string> block_texts(starts.size());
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
            if (texts.size() == 1) {
                block_texts[b] = hex_digest(texts[0]);
            } else {
                std::sort(texts.begin(), texts.end());
                joined.clear();
                for (std::string_view t : texts) joined.append(t);
                block_texts[b] = hex_digest(joined);
            }
            block_ids[b] = text_of(block_texts[b]);
            if (!block_ids[b]) return nullptr;
            Ref state = new_state(block_ids[b].get(), value.get(), acc);
            if (!state || PySet_Add(result_states.get(), state.get()) < 0) return nullptr;
        }
        {
            // no two blocks may share an id
            std::vector<std::string_view> sorted_blocks;
            for (const std::string& t : block_texts)
                if (!t.empty()) sorted_blocks.push_back(t);
            std::sort(sorted_blocks.begin(), sorted_blocks.end());
            if (std::adjacent_find(sorted_blocks.begin(), sorted_blocks.end()) != sorted_blocks.end())
                return Py_NewRef(Py_None);
        }
        Ref table = Ref::steal(PyObject_CallNoArgs(obj(TableType)));
        if (!table) return nullptr;
        PyObject* dict = as<TableObject>(table.get())->_table;
        // Every member of a block moves to the same block on a symbol, so only the first move
        // of each (block, symbol) is entered: later ones would rewrite the same entry in place.
        // The moves come in the order the table of the complete automaton holds them: the
        // subsets' own (the NFA's table without epsilon moves), then the completion's.
        std::vector<char> entered(starts.size() * static_cast<size_t>(k), 0);
        auto enter = [&](int from, int j, int to) {
            char& done = entered[static_cast<size_t>(block_of[from]) * k + j];
            if (done) return true;
            done = 1;
            Ref key = Ref::steal(PyTuple_Pack(2, block_ids[block_of[from]].get(), symbol_objects_[a.alphabet[j]].get()));
            if (!key) return false;
            // Two exact texts make no cycle: the collector would untrack the key at its first
            // pass over it, after walking it once.
            PyObject_GC_UnTrack(key.get());
            return PyDict_SetItem(dict, key.get(), block_ids[block_of[to]].get()) == 0;
        };
        if (direct) {
            for (const NTrans& t : a.trans)
                if (!enter(t.from, column[t.symbol], t.to)) return nullptr;
        } else {
            for (int d = 0; d < subsets; ++d)
                for (int j = 0; j < k; ++j) {
                    int t = step[static_cast<size_t>(d) * classes + class_of[j]];
                    if (t >= 0 && !enter(d, j, t)) return nullptr;
                }
        }
        if (states > subsets)
            for (int d = 0; d < states; ++d)
                for (int j = 0; j < k; ++j)
                    if (step[static_cast<size_t>(d) * classes + class_of[j]] < 0 && !enter(d, j, subsets)) return nullptr;
        Ref alphabet = Ref::steal(PySet_New(nullptr));
        if (!alphabet) return nullptr;
        for (int s : a.alphabet)
            if (PySet_Add(alphabet.get(), symbol_objects_[s].get()) < 0) return nullptr;
        int start = direct ? a.start : 0;
        Ref result = Ref::steal(create_dfa(result_states.get(), table.get(), block_ids[block_of[start]].get(), alphabet.get()));
        if (result && values && token_type && !direct) {
            if (!block_values(a, starts, ends, elems, accept, subsets, by_rank, member_list, member_at, block_ids,
                              token_type, values))
                return nullptr;
        }
        return result.release();
    }

    // The kinds of each block, read from the native form: a block's value holds the subset
    // states' copies, an accepting copy's value holds the union's states, and an accepting
    // union state whose value is a kind stands for that kind. A union state holding a set
    // leaves `*values` NULL: the lexer then reads every state's value itself.
    bool block_values(const NAut& a, const std::vector<int>& starts, const std::vector<int>& ends,
                      const std::vector<int>& elems, const std::vector<char>& accept, int subsets,
                      const std::vector<int>& by_rank, const std::vector<int>& member_list,
                      const std::vector<size_t>& member_at, const std::vector<Ref>& block_ids, PyObject* token_type,
                      PyObject** values) {
        const size_t n = a.states.size();
        std::vector<PyObject*> kind_of(n, nullptr);  // borrowed from value_objects_
        std::unordered_map<PyTypeObject*, int> derives;
        for (size_t u = 0; u < n; ++u) {
            if (!a.states[u].accept) continue;
            Ref v = value_object(a.states[u].value);
            if (!v) return false;
            if (PySet_Check(v.get())) return true;
            PyTypeObject* t = Py_TYPE(v.get());
            auto known = derives.find(t);
            if (known == derives.end()) {
                int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(t), token_type);
                if (r < 0) {
                    PyErr_Clear();  // the lexer's own reading raises it again
                    return true;
                }
                known = derives.emplace(t, r).first;
            }
            if (known->second) kind_of[u] = v.get();
        }
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return false;
        std::vector<PyObject*> found;
        for (size_t b = 0; b < starts.size(); ++b) {
            if (starts[b] == ends[b]) continue;
            found.clear();
            for (int i = starts[b]; i < ends[b]; ++i) {
                int d = elems[i];
                if (d >= subsets || !accept[d]) continue;
                for (size_t m = member_at[d]; m < member_at[d + 1]; ++m) {
                    PyObject* k = kind_of[by_rank[member_list[m]]];
                    if (k && std::find(found.begin(), found.end(), k) == found.end()) found.push_back(k);
                }
            }
            Ref set = Ref::steal(PySet_New(nullptr));
            if (!set) return false;
            for (PyObject* k : found)
                if (PySet_Add(set.get(), k) < 0) return false;
            if (PyDict_SetItem(dict.get(), block_ids[b].get(), set.get()) < 0) return false;
        }
        *values = dict.release();
        return true;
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
    std::string text_buffer_;
    std::vector<size_t> text_ends_;
    std::vector<Keyed> views_, radix_scratch_;
    std::vector<IdKey> id_keys_, id_keys_scratch_;
    std::vector<int> rank_, by_rank_, bucket_begin_, bucket_next_, bucket_items_;
    std::vector<uint64_t> hex_items_, hex_scratch_;
    std::vector<int> symbol_rank_;  // by order_symbols
    std::vector<char> symbol_single_;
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

PyObject* lexer_minimal(PyObject* automatons, PyObject* enum_type, PyObject* token_type, PyObject** values) {
    *values = nullptr;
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
            PyObject* dfa = core.minimal_dfa(*u, &kinds, enum_type, token_type, values);
            if (dfa && dfa != Py_None) ++native_runs;
            if (!dfa || dfa == Py_None) Py_CLEAR(*values);
            return dfa;
        }
    } catch (const std::bad_alloc&) {
        Py_CLEAR(*values);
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
