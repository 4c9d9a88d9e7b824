/*
 * Answers questions about a server certificate given as DER bytes, using OpenSSL. Each public
 * function decodes the bytes afresh through Decode, whose unique_ptr frees the parsed certificate
 * on return. It then asks one question: whether the SHA-256 matches a pin and the certificate is
 * valid now, what the RSA modulus is, whether it is valid at a time, or whether it names a host.
 * Bytes that fail to decode give each function's negative answer.
 */
#include "net/uSetupHttpPin.h"

#include "common/Encoding.h"
#include "common/Sha256.h"
#include "common/Utf.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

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

using Certificate = std::unique_ptr<X509, X509Free>;

// Nothing unless the bytes are exactly one certificate of an accepted size.
Certificate Decode(std::span<const std::uint8_t> der) {
    // Both bounds are checked before parsing, so empty input and anything over
    // kMaxCertificateBytes never reach the decoder.
    if (der.empty() || der.size() > kMaxCertificateBytes) return nullptr;
    const unsigned char* in = der.data();
    Certificate certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    // d2i_X509 advances `in` past what it parsed, so stopping short of the end means trailing
    // bytes; a certificate followed by anything else is refused.
    if (!certificate || in != der.data() + der.size()) return nullptr;
    return certificate;
}

}  // namespace

PinVerdict CheckPinnedCertificate(std::span<const std::uint8_t> der, std::string_view pin, std::time_t now) {
    Certificate certificate = Decode(der);
    if (!certificate) return PinVerdict::InvalidCertificate;

    // The hash is taken over the received DER bytes themselves; the lower-case hex is compared to
    // the pin with letter case ignored.
    std::string hash = HexLower(Sha256Digest(der));
    if (!ValidAt(certificate.get(), now) || !EqualsIgnoreAsciiCase(hash, pin)) return PinVerdict::Mismatch;
    return PinVerdict::Accepted;
}

std::string CertificateRsaModulusHex(std::span<const std::uint8_t> der) {
    Certificate certificate = Decode(der);
    if (!certificate) return {};
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return {};
    BIGNUM* modulus = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1 || modulus == nullptr) return {};
    // BN_num_bytes counts no leading zero bytes and BN_bn2bin writes big-endian, so the hex starts
    // at the first non-zero byte of the modulus.
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(modulus)));
    BN_bn2bin(modulus, bytes.data());
    BN_free(modulus);
    return HexUpper(bytes);
}

bool CertificateValidAt(std::span<const std::uint8_t> der, std::time_t now) {
    Certificate certificate = Decode(der);
    return certificate && ValidAt(certificate.get(), now);
}

bool CertificateNamesHost(std::span<const std::uint8_t> der, std::string_view host) {
    Certificate certificate = Decode(der);
    if (!certificate || host.empty()) return false;
    std::string name(host);
    // A bracketed literal such as "[::1]" is stripped to "::1" so the IP check can parse it;
    // otherwise a DNS-name match without partial wildcards decides.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (X509_check_ip_asc(certificate.get(), name.c_str(), 0) == 1) return true;
    return X509_check_host(certificate.get(), name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

}  // namespace korvane::net
