#include "platform/Elevation.h"

#include "common/Errors.h"
#include "tests/platform/PlatformTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Elevation, RootIsAdministratorAndLocalSystem) {
    EXPECT_EQ(IsAdministrator(), geteuid() == 0);
    EXPECT_EQ(IsLocalSystem(), geteuid() == 0);
}

TEST(Elevation, ConsentingElevatorTurnsIntoTheProgram) {
    auto elevator = CommandElevator(test::Fixture("elevator-accept.sh"));
    ProcessStart start;
    start.program = "sleep";
    start.args = {"30"};
    Process process = elevator->StartElevated(start);
    ASSERT_TRUE(process.Running());
    EXPECT_EQ(fs::canonical("/proc/" + std::to_string(process.Pid()) + "/exe"), fs::canonical(*FindProgram("sleep")));
    process.Terminate(1);
}

// A program that ends before the first look still counts as started, and
// its own exit code comes through.
TEST(Elevation, ProgramThatEndsAtOnceIsStillAStart) {
    auto elevator = CommandElevator(test::Fixture("elevator-accept.sh"));
    for (const auto& [script, code] : {std::pair{"exit 0", 0}, std::pair{"exit 3", 3}, std::pair{"exit 127", 127}}) {
        ProcessStart start;
        start.program = "/bin/sh";
        start.args = {"-c", script};
        Process process = elevator->StartElevated(start);
        EXPECT_EQ(process.Wait(10s), code) << script;
    }
}

TEST(Elevation, DecliningElevatorIsARefusal) {
    auto elevator = CommandElevator(test::Fixture("elevator-decline.sh"));
    ProcessStart start;
    start.program = "sleep";
    start.args = {"30"};
    try {
        elevator->StartElevated(start);
        FAIL() << "started";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Nie uzyskano zgody administratora.");
    }
}

TEST(Elevation, MissingElevatorOrProgramFailsToStart) {
    ProcessStart start;
    start.program = "sleep";
    EXPECT_THROW(CommandElevator("/nonexistent/pkexec")->StartElevated(start), SetupError);
    start.program = "/nonexistent/program";
    EXPECT_THROW(CommandElevator(test::Fixture("elevator-accept.sh"))->StartElevated(start), SetupError);
}

// Root starts plainly; anyone else goes through KORVANE_ELEVATOR.
TEST(Elevation, DefaultElevatorFollowsConfigurationThenPrincipal) {
    ProcessStart start;
    start.program = "/bin/sh";
    start.args = {"-c", "exit 9"};
    {
        // A configured elevator is used whoever we are.
        test::ScopedEnv declining("KORVANE_ELEVATOR", test::Fixture("elevator-decline.sh").string());
        EXPECT_THROW(DefaultElevator()->StartElevated(start), SetupError);
        test::ScopedEnv accepting("KORVANE_ELEVATOR", test::Fixture("elevator-accept.sh").string());
        EXPECT_EQ(DefaultElevator()->StartElevated(start).Wait(10s), 9);
    }
    if (geteuid() == 0) {
        test::ScopedEnv none("KORVANE_ELEVATOR", std::nullopt);
        EXPECT_EQ(DefaultElevator()->StartElevated(start).Wait(10s), 9);
    }
}

}  // namespace
}  // namespace korvane::platform
