/*
 * Tests ProtectText and UnprotectText. Protecting gives the dpapi: prefix followed by one line of
 * Base64 that does not show the plain text. Unprotecting accepts the one-layer prefix in any
 * letter case and the doubly protected prefix only in lowercase. Failures are reported as
 * SetupError, and MessageOf turns each call into its message or "(accepted)" so the refusal table
 * can compare texts. NewRandomKey is checked for its form and for giving a new value each call.
 */
#include "backend/uSetupProtect.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

class Protect : public testing::Test {
protected:
    test::TempRoot root;
};

std::string MessageOf(std::string_view value) {
    try {
        UnprotectText(value);
    } catch (const SetupError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST_F(Protect, RoundTripKeepsTheTextAndUsesOneLineBase64) {
    const std::string plain = "{\"code\":\"ABCD-1234\",\"pin\":\"zażółć\"}";
    const std::string value = ProtectText(plain);
    ASSERT_TRUE(value.starts_with("dpapi:"));
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(value.find("ABCD"), std::string::npos);
    EXPECT_EQ(UnprotectText(value).View(), plain);
}

TEST_F(Protect, PrefixForms) {
    const std::string plain = "tajne";
    const std::string value = ProtectText(plain);
    // The six characters of "dpapi:" are dropped, which leaves the Base64 body.
    const std::string body = value.substr(6);
    // The one-layer prefix ignores letter case.
    EXPECT_EQ(UnprotectText("DPAPI:" + body).View(), plain);
    EXPECT_EQ(UnprotectText("DpApI:" + body).View(), plain);
    // The doubly protected form unprotects twice.
    const std::string twice = "dpapi-machine-user:" + ProtectText(value);
    EXPECT_EQ(UnprotectText(twice).View(), plain);
    // Its prefix is case-sensitive: in capitals it is read as one layer and
    // fails on the prefix check.
    EXPECT_EQ(MessageOf("DPAPI-MACHINE-USER:" + ProtectText(value)), "Nieprawidłowy format wartości DPAPI.");
}

TEST_F(Protect, Refusals) {
    struct Case {
        std::string value;
        std::string message;
    };
    // A wrong, short or missing prefix gives the format message. A character outside the Base64
    // alphabet, or a body of three characters, gives the Base64 message.
    const Case cases[] = {
        {"", "Nieprawidłowy format wartości DPAPI."},
        {"dpap", "Nieprawidłowy format wartości DPAPI."},
        {"xpapi:AAAA", "Nieprawidłowy format wartości DPAPI."},
        {"dpapi:***", "Nieprawidłowy zapis Base64 wartości DPAPI."},
        {"dpapi:AAA", "Nieprawidłowy zapis Base64 wartości DPAPI."},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageOf(c.value), c.message) << c.value;
    // A well-formed value whose blob is damaged fails in the unprotection.
    std::string value = ProtectText("abc");
    auto blob = *Base64Decode(value.substr(6));
    // Flipping the lowest bit of the last blob byte keeps the Base64 valid, so the failure comes
    // from unprotecting, not from decoding.
    blob.back() ^= 1;
    EXPECT_THROW(UnprotectText("dpapi:" + Base64Encode(blob)), SetupError);
}

TEST_F(Protect, NewRandomKeyIs64UpperHexDigitsAndFresh) {
    static const Regex pattern("^[0-9A-F]{64}$");
    const SecretText a = NewRandomKey();
    const SecretText b = NewRandomKey();
    EXPECT_TRUE(pattern.Matches(a.View())) << a.View();
    EXPECT_FALSE(a.Equals(b.View()));
}

}  // namespace
}  // namespace korvane
