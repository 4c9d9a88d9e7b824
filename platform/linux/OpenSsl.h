#pragma once
// What the platform's OpenSSL users share: the library's queued error as
// text and owners for its objects.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

namespace korvane::platform {

// The oldest queued error of the library, nothing when none is queued; the
// queue is cleared either way, so a later failure is not blamed on this one.
inline std::optional<std::string> TakeOpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::nullopt;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(text);
}

inline std::string OpenSslErrorText() { return TakeOpenSslError().value_or("błąd biblioteki OpenSSL"); }

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

}  // namespace korvane::platform
