#pragma once
// The engine's stage log of one worker process: JSON lines in
// "KorvaneSETUP-install.log" (rotated at 2 MiB, three older generations), the
// progress file the window polls, and the step wrapper through which every
// long operation reports its stages.
#include "common/SecretText.h"
#include "modules/SetupLog/KorvaneProgress.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane {

inline constexpr std::string_view kKorvaneSetupLogName = "KorvaneSETUP-install.log";
// The log is rotated before a write once it has reached this size.
inline constexpr std::uintmax_t kKorvaneSetupLogRotateBytes = 2'097'152;

struct KorvaneSetupLogInfo {
    std::optional<std::filesystem::path> path;  // none: nothing is logged
    std::string run;                            // 32 lower-case hexadecimal digits, empty before a run
};

// The per-process log state: log path, run id, secrets, progress path and
// step states. Safe to use from several threads.
class KorvaneSetupLogContext {
public:
    explicit KorvaneSetupLogContext(platform::Clock& clock);
    ~KorvaneSetupLogContext();  // wipes the secrets
    KorvaneSetupLogContext(const KorvaneSetupLogContext&) = delete;
    KorvaneSetupLogContext& operator=(const KorvaneSetupLogContext&) = delete;

    platform::Clock& Clock() const { return clock_; }

private:
    friend std::filesystem::path StartKorvaneSetupLog(KorvaneSetupLogContext& log,
                                                      const std::filesystem::path& directory);
    friend void AddKorvaneSetupSecret(KorvaneSetupLogContext& log, std::string_view value);
    friend void WriteKorvaneSetupLog(KorvaneSetupLogContext& log, std::string_view stage, std::string_view status,
                                     std::string_view detail, std::int64_t milliseconds);
    friend void SetKorvaneSetupProgressPath(KorvaneSetupLogContext& log, std::filesystem::path path);
// The same, for a progress file the caller writes (see KorvaneProgressWriter::SetSink).
void SetKorvaneSetupProgressSink(KorvaneSetupLogContext& log, KorvaneProgressSink sink);
    friend void SetKorvaneSetupProgressSink(KorvaneSetupLogContext& log, KorvaneProgressSink sink);
    friend KorvaneSetupLogInfo GetKorvaneSetupLogContext(const KorvaneSetupLogContext& log);

    void AppendLocked(std::string_view stage, std::string_view status, std::string_view detail,
                      std::int64_t milliseconds);

    mutable std::mutex mutex_;
    platform::Clock& clock_;
    std::optional<std::filesystem::path> path_;
    std::string run_;
    std::vector<std::string> secrets_;
    KorvaneProgressWriter progress_;
};

// Begins a log run in directory (created when missing) and returns the full
// path of the log file; writes the "installation"/"START" line. Refuses a
// symbolic link anywhere in the folder chain or as the log file.
std::filesystem::path StartKorvaneSetupLog(KorvaneSetupLogContext& log, const std::filesystem::path& directory);

// Registers a non-empty value for masking in every later line.
void AddKorvaneSetupSecret(KorvaneSetupLogContext& log, std::string_view value);
inline void AddKorvaneSetupSecret(KorvaneSetupLogContext& log, const SecretText& value) {
    AddKorvaneSetupSecret(log, value.View());
}

// Offers the entry to the progress file, then appends one masked line when a
// log run exists. A failing append throws SetupError.
void WriteKorvaneSetupLog(KorvaneSetupLogContext& log, std::string_view stage, std::string_view status,
                          std::string_view detail = {}, std::int64_t milliseconds = 0);

// Sets the progress file (empty: none) and forgets the step states.
void SetKorvaneSetupProgressPath(KorvaneSetupLogContext& log, std::filesystem::path path);
// The same, for a progress file the caller writes (see KorvaneProgressWriter::SetSink).
void SetKorvaneSetupProgressSink(KorvaneSetupLogContext& log, KorvaneProgressSink sink);

KorvaneSetupLogInfo GetKorvaneSetupLogContext(const KorvaneSetupLogContext& log);

namespace detail {
std::chrono::steady_clock::time_point BeginKorvaneSetupStep(KorvaneSetupLogContext& log, std::string_view name);
void EndKorvaneSetupStep(KorvaneSetupLogContext& log, std::string_view name,
                         std::chrono::steady_clock::time_point started);
// Writes the ERROR line (kind; file:line; message); a failure of that write is
// dropped so the step's own error survives.
void FailKorvaneSetupStep(KorvaneSetupLogContext& log, std::string_view name,
                          std::chrono::steady_clock::time_point started, std::exception_ptr error) noexcept;
}  // namespace detail

// Runs one named step with START, then OK or ERROR and the elapsed time, and
// returns what the action returned. The action's exception object itself is
// passed on, with its data map untouched.
template <class Action>
std::invoke_result_t<Action&> InvokeKorvaneSetupStep(KorvaneSetupLogContext& log, std::string_view name,
                                                      Action&& action) {
    using Result = std::invoke_result_t<Action&>;
    const auto started = detail::BeginKorvaneSetupStep(log, name);
    if constexpr (std::is_void_v<Result>) {
        try {
            action();
        } catch (...) {
            detail::FailKorvaneSetupStep(log, name, started, std::current_exception());
            throw;
        }
        detail::EndKorvaneSetupStep(log, name, started);
    } else {
        Result result = [&]() -> Result {
            try {
                return action();
            } catch (...) {
                detail::FailKorvaneSetupStep(log, name, started, std::current_exception());
                throw;
            }
        }();
        detail::EndKorvaneSetupStep(log, name, started);
        return result;
    }
}

}  // namespace korvane
