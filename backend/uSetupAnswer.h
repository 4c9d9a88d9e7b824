#pragma once
// The answer of an installation run ("result.dpapi"): written by the worker
// host from this struct through the one JSON writer, and parsed once where it
// reaches the native side; past that, fields.
#include "common/Json.h"
#include "common/Outcome.h"

#include <string>
#include <string_view>

namespace korvane {

struct InstallAnswer {
    // The operation's return value, or the failure with its retry state and API code.
    Outcome<Json> result = Json();
    // The stage log of this attempt, when the operation had opened one.
    std::string logPath, logRun;
};

// {"ok", "result"} or {"ok", "error", "retry_state", "api_code"}, then
// "log_path" and "log_run" when there is a log.
std::string WriteInstallAnswer(const InstallAnswer& answer);

// Throws SetupError("Nieprawidłowy wynik instalatora.") for text that is not
// a JSON object. A failure without a text `error` has an empty message (each
// reader has its own sentence for that), one without a text `retry_state`
// "unknown"; only the JSON true in `ok` is success.
InstallAnswer ParseInstallAnswer(std::string_view text);

}  // namespace korvane
