// The pin check of the school server certificate: hash, letter case, dates
// and malformed certificates.
#include "common/Utf.h"
#include "net/uSetupHttpPin.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <ctime>

namespace korvane::net {
namespace {

// The school certificate is valid from a minute ago for one hour. Checks an hour before or two
// hours after give Mismatch, the same verdict as a wrong pin, rather than a verdict of their own.
TEST(HttpPin, HashDatesAndShape) {
    const std::time_t now = std::time(nullptr);
    auto school = test::MakeCertificate({.commonName = "szkola", .validFromSeconds = -60, .validToSeconds = 3600});
    auto other = test::MakeCertificate({.commonName = "szkola"});
    const auto der = school.Der();
    // The expected pin is the hex SHA-256 of the DER bytes. The upper-case row shows that the
    // letter case of the pin does not matter to this check.
    const std::string pin = school.Sha256Hex();

    // One extra byte, or one byte fewer, means the input is no longer exactly one well-formed
    // certificate. That gives InvalidCertificate before any hash is compared.
    std::vector<std::uint8_t> trailing = der;
    trailing.push_back(0);
    std::vector<std::uint8_t> cut(der.begin(), der.end() - 1);

    // Input of 32769 bytes is refused as invalid whatever it holds. Empty input and a run of 0x30
    // bytes are refused the same way.
    const struct {
        const char* name;
        std::vector<std::uint8_t> der;
        std::string pin;
        std::time_t at;
        PinVerdict verdict;
    } cases[] = {
        {"right pin", der, pin, now, PinVerdict::Accepted},
        {"pin in upper case", der, AsciiUpper(pin), now, PinVerdict::Accepted},
        {"another certificate's pin", der, other.Sha256Hex(), now, PinVerdict::Mismatch},
        {"right pin before validity", der, pin, now - 3600, PinVerdict::Mismatch},
        {"right pin after validity", der, pin, now + 7200, PinVerdict::Mismatch},
        {"no certificate", {}, pin, now, PinVerdict::InvalidCertificate},
        {"not a certificate", std::vector<std::uint8_t>(100, 0x30), pin, now, PinVerdict::InvalidCertificate},
        {"trailing byte", trailing, pin, now, PinVerdict::InvalidCertificate},
        {"cut short", cut, pin, now, PinVerdict::InvalidCertificate},
        {"above 32768 bytes", std::vector<std::uint8_t>(32769, 0x30), pin, now, PinVerdict::InvalidCertificate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row passes its own time value, so the validity dates are tested without touching
        // the clock.
        EXPECT_EQ(CheckPinnedCertificate(c.der, c.pin, c.at), c.verdict);
    }
}

}  // namespace
}  // namespace korvane::net
