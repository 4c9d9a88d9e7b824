/*
 * Starts worker processes: the installer's own executable, or a test override, with the worker
 * switch and a driving script, in the work folder. A plain start launches the worker directly. An
 * elevated start writes a broker script naming a unique confirmation file, launches the broker,
 * and waits until the broker writes that file or ends, then validates it. Any std::exception
 * during the start removes the broker files and becomes ESetupWorkerNotStarted. The executable
 * override is shared process-wide under ExecutableLock.
 */
#include "worker/uSetupProcess.h"

#include "common/Errors.h"
#include "platform/Random.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "worker/uSetupStartupLog.h"
#include "platform/Clock.h"

#include <chrono>
#include <mutex>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Written to the startup log to tell plain starts from brokered ones.
constexpr std::string_view kPlainMode = "CreateProcess-native";
constexpr std::string_view kBrokerMode = "CreateProcess-native-UAC-broker";
constexpr std::uintmax_t kConfirmationLimit = 65536;
// The elevated start's broker confirmation, read once the file appears or
// the broker has ended.
void AcceptBrokerConfirmation(const fs::path& confirmation) {
    auto text = platform::ReadFileLimited(confirmation, kConfirmationLimit);
    std::error_code ec;
    fs::remove(confirmation, ec);
    if (!text) throw SetupError("Proces uruchamiający nie potwierdził startu instalacji.");
    auto parsed = TryParseJson(*text);
    if (!parsed || !parsed->is_object()) {
        throw SetupError("Nieprawidłowy wynik uruchomienia instalatora.");
    }
    if (!JsonIsTrue(*parsed, "started")) {
        std::string error = JsonString(*parsed, "error");
        throw SetupError(error.empty() ? "Nie potwierdzono zgody Windows." : error);
    }
    long long bits = 0;
    if (auto it = parsed->find("bits"); it != parsed->end() && it->is_number_integer()) {
        bits = it->get<long long>();
    }
    WriteStartupLog("native-uac-broker", "bits=" + std::to_string(bits));
}

// Polls every 50 ms for as long as the broker runs, with no other timeout. Existence is checked
// once more after the loop, so a file written just before the broker exits is still accepted.
void WaitForBrokerConfirmation(platform::Process& broker, const fs::path& confirmation) {
    std::error_code ec;
    while (!fs::exists(confirmation, ec) && broker.Running()) {
        platform::SystemClock().Pause(50ms);
    }
    if (!fs::exists(confirmation, ec)) {
        throw SetupError("Proces uruchamiający nie potwierdził startu instalacji.");
    }
    AcceptBrokerConfirmation(confirmation);
}

std::mutex& ExecutableLock() {
    static std::mutex lock;
    return lock;
}
// An empty path means no override is set.
fs::path& ExecutableOverride() {
    static fs::path path;
    return path;
}

}  // namespace

void SetWorkerExecutable(fs::path executable) {
    const std::lock_guard guard(ExecutableLock());
    ExecutableOverride() = std::move(executable);
}

fs::path WorkerExecutable() {
    const std::lock_guard guard(ExecutableLock());
    return ExecutableOverride().empty() ? platform::SelfExecutable() : ExecutableOverride();
}

// Written atomically, so the worker never reads a half-written script.
void WriteDrivingScript(const fs::path& path, const Json& script) {
    platform::WriteFileAtomic(path, WriteJson(script));
}

platform::Process StartPowerShellWorker(const fs::path& script, const fs::path& workFolder,
                                        bool elevated) {
    platform::Process process;
    fs::path confirmation;
    fs::path brokerScript;
    std::error_code ec;
    try {
        if (!fs::is_directory(workFolder, ec)) {
            throw SetupError("Brak katalogu roboczego: " + workFolder.string());
        }
        if (!fs::exists(script, ec)) throw SetupError("Brak skryptu instalatora: " + script.string());

        const fs::path executable = WorkerExecutable();
        platform::ProcessStart start{executable, {std::string(kWorkerSwitch), script.string()},
                                     workFolder};
        if (elevated) {
            // A braced GUID per start keeps the confirmation and broker file names from colliding
            // with leftovers or parallel starts.
            const std::string id = NewGuid().Braced();
            confirmation = workFolder / ("launch-" + id + ".json");
            brokerScript = workFolder / ("broker-" + id + ".json");
            Json broker = Json::object();
            broker["operation"] = "broker";
            broker["confirmation"] = confirmation.string();
            broker["worker_script"] = script.string();
            broker["directory"] = workFolder.string();
            WriteDrivingScript(brokerScript, broker);
            // For an elevated start, the process launched is the broker, which receives only its
            // own script; the worker script travels inside it.
            start.args = {std::string(kWorkerSwitch), brokerScript.string()};
        }
        // Checked after the broker script is written, so on failure the catch below removes that
        // script.
        if (!fs::exists(executable, ec)) {
            throw SetupError("Brak programu systemowego: " + executable.string());
        }
        const std::string_view mode = elevated ? kBrokerMode : kPlainMode;
        WriteStartupLog("worker-launch", std::string(mode) + "; executable=" + executable.string() +
                                             "; directory=" + workFolder.string());
        process = platform::Process::Start(start);
        if (elevated) {
            WaitForBrokerConfirmation(process, confirmation);
            // The confirmation file was already removed by AcceptBrokerConfirmation; here only the
            // broker script remains to delete.
            fs::remove(brokerScript, ec);
        }
        if (!process.Valid()) throw SetupError("Windows nie zwrócił procesu instalatora.");
        WriteStartupLog("worker-started", mode);
        return process;
    } catch (const std::exception& error) {
        process = platform::Process();
        if (!confirmation.empty()) fs::remove(confirmation, ec);
        if (!brokerScript.empty()) fs::remove(brokerScript, ec);
        WriteStartupLog("worker-not-started", DescribeError(error));
        // Every std::exception from the block, including SetupError, is logged and rethrown with
        // the startup log path appended.
        throw ESetupWorkerNotStarted("Nie uruchomiono procesu instalatora. " + std::string(error.what()) +
                                     "\r\nTen krok nie zużył kodu ani nie rozpoczął instalacji. Log: " +
                                     StartupLogPath().string());
    }
}

}  // namespace korvane
