#include "sal/uSalSetupUpdate.h"

#include "common/Json.h"
#include "modules/AutoUpdate/KorvaneSalGate.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/ProcessInfo.h"
#include "platform/Random.h"
#include "worker/uSetupProcess.h"
#include "worker/uSetupWorkFolder.h"


#include <iostream>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScript = "update.json";

// A real folder of root's that nobody else may change, reached without a link.
bool UsableUpdatesFolder(const fs::path& folder) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    return !ec && fs::is_directory(status) && !platform::FirstSymlinkInChain(folder) &&
           platform::OnlyRootCanChange(folder);
}

}  // namespace

int RunSalAutoUpdate(const fs::path& executable) {
    if (!platform::IsLocalSystem()) return 5;
    // Stopping the watchdog (the update does that itself) must not end us.
    platform::LeaveSession();
    const fs::path updates = KorvaneSalUpdatesFolder(platform::GetKnownFolders());
    if (!UsableUpdatesFolder(updates)) return 5;

    fs::path folder;
    try {
        folder = updates / ("worker-" + NewGuid().Braced());
        // Fresh every run: a folder left by an interrupted run never holds the script that runs.
        if (!platform::CreateFolderExclusive(folder, 0700)) {
            std::cerr << "Nie utworzono folderu roboczego " << folder.string() << ".\n";
            return 1;
        }
        Json script = Json::object();
        script["operation"] = "sal-auto-update";
        script["executable"] = executable.string();
        WriteDrivingScript(folder / kScript, script);
        platform::Process worker = StartPowerShellWorker(folder / kScript, folder, false);
        const int code = worker.Wait(std::chrono::milliseconds(-1)).value_or(1);
        RemoveWorkFiles(folder, {kScript});
        return code;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        if (!folder.empty()) RemoveWorkFiles(folder, {kScript});
        return 1;
    }
}

}  // namespace korvane::sal
