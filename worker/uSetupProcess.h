#pragma once
// Starting a worker: our own executable in its worker-host mode with a
// driving script, plainly or through the elevation broker.
#include "backend/uSetupDrivingScript.h"
#include "common/Json.h"
#include "platform/Process.h"

#include <filesystem>
#include <string_view>

namespace korvane {

// The executable started as worker host: our own, unless a test names the
// built installer (a test binary is not one).
void SetWorkerExecutable(std::filesystem::path executable);
std::filesystem::path WorkerExecutable();

// Writes a driving script (a small JSON document) next to the work files.
// A script names the operation only: no seam travels in it, since an
// elevated worker must not take its system root or network from a file its
// user can change.
void WriteDrivingScript(const std::filesystem::path& path, const Json& script);

// Starts the worker for the driving script with the work folder as its
// current folder, and returns the process to wait for (for an elevated
// start, the broker's). Throws ESetupWorkerNotStarted on any failure.
platform::Process StartPowerShellWorker(const std::filesystem::path& script,
                                        const std::filesystem::path& workFolder, bool elevated);

}  // namespace korvane
