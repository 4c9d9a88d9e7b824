#pragma once
// Updating the station program SAL: only within the school's verified
// release, and in the automatic mode only when the desktop program agrees to
// close (never during an alarm); the watchdog runs again afterwards.
#include "modules/AutoUpdate/KorvaneAutoUpdate.h"
#include "modules/KorvaneEngine.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace korvane {

struct KorvaneSalUpdateSeams {
    // Runs "--sal-update-close" for the executable and returns its exit
    // code; by default the installer of the engine, hidden, waited for.
    std::function<int(const std::filesystem::path& executable)> closeDesktops;
    std::chrono::milliseconds watchdogStart{20'000};
};

// Install-SetupSalAutomatically: the package's result when installed,
// nothing when deferred (the desktop program did not agree or the close
// failed). Also a person's installation replaces a running station this way.
std::optional<Json> InstallSetupSalAutomatically(KorvaneEngine& engine, const Json& manifest, const std::filesystem::path& archive,
                                  const std::filesystem::path& root, const KorvaneSalUpdateSeams& seams = {});

// Update-SetupInstalledSal: the result sentence. cache: where the package is
// downloaded (a "prepared-" folder inside, removed afterwards).
std::string UpdateSetupInstalledSal(KorvaneEngine& engine, const std::filesystem::path& executable,
                                    const std::filesystem::path& root, const std::filesystem::path& cache,
                                    bool automatic, const KorvaneSalUpdateSeams& seams = {});

// Invoke-SetupAutomaticSalUpdate: the entry of the automatic mode.
std::string InvokeSetupAutomaticSalUpdate(KorvaneEngine& engine, const std::filesystem::path& executable,
                                          const KorvaneSalUpdateSeams& seams = {});

}  // namespace korvane
