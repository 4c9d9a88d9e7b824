/*
 * Rebuilds the exact text of each statement a school server signs and checks a signature over it
 * with the school's registered certificate. Every builder goes through JoinStatement and starts
 * with a tag line naming the statement and its revision. The install statement carries SHA-256 hex
 * of the code and of the bootstrap token rather than the values themselves. ParseSchoolCertificate
 * validates and fingerprints a certificate at registration. VerifyStatement decodes the stored DER
 * again on each check, so the two share only the DER bytes.
 */
#include "tools/central/SignedMessages.h"

#include "common/Encoding.h"
#include "common/Sha256.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace korvane::central {

namespace {

// These deleters free each OpenSSL object on every early return.
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };

std::unique_ptr<X509, X509Free> DecodeCertificate(const std::vector<std::uint8_t>& der) {
    const unsigned char* cursor = der.data();
    // d2i_X509 advances cursor past the bytes it consumed, which is what the end check below
    // compares.
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // Trailing bytes after the certificate would make the fingerprint cover
    // more than the key's owner signed.
    if (certificate && cursor != der.data() + der.size()) {
        return nullptr;
    }
    return certificate;
}

}  // namespace

std::string JoinStatement(const std::vector<std::string>& lines) {
    std::string text;
    // The separator goes before every line but the first, so a single line yields itself and an
    // empty list yields an empty string.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

std::string InstallStatement(std::string_view normalisedCode, std::string_view installationId,
                             std::int64_t httpPort, std::string_view lanEndpoint,
                             std::string_view fingerprint, std::string_view wgPublicKey,
                             std::string_view bootstrapToken, std::int64_t replaceServerId) {
    // The field order is the signed contract, and the signer must produce the same lines in the
    // same order. Numbers are plain decimal from std::to_string, so replaceServerId 0 becomes "0".
    return JoinStatement({"KORVANE-INSTALL-2", Sha256Hex(normalisedCode), std::string(installationId),
                          std::to_string(httpPort), std::string(lanEndpoint), std::string(fingerprint),
                          std::string(wgPublicKey), Sha256Hex(bootstrapToken),
                          std::to_string(replaceServerId)});
}

std::string ResumeStatement(std::string_view installationId, std::int64_t timestamp) {
    return JoinStatement({"KORVANE-RESUME-2", std::string(installationId), std::to_string(timestamp)});
}

std::string ReleaseStatement(std::string_view installationId, std::int64_t timestamp,
                             std::string_view version, std::string_view srvSha256) {
    return JoinStatement({"KORVANE-RELEASE-1", std::string(installationId), std::to_string(timestamp),
                          std::string(version), std::string(srvSha256)});
}

std::string LanStatement(std::string_view installationId, std::int64_t timestamp,
                         std::string_view previous, std::string_view endpoint) {
    return JoinStatement({"KORVANE-LAN-1", std::string(installationId), std::to_string(timestamp),
                          std::string(previous), std::string(endpoint)});
}

std::string MaintenanceStatement(std::string_view installationId, std::int64_t timestamp,
                                 std::string_view maintenanceId, std::string_view phase) {
    return JoinStatement({"KORVANE-MAINTENANCE-1", std::string(installationId), std::to_string(timestamp),
                          std::string(maintenanceId), std::string(phase)});
}

std::optional<SchoolCertificate> ParseSchoolCertificate(std::string_view base64Der) {
    auto der = Base64Decode(base64Der);
    // Empty input, or more than 16000 decoded bytes, is refused before any parsing.
    if (!der || der->empty() || der->size() > 16000) return std::nullopt;
    const auto certificate = DecodeCertificate(*der);
    if (!certificate) return std::nullopt;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(certificate.get()));
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return std::nullopt;
    const int bits = EVP_PKEY_get_bits(key.get());
    // Only RSA keys of at least 2048 bits pass; for example, a 1024-bit key returns nothing.
    if (bits < 2048) return std::nullopt;
    SchoolCertificate result;
    // The fingerprint hashes the DER exactly as received, which the trailing-bytes check in
    // DecodeCertificate makes identical to the certificate's own encoding.
    result.fingerprint = HexLower(Sha256Digest(*der));
    result.der = std::move(*der);
    result.rsaBits = bits;
    return result;
}

bool VerifyStatement(const SchoolCertificate& certificate, std::string_view statement,
                     std::string_view signatureBase64) {
    const auto signature = Base64Decode(signatureBase64);
    if (!signature || signature->empty()) return false;
    const auto x509 = DecodeCertificate(certificate.der);
    if (!x509) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(x509.get()));
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    // keyContext is owned by the digest context and freed with it, so it gets no deleter of its
    // own.
    if (!context || EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get()) != 1) {
        return false;
    }
    // PKCS#1 v1.5 padding is set explicitly rather than left to the key's default.
    if (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) return false;
    // Any result other than 1, including OpenSSL's negative error codes, counts as a failed
    // verification.
    return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1;
}

}  // namespace korvane::central
