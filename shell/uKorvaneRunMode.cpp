/*
 * Maps the argument list to one run mode by testing the first argument against a fixed sequence of
 * switches, and the first row that matches returns. Rows that need a set argument count give
 * RunMode::Exit with code 2 on any other count. The exceptions are --http-worker and
 * --setup-worker: with a wrong count they fall through to the later rows. The probe functions are
 * called only on the --sal-update-close row, after its count check, and the local-system check
 * runs before the maintenance check.
 */
#include "shell/uKorvaneRunMode.h"

#include "shell/uKorvaneCommandLine.h"

namespace korvane {

RunModeDecision ChooseRunMode(const std::vector<std::string>& args, const RunModeProbe& probe) {
    const std::size_t count = args.size();
    // With no arguments, first is empty, matches no switch and ends in RunMode::Gui.
    const std::string first = count > 0 ? args[0] : std::string();

    if (first == "--http-worker" && count == 1) return {RunMode::HttpWorker};
    if (first == "--sal-auto-update") {
        return count == 2 ? RunModeDecision{RunMode::SalAutoUpdate} : RunModeDecision{RunMode::Exit, 2};
    }
    if (first == "--sal-update-close") {
        if (count != 2) return {RunMode::Exit, 2};
        // A probe that is not set counts as a failed one, so it gives exit code 5 or 3 and is
        // never called.
        if (!probe.isLocalSystem || !probe.isLocalSystem()) return {RunMode::Exit, 5};
        if (!probe.salMaintenanceOpenable || !probe.salMaintenanceOpenable()) return {RunMode::Exit, 3};
        return {RunMode::SalUpdateClose};
    }
    if (first == "--update-program") {
        return count == 6 ? RunModeDecision{RunMode::ProgramUpdate} : RunModeDecision{RunMode::Exit, 2};
    }
    if (first == "--setup-worker" && count == 2) return {RunMode::SetupWorker};
    if (first == "--user-part") return count == 1 ? RunModeDecision{RunMode::UserPart} : RunModeDecision{RunMode::Exit, 2};
    if (first == "--wireguard-tunnel-service") {
        return count == 2 ? RunModeDecision{RunMode::WireGuardTunnel} : RunModeDecision{RunMode::Exit, 2};
    }
    // Every count: the run itself judges its options and says what is wrong.
    if (IsCommandLineSwitch(first) || (count == 1 && IsHelpSwitch(first))) return {RunMode::CommandLine};
    // Everything not matched above falls through to this row, including an empty command line and
    // a wrong count of --http-worker or --setup-worker that is not a command-line switch.
    return {RunMode::Gui};
}

}  // namespace korvane
