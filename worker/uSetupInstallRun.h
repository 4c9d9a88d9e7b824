#pragma once
// The installation run: one worker with a protected request, polled every
// 250 ms for its questions and progress, answering with a protected result.
#include "backend/uSetupExchange.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvane {

using ProgressCallback = std::function<void(const std::string& progressJson)>;
// Turns a failed answer's error and api_code into the text shown.
using AnswerTranslation = std::function<std::string(const std::string& error, const std::string& apiCode)>;

struct InstallationCallbacks {
    ProgressCallback progress;          // may be empty
    CloseQuestionCallback close;        // may be empty: answered "no"
    DatabaseQuestionCallback database;  // may be empty: answered with cancel
    AnswerTranslation translate;        // may be empty: the error stays as written
};

inline constexpr std::uintmax_t kProgressFileLimit = 32768;

// Returns the answer JSON text. Throws ESetupWorkerNotStarted when the
// worker never started, SetupError when it wrote no result or a question
// could not be served.
std::string RunInstallationWorker(std::string_view code, std::string_view channel,
                                  std::string_view components, std::string_view auth,
                                  std::int64_t replaceServer, const InstallationCallbacks& callbacks);

}  // namespace korvane
