#pragma once
// The reference central platform on loopback with the build's shared demo
// release (read-only: other tests serve it at the same time), reached
// through KORVANE_NET_CONFIG (the installer's own configuration); stopped
// and removed when the object goes.
#include "platform/Process.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvane::test {

class ReferenceCentral {
public:
    // Call from SetUpTestSuite; ok() tells whether it started.
    explicit ReferenceCentral(const std::filesystem::path& work)
        : work_(work), script_(SourceDir() / "tools/demo/start-central.sh") {
        // Port 0: the platform's listener takes a free port and holds it; the
        // script reads it back into the network configuration.
        // Tied to this process: a test killed before its clean-up leaves no platform behind.
        auto ran = RunToEnd(platform::ProcessStart{
            "/bin/bash",
            {script_.string(), KORVANE_TEST_BUILD_DIR, work_.string(), "0"},
            {},
            {{"KORVANE_CENTRAL_OWNER_PID", std::to_string(platform::CurrentProcessId())},
             {"KORVANE_CENTRAL_RELEASE", KORVANE_TEST_RELEASE}}});
        started_ = ran.exitCode == 0;
        error_ = ran.err;
        if (started_) setenv("KORVANE_NET_CONFIG", (work_ / "net-config.json").c_str(), 1);
    }
    ~ReferenceCentral() {
        RunToEnd(platform::ProcessStart{"/bin/bash", {script_.string(), "--stop", work_.string()}});
        unsetenv("KORVANE_NET_CONFIG");
    }
    ReferenceCentral(const ReferenceCentral&) = delete;
    ReferenceCentral& operator=(const ReferenceCentral&) = delete;

    bool ok() const { return started_; }
    const std::string& error() const { return error_; }
    // The requests the platform received, one JSON line each.
    std::string Journal() const {
        std::ifstream in(work_ / "central-journal.jsonl", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static constexpr const char* kSchoolKey = "KORVANEDEMOSZKOLA2025ABCD";
    static constexpr const char* kAdminEmail = "sekretariat@demo.korvane.pl";
    static constexpr const char* kInstallerPin = "482913";

private:
    std::filesystem::path work_;
    std::filesystem::path script_;
    bool started_ = false;
    std::string error_;
};

}  // namespace korvane::test
