#pragma once
// A file written block by block as its data arrives (downloads): created
// exclusively without following a link, emptied on demand, and synced to
// the disk before it is closed, so a later rename never publishes a file
// whose bytes a crash could still lose.
#include "platform/Fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace korvane::platform {

class StreamFile {
public:
    // Nothing when something exists at path (a link included); throws
    // SetupError on other failures. The mode is exact (no umask).
    static std::optional<StreamFile> CreateExclusive(const std::filesystem::path& path, unsigned mode = 0644);

    StreamFile(StreamFile&&) noexcept = default;
    StreamFile& operator=(StreamFile&&) noexcept = default;
    ~StreamFile() = default;  // closes without syncing

    // Each throws SetupError naming the file.
    void Write(std::span<const std::uint8_t> data);
    void Truncate();      // empties the file; the next write starts at 0
    void SyncAndClose();  // fsync, then close

    std::uint64_t Size() const { return size_; }

private:
    StreamFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

}  // namespace korvane::platform
