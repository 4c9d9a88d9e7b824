/*
 * Tests elevation: whether the process counts as administrator, starting a program through an
 * elevator command that consents or declines, and how root handles paths given through environment
 * seams. The elevator is either built from a fixture script with CommandElevator or picked by
 * DefaultElevator from KORVANE_ELEVATOR. Every start returns a Process whose exit code or
 * executable is then checked. Under root, a seam value is used only when its path cannot be
 * changed by another user, and RefuseUntrustedSeams and DefaultElevator refuse the rest.
 */
#include "platform/Elevation.h"

#include "common/Errors.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Elevation, RootIsAdministratorAndLocalSystem) {
    // Both checks follow the effective uid, so both are true only under root.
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
    // The process's executable, read from /proc, is sleep itself, so the elevator replaced itself
    // with the program rather than running it as a child.
    EXPECT_EQ(fs::canonical("/proc/" + std::to_string(process.Pid()) + "/exe"), fs::canonical(*FindProgram("sleep")));
    process.Terminate(1);
}

// A program that ends before the first look still counts as started, and
// its own exit code comes through.
TEST(Elevation, ProgramThatEndsAtOnceIsStillAStart) {
    auto elevator = CommandElevator(test::Fixture("elevator-accept.sh"));
    // The codes 0, 3 and 127 each pass through Wait unchanged, even when the program ends before
    // it is first checked.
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
        // The refusal has its own exact message, separate from a start failure.
        EXPECT_STREQ(error.what(), "Nie uzyskano zgody administratora.");
    }
}

TEST(Elevation, MissingElevatorOrProgramFailsToStart) {
    ProcessStart start;
    start.program = "sleep";
    // The elevator binary does not exist.
    EXPECT_THROW(CommandElevator("/nonexistent/pkexec")->StartElevated(start), SetupError);
    start.program = "/nonexistent/program";
    // Here the elevator exists and consents, but the program does not exist.
    EXPECT_THROW(CommandElevator(test::Fixture("elevator-accept.sh"))->StartElevated(start), SetupError);
}

// Root starts plainly; anyone else goes through KORVANE_ELEVATOR.
TEST(Elevation, DefaultElevatorFollowsConfigurationThenPrincipal) {
    ProcessStart start;
    start.program = "/bin/sh";
    start.args = {"-c", "exit 9"};
    {
        // A configured elevator is used whoever we are (copied where only
        // root can change it, as root demands, wherever the sources lie).
        test::TempRoot root;
        for (const char* name : {"elevator-decline.sh", "elevator-accept.sh"}) {
            // The fixtures are copied under the temporary root, so the seam check under root sees
            // a path only root can change.
            fs::copy_file(test::Fixture(name), root.Path() / name);
        }
        test::ScopedEnv declining("KORVANE_ELEVATOR", (root.Path() / "elevator-decline.sh").string());
        // The declining elevator is used even when the test runs as root.
        EXPECT_THROW(DefaultElevator()->StartElevated(start), SetupError);
        test::ScopedEnv accepting("KORVANE_ELEVATOR", (root.Path() / "elevator-accept.sh").string());
        // 9 is the exit code of the shell started through the accepting elevator.
        EXPECT_EQ(DefaultElevator()->StartElevated(start).Wait(10s), 9);
    }
    if (geteuid() == 0) {
        test::ScopedEnv none("KORVANE_ELEVATOR", std::nullopt);
        // Without the variable, root runs the program directly and gets the same exit code.
        EXPECT_EQ(DefaultElevator()->StartElevated(start).Wait(10s), 9);
    }
}

// Root takes a seam only when nobody else can change what it names; an
// ordinary process takes it as it is.
TEST(Elevation, RootJudgesTheSeams) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempRoot root;
    ::chmod(root.Path().c_str(), 0755);
    const fs::path theirs = root.Path() / "theirs";
    fs::create_directories(theirs);
    // 65534 is used only as a uid and gid other than root, so `theirs` can be changed by someone
    // else.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    test::Spit(root.Path() / "net.json", "{}");
    fs::copy_file(test::Fixture("elevator-accept.sh"), root.Path() / "elevator.sh");
    fs::copy_file(test::Fixture("elevator-accept.sh"), theirs / "elevator.sh");

    const struct {
        std::string_view seam;
        fs::path value;
        bool honoured;
    } cases[] = {
        {kSystemRootSeam, root.Path(), true},
        {kSystemRootSeam, theirs, false},
        {kNetConfigSeam, root.Path() / "net.json", true},
        {kNetConfigSeam, theirs / "net.json", false},
        {kElevatorSeam, root.Path() / "elevator.sh", true},
        {kElevatorSeam, theirs / "elevator.sh", false},
    };
    for (const auto& c : cases) {
        // Each case sets only its own seam; RefuseUntrustedSeams is then expected to throw exactly
        // when that seam is refused.
        test::ScopedEnv seam(std::string(c.seam), c.value.string());
        if (c.honoured) {
            EXPECT_EQ(TrustedSeam(c.seam), c.value.string()) << c.value;
            EXPECT_NO_THROW(RefuseUntrustedSeams()) << c.value;
        } else {
            EXPECT_THROW(TrustedSeam(c.seam), SetupError) << c.value;
            EXPECT_THROW(RefuseUntrustedSeams(), SetupError) << c.value;
        }
    }
    test::ScopedEnv elevator(std::string(kElevatorSeam), (theirs / "elevator.sh").string());
    // DefaultElevator refuses when it is created, before any start is attempted.
    EXPECT_THROW(DefaultElevator(), SetupError) << "root ran an elevator the user can change";
}

}  // namespace
}  // namespace korvane::platform
