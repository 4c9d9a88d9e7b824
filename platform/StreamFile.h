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
#include <string>

namespace korvane {
class Sha256;
}

namespace korvane::platform {

class StreamFile {
public:
    // Nothing when something exists at path (a link included); throws
    // SetupError on other failures. The mode is exact (no umask).
    static std::optional<StreamFile> CreateExclusive(const std::filesystem::path& path, unsigned mode = 0644);

    // A kept partial download, to be continued: a regular file with one
    // name, owned by this process's user, opened without following a link.
    // Nothing when no such file is there; throws SetupError on other
    // failures. The size is the file's current length.
    static std::optional<StreamFile> OpenExisting(const std::filesystem::path& path);

    StreamFile(StreamFile&&) noexcept = default;
    StreamFile& operator=(StreamFile&&) noexcept = default;
    ~StreamFile() = default;  // closes without syncing

    // Each throws SetupError naming the file.
    void Write(std::span<const std::uint8_t> data);
    void Truncate();      // empties the file; the next write starts at 0
    void TruncateTo(std::uint64_t size);  // keeps the first size bytes; writes go on there
    // An exclusive lock on the file for as long as it is open, taken without
    // waiting: false when another descriptor holds it (another download).
    bool TryLock();
    void SyncAndClose();  // fsync, then close
    void Sync();          // fsync, the file stays open

    // SHA-256 (lower-case hex) of the bytes written, read back through the
    // descriptor: a file swapped in under the name is not what is hashed.
    std::string Sha256Hex() const;
    // Feeds the first size bytes (fewer when the file is shorter) into hash.
    void HashFirst(std::uint64_t size, Sha256& hash) const;
    // Renames the file to target without replacing anything and closes it;
    // false when target exists. What arrives at target must be this very
    // file: another one swapped in under the name is removed again and the
    // move fails with SetupError.
    bool PublishNoReplace(const std::filesystem::path& target);

    std::uint64_t Size() const { return size_; }

private:
    StreamFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

// Size and SHA-256 of a regular file, read through one descriptor opened
// without following a link; nothing when nothing, a link or no regular file
// is there. Throws SetupError when reading fails.
std::optional<FileDigest> DigestRegularFile(const std::filesystem::path& path);

// A file that is checked and then used through one descriptor, so the bytes
// used are the bytes hashed: a name swapped after the check changes nothing.
// Opened without following a link or waiting on a FIFO. When root opens a
// file that someone else could still write in place (not root's, writable by
// others, or on a user's FUSE mount), its bytes are first copied into an
// unnamed file of root's own and everything is read from that copy.
class HeldFile {
public:
    // Nothing when nothing, a link or no regular file is there. Throws
    // SetupError when reading or copying fails.
    static std::optional<HeldFile> Open(const std::filesystem::path& path);

    HeldFile(HeldFile&&) noexcept = default;
    HeldFile& operator=(HeldFile&&) noexcept = default;

    const FileDigest& Digest() const { return digest_; }
    // A second descriptor of the same open file, positioned at its start,
    // for a reader that takes a descriptor of its own (and closes it).
    UniqueFd Duplicate() const;
    const std::filesystem::path& Path() const { return path_; }

private:
    HeldFile(UniqueFd fd, std::filesystem::path path, FileDigest digest)
        : fd_(std::move(fd)), path_(std::move(path)), digest_(std::move(digest)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
    FileDigest digest_;
};

}  // namespace korvane::platform
