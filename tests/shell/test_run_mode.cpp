/*
 * Checks ChooseRunMode against a table of argument lists, one test per row. Each Case gives the
 * arguments, the two answers the probe will return, the expected mode and, for Exit rows, the
 * expected exit code. The probe's callables count their calls, so each row also confirms that the
 * machine is only asked when the first argument is "--sal-update-close".
 */
#include "shell/uKorvaneRunMode.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// localSystem and mutexOpenable are only what the probe answers; exitCode is compared only when
// mode is RunMode::Exit, so other rows carry 0.
struct Case {
    const char* name;
    std::vector<std::string> args;
    bool localSystem;
    bool mutexOpenable;
    RunMode mode;
    int exitCode;
};

// Parameterised over Case, so each row of the table below becomes its own named test.
class RunModeTable : public testing::TestWithParam<Case> {};

TEST_P(RunModeTable, ChoosesTheRowOfTheTable) {
    const Case& c = GetParam();
    int probes = 0;
    // The first callable answers localSystem and the second mutexOpenable; both increment the same
    // counter, so any call at all is seen below.
    RunModeProbe probe{[&] { ++probes; return c.localSystem; }, [&] { ++probes; return c.mutexOpenable; }};
    const RunModeDecision decision = ChooseRunMode(c.args, probe);
    EXPECT_EQ(decision.mode, c.mode);
    // Non-Exit decisions are not required to carry any particular exitCode.
    if (c.mode == RunMode::Exit) {
        EXPECT_EQ(decision.exitCode, c.exitCode);
    }
    // The empty check keeps args[0] from being read on the no-argument row; every other switch
    // must decide from the arguments alone.
    if (c.args.empty() || c.args[0] != "--sal-update-close") {
        EXPECT_EQ(probes, 0) << "probed outside the close row";
    }
}

// One station path shared by the rows that need a single value after a sal switch.
const std::string kSal = "/opt/KORVANE/KorvaneSAL/KorvaneSAL.exe";

// The row name becomes the test name, so names must be unique identifiers. For example,
// SalCloseNotLocalSystem (false, true) expects Exit 5 and SalCloseNoMutex (true, false) expects
// Exit 3. "--update-program" needs five values: with four it expects Exit 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, RunModeTable,
    testing::Values(
        Case{"NoArguments", {}, false, false, RunMode::Gui, 0},
        Case{"HttpWorker", {"--http-worker"}, false, false, RunMode::HttpWorker, 0},
        Case{"HttpWorkerWithMoreArgsFallsToGui", {"--http-worker", "x"}, false, false, RunMode::Gui, 0},
        Case{"HttpWorkerInCapitalsIsNoSwitch", {"--HTTP-WORKER"}, false, false, RunMode::Gui, 0},
        Case{"SalAutoUpdate", {"--sal-auto-update", kSal}, false, false, RunMode::SalAutoUpdate, 0},
        Case{"SalAutoUpdateAlone", {"--sal-auto-update"}, false, false, RunMode::Exit, 2},
        Case{"SalAutoUpdateThree", {"--sal-auto-update", kSal, "x"}, false, false, RunMode::Exit, 2},
        Case{"SalCloseNotLocalSystem", {"--sal-update-close", kSal}, false, true, RunMode::Exit, 5},
        Case{"SalCloseNoMutex", {"--sal-update-close", kSal}, true, false, RunMode::Exit, 3},
        Case{"SalClose", {"--sal-update-close", kSal}, true, true, RunMode::SalUpdateClose, 0},
        Case{"SalCloseTwoValues", {"--sal-update-close", kSal, "x"}, true, true, RunMode::Exit, 2},
        Case{"SalCloseAlone", {"--sal-update-close"}, true, true, RunMode::Exit, 2},
        Case{"UpdateProgramFourValues", {"--update-program", "a", "b", "c", "d"}, false, false, RunMode::Exit, 2},
        Case{"UpdateProgramAlone", {"--update-program"}, false, false, RunMode::Exit, 2},
        Case{"UpdateProgram", {"--update-program", "a", "b", "c", "d", "e"}, false, false, RunMode::ProgramUpdate, 0},
        Case{"SetupWorker", {"--setup-worker", "/tmp/x/install.json"}, false, false, RunMode::SetupWorker, 0},
        Case{"SetupWorkerAloneFallsToGui", {"--setup-worker"}, false, false, RunMode::Gui, 0},
        Case{"SetupWorkerThreeFallsToGui", {"--setup-worker", "a", "b"}, false, false, RunMode::Gui, 0},
        Case{"UserPart", {"--user-part"}, false, false, RunMode::UserPart, 0},
        Case{"UserPartWithAnArgument", {"--user-part", "x"}, false, false, RunMode::Exit, 2},
        Case{"WireGuardTunnel", {"--wireguard-tunnel-service", "/var/lib/x/KorvaneSchool.conf.dpapi"}, false, false,
             RunMode::WireGuardTunnel, 0},
        Case{"WireGuardTunnelAlone", {"--wireguard-tunnel-service"}, false, false, RunMode::Exit, 2},
        Case{"WireGuardTunnelThree", {"--wireguard-tunnel-service", "a", "b"}, false, false, RunMode::Exit, 2},
        Case{"InstallServer", {"--install-server"}, false, false, RunMode::CommandLine, 0},
        Case{"InstallProgramsWithNames", {"--install-programs", "KorvaneTCR"}, false, false, RunMode::CommandLine, 0},
        Case{"SyncProgramsWithBadOptionStillRunsToSayWhy", {"--sync-programs", "x"}, false, false,
             RunMode::CommandLine, 0},
        Case{"InstallServerInCapitalsIsNoSwitch", {"--INSTALL-SERVER"}, false, false, RunMode::Gui, 0},
        Case{"InstallSwitchNotFirstIsNoSwitch", {"--channel=beta", "--install-server"}, false, false, RunMode::Gui, 0},
        Case{"UnknownSwitch", {"--channel=beta"}, false, false, RunMode::Gui, 0},
        Case{"HelpAlonePrintsTheCommandLinesHelp", {"--help"}, false, false, RunMode::CommandLine, 0},
        Case{"ShortHelpAlone", {"-h"}, false, false, RunMode::CommandLine, 0},
        Case{"HelpAfterAnotherArgumentIsTheWindows", {"--channel=beta", "--help"}, false, false, RunMode::Gui, 0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane
