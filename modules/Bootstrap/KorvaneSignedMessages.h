#pragma once
// The statements a school server signs with the private key of its own
// certificate: the listed lines joined by LF (no final LF), UTF-8, RSA
// PKCS#1 v1.5 over SHA-256, the signature in Base64.
#include "common/SecretText.h"
#include "platform/CertificateStore.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Removes every hyphen and blank and converts to upper case; the result must
// be a school key (25 of [A-Z0-9]) or an administrator recovery code (40
// hexadecimal digits). Throws SetupError otherwise.
SecretText NormalizeKorvaneCode(std::string_view typed);

struct KorvaneInstallStatement {
    SecretText code;  // as typed; the statement carries the hash of its normalised form
    std::string installationId;
    std::int64_t httpPort = 0;
    std::string lanEndpoint;
    std::string fingerprint;
    std::string wgPublicKey;
    SecretText bootstrapToken;  // the 64-character token text; the statement carries its hash
    std::int64_t replaceServerId = 0;
};

std::string KorvaneInstallMessage(const KorvaneInstallStatement& statement);  // "KORVANE-INSTALL-2"
std::string KorvaneResumeMessage(std::string_view installationId, std::int64_t unixTime);
std::string KorvaneReleaseMessage(std::string_view installationId, std::int64_t unixTime, std::string_view version,
                                  std::string_view srvSha256);
std::string KorvaneLanMessage(std::string_view installationId, std::int64_t unixTime, std::string_view previous,
                              std::string_view endpoint);
std::string KorvaneMaintenanceMessage(std::string_view installationId, std::int64_t unixTime,
                                      std::string_view maintenanceId, std::string_view phase);

// The Base64 signature of a message with the certificate's key in the store.
std::string SignKorvaneMessage(platform::CertificateStore& store, std::string_view thumbprint,
                               std::string_view message);

}  // namespace korvane
