// Release runs against the reference central platform on loopback: the
// release check lines and the installer update check, through real workers
// and real HTTP worker processes.
#include "common/Errors.h"
#include "common/Json.h"
#include "platform/Resources.h"
#include "tests/support/ReferenceCentral.h"
#include "tests/support/TempRoot.h"
#include "worker/uSetupProcess.h"
#include "worker/uSetupReleaseRun.h"

#include <gtest/gtest.h>

#include <array>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The temporary root and the reference central platform are created once for the whole suite and
// shared by its tests. The central platform keeps its data under the root, so it is deleted before
// the root.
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
        // Stops each test early if the central platform failed to start, and reports its error.
        ASSERT_TRUE(central->ok()) << central->error();
        SetWorkerExecutable(test::InstallerExecutable());
    }
    // Clears the worker path so no later suite runs against this installer by accident.
    void TearDown() override { SetWorkerExecutable({}); }
};

TEST_F(ReleaseRuns, ReleaseCheckListsTheStableRelease) {
    // With false the call returns CRLF-separated text lines; the first line names the version and
    // channel.
    const std::string lines = InspectRelease("stable", "", false);
    EXPECT_TRUE(lines.starts_with("Wydanie: 0.9.8 / stable\r\n")) << lines;
    EXPECT_NE(lines.find("KORVANE SRV"), std::string::npos) << lines;
    EXPECT_NE(lines.find("KORVANE TCR"), std::string::npos) << lines;
}

// The demo's beta channel publishes 0.9.9 build 1; the running installer's
// own version block decides which outcome is the right one.
TEST_F(ReleaseRuns, InstallerUpdateCheckAnswersWithTheOutcomeOfTheVersions) {
    const auto block = platform::ReadVersionBlock(test::InstallerExecutable());
    ASSERT_TRUE(block);
    // std::array compares element by element, left to right. For example, 0.9.10 build 0 is
    // greater than 0.9.9 build 1 because the third element decides (10 > 9), whatever the builds
    // are.
    const std::array<unsigned, 4> installed{block->Major(), block->Minor(), block->Release(), block->Build()};
    const std::array<unsigned, 4> published{0, 9, 9, 1};
    const std::string summary = "SETUP: zainstalowano " + std::to_string(installed[0]) + "." +
                                std::to_string(installed[1]) + "." + std::to_string(installed[2]) + " build " +
                                std::to_string(installed[3]) + "; VPS (beta): 0.9.9 build 1.";

    // With true the call answers with a JSON object that has a message and a path instead of text
    // lines.
    const std::string text = InspectRelease("beta", "", true);
    auto answer = TryParseJson(text);
    ASSERT_TRUE(answer && answer->is_object()) << text;
    const std::string message = JsonString(*answer, "message");
    const std::string path = JsonString(*answer, "path");
    // Only an older installed version gets a downloaded installer; a newer or equal one keeps an
    // empty path and adds a sentence to the summary.
    if (installed > published) {
        EXPECT_EQ(message, summary + " Na VPS jest starsze wydanie; zachowano nowszy instalator.");
        EXPECT_EQ(path, "");
    } else if (installed == published) {
        EXPECT_EQ(message, summary + " Instalator jest aktualny.");
        EXPECT_EQ(path, "");
    } else {
        EXPECT_EQ(message, summary);
        // When the platform is newer, the message is the bare summary and the path names the
        // downloaded installer.
        EXPECT_TRUE(path.ends_with(".exe")) << path;
    }
}

}  // namespace
}  // namespace korvane
