/*
 * Checks the UTF helpers: counting and converting UTF-8 to UTF-16, validating UTF-8, cutting a
 * prefix by UTF-16 units, converting back with U+FFFD for lone surrogates, and the ASCII-only
 * case, trim and BOM helpers. Broken UTF-8 is measured by one rule throughout: an invalid sequence
 * counts one unit per byte, or one unit in all when it is merely cut short, as the table shows.
 */
#include "common/Utf.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16

struct LengthCase {
    std::string text;
    std::size_t units;
    bool valid;
};

TEST(Utf, LengthCountsUtf16UnitsAndOneReplacementPerBrokenCharacter) {
    const LengthCase cases[] = {
        {"", 0, true},
        {"abc", 3, true},
        {"zażółć", 6, true},
        {"\xE2\x82\xAC", 1, true},
        {kGrin, 2, true},
        {"a" + kGrin + "b", 4, true},
        {"a\xFF", 2, false},
        {"\xF0\x9F\x98", 1, false},          // truncated four-byte sequence
        {"\xE0\x80\x80", 3, false},          // overlong: each byte on its own
        {"\xED\xA0\x80", 3, false},          // encoded surrogate
        {"\xF4\x90\x80\x80", 4, false},      // above U+10FFFF
        {"\xC0\xAF", 2, false},              // overlong "/"
        {"\xC3", 1, false},
        {"\x80\x80", 2, false},
        {"\xF4\x8F\xBF\xBF", 2, true},      // U+10FFFF
    };
    // Utf16Length and the size of Utf8ToUtf16's result must agree, so both count a replacement the
    // same way.
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16Length(c.text), c.units) << c.text;
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
        EXPECT_EQ(Utf8ToUtf16(c.text).size(), c.units) << c.text;
    }
}

TEST(Utf, PrefixNeverSplitsASurrogatePair) {
    const std::string text = "a" + kGrin + "b";
    // The text is a (1 unit), the grin (2 units) and b (1 unit); a limit of 2 would end inside the
    // grin's pair, so the prefix stops at a, while 3 takes the grin whole.
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""}, {1, "a"}, {2, "a"}, {3, "a" + kGrin}, {4, text}, {100, text},
    };
    for (const auto& [units, expected] : cases) {
        EXPECT_EQ(Utf16Prefix(text, units), expected) << units;
    }
    // Each of these letters is one UTF-16 unit even where it takes two bytes, so three units give
    // z, a and ż.
    EXPECT_EQ(Utf16Prefix("zażółć", 3), "zaż");
    EXPECT_EQ(Utf16Prefix("a\xFF" "b", 2), "a\xFF");  // a broken byte counts as one unit
}

TEST(Utf, ConversionsRoundTripAndReplaceLoneSurrogates) {
    const std::string text = "zażółć " + kGrin + " \xE2\x82\xAC";
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    EXPECT_EQ(Utf8ToUtf16(kGrin), std::u16string(u"\xD83D\xDE00"));
    EXPECT_EQ(Utf8ToUtf16("a\xFF"), std::u16string(u"a\xFFFD"));
    EXPECT_EQ(Utf16ToUtf8(u"\xD83D"), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(u"x\xDE00y"), "x\xEF\xBF\xBDy");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xD83D") + u"a"), "\xEF\xBF\xBD" "a");
}

TEST(Utf, AsciiHelpersLeaveOtherBytesAlone) {
    EXPECT_EQ(AsciiLower("AbC-Ż"), "abc-Ż");
    EXPECT_EQ(AsciiUpper("aBc-ż"), "ABC-ż");
    EXPECT_TRUE(EqualsIgnoreAsciiCase("KorvaneSRV.exe", "korvanesrv.EXE"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase("Ż", "ż"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase("abc", "abcd"));
    EXPECT_TRUE(StartsWithIgnoreAsciiCase("Global\\Korvane", "GLOBAL\\"));
    EXPECT_FALSE(StartsWithIgnoreAsciiCase("Glo", "Global"));
    EXPECT_EQ(Trim(" \t\r\n x y \n"), "x y");
    EXPECT_EQ(Trim(" \t "), "");
    // Trim strips space, tab, CR and LF but leaves a vertical tab.
    EXPECT_EQ(Trim("\v x"), "\v x");
    EXPECT_EQ(StripUtf8Bom("\xEF\xBB\xBF" "abc"), "abc");
    // A BOM at the end, or only two of its three bytes, is left as it is.
    EXPECT_EQ(StripUtf8Bom("abc\xEF\xBB\xBF"), "abc\xEF\xBB\xBF");
    EXPECT_EQ(StripUtf8Bom("\xEF\xBB"), "\xEF\xBB");
}

}  // namespace
}  // namespace korvane
