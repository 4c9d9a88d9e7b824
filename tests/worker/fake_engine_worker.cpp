// A worker host with a test table of engine operations: the real script
// sequence (protected request, progress file, protected answer) around
// operations whose outcome the test chooses through `components`.
#include "common/Errors.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "host/uSetupEngineScripts.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

using namespace korvane;

namespace {

Json TestDispatch(KorvaneEngine& engine, const Json& request, const std::string& expected) {
    const std::string operation = JsonString(request, "components");
    StartKorvaneSetupLog(engine.log, JsonString(request, "log_directory"));
    return InvokeKorvaneSetupStep(engine.log, "download-KorvaneADM", [&]() -> Json {
        // Long enough for the window's 250 ms poll to see the running step.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        if (operation == "@fail") {
            throw SetupError("Rejestracja serwera nie powiodla sie.")
                .With("setup_retry", "accepted")
                .With("api_code", "INSTALL_SESSION");
        }
        Json result = Json::object();
        result["message"] = "Zainstalowano.";
        result["expected"] = expected;
        result["code_seen"] = JsonString(request, "code");
        return result;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--setup-worker") return 2;
    return RunInstallScript(std::filesystem::path(argv[2]).parent_path(), TestDispatch);
}
