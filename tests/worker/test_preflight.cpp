/*
 * Checks that the native runtime preflight passes at most once per process: a failed worker start
 * records a worker-not-started stage and leaves no pass, the next call launches the worker and
 * logs a PASS with bits and elapsed time, and any later call only writes a cached line. The check
 * counts stage lines in the startup log, and also requires that no preflight folder is left in the
 * temporary folder.
 */
#include "common/Errors.h"
#include "tests/support/TempRoot.h"
#include "worker/uSetupPreflight.h"
#include "worker/uSetupProcess.h"
#include "worker/uSetupStartupLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Searching again from at + 1 also counts overlapping matches, so "aa" is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One process-wide pass: the first call starts a worker, the second writes
// only the cached line. A failed worker start before it leaves no pass.
TEST(Preflight, FailsWithoutWorkerThenPassesOnceThenCaches) {
    test::TempRoot root;
    SetWorkerExecutable(root.Path() / "missing.exe");
    // No pass is recorded here, so the next call still has to launch a worker.
    EXPECT_THROW(RunNativePreflight(), ESetupWorkerNotStarted);

    SetWorkerExecutable(test::InstallerExecutable());
    RunNativePreflight();
    RunNativePreflight();
    // Resets the process-wide worker path so later tests do not inherit the installer.
    SetWorkerExecutable({});

    const std::string log = Read(StartupLogPath());
    EXPECT_EQ(Count(log, "stage=worker-not-started"), 1u) << log;
    EXPECT_EQ(Count(log, "stage=worker-launch"), 1u) << log;
    EXPECT_EQ(Count(log, "stage=native-runtime-preflight PASS; bits=64; elapsed_ms="), 1u) << log;
    EXPECT_EQ(Count(log, "stage=native-runtime-cached PASS; this SETUP process"), 1u) << log;
    std::error_code ec;
    // The error_code overload skips the loop when Temp does not exist, instead of throwing.
    for (const auto& entry : fs::directory_iterator(root.Path() / "Temp", ec)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("KorvaneSETUP-preflight-")) << entry.path();
    }
}

}  // namespace
}  // namespace korvane
