#pragma once
// The installation run: one worker with a protected request, polled every
// 250 ms for its questions and progress, answering with a protected result.
#include "backend/uSetupAnswer.h"
#include "backend/uSetupExchange.h"
#include "backend/uSetupOperations.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvane {

using ProgressCallback = std::function<void(const std::string& progressJson)>;

struct InstallationCallbacks {
    ProgressCallback progress;          // may be empty
    CloseQuestionCallback close;        // may be empty: answered "no"
    DatabaseQuestionCallback database;  // may be empty: answered with cancel
};

inline constexpr std::uintmax_t kProgressFileLimit = 32768;

// Returns the worker's answer; a failure's message is already translated
// through the installer-code table, whoever started the run. Throws
// ESetupWorkerNotStarted when the worker never started, SetupError when it
// wrote no result or a question could not be served.
InstallAnswer RunInstallationWorker(const InstallationRequest& request, const InstallationCallbacks& callbacks);

}  // namespace korvane
