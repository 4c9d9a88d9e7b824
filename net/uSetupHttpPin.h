#pragma once
// The certificate pin of a school server: the server certificate's SHA-256
// (of the DER bytes) must equal the pin and the certificate must be valid
// now. The HTTP worker runs it inside the TLS handshake (a certificate check
// of the exchange), so a wrong server never sees a byte of the request.
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace korvane::net {

inline constexpr std::size_t kMaxCertificateBytes = 32768;

enum class PinVerdict { Accepted, InvalidCertificate, Mismatch };

// InvalidCertificate for no certificate or a DER size outside 1..32768 or
// bytes that are no certificate; Mismatch for another hash (letter case of
// the pin ignored) or a certificate not valid at `now`.
PinVerdict CheckPinnedCertificate(std::span<const std::uint8_t> der, std::string_view pin, std::time_t now);

// Facts of a certificate (DER) for the school client's key pin: all false or
// empty for bytes that are no certificate of at most kMaxCertificateBytes.
// The RSA modulus of the certificate's key in hexadecimal, most significant
// byte first, upper case; empty for a key that is not RSA.
std::string CertificateRsaModulusHex(std::span<const std::uint8_t> der);
// At or after the start of validity and strictly before its end.
bool CertificateValidAt(std::span<const std::uint8_t> der, std::time_t now);
// The certificate names the host (DNS name, or IP address for a literal).
bool CertificateNamesHost(std::span<const std::uint8_t> der, std::string_view host);

}  // namespace korvane::net
