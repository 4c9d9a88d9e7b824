#pragma once
// The native preflight: once per process, proves that a worker starts, has
// what the engine needs and runs as a 64-bit process.
#include "common/Json.h"

#include <chrono>

namespace korvane {

inline constexpr std::chrono::milliseconds kPreflightLimit{90000};

// Throws ESetupNativeRuntimeError or ESetupWorkerNotStarted.
void RunNativePreflight(std::chrono::milliseconds limit = kPreflightLimit);

}  // namespace korvane
