#pragma once
// Network namespaces for tests: unique names, so parallel tests never meet,
// and removed when their owner ends, also after a failed assertion.
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "tests/support/Facility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::test {

struct CommandResult {
    int exitCode = -1;
    std::string out;  // standard output, then standard error
};

inline CommandResult RunCommand(const std::vector<std::string>& args,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    platform::ProcessStart start;
    start.program = args.front();
    start.args.assign(args.begin() + 1, args.end());
    start.pipeStdout = true;
    start.pipeStderr = true;
    platform::Process process = platform::Process::Start(start);
    platform::ProcessOutput output = process.ReadOutput(1 << 16, limit);
    auto code = process.Wait(limit);
    if (!code) process.Terminate(124);
    return {code.value_or(124), output.out + output.err};
}

// For ASSERT: a command that must succeed, named with what it said.
inline void MustRun(const std::vector<std::string>& args) {
    CommandResult result = RunCommand(args);
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    ASSERT_EQ(result.exitCode, 0) << line << ": " << result.out;
}

// A name prefix unique to this test process (interface names stay within
// the kernel's 15 characters when the prefix is short).
inline std::string UniqueNetnsTag(std::string_view prefix) {
    return std::string(prefix) + std::to_string(platform::CurrentProcessId() % 100000);
}

// Why namespaces cannot be made here, empty when they can.
inline std::string NetnsUnavailable() {
    if (platform::CurrentUserId() != 0) return "network namespaces need root";
    if (!platform::FindProgram("ip")) return "no ip program";
    return {};
}

// The namespaces one fixture made; all removed with it.
class NetnsSet {
public:
    NetnsSet() = default;
    NetnsSet(const NetnsSet&) = delete;
    NetnsSet& operator=(const NetnsSet&) = delete;
    ~NetnsSet() { RemoveAll(); }

    // False when `ip netns add` fails (the facility is missing); a left-over
    // namespace of the same name from a killed run is removed first.
    bool Add(const std::string& name) {
        RunCommand({"ip", "netns", "del", name});
        if (RunCommand({"ip", "netns", "add", name}).exitCode != 0) return false;
        names_.push_back(name);
        return true;
    }

    void RemoveAll() {
        for (const auto& name : names_) RunCommand({"ip", "netns", "del", name});
        names_.clear();
    }

private:
    std::vector<std::string> names_;
};

// Starts `command` inside namespace `ns` and waits for its "ready" line.
inline void StartReadyInNetns(const std::string& ns, const std::vector<std::string>& command,
                              platform::Process& process) {
    using namespace std::chrono_literals;
    platform::ProcessStart start;
    start.program = "ip";
    start.args = {"netns", "exec", ns};
    start.args.insert(start.args.end(), command.begin(), command.end());
    start.pipeStdout = true;
    process = platform::Process::Start(start);
    std::string said;
    for (int i = 0; i < 100 && said.find('\n') == std::string::npos && process.StdoutFd() >= 0; ++i)
        said += process.ReadOutput(256, 100ms).out;
    ASSERT_EQ(said, "ready\n");
}

}  // namespace korvane::test

// Ends the test (skip, or failure on CI as root) when namespaces cannot be made.
#define KORVANE_NEED_NETNS(set, name)                                                    \
    do {                                                                                 \
        const std::string korvaneWhyNot = ::korvane::test::NetnsUnavailable();           \
        KORVANE_NEED_FACILITY(korvaneWhyNot.empty(), korvaneWhyNot);                     \
        KORVANE_NEED_FACILITY((set).Add(name), std::string("ip netns is unavailable"));  \
    } while (false)
