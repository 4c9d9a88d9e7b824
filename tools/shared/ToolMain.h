#pragma once
// The frame every reference tool's main shares: one line on standard error
// and exit code 1 for an error, and the wait for the stop signal a test or
// the service manager sends.
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <string_view>
#include <thread>

namespace korvane::tools {

inline std::atomic<bool>& StopRequested() {
    static std::atomic<bool> stop{false};
    return stop;
}

// SIGTERM and SIGINT ask for the stop instead of ending the process.
inline void CatchStopSignals() {
    std::signal(SIGTERM, [](int) { StopRequested() = true; });
    std::signal(SIGINT, [](int) { StopRequested() = true; });
}

// Returns once a stop was asked for.
inline void WaitForStop() {
    while (!StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

template <typename Run>
int ToolMain(std::string_view name, Run&& run) {
    try {
        return run();
    } catch (const std::exception& error) {
        std::cerr << name << ": " << error.what() << "\n";
        return 1;
    }
}

}  // namespace korvane::tools
