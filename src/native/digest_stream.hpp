// A SHA-256 hex digest of a long text fed in pieces, so the text never has to be laid out
// in one buffer. While the module's `sha256` is the standard function the pieces go
// straight into OpenSSL; a script's replacement gets the whole text, as it would otherwise.
#pragma once
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include "native/hash.hpp"

namespace native {

class DigestStream {
public:
    explicit DigestStream(const Sha256& fn) : fn_(fn), native_(fn.is_standard()) {
        if (native_) {
            ctx_ = EVP_MD_CTX_new();
            if (!ctx_ || !EVP_DigestInit_ex2(ctx_, EVP_sha256(), nullptr)) native_ = false;
        }
    }
    ~DigestStream() {
        if (ctx_) EVP_MD_CTX_free(ctx_);
    }
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;

    void add(std::string_view piece) {
        if (native_)
            EVP_DigestUpdate(ctx_, piece.data(), piece.size());
        else
            text_.append(piece);
    }

    // The lowercase hex digest as a new str, or NULL with an error set.
    PyObject* hexdigest() {
        if (!native_) return fn_.hexdigest(text_);
        unsigned char d[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, d, &len);
        char hex[64];
        hex_of_digest(d, hex);
        return PyUnicode_FromStringAndSize(hex, 64);
    }

private:
    const Sha256& fn_;
    bool native_;
    EVP_MD_CTX* ctx_ = nullptr;
    std::string text_;
};

}  // namespace native
