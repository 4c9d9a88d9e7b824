/*
 * Starts this executable elevated in worker mode and always writes a confirmation file before
 * waiting. The file holds started plus either the pointer width in bits or the error text.
 */
#include "host/uSetupElevationBroker.h"

#include "backend/uSetupDrivingScript.h"
#include "platform/Elevation.h"
#include "platform/Process.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace korvane {

namespace fs = std::filesystem;

int RunElevationBroker(const platform::OwnedFolder& folder, const Json& script) {
    // Only the file name is kept, so no directory part of the given path reaches the folder.
    const std::string confirmation = fs::path(JsonString(script, "confirmation")).filename().string();
    platform::Process worker;
    Json state = Json::object();
    try {
        auto elevator = platform::DefaultElevator();
        worker = elevator->StartElevated(platform::ProcessStart{
            platform::SelfExecutable(),
            {std::string(kWorkerSwitch), JsonString(script, "worker_script")},
            fs::path(JsonString(script, "directory"))});
        state["started"] = true;
        state["bits"] = static_cast<int>(sizeof(void*) * 8);
    } catch (const std::exception& error) {
        // Reset so nothing set before the failure stays beside started=false.
        state = Json::object();
        state["started"] = false;
        state["error"] = error.what();
    }
    folder.Replace(confirmation, WriteJson(state), ".new");
    // No worker, or a wait without a code, gives exit code 1.
    if (!worker.Valid()) return 1;
    return worker.Wait(std::chrono::milliseconds(-1)).value_or(1);
}

}  // namespace korvane
