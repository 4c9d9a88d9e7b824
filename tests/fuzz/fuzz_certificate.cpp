// A school server's certificate as it arrives in the TLS handshake:
// arbitrary bytes as DER. Oracle: with the right pin (the SHA-256 of the
// bytes, in either letter case) a certificate is accepted exactly when it is
// valid now; with any other pin never; bytes that are no certificate are
// refused as such; the key's modulus is upper-case hexadecimal.
// korvane-fuzz-libs: korvane_net korvane_platform
#include "common/Sha256.h"
#include "net/uSetupHttpPin.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>

namespace {

using korvane::net::PinVerdict;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_certificate: %s\n", what);
        std::abort();
    }
}

// Within the validity of the seed certificates (made in December 2026 for ten years).
constexpr std::time_t kNow = 1'800'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> der(data, size);
    std::string pin = korvane::Sha256Hex(std::string(reinterpret_cast<const char*>(data), size));
    const PinVerdict verdict = korvane::net::CheckPinnedCertificate(der, pin, kNow);
    const bool valid = korvane::net::CertificateValidAt(der, kNow);

    Require((verdict == PinVerdict::Accepted) == valid, "accepted other than a certificate valid now");
    if (size == 0 || size > korvane::net::kMaxCertificateBytes) {
        Require(verdict == PinVerdict::InvalidCertificate, "size outside the bounds not refused");
    }

    std::string upper = pin;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
    Require(korvane::net::CheckPinnedCertificate(der, upper, kNow) == verdict, "pin letter case matters");

    pin.back() = pin.back() == '0' ? '1' : '0';
    const PinVerdict wrong = korvane::net::CheckPinnedCertificate(der, pin, kNow);
    Require(wrong != PinVerdict::Accepted, "accepted with another pin");
    Require((wrong == PinVerdict::InvalidCertificate) == (verdict == PinVerdict::InvalidCertificate),
            "the pin decides whether bytes are a certificate");

    const std::string modulus = korvane::net::CertificateRsaModulusHex(der);
    Require(modulus.find_first_not_of("0123456789ABCDEF") == std::string::npos, "modulus not upper-case hex");
    if (verdict == PinVerdict::InvalidCertificate) {
        Require(modulus.empty() && !valid, "facts read from bytes that are no certificate");
        Require(!korvane::net::CertificateNamesHost(der, "10.50.0.1"), "host named by no certificate");
    }
    korvane::net::CertificateNamesHost(der, "srv.szkola.local");
    return 0;
}
