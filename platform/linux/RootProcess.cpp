#include "platform/RootProcess.h"

#include "common/Errors.h"
#include "platform/SystemInfo.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace korvane::platform {
namespace {

struct Limit {
    int resource;
    const char* name;
    rlim_t soft;
    rlim_t hard;
};

// The fixed value; where root may not raise a hard limit (a container
// without CAP_SYS_RESOURCE), the soft limit goes as far as the hard one
// allows. Lowering (no core file) never fails.
void SetLimit(const Limit& limit) {
    const rlimit value{limit.soft, limit.hard};
    if (::setrlimit(limit.resource, &value) == 0) return;
    rlimit current{};
    if (errno == EPERM && ::getrlimit(limit.resource, &current) == 0) {
        const auto within = [&](rlim_t wanted) {
            if (current.rlim_max == RLIM_INFINITY) return wanted;
            return wanted == RLIM_INFINITY ? current.rlim_max : std::min(wanted, current.rlim_max);
        };
        const rlimit allowed{within(limit.soft), within(limit.hard)};
        if (::setrlimit(limit.resource, &allowed) == 0) return;
    }
    throw SetupError("Proces administratora nie ustawił limitu " + std::string(limit.name) + ": " +
                     SystemErrorText(errno));
}

// Ignored signals and the blocked mask survive execve (handlers do not): an
// ignored SIGCHLD would make every wait for a child fail, an ignored or
// blocked SIGTERM a service that cannot be stopped. Handlers installed
// before main (a sanitizer's) stay.
void DefaultSignals() {
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current{};
        // The C library's own signals refuse the query; nothing to reset there.
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) ::sigaction(signal, &plain, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void HardenRootProcess() {
    if (::geteuid() != 0) return;
    const Limit limits[] = {
        {RLIMIT_CORE, "RLIMIT_CORE", 0, 0},
        {RLIMIT_FSIZE, "RLIMIT_FSIZE", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_CPU, "RLIMIT_CPU", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_DATA, "RLIMIT_DATA", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_AS, "RLIMIT_AS", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_RSS, "RLIMIT_RSS", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_NPROC, "RLIMIT_NPROC", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_LOCKS, "RLIMIT_LOCKS", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_NOFILE, "RLIMIT_NOFILE", kRootOpenFiles, kRootOpenFiles},
        {RLIMIT_STACK, "RLIMIT_STACK", kRootStackBytes, RLIM_INFINITY},
    };
    for (const Limit& limit : limits) SetLimit(limit);
    DefaultSignals();
    // After the limits and signals, so whoever sees the umask sees them too.
    ::umask(kRootUmask);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        throw SetupError("Proces administratora nie wyłączył zrzutu pamięci: " + SystemErrorText(errno));
    }
}

}  // namespace korvane::platform
