#pragma once
// The contract between the native side and the worker host: how a worker is
// started and which variables its driving script carries.
#include <array>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kWorkerSwitch = "--setup-worker";

// Variables a worker needs that an elevation through pkexec would drop; the
// driving script carries them. The elevator itself is not carried: only the
// broker, started plainly, uses it.
inline constexpr std::array<std::string_view, 2> kWorkerEnvironment = {"KORVANE_SYSTEM_ROOT",
                                                                       "KORVANE_NET_CONFIG"};

}  // namespace korvane
