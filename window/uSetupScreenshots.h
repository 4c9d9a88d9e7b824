#pragma once
// A walk through the setup window's states against a scripted backend,
// writing a screenshot of each state, so that people can look at every
// state without a school, a server or a display.
#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// When this variable names a folder, the GUI start writes the screenshots
// there instead of opening the window, and ends.
inline constexpr const char* kScreenshotsVariable = "KORVANE_SETUP_SCREENSHOTS";

// Needs a QApplication. Creates `folder` when missing; returns the PNG files
// written, in the order of the walk. Throws SetupError when a file cannot be
// written.
std::vector<std::filesystem::path> WriteWizardScreenshots(const std::filesystem::path& folder,
                                                          const std::string& buildIdentity);

}  // namespace korvane
