/*
 * Reads once from a descriptor after poll reports it ready, giving up when a timeout passes. A
 * negative timeout waits without limit. Otherwise each pass recomputes the wait from a
 * steady-clock deadline, so polls cut short by signals do not stretch the total wait. The result
 * is nullopt on timeout and otherwise the byte count, which is 0 at end of input; other failures
 * throw SetupError.
 */
#include "platform/PipeRead.h"

#include "common/Errors.h"
#include "platform/SystemInfo.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace korvane::platform {

std::optional<std::size_t> ReadPipeWithin(int fd, std::span<std::uint8_t> out, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = timeout.count() >= 0;
    const auto deadline = Clock::now() + (bounded ? timeout : std::chrono::milliseconds(0));
    for (;;) {
        int wait = -1;
        if (bounded) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Clamping turns a passed deadline into 0, so poll returns at once, and keeps a very
            // long timeout within int range.
            wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw SetupError("Nie odczytano potoku: " + SystemErrorText(errno));
        }
        if (ready == 0) {
            if (bounded && Clock::now() >= deadline) return std::nullopt;
            continue;
        }
        ssize_t got = ::read(fd, out.data(), out.size());
        if (got < 0) {
            // EAGAIN is retried through poll, which covers a non-blocking descriptor whose data
            // another reader took first.
            if (errno == EINTR || errno == EAGAIN) continue;
            throw SetupError("Nie odczytano potoku: " + SystemErrorText(errno));
        }
        return static_cast<std::size_t>(got);
    }
}

}  // namespace korvane::platform
