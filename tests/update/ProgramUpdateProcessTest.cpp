// The update signal between real processes: only the process named on the
// command line may receive it, and a stand-in program that asks for its
// update meets the installer's window.
#include "common/Errors.h"
#include "platform/KnownFolders.h"
#include "platform/LocalSocket.h"
#include "platform/Process.h"
#include "tests/support/TempRoot.h"
#include "update/uProgramUpdate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace korvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::Process Sleeper() {
    platform::ProcessStart start;
    start.program = "/bin/sleep";
    start.args = {"30"};
    return platform::Process::Start(start);
}

// The event is served by this test's process; a caller opened for another
// pid must not pass it the signal.
TEST(ProgramUpdateSignal, OnlyThePidOnTheCommandLineIsSignalled) {
    test::TempRoot root;
    const fs::path socket = root.Path() / "KORVANE-Update-{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}";
    platform::LocalListener listener = platform::LocalListener::ListenPath(socket);
    platform::Process other = Sleeper();

    std::unique_ptr<TUpdateCaller> impostor = OpenUpdateCaller(other.Pid(), socket);
    ASSERT_TRUE(impostor);
    EXPECT_EQ(impostor->Image(), fs::path("/usr/bin/sleep"));
    try {
        impostor->Signal();
        ADD_FAILURE() << "signalled a socket another process serves";
    } catch (const SetupError& error) {
        EXPECT_EQ(std::string(error.what()), kCallerNotConfirmed);
    }
    std::optional<platform::LocalConnection> seen = listener.Accept(100ms);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->Receive(100ms)) << "nothing may reach the event";

    // The process that serves it gets the one byte.
    std::unique_ptr<TUpdateCaller> self = OpenUpdateCaller(platform::CurrentProcessId(), socket);
    ASSERT_TRUE(self);
    self->Signal();
    std::optional<platform::LocalConnection> asked = listener.Accept(1000ms);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->PeerPid(), platform::CurrentProcessId());
    EXPECT_EQ(asked->Receive(1000ms), 'U');

    other.Terminate(0);
    EXPECT_FALSE(OpenUpdateCaller(other.Pid(), socket)) << "an ended process cannot be opened";
    EXPECT_FALSE(OpenUpdateCaller(0, socket));
}

// A stand-in desktop program outside every installation root asks for its
// update: the installer refuses it, never signals, and the program carries
// on; the refusal is kept as the program's notice.
TEST(ProgramUpdateSignal, AProgramOutsideTheRootsKeepsRunning) {
    test::TempRoot root;
    const fs::path program = fs::path(KORVANE_TEST_BUILD_DIR) / "tools" / "programs" / "KorvaneTCR.exe";
    const fs::path record = root.Path() / "record.jsonl";
    platform::ProcessStart start{program,
                                 {"--ask-update", (fs::path(KORVANE_TEST_BUILD_DIR) / "KorvaneSETUP.exe").string(),
                                  "--school-id", "7", "--exit-after", "20000", "--record", record.string()},
                                 {},
                                 {{"QT_QPA_PLATFORM", "offscreen"}}};
    platform::Process asking = platform::Process::Start(start);
    const fs::path notice = NoticeFile(platform::GetKnownFolders().localAppData, program);
    for (int i = 0; i < 300 && !fs::exists(notice); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(notice));
    std::ifstream in(notice);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Program nie nalezy do katalogu instalacji KORVANE."), std::string::npos) << text;
    EXPECT_TRUE(asking.Running());
    asking.Terminate(0);
    std::ifstream lines(record);
    const std::string recorded((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded.find("update-exit"), std::string::npos) << recorded;
}

}  // namespace
}  // namespace korvane::update
