/*
 * Opens, hashes and writes files with guards against links, FIFOs and swapped files, and throws
 * SetupError with the path and the system's error text on failure. HeldFile::Open takes a regular
 * file and records its size and SHA-256. Under root, when others could change that file, it hashes
 * a private unnamed copy instead, so the held bytes match the digest. StreamFile creates a file or
 * reopens one owned by the effective user, and keeps size_ in step with each write.
 * PublishNoReplace moves the file to its final name only when that name is free, and then checks
 * that the same inode arrived there.
 */
#include "platform/StreamFile.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

namespace korvane::platform {
namespace {

[[noreturn]] void Fail(const std::filesystem::path& path, int error) {
    throw SetupError("Nie zapisano pliku " + path.string() + ": " + SystemErrorText(error));
}

[[noreturn]] void ReadFailed(const std::filesystem::path& path, int error) {
    throw SetupError("Nie odczytano pliku " + path.string() + ": " + SystemErrorText(error));
}

// Feeds the descriptor's content from offset 0, up to limit bytes, into hash
// (and on to copyTo when one is given); returns the count of bytes fed.
std::uint64_t HashInto(int fd, const std::filesystem::path& path, std::uint64_t limit, Sha256& hash,
                       int copyTo = -1) {
    std::array<std::uint8_t, 65536> block{};
    for (std::uint64_t offset = 0;;) {
        // want is the smaller of the block size and what the limit leaves. With limit 100000, the
        // reads ask for 65536 and then 34464. After that want is 0, so the loop ends without a
        // pread.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - offset));
        // pread reads at an explicit offset and leaves the descriptor's file position alone, so
        // hashing a StreamFile does not move where its next Write lands.
        const ssize_t got = want == 0 ? 0 : ::pread(fd, block.data(), want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            ReadFailed(path, errno);
        }
        // A return of 0 means end of file or the limit was reached. The offset returned can be
        // below the limit when the file is shorter.
        if (got == 0) return offset;
        const std::span<const std::uint8_t> bytes(block.data(), static_cast<std::size_t>(got));
        if (copyTo >= 0) {
            // A failed copy is reported against the source path as a read failure.
            if (int error = WriteAll(copyTo, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
                ReadFailed(path, error);
            }
        }
        hash.Update(bytes);
        offset += static_cast<std::uint64_t>(got);
    }
}

// Size and SHA-256 of the descriptor's whole content from offset 0, the bytes
// written on to copyTo as well when one is given.
FileDigest HashFrom(int fd, const std::filesystem::path& path, int copyTo = -1) {
    Sha256 hash;
    const std::uint64_t size = HashInto(fd, path, std::numeric_limits<std::uint64_t>::max(), hash, copyTo);
    return FileDigest{size, hash.FinalHex()};
}

// Whether anyone but root could change the file's bytes while root reads it.
bool OthersCanWrite(int fd, const struct stat& info) {
    // Any owner but root, or a group or other write bit, counts as writable by others.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
    struct statfs volume{};
    // A FUSE file system answers every read as its user's program decides.
    return ::fstatfs(fd, &volume) != 0 || volume.f_type == FUSE_SUPER_MAGIC;
}

// An unnamed file nobody else can open: in the temporary folder (O_TMPFILE
// gives it no name there), else in memory.
UniqueFd UnnamedFile(const std::filesystem::path& path) {
    // When open with O_TMPFILE fails for any reason, memfd_create is tried next. Only if both fail
    // does the call throw.
    UniqueFd fd(::open(GetKnownFolders().temp.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.Valid()) fd = UniqueFd(::memfd_create("korvane-held-file", MFD_CLOEXEC));
    if (!fd.Valid()) ReadFailed(path, errno);
    return fd;
}

// A regular file opened without following a link or waiting on a FIFO;
// nothing when nothing, a link or something else is there.
std::optional<UniqueFd> OpenRegular(const std::filesystem::path& path, struct stat& info) {
    // O_NOFOLLOW makes a link in the last component fail with ELOOP, which is returned as nothing.
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
        ReadFailed(path, errno);
    }
    if (::fstat(fd.Get(), &info) != 0) ReadFailed(path, errno);
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return fd;
}

}  // namespace

std::optional<HeldFile> HeldFile::Open(const std::filesystem::path& path) {
    struct stat info{};
    std::optional<UniqueFd> opened = OpenRegular(path, info);
    if (!opened) return std::nullopt;
    UniqueFd fd = std::move(*opened);
    if (::geteuid() == 0 && OthersCanWrite(fd.Get(), info)) {
        UniqueFd copy = UnnamedFile(path);
        // The bytes are read once and fed both to the hash and to the copy, so the digest
        // describes the copy even if the original changes afterwards. The copy's write position
        // ends at its end; Duplicate rewinds it.
        FileDigest digest = HashFrom(fd.Get(), path, copy.Get());
        return HeldFile(std::move(copy), path, std::move(digest));
    }
    FileDigest digest = HashFrom(fd.Get(), path);
    return HeldFile(std::move(fd), path, std::move(digest));
}

UniqueFd HeldFile::Duplicate() const {
    UniqueFd copy(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
    // A duplicated descriptor shares its file offset with fd_, so this seek also rewinds fd_.
    // Every duplicate starts reading at byte 0.
    if (!copy.Valid() || ::lseek(copy.Get(), 0, SEEK_SET) != 0) ReadFailed(path_, errno);
    return copy;
}

std::optional<StreamFile> StreamFile::CreateExclusive(const std::filesystem::path& path, unsigned mode) {
    // O_EXCL with O_CREAT fails with EEXIST when anything, even a dangling link, already has the
    // name; the caller gets nothing and can pick another name.
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (!fd.Valid()) {
        if (errno == EEXIST) return std::nullopt;
        Fail(path, errno);
    }
    // The umask may have cleared bits of the mode given to open: mode 0644 under umask 077 gives
    // 0600. fchmod sets the exact bits. If it fails, the new file is removed before the throw.
    if (::fchmod(fd.Get(), mode & 07777) != 0) {
        int error = errno;
        fd.Close();
        ::unlink(path.c_str());
        Fail(path, error);
    }
    return StreamFile(std::move(fd), path);
}

std::optional<StreamFile> StreamFile::OpenExisting(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
        ReadFailed(path, errno);
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) ReadFailed(path, errno);
    // Another user's file, or one that is also known under another name,
    // is not ours to continue.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid()) return std::nullopt;
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    // O_NONBLOCK only served the open. Clearing it lets later writes block normally.
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) ReadFailed(path, errno);
    StreamFile file(std::move(fd), path);
    file.size_ = static_cast<std::uint64_t>(info.st_size);
    // The position is placed at the current end, so Write appends after the size_ taken from
    // fstat.
    if (::lseek(file.fd_.Get(), info.st_size, SEEK_SET) < 0) ReadFailed(path, errno);
    return file;
}

void StreamFile::TruncateTo(std::uint64_t size) {
    if (!fd_.Valid()) Fail(path_, EBADF);
    const auto at = static_cast<off_t>(size);
    // The seek after ftruncate puts the next write at the new end; without it a shrink would leave
    // the position past the end and the next write would leave a hole.
    if (::ftruncate(fd_.Get(), at) != 0 || ::lseek(fd_.Get(), at, SEEK_SET) != at) Fail(path_, errno);
    size_ = size;
}

bool StreamFile::TryLock() {
    if (!fd_.Valid()) Fail(path_, EBADF);
    // The lock is not waited for. EWOULDBLOCK means another open of the file holds it.
    if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    Fail(path_, errno);
}

void StreamFile::Write(std::span<const std::uint8_t> data) {
    if (!fd_.Valid()) Fail(path_, EBADF);
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (int error = WriteAll(fd_.Get(), bytes)) Fail(path_, error);
    size_ += data.size();
}

void StreamFile::Truncate() {
    if (!fd_.Valid()) Fail(path_, EBADF);
    if (::ftruncate(fd_.Get(), 0) != 0 || ::lseek(fd_.Get(), 0, SEEK_SET) != 0) Fail(path_, errno);
    size_ = 0;
}

void StreamFile::SyncAndClose() {
    if (!fd_.Valid()) Fail(path_, EBADF);
    if (::fsync(fd_.Get()) != 0) {
        int error = errno;
        // The descriptor is closed even when fsync fails, and the fsync error is the one reported.
        fd_.Close();
        Fail(path_, error);
    }
    if (int error = fd_.Close()) Fail(path_, error);
}

void StreamFile::Sync() {
    if (!fd_.Valid()) Fail(path_, EBADF);
    if (::fsync(fd_.Get()) != 0) Fail(path_, errno);
}

std::string StreamFile::Sha256Hex() const {
    if (!fd_.Valid()) ReadFailed(path_, EBADF);
    return HashFrom(fd_.Get(), path_).sha256;
}

void StreamFile::HashFirst(std::uint64_t size, Sha256& hash) const {
    if (!fd_.Valid()) ReadFailed(path_, EBADF);
    // Feeds the first size bytes into a hash the caller goes on with. A shorter file feeds fewer
    // bytes without an error.
    HashInto(fd_.Get(), path_, size, hash);
}

bool StreamFile::PublishNoReplace(const std::filesystem::path& target) {
    if (!fd_.Valid()) Fail(path_, EBADF);
    struct stat own{};
    // Device and inode are recorded before the rename so that what lands at target can be compared
    // with them.
    if (::fstat(fd_.Get(), &own) != 0) Fail(path_, errno);
    if (!RenameNoReplace(path_, target)) return false;
    struct stat arrived{};
    // lstat does not follow a link at target. A different device or inode, or a failed lstat,
    // means another file took the name, so it is unlinked and the call throws.
    if (::lstat(target.c_str(), &arrived) != 0 || arrived.st_dev != own.st_dev || arrived.st_ino != own.st_ino) {
        ::unlink(target.c_str());
        fd_.Close();
        throw SetupError("Plik tymczasowy " + path_.string() + " zostal podmieniony przed zapisaniem; nie zapisano " +
                         target.string() + ".");
    }
    // After the rename the file lives at target, so a close error names target.
    if (int error = fd_.Close()) Fail(target, error);
    return true;
}

std::optional<FileDigest> DigestRegularFile(const std::filesystem::path& path) {
    struct stat info{};
    const std::optional<UniqueFd> fd = OpenRegular(path, info);
    if (!fd) return std::nullopt;
    // No copy is made here, whoever runs the code.
    return HashFrom(fd->Get(), path);
}

}  // namespace korvane::platform
