#include "worker/uSetupInstallRun.h"

#include "backend/uSetupOperations.h"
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

// Passes a changed progress text on; an unreadable or oversized file is
// skipped for this poll.
void PollProgress(const fs::path& folder, const ProgressCallback& progress, std::string& last) {
    if (!progress) return;
    auto text = platform::ReadFileLimited(folder / "progress.json", kProgressFileLimit);
    if (!text || *text == last) return;
    last = *text;
    progress(last);
}

std::string TranslateAnswer(std::string plain, const AnswerTranslation& translate) {
    auto answer = TryParseJson(plain);
    if (!answer) throw SetupError("Nieprawidłowy wynik instalatora.");
    if (!answer->is_object() || JsonIsTrue(*answer, "ok")) return plain;
    std::string error = JsonString(*answer, "error", "Nie otrzymano wyniku instalacji.");
    if (auto it = answer->find("error"); it == answer->end() || !it->is_string()) {
        error = "Nie otrzymano wyniku instalacji.";
    }
    const std::string apiCode = JsonString(*answer, "api_code");
    (*answer)["error"] = translate ? translate(error, apiCode) : error;
    return WriteJson(*answer);
}

}  // namespace

std::string RunInstallationWorker(std::string_view code, std::string_view channel,
                                  std::string_view components, std::string_view auth,
                                  std::int64_t replaceServer, const InstallationCallbacks& callbacks) {
    Json request =
        BuildInstallationRequest(code, channel, replaceServer, components, auth, WorkerExecutable());
    const bool elevated =
        InstallationNeedsElevation(components, request, platform::GetKnownFolders());

    const fs::path folder = CreateWorkFolder("KorvaneSETUP-");
    {
        std::string plain = WriteJson(request);
        const std::string value = ProtectText(plain);
        // Only the protected text stays.
        Cleanse(plain);
        CleanseJson(request);
        platform::WriteFileAtomic(folder / "request.dpapi", value);
    }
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

    const fs::path resultPath = folder / "result.dpapi";
    std::error_code ec;
    const bool resultExists = fs::exists(resultPath, ec);
    WriteStartupLog("installation-worker-exit", "exit_code=" + std::to_string(*exitCode) +
                                                    "; result_exists=" + (resultExists ? "True" : "False"));
    if (!resultExists) {
        throw SetupError("Instalator nie zwrócił wyniku. Wznowienie zachowa przygotowaną bazę.");
    }
    try {
        auto raw = platform::ReadFileLimited(resultPath, kResultLimit);
        if (!raw) throw SetupError("Nieprawidłowy wynik instalatora.");
        std::string answer = TranslateAnswer(UnprotectText(Trim(StripUtf8Bom(*raw))), callbacks.translate);
        RemoveRunFiles(folder);
        return answer;
    } catch (...) {
        RemoveRunFiles(folder);
        throw;
    }
}

}  // namespace korvane
