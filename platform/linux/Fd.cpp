/*
 * Owns one descriptor per UniqueFd and wraps write, pread, read and fsync loops that retry after
 * EINTR and return 0 or an errno, and -1 where data ends early or passes a limit.
 */
#include "platform/Fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvane::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // Closes the old descriptor first so it does not leak; the moved-from object is left
        // holding -1.
        Close();
        fd_ = other.Release();
    }
    return *this;
}

int UniqueFd::Release() noexcept { return std::exchange(fd_, -1); }

int UniqueFd::Close() noexcept {
    if (fd_ < 0) return 0;
    // Linux frees the descriptor even when close fails, so no retry.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// pread leaves the file offset alone; a file shorter than offset plus the span gives -1.
int ReadExactAt(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return -1;
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

int SyncFolder(const char* folder) {
    UniqueFd dir(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return errno;
    // EINVAL means this file system cannot sync folders, which is not treated as a failure.
    if (::fsync(dir.Get()) != 0 && errno != EINVAL) return errno;
    return dir.Close();
}

int ReadAllBounded(int fd, std::uintmax_t maxBytes, std::string& out) {
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        // Written so it cannot wrap, since out.size() never exceeds maxBytes: with 10 allowed and
        // 8 held, a 3-byte read returns -1.
        if (static_cast<std::uintmax_t>(got) > maxBytes - out.size()) return -1;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace korvane::platform
