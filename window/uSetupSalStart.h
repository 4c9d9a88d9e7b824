#pragma once
// The classroom station window, opened when the installer starts from a
// prepared stick (the installation profile beside the executable).
#include "sal/qt/uSetupSalWindow.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// The school's name from the stick's profile; empty when it has none.
std::string SalProfileSchoolName(const std::filesystem::path& profile);

struct TSalWalkStep {
    std::filesystem::path screenshot;
    std::string summary;  // what the window said in that state
};

// The walk without a person, offscreen: rooms, SAL being installed into the
// first listed room, installed, its camera. One screenshot per state into
// folder. Needs a
// QApplication; throws SetupError naming the state it did not reach, with
// the window's own message.
// run: where the window's jobs run (in this process, or in its elevated half).
std::vector<TSalWalkStep> RunSalWalk(const std::filesystem::path& folder, const std::filesystem::path& profile,
                                     const std::string& buildIdentity, const sal::SalJobRunner& run);

// The station window for the profile, to its end; returns the exit code.
int RunSalStationWindow(const std::filesystem::path& profile, const std::string& buildIdentity,
                        const sal::SalJobRunner& run);

}  // namespace korvane
