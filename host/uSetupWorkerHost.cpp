#include "host/uSetupWorkerHost.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Utf.h"
#include "host/uSetupEngineDispatch.h"
#include "host/uSetupElevationBroker.h"
#include "host/uSetupEngineScripts.h"
#include "host/uSetupPreflightChecks.h"
#include "host/uSetupProgramUpdateScript.h"
#include "host/uSetupSalAutoUpdateScript.h"
#include "platform/Elevation.h"
#include "platform/KnownFolders.h"
#include "platform/OwnedFolder.h"

#include <iostream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kScriptLimit = 1024 * 1024;
constexpr std::string_view kInstallScript = "install.json";

}  // namespace

int RunWorkerHost(const fs::path& scriptPath) {
    try {
        // An elevated worker neither falls back to the real system nor takes
        // its system root or network from anything an ordinary user can change.
        platform::RefuseUntrustedSeams();
        const fs::path script = fs::absolute(scriptPath);
        const std::string name = script.filename().string();
        // The work folder is opened once; everything below works through it.
        const platform::OwnedFolder folder =
            platform::OwnedFolder::Open(script.parent_path(), platform::WorkFolderOwnerId());
        auto text = folder.Read(name, kScriptLimit);
        auto parsed = text ? TryParseJson(*text) : std::nullopt;
        if (!parsed || !parsed->is_object()) {
            std::cerr << "Nieprawidłowy skrypt instalatora: " << script.string() << '\n';
            return 1;
        }
        const std::string operation = JsonString(*parsed, "operation");
        // Root serving an ordinary user's folder runs the installation script
        // and nothing else: no other script may name a path or a program to it.
        // The one exception is the update of a program in the machine root,
        // which the update script checks against that root alone.
        const bool programUpdate = name == kProgramUpdateScript && operation == kProgramUpdateOperation &&
                                   !JsonIsTrue(*parsed, "check");
        const bool usersFolder = platform::IsAdministrator() && folder.OwnerUid() != 0;
        if (usersFolder && !programUpdate && (name != kInstallScript || operation != "install")) {
            std::cerr << "Proces administratora wykonuje tylko skrypt instalacji: " << script.string() << '\n';
            return 1;
        }
        if (operation == "install") return RunInstallScript(folder, DispatchInstallOperation);
        if (operation == "inspect") return RunInspectScript(folder, *parsed);
        if (operation == "preflight") return RunPreflightChecks(folder);
        if (operation == kProgramUpdateOperation) return RunProgramUpdateScript(folder, *parsed);
        if (operation == kSalAutoUpdateOperation) return RunSalAutoUpdateScript(folder, *parsed);
        if (operation == "broker") return RunElevationBroker(folder, *parsed);
        std::cerr << "Nieznana operacja skryptu instalatora: " << operation << '\n';
    } catch (const std::exception& error) {
        std::cerr << DescribeError(error) << '\n';
    }
    return 1;
}

}  // namespace korvane
