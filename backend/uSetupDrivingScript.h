#pragma once
// The contract between the native side and the worker host: how a worker is
// started.
#include <string_view>

namespace korvane {

inline constexpr std::string_view kWorkerSwitch = "--setup-worker";

}  // namespace korvane
