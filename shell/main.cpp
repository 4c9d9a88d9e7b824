// KorvaneSETUP.exe: one executable, several run modes chosen from the
// command line before anything else is set up.
#include "net/uSetupHttp.h"
#include "platform/Elevation.h"
#include "platform/RootProcess.h"
#include "shell/uKorvaneCommandLine.h"
#include "shell/uKorvaneRunMode.h"
#include "shell/uKorvaneWindowStart.h"
#include "host/uSetupWorkerHost.h"
#include "modules/WireGuard/KorvaneWgTunnelService.h"
#include "modules/Workstation/KorvaneUserPart.h"
#include "sal/uSalSetupUpdate.h"
#include "sal/uSalUpdateControl.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace korvane;

int main(int argc, char** argv) {
    // Root never runs with the umask, limits or signals of whoever started it.
    try {
        platform::HardenRootProcess();
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const RunModeProbe probe{
        [] { return platform::IsLocalSystem(); },
        [] { return sal::SalMaintenanceGateExists(); },
    };
    const RunModeDecision decision = ChooseRunMode(args, probe);
    switch (decision.mode) {
        case RunMode::Exit: return decision.exitCode;
        case RunMode::HttpWorker: {
            const int code = RunHttpWorker();
#ifndef KORVANE_SANITIZED
            // One request, and its answer is out (standard output is
            // unbuffered): the process ends here, without freeing the TLS
            // and C++ libraries' memory and running their exit handlers one
            // by one (0.3 ms of a request), which the reader waits for.
            // Nothing is written or held that an exit handler would finish.
            // Sanitized builds end normally, so that leaks are still checked.
            std::fflush(nullptr);
            std::_Exit(code);
#else
            return code;
#endif
        }
        case RunMode::SalAutoUpdate: return sal::RunSalAutoUpdate(args[1]);
        case RunMode::SalUpdateClose: return sal::RunSalUpdateClose(args[1]);
        case RunMode::SetupWorker: return RunWorkerHost(args[1]);
        case RunMode::UserPart: return RunSetupUserPartProcess();
        case RunMode::WireGuardTunnel:
            // A root service takes no system root or network an ordinary user could change.
            try {
                platform::RefuseUntrustedSeams();
            } catch (const std::exception& error) {
                std::cerr << error.what() << '\n';
                return 1;
            }
            return RunKorvaneWgTunnelService(args[1], std::cerr);
        case RunMode::CommandLine: return RunCommandLine(args);
        case RunMode::ProgramUpdate:
        case RunMode::Gui: return RunWindowMode(argc, argv, decision.mode);
    }
    return 0;
}
