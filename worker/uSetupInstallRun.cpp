#include "worker/uSetupInstallRun.h"

#include "backend/uInstallerCodes.h"
#include "backend/uSetupProtect.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "worker/uSetupProcess.h"
#include "worker/uSetupStartupLog.h"
#include "worker/uSetupWorkFolder.h"

#include <chrono>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uintmax_t kResultLimit = 16 * 1024 * 1024;

void RemoveRunFiles(const fs::path& folder) {
    RemoveWorkFiles(folder, {"request.dpapi", "result.dpapi", "install.json", "progress.json",
                             "close-request.dpapi", "close-response.dpapi", "database-request.dpapi",
                             "database-response.dpapi", "close-request.dpapi.tmp",
                             "close-response.dpapi.tmp", "database-request.dpapi.tmp",
                             "database-response.dpapi.tmp", "progress.json.tmp"});
}

// Passes a changed progress text on; a missing, unreadable or oversized
// file is skipped for this poll (the worker may be replacing it), never the
// end of the run.
void PollProgress(const fs::path& folder, const ProgressCallback& progress, std::string& last) {
    if (!progress) return;
    std::optional<std::string> text;
    try {
        text = platform::ReadFileLimited(folder / "progress.json", kProgressFileLimit);
    } catch (const std::exception&) {
        return;
    }
    if (!text || *text == last) return;
    last = *text;
    progress(last);
}

InstallAnswer ReadAnswer(const std::string& protectedText) {
    InstallAnswer answer = ParseInstallAnswer(UnprotectText(Trim(StripUtf8Bom(protectedText))).View());
    if (!answer.result.Ok()) {
        Failure& failure = answer.result.Error();
        failure.message = TranslateInstallerCode(failure.apiCode, failure.message);
    }
    return answer;
}

}  // namespace

InstallAnswer RunInstallationWorker(const InstallationRequest& run, const InstallationCallbacks& callbacks) {
    bool elevated = false;
    SecretText plain;  // the request with the key and the credentials
    {
        WipedJson request;
        request = BuildInstallationRequest(run, WorkerExecutable());
        elevated = InstallationNeedsElevation(run.components, request.value, platform::GetKnownFolders());
        plain = SecretText(WriteJson(request.value));
    }

    const fs::path folder = CreateWorkFolder("KorvaneSETUP-");
    // Only the protected text reaches the folder.
    platform::WriteFileAtomic(folder / "request.dpapi", ProtectText(plain.View()));
    plain.Clear();
    Json script = Json::object();
    script["operation"] = "install";
    const fs::path scriptPath = folder / "install.json";
    WriteDrivingScript(scriptPath, std::move(script));

    platform::Process worker;
    try {
        worker = StartPowerShellWorker(scriptPath, folder, elevated);
    } catch (...) {
        RemoveRunFiles(folder);
        throw;
    }

    std::string lastProgress;
    std::optional<int> exitCode;
    while (!(exitCode = worker.Wait(250ms))) {
        ServeCloseQuestion(folder, callbacks.close);
        ServeDatabaseQuestion(folder, callbacks.database);
        PollProgress(folder, callbacks.progress, lastProgress);
    }
    // The stages that ended after the last poll (the last one, or the one that failed).
    PollProgress(folder, callbacks.progress, lastProgress);

    const fs::path resultPath = folder / "result.dpapi";
    std::error_code ec;
    const bool resultExists = fs::exists(resultPath, ec);
    WriteStartupLog("installation-worker-exit", "exit_code=" + std::to_string(*exitCode) +
                                                    "; result_exists=" + (resultExists ? "True" : "False"));
    if (!resultExists) {
        // A worker that died (killed, power cut of its session) leaves its
        // protected request and progress behind; the next run starts afresh.
        RemoveRunFiles(folder);
        throw SetupError("Instalator nie zwrócił wyniku. Wznowienie zachowa przygotowaną bazę.");
    }
    try {
        auto raw = platform::ReadFileLimited(resultPath, kResultLimit);
        if (!raw) throw SetupError("Nieprawidłowy wynik instalatora.");
        InstallAnswer answer = ReadAnswer(*raw);
        RemoveRunFiles(folder);
        return answer;
    } catch (...) {
        RemoveRunFiles(folder);
        throw;
    }
}

}  // namespace korvane
