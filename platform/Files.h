#pragma once
// File operations that keep readers from ever seeing a partial file, and
// refusal of symbolic links wherever the system refuses reparse points.
#include "platform/Fd.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

namespace fs = std::filesystem;

// Writes a sibling (path + suffix), fsyncs it, renames it over path and
// fsyncs the folder. A replaced file of our own keeps its mode (without
// set-id and sticky bits); anything else gets 0644.
// Throws SetupError; the sibling is removed on failure.
void WriteFileAtomic(const fs::path& path, std::string_view content, std::string_view suffix = ".tmp");
// Creates the file only when it does not exist (no link followed), with
// exactly mode (the umask does not apply), written and fsynced before it
// gets its name, so that a kill never leaves an empty or cut file there.
// Returns false when it exists; throws SetupError on other failures.
bool CreateFileExclusive(const fs::path& path, std::string_view content, unsigned mode = 0644);
// mkdir with exactly mode (the umask does not apply). False when something
// already stands at path; throws SetupError on other failures.
bool CreateFolderExclusive(const fs::path& path, unsigned mode);
// rename without replacing (renameat2 RENAME_NOREPLACE). False when the
// target exists; throws SetupError on other failures.
bool RenameNoReplace(const fs::path& from, const fs::path& to);
// Appends with write-through; the file is opened without following a link.
void AppendFile(const fs::path& path, std::string_view content);
// Reads the whole file, refusing one larger than maxBytes (nothing then).
// Nothing as well when the file does not exist; a file that exists but
// cannot be read (a link, no permission, an I/O error) throws SetupError.
std::optional<std::string> ReadFileLimited(const fs::path& path, std::uintmax_t maxBytes);

// Copies a regular file to a new file (created exclusively; neither end may
// be a link), keeping the permission bits without set-uid, set-gid or sticky,
// and returns the SHA-256 of the bytes written. Not synced: callers flush a
// whole batch with SyncFileSystem. Throws SetupError; a partial copy is removed.
std::array<std::uint8_t, 32> CopyFileHashed(const fs::path& from, const fs::path& to);
// Flushes every pending write of the file system that holds path (syncfs).
void SyncFileSystem(const fs::path& path);

// What tells one content of a file from a later one: the same inode with the
// same size and change time (any write, truncation or chmod moves it, at the
// kernel clock's coarse resolution of a few milliseconds).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t changeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
// lstat: nothing when absent or not a regular file (a link is not followed).
std::optional<FileIdentity> IdentityOfFile(const fs::path& path);
// The SHA-256 of a regular file read through one descriptor opened without
// following a link, with the identity of the content read (nothing when the
// file changed while it was read). Throws SetupError when it cannot be read.
struct HashedFile {
    std::array<std::uint8_t, 32> sha256{};
    FileIdentity identity;
};
std::optional<HashedFile> HashFileNoLink(const fs::path& path);

bool IsSymlink(const fs::path& path);  // lstat; false when absent
// The first existing component of path (from the root down) that is a
// symbolic link, if any.
std::optional<fs::path> FirstSymlinkInChain(const fs::path& path);
// create_directories that refuses to pass through a symbolic link.
void CreateDirectoriesNoLinks(const fs::path& path);
// The same; the folders it creates get mode (the umask applies).
void CreateDirectoriesNoLinks(const fs::path& path, unsigned mode);

// Removes path and everything below it through descriptors: no link is
// followed at any depth, so a tree that another account can change (a
// service's own data) never leads the removal elsewhere. path's own folder
// must be one only root changes. Absent is fine; throws SetupError.
void RemoveTreeNoLinks(const fs::path& path);

// True when nobody but root can change what path leads to: every folder on
// the way (as written and after its links) and the entry itself belong to
// root and are writable by nobody else (a sticky folder such as /tmp counts,
// since only root may rename root's entries in it).
bool OnlyRootCanChange(const fs::path& path);

// A folder only its owner (the effective user; root for the state folder)
// may enter: created through no link, mode 0700. An existing folder of
// another owner is refused; one that others may enter is closed.
void CreatePrivateFolder(const fs::path& path);

// Only root may change it, everyone may read it (the access list
// "Administrators and SYSTEM: full control, Users: read and execute",
// inheriting nothing): an existing folder or file becomes root:root with
// mode 0755 (folder) or 0644 (file), set through the opened entry. A link,
// anything else, or a file with more than one name (a hard link could hand
// someone else's file to root) is refused. Throws SetupError.
void ProtectForEveryoneToRead(const fs::path& path);

// An exclusive lock on a lock file (flock), taken without waiting: a second
// holder, in this process or another, is refused at once. The file is
// created when missing and never followed when it is a link. Released when
// the object goes.
class FileLock {
public:
    // Nothing when someone else holds it; throws SetupError on other failures.
    static std::optional<FileLock> TryTake(const fs::path& path);
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace korvane::platform
