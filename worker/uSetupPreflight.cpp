/*
 * Proves once per process that a worker host can be started, runs to completion and reports a
 * 64-bit process. RunNativePreflight serializes callers and returns early after a pass. It refuses
 * non-x64 machines before touching the disk, then runs Check in a fresh work folder and removes
 * that folder's files whether Check passes or throws. Check starts an unelevated worker with a
 * "preflight" script and waits up to the limit. It then reads the worker's stage and bitness
 * files; a timeout, failure or wrong bitness is logged and becomes ESetupNativeRuntimeError.
 */
#include "worker/uSetupPreflight.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"
#include "worker/uSetupProcess.h"
#include "worker/uSetupStartupLog.h"
#include "worker/uSetupWorkFolder.h"
#include "platform/Clock.h"

#include <mutex>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::mutex& PreflightLock() {
    static std::mutex lock;
    return lock;
}
// Set only after a successful Check, so a failed run leaves it false and the next call retries.
bool gPassed = false;  // guarded by PreflightLock

// stage.txt holds the worker's last reached step. A missing file yields "powershell-startup",
// meaning the worker wrote no step. The text is cut to 200 UTF-16 units after stripping the BOM
// and whitespace.
std::string StepText(const fs::path& stage) {
    auto text = platform::ReadFileLimited(stage, 65536);
    if (!text) return "powershell-startup";
    return Utf16Prefix(Trim(StripUtf8Bom(*text)), 200);
}

std::string LogHint() { return StartupLogPath().string(); }

void Check(const fs::path& folder, std::chrono::milliseconds limit) {
    const fs::path stage = folder / "stage.txt";
    const fs::path bits = folder / "bits.txt";
    const fs::path scriptPath = folder / "preflight.json";
    Json script = Json::object();
    script["operation"] = "preflight";  // it answers in "stage.txt" and "bits.txt"
    WriteDrivingScript(scriptPath, std::move(script));

    platform::Clock& clock = platform::SystemClock();
    const auto started = clock.Ticks();
    // A failed start throws ESetupWorkerNotStarted, which passes through Check unchanged.
    platform::Process worker = StartPowerShellWorker(scriptPath, folder, false);
    std::optional<int> exitCode;
    try {
        exitCode = worker.Wait(limit);
    } catch (const std::exception&) {
        WriteStartupLog("native-runtime-wait-error", "win32=0");
        throw ESetupNativeRuntimeError("Nie odczytano wyniku kontroli Windows. Kliknij „Dalej”, aby ją ponowić.");
    }
    // Measured from before the start, so the figure includes process startup time.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             clock.Ticks() - started).count();
    if (!exitCode) {
        // The timed-out worker is terminated, then given up to 5 s to end before the caller
        // removes its files.
        worker.Terminate(1);
        worker.Wait(5000ms);
        WriteStartupLog("native-runtime-timeout",
                        "elapsed_ms=" + std::to_string(elapsed) + "; step=" + StepText(stage));
        throw ESetupNativeRuntimeError(
            "Kontrola Windows trwała zbyt długo. Kliknij „Dalej”, aby ją ponowić. "
            "Nie potrzebujesz nowego klucza szkoły.");
    }
    const std::string step = StepText(stage);
    // A missing bits.txt counts as failure even when the exit code is 0.
    auto bitsText = platform::ReadFileLimited(bits, 64);
    if (*exitCode != 0 || !bitsText) {
        WriteStartupLog("native-runtime-failed",
                        "exit_code=" + std::to_string(*exitCode) + "; step=" + step);
        throw ESetupNativeRuntimeError(
            "Kontrola składników Windows nie powiodła się. Kliknij „Dalej”, aby ją ponowić. "
            "Jeśli błąd wróci, przekaż dziennik instalatora: " + LogHint());
    }
    // Only "64" passes after trimming; for example "64\r\n" passes and "32" fails.
    if (Trim(*bitsText) != "64") {
        WriteStartupLog("native-runtime-failed", "wrong-bitness; step=" + step);
        throw ESetupNativeRuntimeError("Nie uruchomiono składnika Windows x64. Przekaż dziennik instalatora: " +
                                       LogHint());
    }
    WriteStartupLog("native-runtime-preflight", "PASS; bits=64; elapsed_ms=" + std::to_string(elapsed));
}

}  // namespace

void RunNativePreflight(std::chrono::milliseconds limit) {
    // Held for the whole run, including the wait of up to the limit. Concurrent callers block,
    // then return through the cached pass.
    const std::lock_guard guard(PreflightLock());
    if (gPassed) {
        WriteStartupLog("native-runtime-cached", "PASS; this SETUP process");
        return;
    }
    if (platform::MachineArchitecture() != "x64") {
        throw ESetupNativeRuntimeError(
            "Ta wersja KORVANE wymaga Windows x64. Nie rozpoczęto instalacji ani nie wysłano klucza.");
    }
    const fs::path folder = CreateWorkFolder("KorvaneSETUP-preflight-");
    try {
        Check(folder, limit);
    } catch (...) {
        // The list also covers the .tmp files an interrupted atomic write can leave behind.
        RemoveWorkFiles(folder, {"preflight.json", "stage.txt", "bits.txt", "stage.txt.tmp", "bits.txt.tmp"});
        throw;
    }
    RemoveWorkFiles(folder, {"preflight.json", "stage.txt", "bits.txt", "stage.txt.tmp", "bits.txt.tmp"});
    gPassed = true;
}

}  // namespace korvane
