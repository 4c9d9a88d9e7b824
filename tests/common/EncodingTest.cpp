/*
 * Tests the encoding helpers. Base64 is checked against fixed vectors, round trips of every byte
 * value and strict refusals. Hex output comes in lowercase and uppercase, and decoding accepts
 * mixed case. Cleanse zeroes raw buffers and empties strings and byte vectors.
 */
#include "common/Encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, KnownVectorsBothWays) {
    // Empty input gives empty output, and lengths 1 to 6 cover both padding forms. The last pair
    // puts the bytes 0xFB 0xFF into the '+' and '/' characters.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        EXPECT_EQ(Base64Decode(encoded), BytesOf(plain)) << encoded;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // The lengths are 0, 37, 74, 111, 148, 185 and 222, so every padding remainder occurs.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(Base64Decode(Base64Encode(part)), part) << length;
    }
}

TEST(Base64, StrictDecodingRefuses) {
    using namespace std::string_literals;
    // Refused inputs: missing or partial padding, whitespace anywhere, URL-safe characters,
    // padding in the middle or at the start, too much padding, and an embedded NUL, which the s
    // literal keeps in the string.
    for (const std::string& text : {"Zg="s, "Zg"s, "Zm9v\n"s, "Zm 9v"s, " Zm9v"s, "Z==="s, "===="s, "Zg==Zg=="s,
                                   "Zm-v"s, "Zm_v"s, "Zm=v"s, "=Zm9"s, "Zm9vYg=\n"s, "Zm\0v"s}) {
        EXPECT_FALSE(Base64Decode(text).has_value()) << text;
    }
}

TEST(Hex, RoundTripsInBothCasesAndRefusesNonHex) {
    const Bytes data = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(HexLower(data), "000fa5ff");
    EXPECT_EQ(HexUpper(data), "000FA5FF");
    EXPECT_EQ(HexDecode("000fa5ff"), data);
    EXPECT_EQ(HexDecode("000FA5fF"), data);
    EXPECT_EQ(HexDecode(""), Bytes{});
    // Odd length, non-hex letters, whitespace, a 0x prefix and a sign are refused. An empty string
    // decodes to no bytes.
    for (const std::string text : {"abc", "zz", "0g", " 00", "0x00", "-1"}) {
        EXPECT_FALSE(HexDecode(text).has_value()) << text;
    }
}

TEST(Cleanse, ZeroesBuffersAndEmptiesContainers) {
    char buffer[] = "secret";
    // The whole array is zeroed, including the terminating NUL counted in sizeof.
    Cleanse(buffer, sizeof buffer);
    for (const char c : buffer) EXPECT_EQ(c, '\0');

    std::string text = "a secret long enough to live on the heap";
    // Shrinking keeps the heap buffer, so Cleanse has to deal with the capacity beyond the length
    // and not only the three characters left.
    text.resize(3);
    Cleanse(text);
    EXPECT_TRUE(text.empty());

    Bytes bytes = {1, 2, 3};
    Cleanse(bytes);
    EXPECT_TRUE(bytes.empty());
    // A null pointer with size zero is accepted.
    Cleanse(nullptr, 0);
}

}  // namespace
}  // namespace korvane
