#include "platform/NamedMutex.h"

#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRetryInterval = std::chrono::milliseconds(10);

[[noreturn]] void Fail(std::string_view name, int error) {
    throw SetupError("Nie otwarto blokady " + std::string(name) + ": " + SystemErrorText(error));
}

constexpr std::string_view kGlobal = "Global\\";

bool IsGlobal(std::string_view name) { return name.starts_with(kGlobal); }

// "Global\KorvaneSETUP-Bootstrap" -> "korvane-KorvaneSETUP-Bootstrap" (the
// machine's lock folder is shared with other software); anything that could
// leave the folder or confuse a shell becomes '_'.
std::string FileStem(std::string_view name) {
    const bool global = IsGlobal(name);
    if (global) name.remove_prefix(kGlobal.size());
    std::string stem = global ? "korvane-" : "";
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        stem.push_back(plain ? c : '_');
    }
    return stem.empty() || stem == "korvane-" ? stem + "_" : stem;
}

// The machine's lock folder: root's, sticky and open to every user, so that
// a user's process and a root process (started through pkexec with a
// cleared environment) lock the same files. A sandbox root may also belong
// to the user who made it.
fs::path MachineLockFolder(std::string_view name) {
    const KnownFolders folders = GetKnownFolders();
    const fs::path folder = folders.machineLocks;
    if (FirstSymlinkInChain(folder)) Fail(name, ELOOP);
    if (::mkdir(folder.c_str(), 01777) == 0) {
        ::chmod(folder.c_str(), 01777);
    } else if (errno == ENOENT && !folders.systemRoot.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) Fail(name, ec.value());
        ::chmod(folder.c_str(), 01777);
    } else if (errno != EEXIST) {
        Fail(name, errno);
    }
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) Fail(name, errno);
    if (!S_ISDIR(info.st_mode)) Fail(name, ENOTDIR);
    const bool ownerAllowed = info.st_uid == 0 || (!folders.systemRoot.empty() && info.st_uid == ::geteuid());
    if (!ownerAllowed) Fail(name, EPERM);
    return folder;
}

// The runtime folder is shared by every process of the machine: it must be a
// real folder owned by us or by root, never a link someone planted.
fs::path RuntimeFolder(std::string_view name) {
    if (IsGlobal(name)) return MachineLockFolder(name);
    const fs::path folder = GetKnownFolders().runtime;
    if (::mkdir(folder.c_str(), 0755) == 0) {
        ::chmod(folder.c_str(), 0755);  // past the umask: others open the lock files too
    } else if (errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(folder, ec);  // a missing parent (a fresh system root)
        if (ec) Fail(name, ec.value());
        ::chmod(folder.c_str(), 0755);
    } else if (errno != EEXIST) {
        Fail(name, errno);
    }
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) Fail(name, errno);
    if (!S_ISDIR(info.st_mode)) Fail(name, ENOTDIR);
    if (info.st_uid != ::geteuid() && info.st_uid != 0) Fail(name, EPERM);
    return folder;
}

// Opens (creating when asked) a lock file that any user may open.
int OpenLockFile(const fs::path& file, bool create) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    if (!create) return ::open(file.c_str(), flags);
    int fd = ::open(file.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        ::fchmod(fd, 0666);  // past the umask, so other users can open it too
        return fd;
    }
    if (errno != EEXIST) return -1;
    return ::open(file.c_str(), flags);
}

int FlockRetrying(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

struct Handle {
    UniqueFd open;
    UniqueFd lock;
};

// Opens both files and holds the shared "open" lock; the exclusive lock is
// tried by the caller.
Handle OpenHandle(std::string_view name) {
    const fs::path folder = RuntimeFolder(name);
    const std::string stem = FileStem(name);
    Handle handle;
    handle.open = UniqueFd(OpenLockFile(folder / (stem + ".open"), true));
    if (!handle.open.Valid()) Fail(name, errno);
    // Only CanOpen takes this one exclusively, and for an instant.
    if (int error = FlockRetrying(handle.open.Get(), LOCK_SH)) Fail(name, error);
    // A descriptor of our own: flock conflicts between two handles of one
    // process just as between two processes.
    handle.lock = UniqueFd(OpenLockFile(folder / (stem + ".lock"), true));
    if (!handle.lock.Valid()) Fail(name, errno);
    return handle;
}

}  // namespace

std::optional<NamedMutex> NamedMutex::TryTake(std::string_view name) {
    return Take(name, std::chrono::milliseconds(0));
}

std::optional<NamedMutex> NamedMutex::Take(std::string_view name, std::chrono::milliseconds timeout) {
    Handle handle = OpenHandle(name);
    const auto start = Clock::now();
    for (;;) {
        if (::flock(handle.lock.Get(), LOCK_EX | LOCK_NB) == 0) {
            return NamedMutex(handle.open.Release(), handle.lock.Release());
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) Fail(name, errno);
        if (timeout.count() >= 0 && Clock::now() - start >= timeout) return std::nullopt;
        std::this_thread::sleep_for(kRetryInterval);
    }
}

bool NamedMutex::CanOpen(std::string_view name) {
    const KnownFolders folders = GetKnownFolders();
    const fs::path file = (IsGlobal(name) ? folders.machineLocks : folders.runtime) / (FileStem(name) + ".open");
    UniqueFd fd(OpenLockFile(file, false));
    if (!fd.Valid()) return errno == EACCES;
    // A shared lock of a living handle makes our exclusive try fail.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd.Get(), LOCK_UN);
    return false;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : openFd_(std::exchange(other.openFd_, -1)), lockFd_(std::exchange(other.lockFd_, -1)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        UniqueFd(lockFd_).Close();
        UniqueFd(openFd_).Close();
        openFd_ = std::exchange(other.openFd_, -1);
        lockFd_ = std::exchange(other.lockFd_, -1);
    }
    return *this;
}

NamedMutex::~NamedMutex() {
    // Closing the descriptors releases both locks.
    UniqueFd(lockFd_).Close();
    UniqueFd(openFd_).Close();
}

}  // namespace korvane::platform
