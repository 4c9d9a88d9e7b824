// The installer's own release channel: the built-in resource, the INI file
// beside the executable and the arguments, in this order.
#include "backend/uSetupChannel.h"
#include "common/Errors.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Traced through the rows: with no source the channel is stable. The resource is trimmed and
// lowercased. An [updates] channel key in the INI overrides the resource, with section and key
// matched case-insensitively, lines starting with ; skipped, and keys in other sections ignored.
// An INI value of nightly gives stable with no error. The last --channel argument wins, and its
// value is case-sensitive: --channel=BETA gives stable, not beta.
TEST(SetupChannel, ResourceIniAndArgumentsInThisOrder) {
    struct Row {
        std::optional<std::string> resource, ini;
        std::vector<std::string> args;
        std::string channel;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, {}, "stable"},
        {" BETA\r\n", std::nullopt, {}, "beta"},
        {"beta", "[updates]\r\nchannel=Stable\r\n", {}, "stable"},
        {"stable", "; kanał\n[Updates]\nChannel = BeTa\n", {}, "beta"},
        {"stable", "[other]\nchannel=beta\n", {}, "stable"},
        {"stable", "[updates]\nchannel=nightly\n", {}, "stable"},
        {std::nullopt, std::nullopt, {"--channel=beta", "--channel=stable"}, "stable"},
        {std::nullopt, std::nullopt, {"--channel=stable", "--channel=beta"}, "beta"},
        {std::nullopt, std::nullopt, {"--channel=BETA"}, "stable"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SelectSetupChannel(row.resource, row.ini, row.args), row.channel);
    }
    // An unknown value in the built-in resource is refused, unlike the same value in the INI.
    try {
        SelectSetupChannel(std::string("nightly"), std::nullopt, {});
        FAIL();
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Nieprawidłowy kanał w pliku instalatora. Pobierz aktualny SETUP.");
    }
}

}  // namespace
}  // namespace korvane
