#include "sal/uSetupSalSession.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "platform/Clock.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "worker/uSetupWorkFolder.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kJobFile = "sal-job.json";
constexpr std::string_view kAnswerFile = "sal-answer.json";
constexpr std::string_view kReadyFile = "sal-ready.json";
constexpr std::uintmax_t kJobLimit = 4096;
// A camera frame rides in the answer: the client's own bound, escaped.
constexpr std::uintmax_t kAnswerLimit = 16 * 1024 * 1024;
constexpr auto kSessionPoll = 100ms;
constexpr auto kAnswerPoll = 50ms;
constexpr auto kEndWait = 10s;

std::optional<std::int32_t> RoomId(const Json& job, const char* name) {
    const auto found = job.find(name);
    if (found == job.end()) return 0;
    if (!found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        if (found->get<std::uint64_t>() > INT32_MAX) return std::nullopt;
        return static_cast<std::int32_t>(found->get<std::uint64_t>());
    }
    const std::int64_t value = found->get<std::int64_t>();
    if (value < 0 || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

struct SessionJob {
    std::int64_t id = 0;
    TSalSetupJobRequest request;
};

// The window's job as the user wrote it: exactly one of the window's
// operations with room ids, nothing that names a file, a program or a server.
std::optional<SessionJob> ParseJob(const std::string& text) {
    const auto parsed = TryParseJson(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    SessionJob job;
    const auto id = parsed->find("id");
    if (id == parsed->end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) return std::nullopt;
    job.id = id->get<std::int64_t>();
    job.request.operation = JsonString(*parsed, "operation");
    const std::string& operation = job.request.operation;
    if (operation != "install" && operation != "assign" && operation != "rooms" && operation != "camera" &&
        operation != "end") {
        return std::nullopt;
    }
    const auto room = RoomId(*parsed, "room");
    const auto previous = RoomId(*parsed, "previous");
    if (!room || !previous) return std::nullopt;
    job.request.room = *room;
    job.request.previous = *previous;
    return job;
}

Json AnswerOf(std::int64_t id, const TSalSetupJobResult& result) {
    return Json{{"id", id}, {"operation", result.operation}, {"response", result.response}, {"error", result.errorText}};
}

}  // namespace

TSalElevatedSession::TSalElevatedSession(fs::path folder, platform::Process process)
    : FFolder(std::move(folder)), FProcess(std::move(process)) {}

std::unique_ptr<TSalElevatedSession> TSalElevatedSession::Start(const fs::path& installer) {
    const fs::path folder = CreateWorkFolder("KorvaneSAL-");
    try {
        platform::Process process;
        try {
            process = platform::DefaultElevator()->StartElevated(platform::ProcessStart{
                installer,
                {std::string(kSalElevatedSwitch), folder.string(), std::to_string(platform::CurrentProcessId())},
                installer.parent_path()});
        } catch (const SetupError&) {
            throw SetupError(std::string(kSalConsentRefused));
        }
        std::unique_ptr<TSalElevatedSession> session(new TSalElevatedSession(folder, std::move(process)));
        // An elevator may report success without making the program an
        // administrator; the elevated half says it serves once it does.
        std::error_code ec;
        while (!fs::exists(folder / kReadyFile, ec)) {
            if (!session->FProcess.Running() && !fs::exists(folder / kReadyFile, ec)) {
                throw SetupError(std::string(kSalSessionEnded));
            }
            platform::SystemClock().Pause(kAnswerPoll);
        }
        return session;
    } catch (...) {
        RemoveWorkFiles(folder, {kReadyFile});
        throw;
    }
}

TSalElevatedSession::~TSalElevatedSession() {
    try {
        if (FProcess.Valid() && FProcess.Running()) {
            platform::WriteFileAtomic(FFolder / kJobFile, WriteJson(Json{{"id", ++FNextId}, {"operation", "end"}}));
            // Left running, it still ends once this process is gone.
            FProcess.Wait(kEndWait);
        }
    } catch (...) {
    }
    RemoveWorkFiles(FFolder, {kReadyFile, kJobFile, kAnswerFile, "sal-job.json.tmp", "sal-answer.json.tmp",
                              "sal-ready.json.tmp"});
}

TSalSetupJobResult TSalElevatedSession::Run(const TSalSetupJobRequest& request) {
    TSalSetupJobResult result{request.operation, {}, {}};
    try {
        const std::int64_t id = ++FNextId;
        platform::WriteFileAtomic(FFolder / kJobFile, WriteJson(Json{{"id", id},
                                                                     {"operation", request.operation},
                                                                     {"room", request.room},
                                                                     {"previous", request.previous}}));
        const fs::path answerPath = FFolder / kAnswerFile;
        for (bool ended = false;; ended = !FProcess.Running()) {
            if (auto text = platform::ReadFileLimited(answerPath, kAnswerLimit)) {
                std::error_code ignored;
                fs::remove(answerPath, ignored);
                const auto answer = TryParseJson(*text);
                if (!answer || !answer->is_object()) throw SetupError("Brak odpowiedzi instalatora SAL.");
                const auto answered = answer->find("id");
                if (answered != answer->end() && answered->is_number_integer() && answered->get<std::int64_t>() == id) {
                    result.response = JsonString(*answer, "response");
                    result.errorText = JsonString(*answer, "error");
                    if (result.response.empty() && result.errorText.empty()) {
                        result.errorText = "Brak odpowiedzi instalatora SAL.";
                    }
                    return result;
                }
            }
            // Looked once more after it ended: its last answer may have come meanwhile.
            if (ended) throw SetupError(std::string(kSalSessionEnded));
            platform::SystemClock().Pause(kAnswerPoll);
        }
    } catch (const std::exception& error) {
        result.response.clear();
        result.errorText = error.what();
    }
    return result;
}

void ServeSalJobs(const platform::OwnedFolder& folder, platform::Process& window, const SalSessionJobRunner& run) {
    while (window.Running()) {
        std::optional<std::string> text;
        try {
            text = folder.Read(kJobFile, kJobLimit);
            // Too large to be one of the window's jobs.
            if (!text && folder.Exists(kJobFile)) text = std::string();
        } catch (const std::exception&) {
            text = std::string();  // a link, a FIFO or a folder: refused below
        }
        if (!text) {
            platform::SystemClock().Pause(kSessionPoll);
            continue;
        }
        folder.Remove(kJobFile);
        const auto job = ParseJob(*text);
        if (job && job->request.operation == "end") return;
        TSalSetupJobResult result{"", {}, std::string(kSalSessionJobInvalid)};
        if (job) {
            try {
                result = run(job->request);
            } catch (const std::exception& error) {
                result = {job->request.operation, {}, error.what()};
            }
        }
        folder.Replace(kAnswerFile, WriteJson(AnswerOf(job ? job->id : 0, result)));
    }
}

int RunSalSession(const fs::path& folder, std::string_view windowPid, const SalSessionJobRunner& run) {
    try {
        // Neither a system root nor a network an ordinary user could change.
        platform::RefuseUntrustedSeams();
        const platform::OwnedFolder channel = platform::OwnedFolder::Open(folder, platform::WorkFolderOwnerId());
        // Root's own places from here on: the installation worker's folder, its
        // protected files, the logs and the write journal never lie in a
        // folder of the user's.
        platform::StopActingForInvokingUser();
        // Only the window that started us is served, and only while it runs.
        const auto pid = ParseInteger(windowPid);
        if (!pid || *pid <= 1 || *pid != platform::ParentProcessId()) return 1;
        platform::Process window = platform::Process::Adopt(static_cast<int>(*pid));
        if (platform::ParentProcessId() != *pid) return 1;  // it ended before we held it
        channel.Replace(kReadyFile, "{}");
        ServeSalJobs(channel, window, run);
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace korvane::sal
