/*
 * Linux side of StreamFile's writing: CreateExclusive makes a new file, Write appends and counts
 * into size_, Truncate empties it, and SyncAndClose flushes it to disk and closes it. Any failure
 * becomes a SetupError from Fail, built from the path and the system's error text; a call after
 * the descriptor was closed fails as EBADF.
 */
#include "platform/StreamFile.h"

#include "common/Errors.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace korvane::platform {
namespace {

[[noreturn]] void Fail(const std::filesystem::path& path, int error) {
    throw SetupError("Nie zapisano pliku " + path.string() + ": " + SystemErrorText(error));
}

}  // namespace

std::optional<StreamFile> StreamFile::CreateExclusive(const std::filesystem::path& path, unsigned mode) {
    // With O_EXCL and O_NOFOLLOW, any existing name, a link included, fails with EEXIST, the one
    // failure reported as nothing; mode & 07777 keeps only permission and special bits.
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (!fd.Valid()) {
        if (errno == EEXIST) return std::nullopt;
        Fail(path, errno);
    }
    // open's mode is cut by the umask (0644 under umask 027 gives 0640), so fchmod sets it
    // exactly; errno is saved before Close and unlink can change it, and the new file is removed
    // again.
    if (::fchmod(fd.Get(), mode & 07777) != 0) {
        int error = errno;
        fd.Close();
        ::unlink(path.c_str());
        Fail(path, error);
    }
    return StreamFile(std::move(fd), path);
}

void StreamFile::Write(std::span<const std::uint8_t> data) {
    if (!fd_.Valid()) Fail(path_, EBADF);
    // WriteAll returns 0 on success, so size_ only grows by fully written blocks.
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (int error = WriteAll(fd_.Get(), bytes)) Fail(path_, error);
    size_ += data.size();
}

void StreamFile::Truncate() {
    if (!fd_.Valid()) Fail(path_, EBADF);
    // ftruncate leaves the offset where it was; without the lseek the next write would land at the
    // old end and leave a run of zero bytes before it.
    if (::ftruncate(fd_.Get(), 0) != 0 || ::lseek(fd_.Get(), 0, SEEK_SET) != 0) Fail(path_, errno);
    size_ = 0;
}

void StreamFile::SyncAndClose() {
    if (!fd_.Valid()) Fail(path_, EBADF);
    // The error is saved first, and the descriptor is closed even when fsync fails, so the object
    // ends up closed either way.
    if (::fsync(fd_.Get()) != 0) {
        int error = errno;
        fd_.Close();
        Fail(path_, error);
    }
    if (int error = fd_.Close()) Fail(path_, error);
}

}  // namespace korvane::platform
