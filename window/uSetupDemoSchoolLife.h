#pragma once
// The demo's school after its installation, walked in the setup window on
// the school server: the upgrade to the newer published release with a
// return point, found by the window's start-up maintenance (the approval,
// the running upgrade, its result), and in a later start the restore of
// that point with the database (the dialog, the approval, the result).
#include "window/uSetupDemoWalk.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// "upgrade" or "restore": instead of the installation walk, the window on
// the installed school server runs that step (the restore after the
// teacher's login).
inline constexpr const char* kDemoSchoolLifeVariable = "KORVANE_DEMO_SCHOOL_LIFE";
// The school account that approves an upgrade or a restore.
inline constexpr const char* kDemoSchoolRspoVariable = "KORVANE_DEMO_SCHOOL_RSPO";
inline constexpr const char* kDemoSchoolPasswordVariable = "KORVANE_DEMO_SCHOOL_PASSWORD";

// The step of the walk whose memo is the upgrade's or the restore's account.
inline constexpr const char* kDemoUpgradedStep = "17-aktualizacja-zakonczona";
inline constexpr const char* kDemoRestoredStep = "20-przywracanie-zakonczone";

// Needs a QApplication. Throws SetupError when a state is not reached or a
// screenshot cannot be written.
std::vector<TDemoStep> RunDemoSchoolLife(const std::filesystem::path& folder, const std::string& buildIdentity,
                                         const std::string& channel, const TDemoAccess& access);

}  // namespace korvane
