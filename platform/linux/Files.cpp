#include "platform/Files.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "platform/Fd.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {
namespace {

constexpr std::string_view kNotWritten = "Nie zapisano pliku ";
constexpr std::string_view kNotRead = "Nie odczytano pliku ";
constexpr std::string_view kFolderNotCreated = "Nie utworzono folderu ";

[[noreturn]] void Fail(std::string_view what, const fs::path& path, int error) {
    throw SetupError(std::string(what) + path.string() + ": " + SystemErrorText(error));
}

fs::path FolderOf(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Opens, writes and fsyncs a new file; the caller has chosen the flags.
// Returns 0 or the errno; the file is removed again when writing failed.
// The mode (when given), the content and an fsync, on a file just opened.
int FillAndSync(int fd, std::string_view content, std::optional<unsigned> exactMode) {
    if (exactMode && ::fchmod(fd, *exactMode) != 0) return errno;
    if (int error = WriteAll(fd, content)) return error;
    return ::fsync(fd) != 0 ? errno : 0;
}

int WriteNewFile(const fs::path& path, std::string_view content, int flags, unsigned mode,
                 std::optional<unsigned> exactMode) {
    UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.Valid()) return errno;
    int error = FillAndSync(fd.Get(), content, exactMode);
    if (int closed = fd.Close(); error == 0) error = closed;
    if (error != 0) ::unlink(path.c_str());
    return error;
}

// An unnamed file in the target's folder, written and synced whole, then
// given its name only when nothing stands there: a run killed at any moment
// leaves no file or the whole one, never an empty or cut record.
// std::nullopt where that cannot be done (a file system without unnamed
// files, no /proc to name the descriptor by): the caller creates the name.
std::optional<int> WriteWholeNewFile(const fs::path& path, std::string_view content, unsigned mode) {
    UniqueFd fd(::open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!fd.Valid()) {
        if (errno == EOPNOTSUPP || errno == EISDIR) return std::nullopt;
        return errno;
    }
    if (int error = FillAndSync(fd.Get(), content, mode)) return error;
    const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // The folder was opened above: a missing name here is /proc's.
        if (errno == ENOENT) return std::nullopt;
        return errno;
    }
    return 0;
}

}  // namespace

void WriteFileAtomic(const fs::path& path, std::string_view content, std::string_view suffix) {
    if (suffix.empty()) {
        throw SetupError(std::string(kNotWritten) + path.string() + ": brak nazwy pliku tymczasowego.");
    }
    const fs::path sibling(path.native() + std::string(suffix));
    // Only our own file keeps its mode, and never a set-id or sticky bit:
    // a mode planted by someone else must not come back on a file we own.
    std::optional<unsigned> keepMode;
    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && existing.st_uid == ::geteuid()) {
        keepMode = existing.st_mode & 0777;
    }

    // A stale sibling (even a planted link) is removed, never written through.
    if (::unlink(sibling.c_str()) != 0 && errno != ENOENT) Fail(kNotWritten, path, errno);
    if (int error = WriteNewFile(sibling, content, O_CREAT | O_EXCL, 0644, keepMode)) Fail(kNotWritten, path, error);
    if (::rename(sibling.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(sibling.c_str());
        Fail(kNotWritten, path, error);
    }
    if (int error = SyncFolder(FolderOf(path).c_str())) Fail(kNotWritten, path, error);
}

bool CreateFileExclusive(const fs::path& path, std::string_view content, unsigned mode) {
    const std::optional<int> whole = WriteWholeNewFile(path, content, mode & 07777);
    int error = whole ? *whole : WriteNewFile(path, content, O_CREAT | O_EXCL, mode & 07777, mode & 07777);
    if (error == EEXIST) return false;
    if (error != 0) Fail(kNotWritten, path, error);
    if ((error = SyncFolder(FolderOf(path).c_str()))) Fail(kNotWritten, path, error);
    return true;
}

bool CreateFolderExclusive(const fs::path& path, unsigned mode) {
    if (::mkdir(path.c_str(), mode & 0777) != 0) {
        if (errno == EEXIST) return false;
        Fail(kFolderNotCreated, path, errno);
    }
    // The umask may have taken bits away; the mode is set exactly, on the
    // folder we just made and not on whatever may stand at its name now.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) Fail(kFolderNotCreated, path, errno);
    if (::fchmod(fd.Get(), mode & 0777) != 0) Fail(kFolderNotCreated, path, errno);
    if (int error = SyncFolder(FolderOf(path).c_str())) Fail(kFolderNotCreated, path, error);
    return true;
}

bool RenameNoReplace(const fs::path& from, const fs::path& to) {
    auto fail = [&](int error) -> bool {
        throw SetupError("Nie przeniesiono " + from.string() + " do " + to.string() + ": " + SystemErrorText(error));
    };
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        if (error == EEXIST) return false;
        if (error != EINVAL && error != ENOSYS) return fail(error);
        // A file system without RENAME_NOREPLACE: link refuses an existing
        // target just as atomically (files only).
        struct stat info{};
        if (::lstat(from.c_str(), &info) != 0) return fail(errno);
        if (S_ISDIR(info.st_mode)) return fail(error);
        if (::link(from.c_str(), to.c_str()) != 0) {
            if (errno == EEXIST) return false;
            return fail(errno);
        }
        if (::unlink(from.c_str()) != 0) return fail(errno);
    }
    if (int error = SyncFolder(FolderOf(to).c_str())) return fail(error);
    if (FolderOf(from) != FolderOf(to)) {
        if (int error = SyncFolder(FolderOf(from).c_str())) return fail(error);
    }
    return true;
}

void AppendFile(const fs::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid()) Fail(kNotWritten, path, errno);
    if (int error = WriteAll(fd.Get(), content)) Fail(kNotWritten, path, error);
    if (::fdatasync(fd.Get()) != 0) Fail(kNotWritten, path, errno);
    if (int error = fd.Close()) Fail(kNotWritten, path, error);
}

std::optional<std::string> ReadFileLimited(const fs::path& path, std::uintmax_t maxBytes) {
    // Non-blocking: a FIFO planted in place of a file must not hang the reader.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid()) {
        if (errno == ENOENT) return std::nullopt;
        Fail(kNotRead, path, errno);
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) Fail(kNotRead, path, errno);
    if (S_ISDIR(info.st_mode)) Fail(kNotRead, path, EISDIR);
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > maxBytes) return std::nullopt;

    std::string content;
    const int error = ReadAllBounded(fd.Get(), maxBytes, content);
    if (error < 0) return std::nullopt;
    if (error != 0) Fail(kNotRead, path, error);
    return content;
}

std::array<std::uint8_t, 32> CopyFileHashed(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!in.Valid()) Fail(kNotRead, from, errno);
    struct stat info{};
    if (::fstat(in.Get(), &info) != 0) Fail(kNotRead, from, errno);
    if (!S_ISREG(info.st_mode)) Fail(kNotRead, from, EINVAL);
    const unsigned mode = info.st_mode & 0777;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.Valid()) Fail(kNotWritten, to, errno);
    auto failOut = [&](const fs::path& which, std::string_view what, int error) {
        out.Close();
        ::unlink(to.c_str());
        Fail(what, which, error);
    };
    if (::fchmod(out.Get(), mode) != 0) failOut(to, kNotWritten, errno);
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(in.Get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            failOut(from, kNotRead, errno);
        }
        if (got == 0) break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        hash.Update(chunk);
        if (int error = WriteAll(out.Get(), chunk)) failOut(to, kNotWritten, error);
    }
    if (int error = out.Close()) {
        ::unlink(to.c_str());
        Fail(kNotWritten, to, error);
    }
    return hash.Final();
}

void SyncFileSystem(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) Fail(kNotWritten, path, errno);
    if (::syncfs(fd.Get()) != 0) Fail(kNotWritten, path, errno);
}

namespace {

FileIdentity IdentityOf(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::uint64_t>(info.st_size),
                        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileIdentity> IdentityOfFile(const fs::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return IdentityOf(info);
}

std::optional<HashedFile> HashFileNoLink(const fs::path& path) {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!in.Valid()) Fail(kNotRead, path, errno);
    struct stat before{};
    if (::fstat(in.Get(), &before) != 0) Fail(kNotRead, path, errno);
    if (!S_ISREG(before.st_mode)) Fail(kNotRead, path, EINVAL);
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.Get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            Fail(kNotRead, path, errno);
        }
        if (got == 0) break;
        hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    struct stat after{};
    if (::fstat(in.Get(), &after) != 0) Fail(kNotRead, path, errno);
    if (!(IdentityOf(before) == IdentityOf(after))) return std::nullopt;
    return HashedFile{hash.Final(), IdentityOf(after)};
}

void CreatePrivateFolder(const fs::path& path) {
    CreateDirectoriesNoLinks(path, 0700);
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) Fail(kFolderNotCreated, path, errno);
    if (!S_ISDIR(info.st_mode)) Fail(kFolderNotCreated, path, ENOTDIR);
    if (info.st_uid != ::geteuid()) Fail(kFolderNotCreated, path, EPERM);
    if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) Fail(kFolderNotCreated, path, errno);
}

void ProtectForEveryoneToRead(const fs::path& path) {
    constexpr std::string_view kNotProtected = "Nie zabezpieczono ";
    if (FirstSymlinkInChain(path)) Fail(kNotProtected, path, ELOOP);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid()) Fail(kNotProtected, path, errno);
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) Fail(kNotProtected, path, errno);
    if (!S_ISDIR(info.st_mode) && !(S_ISREG(info.st_mode) && info.st_nlink == 1)) Fail(kNotProtected, path, EINVAL);
    if (::fchown(fd.Get(), 0, 0) != 0) Fail(kNotProtected, path, errno);
    if (::fchmod(fd.Get(), S_ISDIR(info.st_mode) ? 0755 : 0644) != 0) Fail(kNotProtected, path, errno);
}

std::optional<FileLock> FileLock::TryTake(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd.Valid()) Fail(kNotWritten, path, errno);
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) Fail(kNotWritten, path, errno);
    if (!S_ISREG(info.st_mode)) Fail(kNotWritten, path, EINVAL);
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::nullopt;
        Fail(kNotWritten, path, errno);
    }
    return FileLock(std::move(fd));
}

bool IsSymlink(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::optional<fs::path> FirstSymlinkInChain(const fs::path& path) {
    fs::path current;
    for (const fs::path& part : path) {
        if (part.empty()) continue;  // trailing separator
        current /= part;
        struct stat info{};
        if (::lstat(current.c_str(), &info) != 0) return std::nullopt;  // nothing further exists
        if (S_ISLNK(info.st_mode)) return current;
    }
    return std::nullopt;
}

void CreateDirectoriesNoLinks(const fs::path& path) { CreateDirectoriesNoLinks(path, 0755); }

void CreateDirectoriesNoLinks(const fs::path& path, unsigned mode) {
    fs::path current;
    for (const fs::path& part : path) {
        if (part.empty()) continue;
        current /= part;
        struct stat info{};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) Fail(kFolderNotCreated, path, errno);
            if (::mkdir(current.c_str(), mode & 07777) != 0 && errno != EEXIST) Fail(kFolderNotCreated, path, errno);
            if (::lstat(current.c_str(), &info) != 0) Fail(kFolderNotCreated, path, errno);
        }
        if (S_ISLNK(info.st_mode)) {
            throw SetupError(std::string(kFolderNotCreated) + path.string() + ": " + current.string() +
                             " jest dowiązaniem symbolicznym.");
        }
        if (!S_ISDIR(info.st_mode)) Fail(kFolderNotCreated, path, ENOTDIR);
    }
}

namespace {

// A folder only root can change: root's, and writable by nobody else unless
// the sticky bit keeps others from renaming what root put in it.
bool RootOnlyEntry(const struct stat& info) {
    if (info.st_uid != 0) return false;
    if (S_ISLNK(info.st_mode)) return true;  // its folder decides who may replace it
    if ((info.st_mode & 022) == 0) return true;
    return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

bool RootOnlyChain(const fs::path& path) {
    fs::path current = "/";
    struct stat info{};
    if (::lstat(current.c_str(), &info) != 0 || !RootOnlyEntry(info)) return false;
    for (const fs::path& part : path.relative_path()) {
        if (part.empty()) continue;
        current /= part;
        if (::lstat(current.c_str(), &info) != 0 || !RootOnlyEntry(info)) return false;
    }
    // The last entry itself: a sticky bit does not protect what is inside it.
    return S_ISLNK(info.st_mode) || (info.st_mode & 022) == 0;
}

}  // namespace

bool OnlyRootCanChange(const fs::path& path) {
    if (!path.is_absolute()) return false;
    // The path as written (its links included) and the place it leads to.
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return !ec && RootOnlyChain(path.lexically_normal()) && RootOnlyChain(resolved);
}

}  // namespace korvane::platform
