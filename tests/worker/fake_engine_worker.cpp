// A worker host with a test table of engine operations: the real script
// sequence (protected request, progress file, protected answer) around
// operations whose outcome the test chooses through `components`.
#include "common/Errors.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "host/uSetupEngineScripts.h"
#include "host/uSetupWorkerHost.h"
#include "platform/KnownFolders.h"
#include "platform/OwnedFolder.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace korvane;

namespace {

// The running step stays running until the test has been handed its
// progress: its callback leaves "ack-1" in KORVANE_TEST_PROGRESS_ACKS.
void AwaitProgressHandedOn() {
    const char* acks = std::getenv("KORVANE_TEST_PROGRESS_ACKS");
    if (acks == nullptr) return;
    const std::filesystem::path ack = std::filesystem::path(acks) / "ack-1";
    for (int i = 0; i < 3000 && !std::filesystem::exists(ack); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Json TestDispatch(KorvaneEngine& engine, const Json& request, const std::string& expected) {
    const std::string operation = JsonString(request, "components");
    StartKorvaneSetupLog(engine.log, JsonString(request, "log_directory"));
    return InvokeKorvaneSetupStep(engine.log, "download-KorvaneADM", [&]() -> Json {
        AwaitProgressHandedOn();
        // A worker killed mid-step: no answer, no clean-up of its own.
        if (operation == "@die") std::_Exit(137);
        if (operation.starts_with("@fail")) {
            throw SetupError("Rejestracja serwera nie powiodla sie.")
                .With("setup_retry", "accepted")
                .With("api_code", operation == "@fail" ? "SRV_UNAVAILABLE" : "INSTALL_SESSION");
        }
        Json result = Json::object();
        result["message"] = "Zainstalowano.";
        result["expected"] = expected;
        result["code_seen"] = JsonString(request, "code");
        result["http_exe"] = engine.paths.installer.string();
        return result;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--setup-worker") return 2;
    // The broker of an elevated start is the real one; it elevates this program.
    if (std::filesystem::path(argv[2]).filename().string().starts_with("broker-")) return RunWorkerHost(argv[2]);
    const auto folder = platform::OwnedFolder::Open(std::filesystem::absolute(argv[2]).parent_path(),
                                                    platform::CurrentUserId());
    return RunInstallScript(folder, TestDispatch);
}
