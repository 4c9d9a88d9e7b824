// Release runs against the reference central platform on loopback: the
// release check lines and the installer update check, through real workers
// and real HTTP worker processes.
#include "common/Errors.h"
#include "common/Json.h"
#include "tests/support/RunProcess.h"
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
    static inline fs::path work;

    static void SetUpTestSuite() {
        root = new test::TempRoot();
        work = root->Path() / "central";
        const int port = 30000 + platform::CurrentProcessId() % 20000;
        auto ran = test::RunToEnd(platform::ProcessStart{
            "/bin/bash",
            {(test::SourceDir() / "tools/demo/start-central.sh").string(), KORVANE_TEST_BUILD_DIR, work.string(),
             std::to_string(port)}});
        ASSERT_EQ(ran.exitCode, 0) << ran.err;
        setenv("KORVANE_NET_CONFIG", (work / "net-config.json").c_str(), 1);
    }
    static void TearDownTestSuite() {
        test::RunToEnd(platform::ProcessStart{
            "/bin/bash", {(test::SourceDir() / "tools/demo/start-central.sh").string(), "--stop", work.string()}});
        unsetenv("KORVANE_NET_CONFIG");
        delete root;
    }
    void SetUp() override { SetWorkerExecutable(test::InstallerExecutable()); }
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
