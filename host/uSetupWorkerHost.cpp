#include "host/uSetupWorkerHost.h"

#include "backend/uSetupDrivingScript.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Utf.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "host/uSetupEngineDispatch.h"
#include "host/uSetupElevationBroker.h"
#include "host/uSetupEngineScripts.h"
#include "host/uSetupPreflightChecks.h"

#include <iostream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kScriptLimit = 1024 * 1024;

void ApplyEnvironment(const Json& script) {
    auto it = script.find("environment");
    if (it == script.end() || !it->is_object()) return;
    for (std::string_view carried : kWorkerEnvironment) {
        const std::string name(carried);
        if (auto value = it->find(name); value != it->end() && value->is_string()) {
            platform::SetEnvironmentValue(name, value->get<std::string>());
        }
    }
}

}  // namespace

int RunWorkerHost(const fs::path& scriptPath) {
    auto text = platform::ReadFileLimited(scriptPath, kScriptLimit);
    auto script = text ? TryParseJson(*text) : std::nullopt;
    if (!script || !script->is_object()) {
        std::cerr << "Nieprawidłowy skrypt instalatora: " << scriptPath.string() << '\n';
        return 1;
    }
    ApplyEnvironment(*script);
    const fs::path folder = fs::absolute(scriptPath).parent_path();
    const std::string operation = JsonString(*script, "operation");
    try {
        if (operation == "install") return RunInstallScript(folder, DispatchInstallOperation);
        if (operation == "inspect") return RunInspectScript(*script);
        if (operation == "preflight") return RunPreflightChecks(*script);
        if (operation == "broker") return RunElevationBroker(*script);
    } catch (const std::exception& error) {
        std::cerr << DescribeError(error) << '\n';
        return 1;
    }
    std::cerr << "Nieznana operacja skryptu instalatora: " << operation << '\n';
    return 1;
}

}  // namespace korvane
