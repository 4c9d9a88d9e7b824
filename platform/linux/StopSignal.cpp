/*
 * Blocks SIGTERM, SIGINT and SIGHUP on the calling thread for as long as a StopSignals object
 * lives, so that they arrive through Wait instead of through a handler; the destructor puts back
 * the mask that was in force before. Wait returns true once one of them is taken within the
 * timeout.
 */
#include "platform/StopSignal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace korvane::platform {
namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace


StopSignals::StopSignals() {
    // previous_ holds the saved mask as raw bytes, so it must be at least as large as a sigset_t.
    static_assert(sizeof(sigset_t) <= sizeof previous_);
    const sigset_t set = StopSet();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    std::memcpy(previous_, &old, sizeof old);
}

StopSignals::~StopSignals() {
    sigset_t old;
    std::memcpy(&old, previous_, sizeof old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool StopSignals::Wait(std::chrono::milliseconds timeout) {
    const sigset_t set = StopSet();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(seconds.count());
    // The remainder below one second becomes nanoseconds: 2500 ms gives tv_sec 2 and 500 × 1000000
    // = 500000000 ns.
    wait.tv_nsec = static_cast<long>((timeout - seconds).count() * 1000000);
    while (true) {
        if (sigtimedwait(&set, nullptr, &wait) > 0) return true;
        if (errno != EINTR) return false;  // EAGAIN: the time passed
    }
}

}  // namespace korvane::platform
