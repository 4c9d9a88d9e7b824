// Release runs against the reference central platform on loopback: the
// release check lines and the installer update check, through real workers
// and real HTTP worker processes.
#include "common/Errors.h"
#include "common/Json.h"
#include "tests/support/ReferenceCentral.h"
#include "tests/support/TempRoot.h"
#include "worker/uSetupProcess.h"
#include "worker/uSetupReleaseRun.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;

class ReleaseRuns : public testing::Test {
protected:
    static inline test::TempRoot* root = nullptr;
    static inline test::ReferenceCentral* central = nullptr;

    static void SetUpTestSuite() {
        root = new test::TempRoot();
        central = new test::ReferenceCentral(root->Path() / "central");
    }
    static void TearDownTestSuite() {
        delete central;
        delete root;
    }
    void SetUp() override {
        ASSERT_TRUE(central->ok()) << central->error();
        SetWorkerExecutable(test::InstallerExecutable());
    }
    void TearDown() override { SetWorkerExecutable({}); }
};

TEST_F(ReleaseRuns, ReleaseCheckListsTheStableRelease) {
    const std::string lines = InspectRelease("stable", "", false);
    EXPECT_TRUE(lines.starts_with("Wydanie: 0.9.8 / stable\r\n")) << lines;
    EXPECT_NE(lines.find("KORVANE SRV"), std::string::npos) << lines;
    EXPECT_NE(lines.find("KORVANE TCR"), std::string::npos) << lines;
}

TEST_F(ReleaseRuns, InstallerUpdateCheckAnswersWithMessageAndPath) {
    const std::string text = InspectRelease("beta", "", true);
    auto answer = TryParseJson(text);
    ASSERT_TRUE(answer && answer->is_object()) << text;
    EXPECT_TRUE(answer->contains("message"));
    EXPECT_TRUE(answer->contains("path"));
    EXPECT_FALSE(JsonString(*answer, "message").empty()) << text;
}

}  // namespace
}  // namespace korvane
