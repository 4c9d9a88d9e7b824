// The elevated half of the station window takes its jobs from a folder of
// the user's: only the window's own operations with room ids are run;
// anything else the user could write there is answered as refused.
#include "sal/uSetupSalSession.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "platform/Clock.h"
#include "platform/Elevation.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SalSessionServe : public ::testing::Test {
protected:
    void SetUp() override {
        folderPath_ = root_.Path() / "session";
        ASSERT_TRUE(platform::CreateFolderExclusive(folderPath_, 0700));
        folder_.emplace(platform::OwnedFolder::Open(folderPath_, platform::CurrentUserId()));
        window_ = platform::Process::Start({"/bin/sleep", {"600"}});
        server_ = std::thread([this] {
            ServeSalJobs(*folder_, window_, [this](const TSalSetupJobRequest& request) {
                const std::lock_guard guard(lock_);
                ran_.push_back(request);
                return TSalSetupJobResult{request.operation, R"({"ok":true})", {}};
            });
        });
    }
    void TearDown() override {
        if (window_.Valid()) window_.Terminate(137);
        if (server_.joinable()) server_.join();
    }

    void WriteJob(const std::string& text) { platform::WriteFileAtomic(folderPath_ / "sal-job.json", text); }

    // The next answer; the bound only keeps a broken server from hanging the test.
    Json Answer() {
        const fs::path answer = folderPath_ / "sal-answer.json";
        for (int i = 0; i < 6000 && !fs::exists(answer); ++i) platform::SystemClock().Pause(10ms);
        auto text = platform::ReadFileLimited(answer, 1 << 20);
        fs::remove(answer);
        if (!text) return Json();
        return TryParseJson(*text).value_or(Json());
    }

    std::vector<TSalSetupJobRequest> Ran() {
        const std::lock_guard guard(lock_);
        return ran_;
    }

    test::TempRoot root_;
    fs::path folderPath_;
    std::optional<platform::OwnedFolder> folder_;
    platform::Process window_;
    std::thread server_;
    std::mutex lock_;
    std::vector<TSalSetupJobRequest> ran_;
};

TEST_F(SalSessionServe, RunsTheWindowsOperationsWithTheirRooms) {
    WriteJob(R"({"id":6,"operation":"assign","room":12,"previous":3})");
    const Json answer = Answer();
    EXPECT_EQ(answer.value("id", 0), 6);
    EXPECT_EQ(answer.value("response", ""), R"({"ok":true})");
    EXPECT_EQ(answer.value("error", "?"), "");
    ASSERT_EQ(Ran().size(), 1u);
    EXPECT_EQ(Ran()[0].operation, "assign");
    EXPECT_EQ(Ran()[0].room, 12);
    EXPECT_EQ(Ran()[0].previous, 3);

    WriteJob(R"({"id":7,"operation":"camera"})");
    EXPECT_EQ(Answer().value("id", 0), 7);
    ASSERT_EQ(Ran().size(), 2u);
    EXPECT_EQ(Ran()[1].operation, "camera");
    EXPECT_EQ(Ran()[1].room, 0);
}

TEST_F(SalSessionServe, RefusesAnythingElseTheUserWrites) {
    const struct {
        const char* what;
        std::string job;
    } cases[] = {
        {"another operation", R"({"id":1,"operation":"uninstall"})"},
        {"a negative room", R"({"id":2,"operation":"assign","room":-1})"},
        {"a room beyond 32 bits", R"({"id":3,"operation":"assign","room":2147483648})"},
        {"a room as text", R"({"id":4,"operation":"assign","room":"5"})"},
        {"a previous room beyond 64 bits", R"({"id":5,"operation":"assign","room":1,"previous":18446744073709551615})"},
        {"no id", R"({"operation":"rooms"})"},
        {"not JSON", "rooms"},
        {"too large", R"({"id":8,"operation":"rooms","pad":")" + std::string(8192, 'x') + R"("})"},
    };
    for (const auto& c : cases) {
        WriteJob(c.job);
        const Json answer = Answer();
        EXPECT_EQ(answer.value("error", ""), kSalSessionJobInvalid) << c.what;
        EXPECT_EQ(answer.value("response", "?"), "") << c.what;
        EXPECT_FALSE(fs::exists(folderPath_ / "sal-job.json")) << c.what;
    }
    EXPECT_TRUE(Ran().empty());
}

TEST_F(SalSessionServe, ALinkedJobIsNeverFollowed) {
    const fs::path elsewhere = root_.Path() / "elsewhere.json";
    platform::WriteFileAtomic(elsewhere, R"({"id":1,"operation":"rooms"})");
    fs::create_symlink(elsewhere, folderPath_ / "sal-job.json");
    EXPECT_EQ(Answer().value("error", ""), kSalSessionJobInvalid);
    EXPECT_TRUE(Ran().empty());
    EXPECT_TRUE(fs::exists(elsewhere));  // the link went, its target stays
}

TEST_F(SalSessionServe, EndsAtTheEndJobAndWhenTheWindowIsGone) {
    WriteJob(R"({"id":1,"operation":"end"})");
    server_.join();
    EXPECT_TRUE(window_.Running());
    EXPECT_FALSE(fs::exists(folderPath_ / "sal-answer.json"));

    server_ = std::thread([this] { ServeSalJobs(*folder_, window_, {}); });
    window_.Terminate(137);
    server_.join();
    EXPECT_TRUE(Ran().empty());
}

}  // namespace
}  // namespace korvane::sal

namespace korvane::sal {
namespace {

// The window's side against a stand-in elevated half: answers are matched
// to their job, and a half that went away ends the job with its message
// instead of leaving the window busy.
TEST(SalElevatedSession, TakesItsAnswerAndSurvivesTheHalfGoingAway) {
    if (!platform::IsAdministrator()) GTEST_SKIP() << "the elevator seam is taken by root only from root's folders";
    test::TempRoot root;
    fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path elevator = root.Path() / "elevate.sh";
    const fs::path half = root.Path() / "half.sh";
    platform::WriteFileAtomic(elevator, "#!/bin/sh\nexec \"$@\"\n");
    // A stale answer first, then the job's own; the second job ends the half.
    platform::WriteFileAtomic(half, R"(#!/bin/sh
[ "$1" = --sal-elevated ] && [ "$3" = "$PPID" ] || exit 2
dir="$2"; n=0
printf '{}' > "$dir/r.tmp"; mv "$dir/r.tmp" "$dir/sal-ready.json"
while :; do
  if [ -f "$dir/sal-job.json" ]; then
    id=$(sed -n 's/.*"id":\([0-9]*\).*/\1/p' "$dir/sal-job.json"); rm -f "$dir/sal-job.json"
    n=$((n+1)); [ "$n" -ge 2 ] && exit 3
    printf '{"id":999,"response":"{}","error":""}' > "$dir/a.tmp"; mv "$dir/a.tmp" "$dir/sal-answer.json"
    sleep 0.3
    printf '{"id":%s,"response":"{\\"open\\":true}","error":""}' "$id" > "$dir/a.tmp"; mv "$dir/a.tmp" "$dir/sal-answer.json"
  fi
  sleep 0.05
done
)");
    for (const fs::path& script : {elevator, half}) {
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    const std::optional<std::string> previous = platform::EnvironmentValue(platform::kElevatorSeam);
    platform::SetEnvironmentValue(platform::kElevatorSeam, elevator.string());
    // A program the elevator started that never says it serves: not started.
    const fs::path mute = root.Path() / "mute.sh";
    platform::WriteFileAtomic(mute, "#!/bin/sh\nexit 0\n");
    fs::permissions(mute, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    try {
        TSalElevatedSession::Start(mute);
        ADD_FAILURE() << "started";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.what(), kSalSessionEnded);
    }
    // A dismissed consent dialog is said as such, not as a session that ended.
    const fs::path declining = root.Path() / "decline.sh";
    platform::WriteFileAtomic(declining, "#!/bin/sh\nexit 126\n");
    fs::permissions(declining, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    platform::SetEnvironmentValue(platform::kElevatorSeam, declining.string());
    try {
        TSalElevatedSession::Start(half);
        ADD_FAILURE() << "started without consent";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.what(), kSalConsentRefused);
    }
    platform::SetEnvironmentValue(platform::kElevatorSeam, elevator.string());
    fs::path folder;
    {
        auto session = TSalElevatedSession::Start(half);
        const TSalSetupJobResult rooms = session->Run({"rooms", 0, 0});
        EXPECT_EQ(rooms.operation, "rooms");
        EXPECT_EQ(rooms.response, R"({"open":true})");
        EXPECT_EQ(rooms.errorText, "");
        const TSalSetupJobResult camera = session->Run({"camera", 0, 0});
        EXPECT_EQ(camera.operation, "camera");
        EXPECT_EQ(camera.response, "");
        EXPECT_EQ(camera.errorText, kSalSessionEnded);
        for (const auto& entry : fs::directory_iterator(platform::GetKnownFolders().temp)) {
            if (entry.path().filename().string().starts_with("KorvaneSAL-")) folder = entry.path();
        }
    }
    platform::SetEnvironmentValue(platform::kElevatorSeam, previous.value_or(""));
    ASSERT_FALSE(folder.empty());
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace korvane::sal
