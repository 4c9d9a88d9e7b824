#pragma once
// The demo walk: the setup window with its real backend, driven offscreen
// from the school key through login and the server panel to the computer
// check (and on request through the server installation), with a
// screenshot of each state.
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

struct TDemoAccess {
    std::string key, email, pin;
    bool install = false;
};

struct TDemoStep {
    std::string name;                 // the screenshot's name
    std::filesystem::path screenshot;
    TSetupViewShown view;             // what the window showed
};

// Needs a QApplication. Throws SetupError when a screenshot cannot be written.
std::vector<TDemoStep> RunDemoWalk(const std::filesystem::path& folder, const std::string& buildIdentity,
                                   const std::string& channel, const TDemoAccess& access);

}  // namespace korvane
