#include "modules/SetupLog/KorvaneSetupLog.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "platform/Random.h"
#include "common/Json.h"
#include "modules/SetupLog/KorvaneLogMask.h"
#include "modules/SetupLog/KorvaneLogTime.h"
#include "platform/Files.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <typeinfo>
#include <utility>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkedLogFolder = "Niedozwolone dowiazanie katalogu logow instalatora.";
constexpr std::string_view kLinkedLogFile = "Niedozwolone dowiazanie pliku logu.";
constexpr std::string_view kStartDetail = "Rozpoczecie lub wznowienie. Dane szkoly pozostaja zachowane.";
constexpr int kGenerations = 3;

fs::path Generation(const fs::path& file, int number) {
    fs::path older = file;
    older += "." + std::to_string(number);
    return older;
}

bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Once the log has reached its size, generation 3 is dropped and every
// younger file moves one generation up; the current file becomes ".1".
void RotateWhenFull(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (error || !fs::exists(status)) {
        return;
    }
    if (fs::is_symlink(status)) {
        throw SetupError(std::string(kLinkedLogFile));
    }
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size < kKorvaneSetupLogRotateBytes) {
        return;
    }
    for (int number = kGenerations; number >= 1; --number) {
        const fs::path target = Generation(file, number);
        const fs::path younger = number == 1 ? file : Generation(file, number - 1);
        // remove and rename act on a link itself, never on what it points to.
        fs::remove(target, error);
        if (!error && Exists(younger)) {
            fs::rename(younger, target, error);
        }
        if (error) {
            throw SetupError("Nie mozna przeniesc starszego logu instalatora: " + target.string() + ".");
        }
    }
}

std::string TypeName(const std::exception& error) {
    const char* name = typeid(error).name();
#if __has_include(<cxxabi.h>)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && readable) {
        return readable.get();
    }
#endif
    return name;
}

// "kind; file:line; message": the position is empty for an error that does
// not record where it was raised.
std::string StepErrorDetail(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const SetupError& failure) {
        const std::source_location& where = failure.Where();
        std::string position;
        const std::string file = fs::path(where.file_name()).filename().string();
        if (!file.empty() && where.line() != 0) {
            position = file + ":" + std::to_string(where.line());
        }
        return std::string(failure.Kind()) + "; " + position + "; " + failure.what();
    } catch (const std::exception& failure) {
        return TypeName(failure) + "; ; " + failure.what();
    } catch (...) {
        return "unknown; ; ";
    }
}

std::int64_t ElapsedMs(platform::Clock& clock, std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Ticks() - started).count();
}

}  // namespace

KorvaneSetupLogContext::KorvaneSetupLogContext(platform::Clock& clock) : clock_(clock) {}

KorvaneSetupLogContext::~KorvaneSetupLogContext() {
    for (std::string& secret : secrets_) {
        Cleanse(secret);
    }
}

void KorvaneSetupLogContext::AppendLocked(std::string_view stage, std::string_view status, std::string_view detail,
                                          std::int64_t milliseconds) {
    const fs::path& file = *path_;
    RotateWhenFull(file);

    Json line = Json::object();
    line["time"] = FormatKorvaneLogTime(clock_.Now());
    line["run"] = run_;
    // Stage and status are the engine's own names and stay as written: a
    // short login such as "tms" must not turn "download-KorvaneTMS" into a
    // stage nobody can describe. Only the detail carries outside text.
    line["stage"] = std::string(stage);
    line["status"] = std::string(status);
    line["duration_ms"] = milliseconds;
    line["detail"] = ProtectKorvaneLogText(detail, secrets_);
    platform::AppendFile(file, WriteJson(line) + "\r\n");
}

fs::path StartKorvaneSetupLog(KorvaneSetupLogContext& log, const fs::path& directory) {
    std::lock_guard lock(log.mutex_);
    // The secrets stay registered: an operation that runs a nested one (which
    // starts a log run of its own) keeps logging after it returns.
    log.path_.reset();
    log.run_ = NewGuid().Hex32();

    if (directory.empty()) {
        throw SetupError("Nie podano katalogu logow instalatora.");
    }
    // Checked as given and as normalised: without a link in the chain, ".."
    // means the same lexically as on disk.
    const fs::path absolute = fs::absolute(directory);
    const fs::path folder = absolute.lexically_normal();
    if (platform::FirstSymlinkInChain(absolute) || platform::FirstSymlinkInChain(folder)) {
        throw SetupError(std::string(kLinkedLogFolder));
    }
    platform::CreateDirectoriesNoLinks(folder);

    const fs::path file = folder / kKorvaneSetupLogName;
    if (platform::IsSymlink(file)) {
        throw SetupError(std::string(kLinkedLogFile));
    }

    log.progress_.Offer("installation", "START");
    log.path_ = file;
    try {
        log.AppendLocked("installation", "START", kStartDetail, 0);
    } catch (...) {
        log.path_.reset();
        throw;
    }
    return file;
}

void AddKorvaneSetupSecret(KorvaneSetupLogContext& log, std::string_view value) {
    if (value.empty()) {
        return;
    }
    std::lock_guard lock(log.mutex_);
    if (std::find(log.secrets_.begin(), log.secrets_.end(), value) == log.secrets_.end()) {
        log.secrets_.emplace_back(value);
    }
}

void WriteKorvaneSetupLog(KorvaneSetupLogContext& log, std::string_view stage, std::string_view status,
                          std::string_view detail, std::int64_t milliseconds) {
    std::lock_guard lock(log.mutex_);
    log.progress_.Offer(stage, status);
    if (!log.path_) {
        return;
    }
    log.AppendLocked(stage, status, detail, milliseconds);
}

void SetKorvaneSetupProgressPath(KorvaneSetupLogContext& log, fs::path path) {
    std::lock_guard lock(log.mutex_);
    log.progress_.SetPath(std::move(path));
}

void SetKorvaneSetupProgressSink(KorvaneSetupLogContext& log, KorvaneProgressSink sink) {
    std::lock_guard lock(log.mutex_);
    log.progress_.SetSink(std::move(sink));
}

KorvaneSetupLogInfo GetKorvaneSetupLogContext(const KorvaneSetupLogContext& log) {
    std::lock_guard lock(log.mutex_);
    return {log.path_, log.run_};
}

namespace detail {

std::chrono::steady_clock::time_point BeginKorvaneSetupStep(KorvaneSetupLogContext& log, std::string_view name) {
    const auto started = log.Clock().Ticks();
    WriteKorvaneSetupLog(log, name, "START");
    return started;
}

void EndKorvaneSetupStep(KorvaneSetupLogContext& log, std::string_view name,
                         std::chrono::steady_clock::time_point started) {
    WriteKorvaneSetupLog(log, name, "OK", {}, ElapsedMs(log.Clock(), started));
}

void FailKorvaneSetupStep(KorvaneSetupLogContext& log, std::string_view name,
                          std::chrono::steady_clock::time_point started, std::exception_ptr error) noexcept {
    try {
        WriteKorvaneSetupLog(log, name, "ERROR", StepErrorDetail(std::move(error)), ElapsedMs(log.Clock(), started));
    } catch (...) {
        // The step's own error is what the caller must see.
    }
}

}  // namespace detail

}  // namespace korvane
