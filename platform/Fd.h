#pragma once
// File descriptors for the platform layer's own use: one owner that closes,
// and write/read loops that survive signals and short transfers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Close(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() noexcept;
    // Closes now; returns the errno of close (0 when fine or already closed).
    int Close() noexcept;

private:
    int fd_ = -1;
};

// Writes everything; returns 0 or the errno of the failing write.
int WriteAll(int fd, std::string_view data);
// Reads exactly out.size() bytes at offset; returns 0, the errno, or -1 when
// the file ended first.
int ReadExactAt(int fd, std::span<std::uint8_t> out, std::uint64_t offset);
// Reads to the end into out; returns 0, -1 when more than maxBytes follow, or
// the errno of the failing read.
int ReadAllBounded(int fd, std::uintmax_t maxBytes, std::string& out);
// fsync of the folder that holds an entry, so a rename or create survives a crash.
int SyncFolder(const char* folder);

}  // namespace korvane::platform
