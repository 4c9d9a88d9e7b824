// KorvaneSETUP.exe: one executable, several run modes chosen from the
// command line before anything else is set up.
#include "net/uSetupHttp.h"
#include "platform/Elevation.h"
#include "platform/NamedMutex.h"
#include "shell/uKorvaneCommandLine.h"
#include "shell/uKorvaneRunMode.h"
#include "shell/uKorvaneWindowStart.h"
#include "host/uSetupWorkerHost.h"
#include "modules/WireGuard/KorvaneWgTunnelService.h"
#include "modules/Workstation/KorvaneUserPart.h"

#include <iostream>
#include <string>
#include <vector>

using namespace korvane;

namespace {

// The SAL update modes come with the station update control; until then
// they fail with the sentence and the exit code of a failed run.
int SalModeNotInThisBuild(int exitCode) {
    std::cerr << "Ta kompilacja instalatora nie zawiera aktualizacji stanowisk SAL.\n";
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const RunModeProbe probe{
        [] { return platform::IsLocalSystem(); },
        [] { return platform::NamedMutex::CanOpen(kSalMaintenanceMutex); },
    };
    const RunModeDecision decision = ChooseRunMode(args, probe);
    switch (decision.mode) {
        case RunMode::Exit: return decision.exitCode;
        case RunMode::HttpWorker: return RunHttpWorker();
        case RunMode::SalAutoUpdate: return SalModeNotInThisBuild(1);
        case RunMode::SalUpdateClose: return SalModeNotInThisBuild(3);
        case RunMode::SetupWorker: return RunWorkerHost(args[1]);
        case RunMode::UserPart: return RunSetupUserPartProcess();
        case RunMode::WireGuardTunnel: return RunKorvaneWgTunnelService(args[1], std::cerr);
        case RunMode::CommandLine: return RunCommandLine(args);
        case RunMode::ProgramUpdate:
        case RunMode::Gui: return RunWindowMode(argc, argv, decision.mode);
    }
    return 0;
}
