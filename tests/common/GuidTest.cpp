/*
 * Tests Guid. The two text forms are checked over fixed bytes, and 64 new GUIDs are checked for
 * version 4 bits, variant bits and being distinct.
 */
#include "platform/Random.h"

#include "common/Regex.h"
#include "common/Utf.h"

#include <gtest/gtest.h>

#include <set>

namespace korvane {
namespace {

TEST(Guid, FormsOfFixedBytes) {
    Guid guid;
    // Bytes 0xA0 to 0xAF in order show that both forms print the bytes in storage order. Braced
    // adds uppercase, dashes in 8-4-4-4-12 groups and braces; Hex32 is lowercase with no
    // separators.
    for (std::size_t i = 0; i < guid.bytes.size(); ++i) guid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(guid.Braced(), "{A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF}");
    EXPECT_EQ(guid.Hex32(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

TEST(Guid, NewGuidsAreVersionFourAndDistinct) {
    // The version digit must be 4 and the variant digit one of 8, 9, A or B.
    const Regex braced("^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$");
    const Regex hex32("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const Guid guid = NewGuid();
        const std::string text = guid.Braced();
        EXPECT_EQ(text.size(), 38u);
        EXPECT_TRUE(braced.Matches(text)) << text;
        EXPECT_TRUE(hex32.Matches(guid.Hex32())) << guid.Hex32();
        std::string digits;
        for (const char c : text) {
            if (c != '{' && c != '}' && c != '-') digits.push_back(c);
        }
        // The braced form with its separators removed and lowercased is exactly Hex32.
        EXPECT_EQ(AsciiLower(digits), guid.Hex32());
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace korvane
