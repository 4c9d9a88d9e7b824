/*
 * Moves data between this process and a child's standard streams, in one poll loop, until the
 * streams close or a deadline passes. Standard output is handed to a sink chunk by chunk. Standard
 * input comes from a source, which is asked for a new chunk only once the previous chunk is fully
 * written. Standard error is kept up to a byte limit in both directions. StreamProcessInput blocks
 * SIGPIPE around the loop, so a child that closes its input shows up as inputRefused.
 */
#include "platform/ProcessStream.h"

#include "common/Errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace korvane::platform {
namespace {

using Clock = std::chrono::steady_clock;
// Size of the read buffer, and the most that each call to the source is asked for.
constexpr std::size_t kChunk = 256 * 1024;

// The wait is capped at 250 ms, so a poll never sleeps much past the deadline. For example, 900 ms
// left gives 250, and a passed deadline gives 0, so poll returns at once.
int LeftMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 250));
}

// With the descriptors non-blocking, a read or write never stalls the loop; only poll waits.
void NonBlocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; false at the end of the stream.
bool ReadSome(int fd, std::vector<std::uint8_t>& buffer, std::size_t& got) {
    // EAGAIN (nothing to read yet) counts as open with got 0. Any other error counts as the end,
    // the same as a read of 0 bytes.
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            got = 0;
            return true;
        }
        return false;
    }
}

StreamOutcome Pump(Process& process, const std::function<void(std::span<const std::uint8_t>)>* sink,
                   const std::function<std::size_t(std::span<std::uint8_t>)>* source, std::size_t maxErrorBytes,
                   std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    StreamOutcome outcome;
    const int out = process.StdoutFd(), err = process.StderrFd();
    // Standard input is driven only when there is a source; -1 keeps it out of the poll set.
    int in = source ? process.StdinFd() : -1;
    NonBlocking(out);
    NonBlocking(err);
    NonBlocking(in);
    // The tool runs up to a megabyte ahead while a chunk is compressed or
    // hashed here, instead of waiting on a 64 KiB pipe.
    for (int fd : {sink ? out : -1, in}) {
        if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    }
    bool outOpen = out >= 0, errOpen = err >= 0;
    std::vector<std::uint8_t> buffer(kChunk), pending;
    std::size_t pendingAt = 0;
    bool sourceDone = source == nullptr;
    while (outOpen || errOpen || in >= 0) {
        // On timeout, complete stays false, and the error output gathered so far is returned.
        if (Clock::now() >= deadline) return outcome;
        // A source that returns 0 marks the end of input.
        if (in >= 0 && pendingAt == pending.size() && !sourceDone) {
            pending.resize(kChunk);
            std::size_t n = (*source)(pending);
            pending.resize(n);
            pendingAt = 0;
            if (n == 0) sourceDone = true;
        }
        // Closing standard input after the last byte lets the child see the end of its input.
        if (in >= 0 && sourceDone && pendingAt == pending.size()) {
            process.CloseStdin();
            in = -1;
        }
        pollfd fds[3];
        int count = 0;
        if (outOpen) fds[count++] = {out, POLLIN, 0};
        if (errOpen) fds[count++] = {err, POLLIN, 0};
        if (in >= 0) fds[count++] = {in, POLLOUT, 0};
        // Standard input may just have been closed above while both output streams were already
        // done.
        if (count == 0) break;
        int rc = ::poll(fds, static_cast<nfds_t>(count), LeftMs(deadline));
        if (rc < 0 && errno != EINTR) throw SetupError(std::string("poll: ") + std::strerror(errno));
        // A poll timeout (0) and EINTR both go back to the deadline check.
        if (rc <= 0) continue;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in) {
                // POLLERR or POLLHUP on the write end means the child's reading end is gone.
                if (fds[i].revents & (POLLERR | POLLHUP)) {
                    outcome.inputRefused = true;
                    process.CloseStdin();
                    in = -1;
                    continue;
                }
                // A partial write moves pendingAt forward; the rest goes out on a later POLLOUT.
                ssize_t n = ::write(in, pending.data() + pendingAt, pending.size() - pendingAt);
                if (n > 0) pendingAt += static_cast<std::size_t>(n);
                else if (n < 0 && errno == EPIPE) {
                    outcome.inputRefused = true;
                    process.CloseStdin();
                    in = -1;
                }
                continue;
            }
            std::size_t got = 0;
            const bool open = ReadSome(fds[i].fd, buffer, got);
            if (fds[i].fd == out) {
                if (got && sink) (*sink)(std::span<const std::uint8_t>(buffer.data(), got));
                if (!open) outOpen = false;
            } else {
                // For example, a limit of 4096 with 4000 bytes kept takes at most 96 more bytes.
                // The rest is still read and dropped, so the child never blocks on a full error
                // pipe.
                const std::size_t room = maxErrorBytes > outcome.errorOutput.size() ? maxErrorBytes - outcome.errorOutput.size() : 0;
                outcome.errorOutput.append(reinterpret_cast<const char*>(buffer.data()), std::min(got, room));
                if (!open) errOpen = false;
            }
        }
    }
    // Reached only when every stream has ended before the deadline.
    outcome.complete = true;
    return outcome;
}

}  // namespace

StreamOutcome StreamProcessOutput(Process& process, const std::function<void(std::span<const std::uint8_t>)>& sink,
                                  std::size_t maxErrorBytes, std::chrono::milliseconds timeout) {
    return Pump(process, &sink, nullptr, maxErrorBytes, timeout);
}

StreamOutcome StreamProcessInput(Process& process, const std::function<std::size_t(std::span<std::uint8_t>)>& source,
                                 std::size_t maxErrorBytes, std::chrono::milliseconds timeout) {
    // A child that stops reading raises SIGPIPE in this thread: blocked while
    // the pump runs and taken off the pending set before the mask returns.
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigpending(&pending);
    // Records whether a SIGPIPE was already pending, so the destructor removes only one raised
    // during the pump.
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    struct Restore {
        sigset_t& pipeOnly;
        sigset_t& previous;
        bool pendingBefore;
        ~Restore() {
            sigset_t now;
            sigpending(&now);
            // sigtimedwait with a zero timeout takes the pending SIGPIPE off without waiting.
            // Without this, restoring the old mask would deliver it.
            if (!pendingBefore && sigismember(&now, SIGPIPE) == 1) {
                timespec zero{};
                while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
    } restore{pipeOnly, previous, pendingBefore};
    return Pump(process, nullptr, &source, maxErrorBytes, timeout);
}

}  // namespace korvane::platform
