#include "common/Regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

struct MatchCase {
    const char* pattern;
    unsigned flags;
    std::string text;
    bool matches;
};

TEST(Regex, MatchesTable) {
    const char* version = R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)";
    const MatchCase cases[] = {
        {version, Regex::None, "1.20.0", true},
        {version, Regex::None, "01.2.3", false},
        {version, Regex::None, "1.2.3\n", true},  // PCRE "$" also before a final newline
        {R"(\A[0-9]+\z)", Regex::None, "12\n", false},
        {"b", Regex::None, "abc", true},  // unanchored: anywhere in the text
        {"^ABC$", Regex::IgnoreCase, "abc", true},
        {"^ŻÓŁW$", Regex::IgnoreCase, "żółw", true},
        {"^ŻÓŁW$", Regex::None, "żółw", false},
        {"^\\d+$", Regex::None, "\xD9\xA1\xD9\xA2", false},  // Arabic-Indic digits are not \d
        {"^\\w+$", Regex::None, "zaż", false},
        {"^.$", Regex::None, "ż", true},  // one character, not one byte
        {"^.$", Regex::None, "\xF0\x9F\x98\x80", true},
        {"^b$", Regex::Multiline, "a\nb\nc", true},
        {"^b$", Regex::None, "a\nb\nc", false},
        {"a.c", Regex::None, "a\nc", false},
        {"a.c", Regex::DotAll, "a\nc", true},
        {"^abc$", Regex::None, "abc\xFF", false},  // invalid bytes are never part of a match
        {"abc", Regex::None, "\xFF" "abc", true},
        {"^.+$", Regex::None, "a\xC3", false},
        {"\\xFF", Regex::None, "\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Regex(c.pattern, c.flags).Matches(c.text), c.matches) << c.pattern << " on " << c.text;
    }
}

// Every shape of whole-subject check the product makes, against subjects
// with one invalid byte: at the start, in the middle, at the end, and
// followed by a tail that would pass on its own. None may match, whichever
// end anchor the pattern uses; the valid subject itself still matches.
TEST(Regex, WholeSubjectChecksRefuseInvalidUtf8Anywhere) {
    struct Shape {
        const char* name;
        const char* pattern;
        unsigned flags;
        std::string valid;
    };
    const std::string hex64(64, 'a');
    const Shape shapes[] = {
        {"hex", R"(^[a-f0-9]{64}\z)", Regex::None, hex64},
        {"hex, dollar", "^[a-f0-9]{64}$", Regex::None, hex64},
        {"hex, \\Z", R"(\A[a-f0-9]{64}\Z)", Regex::None, hex64},
        {"decimal id", R"(^[1-9][0-9]{0,17}\z)", Regex::None, "1234"},
        {"address byte", R"(^[1-9][0-9]{0,2}\z)", Regex::None, "25"},
        {"version", R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\z)", Regex::None, "1.20.3"},
        {"release path", R"(^releases/[0-9]+\.[0-9]+\.[0-9]+/KorvaneONX/KorvaneONX-[0-9]+\.[0-9]+\.[0-9]+\.apk\z)",
         Regex::None, "releases/1.2.3/KorvaneONX/KorvaneONX-1.2.3.apk"},
        {"url", R"(^https://[^/?#@\s]+/?\z)", Regex::None, "https://10.1.5.2:8085/"},
        {"caseless name", R"(^onyx-(0*[1-9][0-9]?)\z)", Regex::IgnoreCase, "ONYX-07"},
        {"multiline statement", "\\AKORVANE-SAL-INSTALL-V1\\n[1-9][0-9]*\\n[a-f0-9]{64}\\z", Regex::Multiline,
         "KORVANE-SAL-INSTALL-V1\n12\n" + hex64},
    };
    for (const auto& shape : shapes) {
        const Regex pattern(shape.pattern, shape.flags);
        ASSERT_TRUE(pattern.Matches(shape.valid)) << shape.name;
        const std::string& v = shape.valid;
        const std::size_t mid = v.size() / 2;
        const std::string subjects[] = {
            "\xEC" + v,
            v.substr(0, mid) + "\xEC" + v.substr(mid),
            v + "\xEC",
            v + "\xEC" + v,
            v + "\xEC/../evil",
            v + "\xC3",          // a sequence cut short
            v + "\xF0\x9F\x98",  // four bytes announced, three given
            v + "\xED\xA0\x80",  // a surrogate
        };
        for (const auto& subject : subjects) {
            EXPECT_FALSE(pattern.Matches(subject)) << shape.name;
            EXPECT_FALSE(pattern.Search(subject).has_value()) << shape.name;
        }
    }
}

// Searching still steps over invalid bytes, and an escaped "\z" or one in
// a quotation stays a literal.
TEST(Regex, SearchesAndLiteralsKeepTheirMeaning) {
    EXPECT_TRUE(Regex(R"([0-9]+\z)").Matches("12\xEC" "34"));
    EXPECT_EQ(Regex(R"([0-9]+\z)").Search("12\xEC" "34")->front(), "34");
    EXPECT_EQ(Regex("abc").CountMatches("abc\xEC" "abc\xFF" "abc"), 3U);
    EXPECT_TRUE(Regex(R"(^a\\z$)").Matches("a\\z"));
    EXPECT_TRUE(Regex(R"(^\Qa\z\E$)").Matches("a\\z"));
    EXPECT_TRUE(Regex(R"(^[\\z]+\z)").Matches("z\\z"));
    EXPECT_FALSE(Regex(R"(^a\z)").Matches("a\n"));
    EXPECT_TRUE(Regex(R"(^a\Z)").Matches("a\n"));
}

TEST(Regex, SearchGivesMatchAndGroups) {
    const Regex pattern(R"((\d+)-(x)?(\w+))");
    const auto found = pattern.Search("id: 42-abc!");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (std::vector<std::string>{"42-abc", "42", "", "abc"}));
    EXPECT_FALSE(pattern.Search("none").has_value());
}

struct ReplaceCase {
    const char* pattern;
    std::string text;
    const char* replacement;
    std::string expected;
};

TEST(Regex, ReplaceAllTable) {
    const ReplaceCase cases[] = {
        {"o", "foo boo", "0", "f00 b00"},
        {R"((\w+)@(\w+))", "a@b c@d", "$2@$1", "b@a d@c"},
        {"(x)", "axb", "[$0|$1]", "a[x|x]b"},
        {"(x)", "axb", "$$1", "a$1b"},
        {"(x)", "axb", "$9$", "a$9$b"},  // no such group: written as is
        {"a*", "baaac", "X", "XbXXcX"},
        {"", "ab", "-", "-a-b-"},
        {"", "żó", "-", "-ż-ó-"},  // empty matches step over whole characters
        {"ó", "żółw", "o", "żołw"},
        {"x", "nothing", "y", "nothing"},
        {"b", "a\xFF" "b", "B", "a\xFF" "B"},
        {"(a)|b", "ab", "[$1]", "[a][]"},  // unset group is empty
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Regex(c.pattern).ReplaceAll(c.text, c.replacement), c.expected) << c.pattern << " on " << c.text;
    }
}

TEST(Regex, InvalidPatternThrows) {
    for (const char* pattern : {"(", "[a-", "a{2,1}", "\xFF"}) {
        EXPECT_THROW(Regex{pattern}, std::invalid_argument) << pattern;
    }
}

TEST(Regex, RunawayBacktrackingThrowsInsteadOfFailingQuietly) {
    const Regex pattern("^(a|aa)+$");
    EXPECT_THROW(pattern.Matches(std::string(80, 'a') + "b"), std::runtime_error);
}

TEST(Regex, MovedRegexStillMatches) {
    Regex first("^a+$");
    Regex second(std::move(first));
    EXPECT_TRUE(second.Matches("aaa"));
    first = Regex("^b$");
    EXPECT_TRUE(first.Matches("b"));
}

TEST(Regex, OneCompiledPatternSharedBetweenThreads) {
    const Regex pattern(R"(^key-(\d{4})$)");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string digits = std::to_string(1000 + (t * 2000 + i) % 9000);
                const auto found = pattern.Search("key-" + digits);
                if (!found || (*found)[1] != digits || pattern.Matches("key-" + digits + "x")) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Negated classes must match multi-byte characters too (a PCRE2 10.42 JIT
// fault made them skip every non-ASCII character).
TEST(RegexNegatedClasses, MatchMultiByteCharacters) {
    EXPECT_TRUE(Regex("=\\S").Matches("=ż"));
    EXPECT_TRUE(Regex("^\\D$").Matches("ł"));
    EXPECT_TRUE(Regex("^\\W$").Matches("€"));
}

}  // namespace
}  // namespace korvane
