#pragma once
// Tests that need a facility of the machine (root, network namespaces, the
// ip program). Elsewhere such a test skips; on CI running as root the
// facility is expected, so its absence is a failure, not a quiet skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace korvane::test {

inline bool FacilityRequired() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true" && geteuid() == 0;
}

// Whether this process may raise a hard resource limit (CAP_SYS_RESOURCE,
// which some containers take even from root).
inline bool CanRaiseHardLimits() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
    }
    return false;
}

}  // namespace korvane::test

// Use in a test body or SetUp: ends the test, as a skip or as a failure.
#define KORVANE_NEED_FACILITY(available, what)                                          \
    if (!(available)) {                                                                 \
        if (::korvane::test::FacilityRequired()) GTEST_FAIL() << (what) << " (CI as root)"; \
        GTEST_SKIP() << (what);                                                         \
    }

// Long loops that repeat one path dozens of times (kill at every stage, kill
// at spread points) run once, in the optimised build: under the sanitizers
// they would take minutes to find what the single passes of the same code
// already show them.
#ifdef KORVANE_SANITIZED
#define KORVANE_OPTIMISED_BUILD_ONLY() GTEST_SKIP() << "long loop: run in the optimised build only"
#else
#define KORVANE_OPTIMISED_BUILD_ONLY() static_cast<void>(0)
#endif
