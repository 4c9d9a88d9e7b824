// The developer login file fills edits only when both lines are there.
#include "onyx/uKorvaneLoginFile.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>

namespace korvane::onyx {
namespace {

TEST(KorvaneLoginFile, ReadsTwoNonEmptyLines) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"jan.kowalski\nTajne hasło 1\n", std::pair{"jan.kowalski", "Tajne hasło 1"}},
        {"\xEF\xBB\xBF  jan \r\n p@ss \r\nthird line\n", std::pair{"jan", " p@ss "}},  // BOM; only the login is trimmed
        {"jan\nhaslo", std::pair{"jan", "haslo"}},                                      // no final line break
        {"jan\n", std::nullopt},                                                        // no password
        {"jan\n\r\n", std::nullopt},
        {"   \nhaslo\n", std::nullopt},                                                 // no login
        {"jan", std::nullopt},                                                          // one line
        {"", std::nullopt},
        {"jan\xC3\nhaslo\n", std::nullopt},                                             // not UTF-8
    };
    for (const Case& c : cases) {
        auto read = ParseKorvaneLoginFile(c.text);
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
        if (!read) continue;
        EXPECT_EQ(read->login, c.expected->first) << c.text;
        EXPECT_EQ(read->password.View(), c.expected->second) << c.text;
    }
}

TEST(KorvaneLoginFile, AMissingOrUnreadableFileIsNoLogin) {
    test::TempRoot dir;
    EXPECT_FALSE(ReadKorvaneLoginFile(dir.Path() / "missing.login"));
    EXPECT_FALSE(ReadKorvaneLoginFile(dir.Path()));  // a folder
    std::ofstream(dir.Path() / "big.login") << "jan\n" << std::string(10'000, 'x') << "\n";
    EXPECT_FALSE(ReadKorvaneLoginFile(dir.Path() / "big.login"));
    std::ofstream(dir.Path() / "ok.login") << "jan\nhaslo\n";
    auto read = ReadKorvaneLoginFile(dir.Path() / "ok.login");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->login, "jan");
    // The fixed place lies in the program-data area of the system root.
    const auto fixed = KorvaneLoginFilePath();
    EXPECT_EQ(fixed.filename(), "korvane.login");
    EXPECT_TRUE(fixed.string().starts_with(dir.Path().string())) << fixed;
    std::filesystem::create_directories(fixed.parent_path());
    std::ofstream(fixed) << "ola\nhaslo2\n";
    ASSERT_TRUE(ReadKorvaneLoginFile());
    EXPECT_EQ(ReadKorvaneLoginFile()->login, "ola");
}

}  // namespace
}  // namespace korvane::onyx
