#pragma once
// The worker runs of the program update window.
#include "update/uProgramUpdate.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace korvane::update {

// The text of "result.txt" of one run. A check ends after checkLimit (its
// process group terminated); an update or repair runs without a limit and
// elevated when the program lies below the 64-bit Program Files folder.
// A failed run throws SetupError with its message.
std::string RunProgramUpdateWorker(const std::filesystem::path& target, TWorkerRun run,
                                   std::chrono::milliseconds checkLimit = std::chrono::seconds(60));

}  // namespace korvane::update
