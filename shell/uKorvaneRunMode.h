#pragma once
// The start-up decision: which run mode the command line selects, and the
// exit code of the rows that run nothing.
#include <functional>
#include <string>
#include <vector>

namespace korvane {

enum class RunMode {
    HttpWorker,      // --http-worker
    SalAutoUpdate,   // --sal-auto-update <SAL program>
    SalUpdateClose,  // --sal-update-close <SAL program>
    ProgramUpdate,   // --update-program + five values (GUI)
    SetupWorker,     // --setup-worker <driving script>
    WireGuardTunnel, // --wireguard-tunnel-service <KorvaneSchool.conf.dpapi>
    UserPart,        // --user-part (an elevated run's per-user work, request on standard input)
    CommandLine,     // --install-server, --install-programs, --sync-programs (installation without a window)
    Gui,             // SAL station window or the setup window
    Exit,            // nothing runs; exitCode applies
};

struct RunModeDecision {
    RunMode mode = RunMode::Gui;
    int exitCode = 0;
};

// Facts the SAL close row needs; asked only when that row is reached.
struct RunModeProbe {
    std::function<bool()> isLocalSystem;
    std::function<bool()> salMaintenanceOpenable;
};

inline constexpr const char* kSalMaintenanceMutex = "Global\\KORVANE-SAL-Maintenance";

// args: the command line without the program path. Switches are compared
// exactly and case-sensitively, in table order; the first match decides.
RunModeDecision ChooseRunMode(const std::vector<std::string>& args, const RunModeProbe& probe);

}  // namespace korvane
