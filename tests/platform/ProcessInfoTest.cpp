// Ending a process with everything it started: helpers in sessions of their
// own (as the HTTP workers of a worker run) end with it, and the images and
// owners read from /proc belong to the process asked about.
#include "platform/ProcessInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

// A zombie counts as gone: it runs nothing any more (no executable).
bool Runs(int pid) { return ProcessImage(pid).has_value(); }

TEST(ProcessInfo, ATreeEndsWithItsRootAndNothingIsLeft) {
    // The shell starts a helper in a session of its own, says its pid and waits.
    ProcessStart start;
    start.program = "/bin/sh";
    start.args = {"-c", "setsid /bin/sleep 60 & echo $!; /bin/sleep 60"};
    start.pipeStdout = true;
    Process root = Process::Start(start);
    std::string said;
    for (int i = 0; i < 50 && said.find('\n') == std::string::npos; ++i) said += root.ReadOutput(64, 100ms).out;
    const int helper = std::stoi(said);
    ASSERT_GT(helper, 0);
    EXPECT_EQ(ProcessImage(helper), std::filesystem::path("/usr/bin/sleep"));
    EXPECT_EQ(ProcessUser(helper), ::geteuid());

    TerminateProcessTree(root, 1);
    EXPECT_EQ(root.ExitCode(), 1);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !Runs(helper);
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the helper outlived its worker";
    EXPECT_FALSE(ProcessImage(0));
}

}  // namespace
}  // namespace korvane::platform
