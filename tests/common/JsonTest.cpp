/*
 * Tests the JSON helpers. WriteJson is checked for one exact output, parameterized by named cases.
 * The parsers are checked for byte-order mark handling, member order, refusals, nesting depth and
 * duplicate names. The member readers are checked for tolerating absent or mistyped members. The
 * secret helpers are checked to clear strings and to take or set them in place.
 */
#include "common/Json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvane {
namespace {

struct WriteCase {
    const char* name;
    Json value;
    std::string expected;
};

class JsonWriteTest : public ::testing::TestWithParam<WriteCase> {};

// Each case compares the full output text, so any change to escaping, number form or member order
// fails here.
TEST_P(JsonWriteTest, WritesTheOneSystemForm) {
    EXPECT_EQ(WriteJson(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonWriteTest,
    ::testing::Values(
        WriteCase{"ShortEscapes", "\"\\\b\t\n\f\r", R"("\"\\\b\t\n\f\r")"},
        WriteCase{"OtherControlCharacters", std::string("\x01\x1f\x0b", 3) + std::string(1, '\0'),
                  R"("\u0001\u001F\u000B\u0000")"},
        WriteCase{"SlashAndDeleteStayAsWritten", "a/b\x7f", "\"a/b\x7f\""},
        WriteCase{"AboveAsciiUpperCaseHex", "zażółć é\xC3\xBF", R"("za\u017C\u00F3\u0142\u0107 \u00E9\u00FF")"},
        WriteCase{"EuroSign", "\xE2\x82\xAC", R"("\u20AC")"},
        WriteCase{"NonBmpAsEscapedSurrogatePair", "\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
        WriteCase{"InvalidByteBecomesReplacement", "a\xFF" "b", R"("a\uFFFDb")"},
        WriteCase{"TruncatedSequenceBecomesOneReplacement", "\xE2\x82" "x", R"("\uFFFDx")"},
        WriteCase{"EncodedSurrogateIsInvalid", "\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},
        WriteCase{"MemberNamesEscapedToo", Json{{"ą\n", 1}}, R"({"\u0105\n":1})"},
        WriteCase{"InsertionOrderAtEveryLevel",
                  Json{{"z", 1}, {"a", Json::array({true, false, nullptr})}, {"m", Json{{"y", "x"}, {"b", 2}}}},
                  R"({"z":1,"a":[true,false,null],"m":{"y":"x","b":2}})"},
        WriteCase{"EmptyContainers", Json{{"o", Json::object()}, {"a", Json::array()}}, R"({"o":{},"a":[]})"},
        WriteCase{"NegativeInteger", -5, "-5"},
        WriteCase{"Int64Minimum", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        WriteCase{"Uint64Maximum", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        WriteCase{"FloatShortest", 0.1, "0.1"},
        WriteCase{"FloatWithFraction", 123456789.125, "123456789.125"},
        WriteCase{"IntegralFloatKeepsFraction", 1.0, "1.0"},
        WriteCase{"NegativeZero", -0.0, "-0.0"},
        WriteCase{"LargeExponent", 1e100, "1e+100"},
        WriteCase{"SmallExponentWithoutLeadingZero", 1e-7, "1e-7"},
        WriteCase{"NotANumberIsNull", std::numeric_limits<double>::quiet_NaN(), "null"},
        WriteCase{"InfinityIsNull", std::numeric_limits<double>::infinity(), "null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWrite, FloatsReadBackAsTheSameDouble) {
    // The values include the smallest subnormal and the largest finite double. Each must parse
    // back as a float, not an integer, with exactly the same value.
    for (const double value : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 2.5e15, 123e-20}) {
        const auto back = TryParseJson(WriteJson(value));
        ASSERT_TRUE(back.has_value()) << value;
        ASSERT_TRUE(back->is_number_float()) << value;
        EXPECT_EQ(back->get<double>(), value);
    }
}

TEST(JsonWrite, BinaryValueIsRefused) {
    // Binary values have no JSON text form, and writing one throws std::invalid_argument.
    EXPECT_THROW(WriteJson(Json::binary({1, 2})), std::invalid_argument);
}

TEST(JsonParse, SkipsByteOrderMark) {
    const auto value = TryParseJson("\xEF\xBB\xBF{\"a\":1}");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["a"], 1);
    // Both parsers skip a leading UTF-8 byte-order mark.
    EXPECT_TRUE(TryParseJsonUnique("\xEF\xBB\xBF[]").has_value());
}

TEST(JsonParse, KeepsMemberOrder) {
    const auto value = TryParseJson(R"({"b":1,"a":{"d":2,"c":3}})");
    ASSERT_TRUE(value.has_value());
    // Parsing and writing again gives the same member order at every level, not a sorted one.
    EXPECT_EQ(WriteJson(*value), R"({"b":1,"a":{"d":2,"c":3}})");
}

TEST(JsonParse, RefusesTextThatIsNotJson) {
    // Refused: empty or blank text, unclosed or trailing-comma containers, partial literals,
    // trailing text, single quotes, invalid UTF-8 in a string, a lone surrogate escape, a raw tab
    // inside a string and a leading zero.
    for (const std::string text : {"", " ", "{", "[1,]", "nul", "{} x", "{'a':1}", "\"\xFF\"", "\"\\uD800\"",
                                   "\"a\tb\"", "01"}) {
        EXPECT_FALSE(TryParseJson(text).has_value()) << text;
        EXPECT_FALSE(TryParseJsonUnique(text).has_value()) << text;
    }
}

TEST(JsonParse, RefusesNestingBeyondTheLimit) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // A depth of 512 is accepted and 513 is refused. TryParseJsonUnique also refuses 100000 levels
    // by returning no value, not by failing.
    EXPECT_TRUE(TryParseJson(nested(512)).has_value());
    EXPECT_FALSE(TryParseJson(nested(513)).has_value());
    EXPECT_FALSE(TryParseJsonUnique(nested(100000)).has_value());
}

struct DuplicateCase {
    const char* text;
    bool unique;
};

TEST(JsonParse, UniqueRefusesDuplicateNamesAtAnyDepth) {
    const DuplicateCase cases[] = {
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"a":1,"b":2,"a":3}})", false},
        {R"([{"k":[{"deep":1,"deep":1}]}])", false},
        {R"({"a":{"b":1,"c":2},"a":{}})", false},
        {R"({"a":1,"b":{"a":1},"c":[{"a":1},{"a":2}]})", true},  // same name in different objects
        {R"({"a":1,"A":2,"\u0061b":3})", true},
        {R"({"a":1,"\u0061":2})", false},  // the same name once decoded
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TryParseJsonUnique(c.text).has_value(), c.unique) << c.text;
        EXPECT_TRUE(TryParseJson(c.text).has_value()) << c.text;
    }
}

// JsonString gives the fallback for a missing member, a non-string member or a non-object value.
// JsonIsTrue holds only for the JSON literal true, so a string "true" and the number 1 do not
// count.
TEST(JsonMembers, ToleratesAbsenceAndWrongTypes) {
    const Json object = {{"s", "text"}, {"t", true}, {"f", false}, {"n", 1}, {"ts", "true"}};
    EXPECT_EQ(JsonString(object, "s"), "text");
    EXPECT_EQ(JsonString(object, "n", "fb"), "fb");
    EXPECT_EQ(JsonString(object, "missing", "fb"), "fb");
    EXPECT_EQ(JsonString(Json::array({1}), "s", "fb"), "fb");
    EXPECT_TRUE(JsonBool(object, "t"));
    EXPECT_FALSE(JsonBool(object, "f", true));
    EXPECT_TRUE(JsonBool(object, "ts", true));
    EXPECT_FALSE(JsonBool(object, "missing"));
    EXPECT_TRUE(JsonIsTrue(object, "t"));
    EXPECT_FALSE(JsonIsTrue(object, "ts"));
    EXPECT_FALSE(JsonIsTrue(object, "n"));
    EXPECT_FALSE(JsonIsTrue(object, "missing"));
    EXPECT_FALSE(JsonIsTrue(Json("t"), "t"));
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Every string at every depth, inside arrays too, becomes empty. Numbers and the structure stay as
// they were.
TEST(CleanseJson, EmptiesEveryStringValueAndKeepsTheShape) {
    Json value = *TryParseJson(R"({"code":"ABC","auth":{"pin":"1234","list":["x",{"p":"y"}],"n":5}})");
    CleanseJson(value);
    EXPECT_EQ(value["code"], "");
    EXPECT_EQ(value["auth"]["pin"], "");
    EXPECT_EQ(value["auth"]["list"][0], "");
    EXPECT_EQ(value["auth"]["list"][1]["p"], "");
    EXPECT_EQ(value["auth"]["n"], 5);
}

TEST(TakeJsonSecret, MovesAStringMemberOutAndLeavesNothingBehind) {
    // Long enough to live outside the string's inline buffer, and short enough to live in it.
    for (const std::string& secret : {std::string(64, 'k'), std::string("1234")}) {
        Json value = {{"password", secret}, {"n", 5}};
        // The secret moves into a SecretText and an empty string stays in its place. Non-string
        // members, absent members and non-object values give no value.
        const std::optional<SecretText> taken = TakeJsonSecret(value, "password");
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->View(), secret);
        EXPECT_EQ(value["password"], "");
    }
    Json value = {{"n", 5}, {"list", {"a"}}};
    for (const char* name : {"n", "list", "absent"}) EXPECT_FALSE(TakeJsonSecret(value, name)) << name;
    Json notObject = "text";
    EXPECT_FALSE(TakeJsonSecret(notObject, "password"));
}

TEST(SetJsonSecret, WritesTheMemberInPlace) {
    for (const std::string& secret : {std::string(64, 'k'), std::string("1234"), std::string()}) {
        Json value = {{"password", "old-password-value-longer-than-inline"}, {"n", 5}};
        const Json* member = &value["password"];
        SetJsonSecret(value, "password", secret);
        EXPECT_EQ(member, &value["password"]);  // the member itself, no copy swapped in
        EXPECT_EQ(value["password"], secret);
        EXPECT_EQ(value["n"], 5);
    }
    // Setting a member on a null value turns it into an object holding just that member.
    Json empty;  // null becomes an object holding the member
    SetJsonSecret(empty, "pin", "1111");
    EXPECT_EQ(empty, (Json{{"pin", "1111"}}));
}

}  // namespace
}  // namespace korvane
