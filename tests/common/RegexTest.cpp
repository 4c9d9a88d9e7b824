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
