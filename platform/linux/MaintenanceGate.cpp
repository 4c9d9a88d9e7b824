/*
 * Marks a maintenance window with a root-owned lock file in a folder only root can change. Create
 * opens "<name>.gate", checks it strictly and takes a non-blocking exclusive flock, then hands the
 * locked descriptor to the gate; it gives nothing when another process already holds it. Exists
 * probes with a shared lock that is dropped at once, so probing never keeps a gate from being
 * taken.
 */
#include "platform/MaintenanceGate.h"

#include "common/Errors.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const fs::path& file, std::string_view why) {
    throw SetupError("Nie utworzono blokady " + file.string() + ": " + std::string(why));
}

fs::path GateFile(const fs::path& folder, std::string_view name) { return folder / (std::string(name) + ".gate"); }

// Returns 0 or the errno of the failure, retrying only on EINTR.
int Flock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

std::optional<MaintenanceGate> MaintenanceGate::Create(const fs::path& folder, std::string_view name) {
    const fs::path file = GateFile(folder, name);
    if (::geteuid() != 0) Fail(file, "wymaga uprawnień administratora");
    if (!OnlyRootCanChange(folder)) Fail(file, "folder może zmienić zwykły użytkownik");
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd.Valid()) Fail(file, SystemErrorText(errno));
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) Fail(file, SystemErrorText(errno));
    // One link only: a hard link to some other file placed under the gate's name is refused, as is
    // any mode other than exactly 0600.
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != 0600 || info.st_nlink != 1) {
        Fail(file, "plik nie jest wyłącznie plikiem administratora");
    }
    if (const int error = Flock(fd.Get(), LOCK_EX | LOCK_NB)) {
        // A lock held elsewhere is the normal "already taken" case, not an error.
        if (error == EWOULDBLOCK) return std::nullopt;
        Fail(file, SystemErrorText(error));
    }
    return MaintenanceGate(std::move(fd));
}

bool MaintenanceGate::Exists(const fs::path& folder, std::string_view name) {
    const fs::path file = GateFile(folder, name);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid()) return false;
    struct stat info {};
    // Only root's own file counts: anything else is no gate.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 0077) != 0) {
        return false;
    }
    // Only a held exclusive lock makes the shared try fail with EWOULDBLOCK; any other error
    // counts as no gate.
    if (Flock(fd.Get(), LOCK_SH | LOCK_NB) == EWOULDBLOCK) return true;
    ::flock(fd.Get(), LOCK_UN);
    return false;
}

}  // namespace korvane::platform
