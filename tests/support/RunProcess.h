#pragma once
// Runs a program to its end and collects its exit code and standard error.
#include "platform/Process.h"

#include <chrono>
#include <string>
#include <unistd.h>

namespace korvane::test {

struct Ran {
    int exitCode = -1;
    std::string err;
};

inline Ran RunToEnd(platform::ProcessStart start, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    start.pipeStderr = true;
    auto process = platform::Process::Start(start);
    Ran ran;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(process.StderrFd(), buffer, sizeof buffer);
        if (n <= 0) break;
        ran.err.append(buffer, static_cast<std::size_t>(n));
    }
    auto code = process.Wait(limit);
    if (!code) {
        process.Terminate(137);
        ran.exitCode = -2;
        return ran;
    }
    ran.exitCode = *code;
    return ran;
}

}  // namespace korvane::test
