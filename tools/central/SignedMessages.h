#pragma once
// The statements a school server signs with the private key of its own
// certificate, rebuilt here from the request members and checked against the
// certificate the school registered. Written from the protocol, independently
// of the installer, so that a mistake on either side shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::central {

// The lines of one statement joined by LF, without a final LF.
std::string JoinStatement(const std::vector<std::string>& lines);

std::string InstallStatement(std::string_view normalisedCode, std::string_view installationId,
                             std::int64_t httpPort, std::string_view lanEndpoint,
                             std::string_view fingerprint, std::string_view wgPublicKey,
                             std::string_view bootstrapToken, std::int64_t replaceServerId);
std::string ResumeStatement(std::string_view installationId, std::int64_t timestamp);
std::string ReleaseStatement(std::string_view installationId, std::int64_t timestamp,
                             std::string_view version, std::string_view srvSha256);
std::string LanStatement(std::string_view installationId, std::int64_t timestamp,
                         std::string_view previous, std::string_view endpoint);
std::string MaintenanceStatement(std::string_view installationId, std::int64_t timestamp,
                                 std::string_view maintenanceId, std::string_view phase);

// A school certificate as the platform accepts it: DER, RSA of at least 2048 bits.
struct SchoolCertificate {
    std::vector<std::uint8_t> der;
    std::string fingerprint;  // lower-case SHA-256 hex of the DER bytes
    int rsaBits = 0;
};

// Nothing when the text is not Base64 of a DER certificate with an RSA key
// of at least 2048 bits.
std::optional<SchoolCertificate> ParseSchoolCertificate(std::string_view base64Der);

// RSA PKCS#1 v1.5 over SHA-256 of the UTF-8 statement, signature in Base64.
bool VerifyStatement(const SchoolCertificate& certificate, std::string_view statement,
                     std::string_view signatureBase64);

}  // namespace korvane::central
