#include "platform/StreamFile.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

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

// Feeds the descriptor's content from offset 0, up to limit bytes.
void HashInto(int fd, const std::filesystem::path& path, std::uint64_t limit, Sha256& hash) {
    std::array<std::uint8_t, 65536> block{};
    for (off_t offset = 0;;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(block.size(), limit - static_cast<std::uint64_t>(offset)));
        const ssize_t got = want == 0 ? 0 : ::pread(fd, block.data(), want, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            ReadFailed(path, errno);
        }
        if (got == 0) return;
        hash.Update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
        offset += got;
    }
}

// SHA-256 of the descriptor's whole content from offset 0.
std::string HashFrom(int fd, const std::filesystem::path& path) {
    Sha256 hash;
    HashInto(fd, path, std::numeric_limits<std::uint64_t>::max(), hash);
    return hash.FinalHex();
}

}  // namespace

std::optional<StreamFile> StreamFile::CreateExclusive(const std::filesystem::path& path, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (!fd.Valid()) {
        if (errno == EEXIST) return std::nullopt;
        Fail(path, errno);
    }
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
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) ReadFailed(path, errno);
    StreamFile file(std::move(fd), path);
    file.size_ = static_cast<std::uint64_t>(info.st_size);
    if (::lseek(file.fd_.Get(), info.st_size, SEEK_SET) < 0) ReadFailed(path, errno);
    return file;
}

void StreamFile::TruncateTo(std::uint64_t size) {
    if (!fd_.Valid()) Fail(path_, EBADF);
    const auto at = static_cast<off_t>(size);
    if (::ftruncate(fd_.Get(), at) != 0 || ::lseek(fd_.Get(), at, SEEK_SET) != at) Fail(path_, errno);
    size_ = size;
}

bool StreamFile::TryLock() {
    if (!fd_.Valid()) Fail(path_, EBADF);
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
    return HashFrom(fd_.Get(), path_);
}

void StreamFile::HashFirst(std::uint64_t size, Sha256& hash) const {
    if (!fd_.Valid()) ReadFailed(path_, EBADF);
    HashInto(fd_.Get(), path_, size, hash);
}

bool StreamFile::PublishNoReplace(const std::filesystem::path& target) {
    if (!fd_.Valid()) Fail(path_, EBADF);
    struct stat own{};
    if (::fstat(fd_.Get(), &own) != 0) Fail(path_, errno);
    if (!RenameNoReplace(path_, target)) return false;
    struct stat arrived{};
    if (::lstat(target.c_str(), &arrived) != 0 || arrived.st_dev != own.st_dev || arrived.st_ino != own.st_ino) {
        ::unlink(target.c_str());
        fd_.Close();
        throw SetupError("Plik tymczasowy " + path_.string() + " zostal podmieniony przed zapisaniem; nie zapisano " +
                         target.string() + ".");
    }
    if (int error = fd_.Close()) Fail(target, error);
    return true;
}

std::optional<FileDigest> DigestRegularFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
        ReadFailed(path, errno);
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) ReadFailed(path, errno);
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return FileDigest{static_cast<std::uint64_t>(info.st_size), HashFrom(fd.Get(), path)};
}

}  // namespace korvane::platform
