// A SHA-256 hex digest of a long text fed in pieces, so the text never has to be laid out
// in one buffer. While the module's `sha256` is the standard function the pieces go
// straight into OpenSSL; a script's replacement gets the whole text, as it would otherwise.
#pragma once
#include <string>
#include <string_view>
#include "native/hash.hpp"

namespace native {

// The low-level SHA-256 context, as in `sha256_raw`: an EVP context costs an allocation and
// a digest fetch per stream, which is most of the work for the short texts of item sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class DigestStream {
public:
    explicit DigestStream(const Sha256& fn) : fn_(fn), native_(fn.is_standard()) {
        if (native_) SHA256_Init(&ctx_);
    }
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;

    void add(std::string_view piece) {
        if (native_) {
            SHA256_Update(&ctx_, piece.data(), piece.size());
            digest_counters->bytes += piece.size();
            length_ += piece.size();
        }
        else
            text_.append(piece);
    }

    // The lowercase hex digest as a new str, or NULL with an error set.
    PyObject* hexdigest() {
        if (!native_) return fn_.hexdigest(text_);
        unsigned char d[32];
        SHA256_Final(d, &ctx_);
        ++digest_counters->digests;
        digest_counters->blocks += digest_blocks(length_);
        char hex[64];
        hex_of_digest(d, hex);
        return PyUnicode_FromStringAndSize(hex, 64);
    }

private:
    const Sha256& fn_;
    bool native_;
    SHA256_CTX ctx_;
    unsigned long long length_ = 0;
    std::string text_;
};
#pragma GCC diagnostic pop

}  // namespace native
