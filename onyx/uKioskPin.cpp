/*
 * Checks the kiosk exit PIN's format and turns the PIN into a salted PBKDF2-HMAC-SHA256 record
 * using OpenSSL. BuildKioskPinRecord draws 32 random bytes and keeps the first 32 hex digits (16
 * bytes) as the salt. It then hashes the PIN with that salt through HashKioskPin and packs the
 * fields into a JSON object. The fixed-size buffers holding the PIN copy, the random bytes and the
 * derived key are zeroed when they leave scope, including when an exception is thrown.
 */
#include "onyx/uKioskPin.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "platform/Random.h"

#include <openssl/evp.h>

#include <array>

namespace korvane::onyx {

namespace {

constexpr std::string_view kPinRule = "PIN wyjścia musi mieć od 4 do 12 cyfr.";

// Zeroes a buffer when it goes, whatever way it goes.
template <std::size_t N>
struct WipedBytes {
    std::array<std::uint8_t, N> bytes{};
    ~WipedBytes() { Cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

bool IsValidKioskPin(std::string_view pin) {
    // Length is checked before the digits, so "12a" fails on length and "12a4" fails on the 'a'.
    if (pin.size() < 4 || pin.size() > 12) return false;
    for (char c : pin) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string HashKioskPin(std::string_view pin, std::string_view saltHex) {
    // The pattern is compiled once and accepts lower-case hex only, which matches the salt that
    // HexLower produces.
    static const Regex saltPattern("^[0-9a-f]{32}\\z");
    if (!IsValidKioskPin(pin) || !saltPattern.Matches(saltHex)) throw SetupError(std::string(kPinRule));
    std::optional<Bytes> salt = HexDecode(saltHex);
    WipedBytes<12> password;
    // After the check above the PIN has at most 12 digits, so it fits the 12-byte buffer.
    std::copy(pin.begin(), pin.end(), password.bytes.begin());
    WipedBytes<32> derived;
    // A failed hex decode or an OpenSSL result other than 1 raises the second error, which differs
    // from the PIN-rule error.
    if (!salt || PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.bytes.data()), static_cast<int>(pin.size()),
                                   salt->data(), static_cast<int>(salt->size()), kKioskPinIterations, EVP_sha256(),
                                   static_cast<int>(derived.bytes.size()), derived.bytes.data()) != 1) {
        throw SetupError("Nie można zabezpieczyć PIN-u.");
    }
    // The 32 derived bytes become 64 hex digits.
    return HexLower(derived.bytes);
}

Json BuildKioskPinRecord(std::string_view pin) {
    WipedBytes<32> random;
    try {
        platform::RandomBytes(random.bytes);
    } catch (const SetupError&) {
        // The platform's SetupError is replaced by this message.
        throw SetupError("Windows nie wygenerował bezpiecznego klucza.");
    }
    std::string hex = HexLower(random.bytes);
    // This takes the first 32 hex digits, which are 16 of the 32 random bytes.
    const std::string salt = hex.substr(0, 32);
    // The whole hex string is wiped, including the unused half.
    Cleanse(hex);
    const std::string hash = HashKioskPin(pin, salt);
    Json record = Json::object();
    record["schema"] = 1;
    record["algorithm"] = "pbkdf2-sha256";
    record["iterations"] = kKioskPinIterations;
    record["salt"] = salt;
    record["hash"] = hash;
    return record;
}

}  // namespace korvane::onyx
