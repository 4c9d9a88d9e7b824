#include "net/uSetupHttpPin.h"

#include "common/Encoding.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "net/uSetupHttpErrors.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace korvane::net {

namespace {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

bool ValidAt(const X509* certificate, std::time_t now) {
    // X509_cmp_time: -1 when the time is at or before `now`, 1 after, 0 on error.
    return X509_cmp_time(X509_get0_notBefore(certificate), &now) == -1 &&
           X509_cmp_time(X509_get0_notAfter(certificate), &now) == 1;
}

int PinContextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::vector<std::uint8_t> CertificateDer(X509* certificate) {
    int size = i2d_X509(certificate, nullptr);
    if (size <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_X509(certificate, &out) != size) return {};
    return der;
}

// Runs for every certificate of the chain; only the server's (depth 0)
// decides. Returning 0 aborts the handshake.
int VerifyByPin(int /*preverified*/, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return 0;
    auto* context = static_cast<PinContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PinContextIndex()));
    if (context == nullptr) return 0;
    if (context->closed) return 0;

    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    std::vector<std::uint8_t> der = certificate != nullptr ? CertificateDer(certificate) : std::vector<std::uint8_t>{};
    switch (CheckPinnedCertificate(der, context->pin, std::time(nullptr))) {
    case PinVerdict::Accepted:
        context->certificate = Base64Encode(std::span<const std::uint8_t>(der));
        return 1;
    case PinVerdict::InvalidCertificate:
        context->failure = kInvalidCertificate;
        break;
    case PinVerdict::Mismatch:
        context->failure = kCertificateMismatch;
        break;
    }
    context->closed = true;
    context->certificate.clear();
    return 0;
}

}  // namespace

PinVerdict CheckPinnedCertificate(std::span<const std::uint8_t> der, std::string_view pin, std::time_t now) {
    if (der.empty() || der.size() > kMaxCertificateBytes) return PinVerdict::InvalidCertificate;
    const unsigned char* in = der.data();
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    if (!certificate || in != der.data() + der.size()) return PinVerdict::InvalidCertificate;

    std::string hash = HexLower(Sha256Digest(der));
    if (!ValidAt(certificate.get(), now) || !EqualsIgnoreAsciiCase(hash, pin)) return PinVerdict::Mismatch;
    return PinVerdict::Accepted;
}

bool InstallPinVerification(void* sslContext, PinContext& context) {
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    if (PinContextIndex() < 0 || SSL_CTX_set_ex_data(ctx, PinContextIndex(), &context) != 1) return false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyByPin);
    return true;
}

}  // namespace korvane::net
