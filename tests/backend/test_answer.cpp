// The installation answer between the worker host and the native side, and
// the installer-code table every failed answer goes through, and the school's
// server named by an access answer.
#include "backend/uInstallerCodes.h"
#include "backend/uSetupAnswer.h"
#include "backend/uSetupServerId.h"
#include "common/Errors.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// A success answer is written with its members in the fixed order ok, result, log_path, log_run,
// and reading it back gives the same result value and log run.
TEST(InstallAnswer, WrittenFromTheStructAndReadBack) {
    InstallAnswer success;
    success.result = Json{{"message", "Zainstalowano."}};
    success.logPath = "/var/log/KorvaneSETUP-install.log";
    success.logRun = "run-1";
    EXPECT_EQ(WriteInstallAnswer(success),
              R"({"ok":true,"result":{"message":"Zainstalowano."},"log_path":"/var/log/KorvaneSETUP-install.log","log_run":"run-1"})");
    const InstallAnswer read = ParseInstallAnswer(WriteInstallAnswer(success));
    ASSERT_TRUE(read.result.Ok());
    EXPECT_EQ(read.result.Value()["message"], "Zainstalowano.");
    EXPECT_EQ(read.logRun, "run-1");

    InstallAnswer failure;
    failure.result = Failure{"Rejestracja nie powiodła się.", "accepted", "INSTALL_SESSION"};
    EXPECT_EQ(WriteInstallAnswer(failure),
              R"({"ok":false,"error":"Rejestracja nie powiod\u0142a si\u0119.","retry_state":"accepted","api_code":"INSTALL_SESSION"})");
    const InstallAnswer back = ParseInstallAnswer(WriteInstallAnswer(failure));
    ASSERT_FALSE(back.result.Ok());
    EXPECT_EQ(back.result.Error().message, "Rejestracja nie powiodła się.");
    EXPECT_EQ(back.result.Error().retryState, "accepted");
    EXPECT_EQ(back.result.Error().apiCode, "INSTALL_SESSION");
    // A failure answer is written without log_path, so the parsed answer keeps it empty.
    EXPECT_TRUE(back.logPath.empty());
}

// Success needs the JSON literal true in ok. A success with no result reads as a null value. A
// failure whose error is missing or not a string has an empty message, and a retry_state that is
// missing, not a string or empty becomes "unknown".
TEST(InstallAnswer, LooseAnswersGetTheirDefaultsAndNonObjectsAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* message;
        const char* retryState;
    } cases[] = {
        {R"({"ok":true})", true, "", ""},
        {R"({"ok":"true","error":"x"})", false, "x", "unknown"},  // only the JSON true is success
        {R"({"ok":false})", false, "", "unknown"},
        {R"({"ok":false,"error":7,"retry_state":5,"api_code":null})", false, "", "unknown"},
        {R"({"ok":false,"error":"e","retry_state":"","api_code":"C"})", false, "e", "unknown"},
    };
    for (const Case& c : cases) {
        const InstallAnswer answer = ParseInstallAnswer(c.text);
        ASSERT_EQ(answer.result.Ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(answer.result.Value().is_null()) << c.text;
        } else {
            EXPECT_EQ(answer.result.Error().message, c.message) << c.text;
            EXPECT_EQ(answer.result.Error().retryState, c.retryState) << c.text;
        }
    }
    // Empty text, an array, a bare number and a truncated object all throw SetupError with one and
    // the same message.
    for (const char* text : {"", "[1]", "7", "{\"ok\":tru"}) {
        try {
            ParseInstallAnswer(text);
            ADD_FAILURE() << text;
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), "Nieprawidłowy wynik instalatora.");
        }
    }
}

// A known code is replaced by its own text. INSTALL_SESSION is not translated here and gives back
// the second argument unchanged, just as an empty code does.
TEST(InstallerCodes, KnownCodesAndFallback) {
    EXPECT_TRUE(TranslateInstallerCode("SRV_UNAVAILABLE", "x").starts_with("Serwer szkoły jest niedostępny."));
    EXPECT_EQ(TranslateInstallerCode("INSTALL_SESSION", "Rejestracja."), "Rejestracja.");
    EXPECT_EQ(TranslateInstallerCode("", "tekst"), "tekst");
}

// One rule for the school's server in every window's access answer.
TEST(SchoolServerIdRule, OnlyOneCountingServer) {
    // As the rows show, a server counts when aktywny is 1. Without aktywny it counts only if
    // local_server is true. aktywny 0 never counts, and aktywny null counts as absent. The answer
    // is that server's id only when exactly one server counts. The id must be a positive integer,
    // either as a number or as a string of digits, so "17" passes but "7x" and 7.5 do not. An id
    // of 2^53 + 1, which a double cannot hold exactly, comes back unchanged. A non-object element,
    // servers that is not an array, or a top-level array gives 0.
    const std::pair<const char*, std::int64_t> cases[] = {
        {R"({"servers":[{"id":7,"aktywny":1},{"id":9,"aktywny":0}]})", 7},
        {R"({"servers":[{"id":42,"aktywny":0},{"id":43,"aktywny":1}]})", 43},
        {R"({"servers":[{"id":7,"aktywny":1},{"id":9,"aktywny":1}]})", 0},  // two active
        {R"({"servers":[{"id":7}]})", 0},                                  // no aktywny, not local
        {R"({"servers":[{"id":7}],"local_server":true})", 7},
        {R"({"local_server":true,"servers":[{"id":42},{"id":43,"aktywny":0}]})", 42},
        {R"({"local_server":true,"servers":[{"id":42},{"id":43}]})", 0},
        {R"({"local_server":true,"servers":[{"id":42,"aktywny":null}]})", 42},
        {R"({"servers":[{"id":0,"aktywny":1}]})", 0},
        {R"({"servers":[{"id":-5,"aktywny":1}]})", 0},
        {R"({"servers":[{"aktywny":1}]})", 0},
        {R"({"servers":[{"id":9007199254740993,"aktywny":1}]})", 9007199254740993},
        {R"({"servers":[{"id":"17","aktywny":"1"}]})", 17},
        {R"({"servers":[{"id":"7x","aktywny":1}]})", 0},
        {R"({"servers":[{"id":7.5,"aktywny":1}]})", 0},
        {R"({"servers":[{"id":7,"aktywny":1},5]})", 0},  // an element that is not an object
        {R"({"servers":[]})", 0},
        {R"({"servers":{"id":42}})", 0},
        {R"({})", 0},
        {R"([])", 0},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(SchoolServerId(Json::parse(text)), id) << text;
}

}  // namespace
}  // namespace korvane
