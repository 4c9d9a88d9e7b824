#pragma once
// The release run: a bounded worker that reads the release manifest, or
// looks for a newer installer, and answers in plain "result.json".
#include <chrono>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::chrono::milliseconds kReleaseRunLimit{2400000};

// Throws SetupError (plain), ESetupUpdateAvailable or ESetupWorkerNotStarted.
std::string InspectRelease(std::string_view channel, std::string_view components, bool selfUpdate,
                           std::chrono::milliseconds limit = kReleaseRunLimit);

}  // namespace korvane
