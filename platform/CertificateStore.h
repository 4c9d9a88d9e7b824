#pragma once
// The local machine certificate store: the school server's own certificate
// and its private key, found by thumbprint. The key never leaves the store;
// signing happens through it. On Linux a folder of the state area that only
// its owner (root) may enter.
#include "common/Encoding.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace korvane::platform {

struct StoredCertificate {
    std::string thumbprint;  // SHA-1 of the DER bytes, upper-case hex, as Windows names it
    Bytes der;
    std::chrono::system_clock::time_point notAfter;  // the end of its validity
};

class CertificateStore {
public:
    virtual ~CertificateStore() = default;
    // A new self-signed server certificate: RSA 3072, SHA-256, subject
    // "CN=" + commonName, ipAddress as IP alternative name, basic constraints
    // critical with ca=FALSE, valid five years from now.
    virtual StoredCertificate CreateServerCertificate(std::string_view commonName, std::string_view ipAddress) = 0;
    // Starts making the key of the next new certificate beside the caller's
    // own work (an RSA 3072 key takes from a quarter to a whole second);
    // nothing is stored until that certificate is created.
    virtual void PrepareServerKey() {}
    virtual std::optional<StoredCertificate> Find(std::string_view thumbprint) = 0;
    // RSA PKCS#1 v1.5 over SHA-256 with the certificate's private key.
    virtual Bytes SignSha256(std::string_view thumbprint, std::span<const std::uint8_t> data) = 0;
    // Puts the certificate and its private key into an OpenSSL server
    // context (SSL_CTX), so a server presents it; the key goes from the
    // store straight into the context.
    virtual void UseForTlsServer(std::string_view thumbprint, ssl_ctx_st& context) = 0;
};

// The store in folder (created 0700; a link, or a folder of another owner or
// that others may enter, is refused). Throws SetupError.
std::unique_ptr<CertificateStore> OpenCertificateStore(const std::filesystem::path& folder);
// ProgramData/KorvaneSETUP/certificates.
std::filesystem::path MachineCertificateStoreFolder();

}  // namespace korvane::platform
