/*
 * Reads and replaces files inside a working folder that belongs only to one user. The folder is
 * opened once as a descriptor, and every name is resolved against that descriptor, so a later swap
 * of the path cannot redirect reads or writes. Open refuses a folder reached through a link, one
 * not owned by the given uid, or one whose mode is not exactly 0700. EntryName keeps every name a
 * single entry of it. Replace writes the content to a new file, hands it to the owner, flushes it
 * and renames it over the name, so a reader sees either the old file or the new one.
 */
#include "platform/OwnedFolder.h"

#include "common/Errors.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotWritten = "Nie zapisano pliku ";
constexpr std::string_view kNotRead = "Nie odczytano pliku ";

[[noreturn]] void Fail(std::string_view what, const fs::path& path, int error) {
    throw SetupError(std::string(what) + path.string() + ": " + SystemErrorText(error));
}

// A plain name inside the folder: never a path that could lead out of it.
std::string EntryName(std::string_view name) {
    // "." and ".." name the folder or its parent, never a file in it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw SetupError("Niedozwolona nazwa pliku w katalogu roboczym: " + std::string(name));
    }
    return std::string(name);
}

// The whole path without any link (openat2); an older kernel refuses only a
// link in the last place, and the owner check below still holds.
int OpenFolderNoLinks(const fs::path& path) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // RESOLVE_NO_MAGICLINKS also refuses /proc-style magic links anywhere on the path.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) return ::open(path.c_str(), static_cast<int>(how.flags));
    return static_cast<int>(fd);
}

}  // namespace

OwnedFolder OwnedFolder::Open(const fs::path& path, unsigned ownerUid) {
    const std::string refused = "Katalog roboczy " + path.string();
    UniqueFd fd(OpenFolderNoLinks(path));
    if (!fd.Valid()) {
        // ELOOP comes from a link, ENOTDIR from something that is not a folder; both get the same
        // refusal.
        if (errno == ELOOP || errno == ENOTDIR) throw SetupError(refused + " jest dowiązaniem lub nie jest katalogiem.");
        Fail("Nie otwarto katalogu roboczego ", path, errno);
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) Fail("Nie otwarto katalogu roboczego ", path, errno);
    // Exactly 0700: any group or other bit, or a setuid, setgid or sticky bit, is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ownerUid || (info.st_mode & 07777) != 0700) {
        throw SetupError(refused + " nie należy wyłącznie do użytkownika instalacji.");
    }
    // The folder's group is kept so Replace can give new files the same owner and group.
    return OwnedFolder(std::move(fd), path, ownerUid, info.st_gid);
}

std::optional<std::string> OwnedFolder::Read(std::string_view name, std::uintmax_t maxBytes) const {
    const std::string entry = EntryName(name);
    const fs::path shown = path_ / entry;
    // O_NONBLOCK keeps a FIFO under the name from blocking the open; O_NOFOLLOW refuses a link as
    // the entry.
    UniqueFd fd(::openat(fd_.Get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno == ENOENT) return std::nullopt;
        Fail(kNotRead, shown, errno);
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) Fail(kNotRead, shown, errno);
    if (!S_ISREG(info.st_mode) || info.st_uid != uid_) {
        throw SetupError(std::string(kNotRead) + shown.string() +
                         ": to nie jest zwykły plik użytkownika instalacji.");
    }
    // The size is checked first for a quick refusal; the read itself is given the same limit in
    // case the file grows meanwhile.
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return std::nullopt;

    std::string content;
    const int error = ReadAllBounded(fd.Get(), maxBytes, content);
    // A negative result gives nothing, like an oversized file; a positive one is an error number
    // and throws.
    if (error < 0) return std::nullopt;
    if (error != 0) Fail(kNotRead, shown, error);
    return content;
}

void OwnedFolder::Replace(std::string_view name, std::string_view content, std::string_view suffix) const {
    const std::string entry = EntryName(name);
    // The temporary name is checked too, so a suffix holding '/' is refused.
    const std::string temp = EntryName(entry + std::string(suffix));
    const fs::path shown = path_ / entry;

    // An unnamed file first, so that no name in the folder ever stands for a
    // file that is not yet the owner's; file systems without O_TMPFILE get a
    // new file under the temporary name instead.
    bool unnamed = true;
    // O_TMPFILE on "." makes a file in the folder that has no name at all.
    UniqueFd fd(::openat(fd_.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        // These errors mean the kernel or file system offers no O_TMPFILE; any other error is a
        // real failure.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail(kNotWritten, shown, errno);
        unnamed = false;
        // A leftover temporary entry is removed first so the O_EXCL create can succeed.
        if (::unlinkat(fd_.Get(), temp.c_str(), 0) != 0 && errno != ENOENT) Fail(kNotWritten, shown, errno);
        fd = UniqueFd(::openat(fd_.Get(), temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) Fail(kNotWritten, shown, errno);
    }
    // The temporary name is removed on failure; an unnamed file simply vanishes when its
    // descriptor closes.
    auto fail = [&](int error) {
        if (!unnamed) ::unlinkat(fd_.Get(), temp.c_str(), 0);
        Fail(kNotWritten, shown, error);
    };
    // fchmod sets 0600 regardless of the umask.
    if (::fchmod(fd.Get(), 0600) != 0) fail(errno);
    // Root hands the file to the owner through the descriptor, before it has a name.
    if (::geteuid() != uid_ && ::fchown(fd.Get(), uid_, gid_) != 0) fail(errno);
    if (int error = WriteAll(fd.Get(), content)) fail(error);
    // Flushed before the file gets a name, so the rename never exposes unwritten content.
    if (::fsync(fd.Get()) != 0) fail(errno);
    if (unnamed) {
        // linkat through /proc/self/fd with AT_SYMLINK_FOLLOW gives the unnamed file its first
        // name.
        const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
        int linked = -1;
        // Up to three tries: an entry that reappears between unlink and link causes EEXIST and
        // another round; three losses end in failing with EEXIST.
        for (int attempt = 0; attempt < 3 && linked != 0; ++attempt) {
            // A stale or planted temporary entry is removed, never written through.
            if (::unlinkat(fd_.Get(), temp.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
            linked = ::linkat(AT_FDCWD, self.c_str(), fd_.Get(), temp.c_str(), AT_SYMLINK_FOLLOW);
            if (linked != 0 && errno != EEXIST) fail(errno);
        }
        if (linked != 0) fail(EEXIST);
        // The file now has the temporary name, so from here fail removes it.
        unnamed = false;
    }
    // Close errors are checked, since a write error may first be reported there.
    if (int error = fd.Close()) fail(error);
    // renameat replaces the entry in one step within the same folder.
    if (::renameat(fd_.Get(), temp.c_str(), fd_.Get(), entry.c_str()) != 0) fail(errno);
    // Syncing the folder makes the rename durable; EINVAL, for a folder that cannot be synced, is
    // accepted. The temporary name is already gone, so plain Fail is used.
    if (::fsync(fd_.Get()) != 0 && errno != EINVAL) Fail(kNotWritten, shown, errno);
}

bool OwnedFolder::Exists(std::string_view name) const {
    const std::string entry = EntryName(name);
    struct stat info{};
    // The entry itself is examined, so a link or any other kind of entry also counts as existing.
    return ::fstatat(fd_.Get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// An invalid name or a failed unlink is silently ignored, keeping this noexcept.
void OwnedFolder::Remove(std::string_view name) const noexcept {
    try {
        const std::string entry = EntryName(name);
        ::unlinkat(fd_.Get(), entry.c_str(), 0);
    } catch (...) {
    }
}

}  // namespace korvane::platform
