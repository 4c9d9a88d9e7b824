#pragma once
// The certificate pin of a school server: the server certificate's SHA-256
// (of the DER bytes) must equal the pin and the certificate must be valid
// now. The check runs inside the TLS handshake, so a wrong server never sees
// a byte of the request.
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

// The pin state of one request.
struct PinContext {
    std::string pin;          // expected hash
    std::string certificate;  // Base64 DER once accepted
    bool closed = false;      // the handshake was aborted for the pin
    std::string failure;      // why, when closed
};

// For libcurl's SSL context callback: makes the OpenSSL context (an SSL_CTX)
// verify the peer through the pin alone. The authority and the host name are
// not checked (the pin is the trust); everything above the server
// certificate is accepted; the server certificate decides.
// False when the context cannot carry the pin state.
bool InstallPinVerification(void* sslContext, PinContext& context);

}  // namespace korvane::net
