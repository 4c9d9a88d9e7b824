// The kiosk exit PIN record.
#include "common/Errors.h"
#include "onyx/uKioskPin.h"

#include <gtest/gtest.h>

namespace korvane::onyx {
namespace {

// Each case pairs a PIN with whether IsValidKioskPin accepts it. The accepted length runs from 4
// to 12 digits: "0000" and a 12-digit PIN pass, while 3 and 13 digits fail. Letters, a space, a
// minus sign or non-ASCII bytes fail even at an allowed length.
TEST(KioskPin, ValidPins) {
    const std::pair<std::string, bool> cases[] = {
        {"0000", true},          {"123456789012", true}, {"123", false},   {"1234567890123", false},
        {"", false},             {"12a4", false},        {"12 34", false}, {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", false},
        {"１２３４", false},  // full-width digits
        {"-123", false},
    };
    for (const auto& [pin, valid] : cases) EXPECT_EQ(IsValidKioskPin(pin), valid) << pin;
}

TEST(KioskPin, HashIsPbkdf2Sha256) {
    // Reference values from an independent PBKDF2-HMAC-SHA256 (RFC 8018), 210,000 iterations.
    EXPECT_EQ(HashKioskPin("0000", "00112233445566778899aabbccddeeff"),
              "033a55283407cff91f5af646fc2a8f7b98e93c0eca73dc8f566d3098bd4e3f85");
    // Both ends of the allowed PIN length are hashed, each with its own lower-case hex salt of 32
    // characters.
    EXPECT_EQ(HashKioskPin("123456789012", "ffeeddccbbaa99887766554433221100"),
              "b12ab83bd6373997cf4844e33d43bf6ae0639239e06ff0dade0ddff58699df51");
}

// Each pair breaks one rule: a PIN of 13 or 3 digits, or a salt that is upper case, 31 or 33
// characters long, or holds a non-hex character. Every case must throw SetupError with the same
// PIN-length sentence, so the message never says which input was wrong.
TEST(KioskPin, RefusedInputs) {
    const std::pair<std::string, std::string> cases[] = {
        {"1234567890123", "00112233445566778899aabbccddeeff"},
        {"123", "00112233445566778899aabbccddeeff"},
        {"1234", "00112233445566778899AABBCCDDEEFF"},  // upper case
        {"1234", "00112233445566778899aabbccddeef"},
        {"1234", "00112233445566778899aabbccddeeffa"},
        {"1234", "g0112233445566778899aabbccddeeff"},
    };
    for (const auto& [pin, salt] : cases) {
        try {
            HashKioskPin(pin, salt);
            ADD_FAILURE() << pin << " " << salt;
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), "PIN wyjścia musi mieć od 4 do 12 cyfr.");
        }
    }
}

// The same PIN is recorded twice. The two records must differ in salt and hash, the stored hash
// must be reproducible from the stored salt, and the written record must never contain the PIN
// digits.
TEST(KioskPin, RecordsAreSaltedAndNeverHoldThePin) {
    const Json first = BuildKioskPinRecord("482913");
    const Json second = BuildKioskPinRecord("482913");
    std::vector<std::string> names;
    for (const auto& [name, _] : first.items()) names.push_back(name);
    // The names are compared as an ordered list, so the record's key order is part of what is
    // checked, not just the set of keys.
    EXPECT_EQ(names, (std::vector<std::string>{"schema", "algorithm", "iterations", "salt", "hash"}));
    EXPECT_EQ(first["schema"], 1);
    EXPECT_EQ(first["algorithm"], "pbkdf2-sha256");
    EXPECT_EQ(first["iterations"], 210000);
    // 32 characters is the only salt length HashKioskPin accepts; RefusedInputs shows that 31 and
    // 33 are refused.
    EXPECT_EQ(first["salt"].get<std::string>().size(), 32u);
    EXPECT_NE(first["salt"], second["salt"]);
    EXPECT_NE(first["hash"], second["hash"]);
    EXPECT_EQ(first["hash"], HashKioskPin("482913", first["salt"].get<std::string>()));
    EXPECT_EQ(WriteJson(first).find("482913"), std::string::npos);
}

}  // namespace
}  // namespace korvane::onyx
