/*
 * Runs a release inspection in a separate worker process and turns its answer into a string or an
 * exception. InspectRelease checks the channel, writes a JSON driving script with operation
 * "inspect" into a fresh private work folder, starts the worker on it and waits up to the given
 * limit. ReadReleaseResult then reads "result.json" from that folder, and a scoped cleanup deletes
 * the folder's files on every exit path.
 */
#include "worker/uSetupReleaseRun.h"

#include "backend/uSetupOperations.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "worker/uSetupProcess.h"
#include "worker/uSetupStartupLog.h"
#include "worker/uSetupWorkFolder.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Byte cap for reading "result.json"; if ReadFileLimited yields no text, the read fails with a
// size error.
constexpr std::uintmax_t kResultLimit = 65536;

// On exit code 0 the BOM-stripped body is returned as is. Otherwise a JSON object's string "error"
// replaces the raw body as the message, e.g. exit 1 with {"error":"x","update_available":true}
// throws ESetupUpdateAvailable("x").
std::string ReadReleaseResult(const fs::path& result, int exitCode, std::string_view channel) {
    std::error_code ec;
    // Checked before the exit code, so a missing result throws even after exit 0; an error from
    // exists counts as missing.
    if (!fs::exists(result, ec)) {
        throw SetupError("Proces kontroli instalatora zakończył się bez wyniku (kod " +
                         std::to_string(exitCode) + ").\r\n"
                         "Program ochronny mógł zablokować PowerShell lub skrypt instalatora. "
                         "Sprawdź historię blokad programu ochronnego.\r\n"
                         "Wybrane wydanie: " + AsciiUpper(channel) + ". Programów nie zainstalowano.\r\n"
                         "Log: " + StartupLogPath().string());
    }
    auto text = platform::ReadFileLimited(result, kResultLimit);
    if (!text) throw SetupError("Nieprawidłowy rozmiar manifestu.");
    std::string body = StripUtf8Bom(*text);
    if (exitCode == 0) return body;

    WriteStartupLog("release-inspection-error", body);
    std::string message = body;
    bool updateAvailable = false;
    if (auto parsed = TryParseJson(body); parsed && parsed->is_object()) {
        if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) {
            message = it->get<std::string>();
        }
        updateAvailable = JsonIsTrue(*parsed, "update_available");
    }
    if (updateAvailable) throw ESetupUpdateAvailable(message);
    throw SetupError(message + "\r\nLog: " + StartupLogPath().string());
}

}  // namespace

std::string InspectRelease(std::string_view channel, std::string_view /*components*/,
                           bool selfUpdate, std::chrono::milliseconds limit) {
    if (!IsReleaseChannel(channel)) throw SetupError(std::string(kUnknownChannel));

    const fs::path folder = CreateWorkFolder("KorvaneSETUP-");
    const fs::path scriptPath = folder / "inspect.json";
    const fs::path resultPath = folder / "result.json";
    // The destructor runs on both return and throw, after the result has been read, and also
    // removes a leftover "result.json.tmp".
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { RemoveWorkFiles(folder, {"inspect.json", "result.json", "result.json.tmp"}); }
    } cleanup{folder};

    Json script = Json::object();
    script["operation"] = "inspect";  // it answers in "result.json"
    script["installer_path"] = WorkerExecutable().string();
    script["channel"] = std::string(channel);
    script["self_update"] = selfUpdate;
    WriteDrivingScript(scriptPath, std::move(script));

    platform::Process worker = StartPowerShellWorker(scriptPath, folder, false);
    auto exitCode = worker.Wait(limit);
    // An empty exit code means the limit elapsed; the worker is terminated and given five seconds
    // to end before cleanup.
    if (!exitCode) {
        worker.Terminate(1);
        worker.Wait(5000ms);
        throw SetupError("Przekroczono czas pobierania wydania.");
    }
    std::error_code ec;
    WriteStartupLog("release-worker-exit", "exit_code=" + std::to_string(*exitCode) +
                                               "; result_exists=" +
                                               (fs::exists(resultPath, ec) ? "True" : "False"));
    return ReadReleaseResult(resultPath, *exitCode, channel);
}

}  // namespace korvane
