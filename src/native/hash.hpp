// The content hash: SHA-256 of a text's UTF-8, digest bytes 4 to 7 read big-endian as a
// signed 32-bit integer; and lowercase hexadecimal digests for content identifiers.
//
// Modules bind `sha256` from hashlib into their namespace. While that name still holds the
// standard function we hash natively through OpenSSL; when a script has replaced it, the
// replacement is called, as the name is what the module uses.
#pragma once
#include <openssl/sha.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include "native/errors.hpp"

namespace native {

// Digests made natively, bytes hashed and SHA-256 compression blocks run, for the
// benchmarks: the exact ids have a floor of hashing that no implementation goes below. A
// digest of a text of L bytes runs ceil((L + 9) / 64) blocks (its padding included); a prefix
// that several digests share counts its bytes and whole blocks once, when it is hashed. Each
// module counts into its own block until it is pointed at a shared one (the automaton
// module's, which the regex modules adopt at load).
struct DigestCounters {
    unsigned long long digests = 0;
    unsigned long long bytes = 0;
    unsigned long long blocks = 0;
};
inline DigestCounters own_digest_counters;
inline DigestCounters* digest_counters = &own_digest_counters;

// The compression blocks of a whole digest of a text of `length` bytes.
constexpr unsigned long long digest_blocks(unsigned long long length) { return (length + 9 + 63) / 64; }

inline void count_digest(size_t bytes) {
    ++digest_counters->digests;
    digest_counters->bytes += bytes;
    digest_counters->blocks += digest_blocks(bytes);
}

// A shared prefix, hashed once: its bytes and its whole blocks.
inline void count_prefix(size_t bytes) {
    digest_counters->bytes += bytes;
    digest_counters->blocks += bytes / 64;
}

// A digest that resumes from a counted prefix of `prefix` bytes with `tail` bytes more.
inline void count_prefixed_digest(size_t prefix, size_t tail) {
    ++digest_counters->digests;
    digest_counters->bytes += tail;
    digest_counters->blocks += digest_blocks(prefix + tail) - prefix / 64;
}

// OpenSSL's low-level SHA-256 calls are deprecated in favour of EVP, but they cost about
// two thirds of an EVP digest on the short texts that every state and symbol hashes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline void sha256_raw(const void* data, size_t n, unsigned char out[32]) {
    count_digest(n);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data, n);
    SHA256_Final(out, &ctx);
}
#pragma GCC diagnostic pop

inline int32_t hash32_of_digest(const unsigned char* d) {
    uint32_t v = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | uint32_t(d[7]);
    return static_cast<int32_t>(v);
}

// What `__hash__` reports for a stored hash: the interpreter reserves -1.
inline Py_hash_t py_hash(int32_t h) { return h == -1 ? -2 : h; }

inline void hex_of_digest(const unsigned char* d, char out[64]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
}

// UTF-8 of a str, strictly (an unpaired surrogate raises UnicodeEncodeError).
inline bool utf8_of(PyObject* s, std::string_view* out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) return false;
    *out = std::string_view(p, static_cast<size_t>(n));
    return true;
}

// Appends a str's UTF-8 to a hash text under construction.
inline bool append_utf8(std::string& text, PyObject* s) {
    std::string_view v;
    if (!utf8_of(s, &v)) return false;
    text.append(v);
    return true;
}

// The `sha256` name of one module.
class Sha256 {
public:
    // Imports hashlib.sha256 and binds it as `sha256` in the module.
    int bind(PyObject* module) {
        Ref hashlib = Ref::steal(PyImport_ImportModule("hashlib"));
        if (!hashlib) return -1;
        Ref fn = Ref::steal(PyObject_GetAttrString(hashlib.get(), "sha256"));
        if (!fn || PyModule_AddObjectRef(module, "sha256", fn.get()) < 0) return -1;
        dict_ = PyModule_GetDict(module);  // the module lives as long as the process
        original_ = fn.release();
        return 0;
    }

    // Digest of UTF-8 bytes, by the function bound now.
    bool digest(std::string_view bytes, unsigned char out[32]) const {
        PyObject* cur = nullptr;
        if (!current(&cur)) return false;
        if (cur == original_) {
            sha256_raw(bytes.data(), bytes.size(), out);
            return true;
        }
        Ref d = call(cur, bytes, "digest");
        if (!d) return false;
        if (!PyBytes_Check(d.get())) {
            err_expected("bytes", d.get());
            return false;
        }
        if (PyBytes_GET_SIZE(d.get()) < 8) {
            PyErr_Format(PyExc_ValueError, "a digest of %zd bytes is too short for a content hash",
                         PyBytes_GET_SIZE(d.get()));
            return false;
        }
        std::memset(out, 0, 32);
        std::memcpy(out, PyBytes_AS_STRING(d.get()), std::min<size_t>(32, PyBytes_GET_SIZE(d.get())));
        return true;
    }

    bool hash32(std::string_view bytes, int32_t* out) const {
        unsigned char d[32];
        if (!digest(bytes, d)) return false;
        *out = hash32_of_digest(d);
        return true;
    }

    // Lowercase hexadecimal digest as a new str.
    PyObject* hexdigest(std::string_view bytes) const {
        PyObject* cur = nullptr;
        if (!current(&cur)) return nullptr;
        if (cur == original_) {
            unsigned char d[32];
            char hex[64];
            sha256_raw(bytes.data(), bytes.size(), d);
            hex_of_digest(d, hex);
            return PyUnicode_FromStringAndSize(hex, 64);
        }
        Ref h = call(cur, bytes, "hexdigest");
        if (h && !PyUnicode_Check(h.get())) {
            err_expected("str", h.get());
            return nullptr;
        }
        return h.release();
    }

    // Whether the standard function is still the one bound (native hashing applies). Callers
    // cannot fail, so a look-up that raises (a key of the module's dict whose `__eq__` does)
    // counts as "not standard": the replacement path looks the name up again and reports its
    // own error, or calls what it finds.
    bool is_standard() const {
        PyObject* cur = PyDict_GetItemWithError(dict_, NATIVE_STR("sha256"));
        if (!cur && PyErr_Occurred()) PyErr_Clear();
        return cur == original_;
    }

private:
    bool current(PyObject** cur) const {
        *cur = PyDict_GetItemWithError(dict_, NATIVE_STR("sha256"));
        if (*cur) return true;
        if (!PyErr_Occurred()) err_name_not_defined(NATIVE_STR("sha256"));
        return false;
    }

    static Ref call(PyObject* borrowed_fn, std::string_view bytes, const char* method) {
        Ref fn = Ref::borrow(borrowed_fn);  // the call may rebind the name
        Ref b = Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
        if (!b) return Ref();
        Ref h = Ref::steal(PyObject_CallOneArg(fn.get(), b.get()));
        if (!h) return Ref();
        return Ref::steal(PyObject_CallMethod(h.get(), method, nullptr));
    }

    PyObject* dict_ = nullptr;
    PyObject* original_ = nullptr;
};

}  // namespace native
