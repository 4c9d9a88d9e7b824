#pragma once
// The frame every reference tool's main shares: one line on standard error
// and exit code 1 for an error, and the wait for the stop signal a test or
// the service manager sends.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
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

// A tool started for a test ends with that test, even when the test process
// is killed and never runs its clean-up: the stop also comes once `owner`
// has ended. A pidfd, so a reused process id is never taken for the owner.
inline void StopWhenOwnerEnds(int owner) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
    if (fd < 0) throw std::runtime_error("process " + std::to_string(owner) + " is not running");
    std::thread([fd] {
        pollfd ended{fd, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        StopRequested() = true;
    }).detach();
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
