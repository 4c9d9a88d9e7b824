// RunProgramUpdateWorker: one worker run of the update script in a fresh
// work folder. A check is bounded; ending it ends its whole process group,
// so its HTTP workers go with it.
#include "update/uProgramUpdateWorker.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/ProcessInfo.h"
#include "worker/uSetupProcess.h"
#include "worker/uSetupStartupLog.h"
#include "worker/uSetupWorkFolder.h"

namespace korvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uintmax_t kResultLimit = 64 * 1024;

// A missing file and a read that throws both give empty text, which callers treat as no message.
std::string ReadText(const fs::path& file) {
    try {
        return platform::ReadFileLimited(file, kResultLimit).value_or("");
    } catch (const std::exception&) {
        return {};
    }
}

// An update of a program below the 64-bit Program Files folder needs the
// administrator; a check never does.
bool NeedsElevation(const fs::path& target, TWorkerRun run) {
    // A check never elevates, and neither does any run when the process is already an
    // administrator.
    if (run == TWorkerRun::Check || platform::IsAdministrator()) return false;
    const std::string folder = platform::GetKnownFolders().programW6432.string();
    const std::string path = target.string();
    // The character after the folder must be '/': with the folder "C:/Program Files", "C:/Program
    // Files/K/k.exe" needs elevation, but "C:/Program Files (x86)/k.exe" does not, because the
    // next character is a space.
    return !folder.empty() && path.size() > folder.size() && StartsWithIgnoreAsciiCase(path, folder) &&
           path[folder.size()] == '/';
}

}  // namespace

std::string RunProgramUpdateWorker(const fs::path& target, TWorkerRun run, std::chrono::milliseconds checkLimit) {
    const fs::path folder = CreateWorkFolder("KorvaneUpdateWorker-");
    // The destructor removes the three work files whether the function returns or throws.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { RemoveWorkFiles(folder, {"update.json", "result.txt", "diagnostic.txt"}); }
    } cleanup{folder};

    Json script = Json::object();
    script["operation"] = "program-update";
    script["target"] = target.string();
    script["check"] = run == TWorkerRun::Check;
    script["repair"] = run == TWorkerRun::Repair;
    const fs::path scriptPath = folder / "update.json";
    WriteDrivingScript(scriptPath, script);

    platform::Process worker = StartPowerShellWorker(scriptPath, folder, NeedsElevation(target, run));
    std::optional<int> code;
    if (run == TWorkerRun::Check) {
        // On timeout the whole process tree is terminated and given up to five seconds to end
        // before the error is thrown.
        code = worker.Wait(checkLimit);
        if (!code) {
            platform::TerminateProcessTree(worker, 1);
            worker.Wait(5000ms);
            throw SetupError("Nie zakonczono sprawdzania aktualizacji. Zachowano program.");
        }
    } else {
        code = worker.Wait(std::chrono::milliseconds(-1));
    }
    // The diagnostic is logged before the exit code is looked at, so failed runs leave their
    // diagnostic too.
    const std::string diagnostic = ReadText(folder / "diagnostic.txt");
    if (!diagnostic.empty()) WriteStartupLog("program-update-check", diagnostic);
    const std::string result = ReadText(folder / "result.txt");
    // A run with no exit code counts as code 1. A failure throws the worker's own result text, or
    // a generic sentence with the code when that text is empty.
    if (code.value_or(1) != 0) {
        throw SetupError(result.empty() ? "Proces aktualizacji zakonczyl sie bledem " + std::to_string(code.value_or(1)) +
                                              "."
                                        : result);
    }
    return result;
}

}  // namespace korvane::update
