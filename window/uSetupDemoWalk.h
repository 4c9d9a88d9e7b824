#pragma once
// The demo walk: the setup window with its real backend, driven offscreen
// from the start-up maintenance and the school key through login and the
// server panel to the computer check (and on request through the server
// installation), with a screenshot of each state.
#include "window/uSetupView.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// When this variable names a folder, the GUI start walks the wizard against
// the configured central platform instead of waiting for a person; the
// school key, e-mail and PIN come from the three variables below. Started
// from a SAL stick, it walks the station window instead (uSetupSalStart.h).
inline constexpr const char* kDemoWalkVariable = "KORVANE_SETUP_DEMO_WALK";
inline constexpr const char* kDemoKeyVariable = "KORVANE_DEMO_KEY";
inline constexpr const char* kDemoEmailVariable = "KORVANE_DEMO_EMAIL";
inline constexpr const char* kDemoPinVariable = "KORVANE_DEMO_PIN";
// "1": past the computer check the walk installs the school server for real
// and waits for the installation's end (the demo sets it only where it can
// act as root inside its own network namespaces).
inline constexpr const char* kDemoInstallVariable = "KORVANE_DEMO_INSTALL";
// After the installation, with a tablet named: the teacher logs in, opens the
// tablets window with its button and prepares the tablet at this address
// (what a person types after the school network's prefix, e.g. "40") in this
// Wi-Fi network.
inline constexpr const char* kDemoTeacherVariable = "KORVANE_DEMO_TEACHER";
inline constexpr const char* kDemoTeacherPasswordVariable = "KORVANE_DEMO_TEACHER_PASSWORD";
inline constexpr const char* kDemoTabletVariable = "KORVANE_DEMO_TABLET";
inline constexpr const char* kDemoWifiVariable = "KORVANE_DEMO_WIFI";

struct TDemoTablets {
    std::string teacher, password, tablet, wifi;
    bool Wanted() const { return !tablet.empty(); }
};

// The school's life after the installation (uSetupDemoSchoolLife.h): the
// step ("upgrade" or "restore", empty: none) and the school account that
// approves it.
struct TDemoSchoolLife {
    std::string step, rspo, password;
};

struct TDemoAccess {
    std::string key, email, pin;
    bool install = false;
    TDemoTablets tablets;
    TDemoSchoolLife life;
};

// The step whose memo is the installation's own account.
inline constexpr const char* kDemoInstalledStep = "05-serwer-zainstalowany";
// The first step: the installer check and the start-up maintenance of the
// programs already installed. Without a school key the walk ends there.
inline constexpr const char* kDemoMaintenanceStep = "01-konserwacja-programow";

struct TDemoStep {
    std::string name;                 // the screenshot's name
    std::filesystem::path screenshot;
    TSetupViewShown view;             // what the main window showed
    std::string status;               // the tablets window's status line (its steps only)
};

// Needs a QApplication. Throws SetupError when a screenshot cannot be written.
std::vector<TDemoStep> RunDemoWalk(const std::filesystem::path& folder, const std::string& buildIdentity,
                                   const std::string& channel, const TDemoAccess& access);

}  // namespace korvane
