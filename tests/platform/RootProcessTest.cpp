// A root process resets what the user who started it handed down: run in a
// forked child that first takes on what a hostile user would leave it.
#include "platform/RootProcess.h"

#include "tests/support/Facility.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace korvane::platform {
namespace {

struct Seen {
    std::uint32_t umask = 0;
    rlimit core{}, fsize{}, nofile{}, cpu{}, stack{};
    int dumpable = -1;
    bool childIgnored = true;
    bool termBlocked = true;
    bool failed = true;
};

rlimit Get(int resource) {
    rlimit value{};
    ::getrlimit(resource, &value);
    return value;
}

// What the child sees after it lowered everything a user can lower (the
// hard limits too where root may raise them again) and called
// HardenRootProcess.
Seen HardenedAfterHostileStart(bool lowerHard) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::umask(0);
        const auto lower = [lowerHard](int resource, rlim_t value) {
            rlimit limit = Get(resource);
            limit.rlim_cur = value;
            if (lowerHard) limit.rlim_max = value;
            ::setrlimit(resource, &limit);
        };
        lower(RLIMIT_NOFILE, 20);
        lower(RLIMIT_FSIZE, 1000);
        lower(RLIMIT_CPU, 1);
        rlimit core = Get(RLIMIT_CORE);
        core.rlim_cur = core.rlim_max;  // as large as the user may have it
        ::setrlimit(RLIMIT_CORE, &core);
        ::signal(SIGCHLD, SIG_IGN);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        Seen seen;
        try {
            HardenRootProcess();
            seen.failed = false;
        } catch (...) {
        }
        seen.umask = ::umask(0);
        seen.core = Get(RLIMIT_CORE);
        seen.fsize = Get(RLIMIT_FSIZE);
        seen.nofile = Get(RLIMIT_NOFILE);
        seen.cpu = Get(RLIMIT_CPU);
        seen.stack = Get(RLIMIT_STACK);
        seen.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        struct sigaction child{};
        ::sigaction(SIGCHLD, nullptr, &child);
        seen.childIgnored = child.sa_handler == SIG_IGN;
        sigset_t blocked;
        ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
        seen.termBlocked = sigismember(&blocked, SIGTERM) == 1;
        [[maybe_unused]] const auto written = ::write(pipeFds[1], &seen, sizeof seen);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    Seen seen;
    const bool complete = ::read(pipeFds[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return complete ? seen : Seen{};
}

TEST(RootProcess, ResetsWhatAHostileUserHandsDown) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root raises limits";
    const bool raise = test::CanRaiseHardLimits();
    const rlimit files = Get(RLIMIT_NOFILE);
    const Seen seen = HardenedAfterHostileStart(raise);
    ASSERT_FALSE(seen.failed);
    EXPECT_EQ(seen.umask, kRootUmask);
    EXPECT_EQ(seen.core.rlim_cur, 0u) << "no core with the process's secrets";
    EXPECT_EQ(seen.core.rlim_max, 0u);
    if (raise) {
        EXPECT_EQ(seen.fsize.rlim_cur, RLIM_INFINITY) << "no file cut short";
        EXPECT_EQ(seen.cpu.rlim_cur, RLIM_INFINITY);
        EXPECT_EQ(seen.nofile.rlim_cur, kRootOpenFiles);
        EXPECT_EQ(seen.nofile.rlim_max, kRootOpenFiles);
    } else {
        // Without CAP_SYS_RESOURCE: as far as the untouched hard limits allow.
        EXPECT_EQ(seen.fsize.rlim_cur, seen.fsize.rlim_max) << "no file cut short";
        EXPECT_EQ(seen.cpu.rlim_cur, seen.cpu.rlim_max);
        EXPECT_EQ(seen.nofile.rlim_cur, std::min<rlim_t>(kRootOpenFiles, files.rlim_max));
    }
    EXPECT_EQ(seen.stack.rlim_cur, kRootStackBytes);
    EXPECT_EQ(seen.dumpable, 0);
    EXPECT_FALSE(seen.childIgnored) << "children's exit codes are ours to read";
    EXPECT_FALSE(seen.termBlocked);
}

}  // namespace
}  // namespace korvane::platform
