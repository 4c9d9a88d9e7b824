#include "platform/NamedMutex.h"

#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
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

// The machine's lock folder: root's, and changeable by nobody else, so no
// user can plant, remove or replace a lock file in it. Root makes it and its
// files; everyone may open them to lock. A sandbox root may belong to the
// user who made it. Nothing when this process cannot make a missing folder.
std::optional<fs::path> MachineLockFolder(std::string_view name) {
    const KnownFolders folders = GetKnownFolders();
    const fs::path folder = folders.machineLocks;
    const bool sandbox = !folders.systemRoot.empty();
    if (FirstSymlinkInChain(folder)) Fail(name, ELOOP);
    if (::mkdir(folder.c_str(), 0755) == 0) {
        ::chmod(folder.c_str(), 0755);
    } else if (errno == ENOENT && sandbox) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (!ec) ::chmod(folder.c_str(), 0755);
    }
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT && ::geteuid() != 0) return std::nullopt;
        Fail(name, errno);
    }
    if (!S_ISDIR(info.st_mode)) Fail(name, ENOTDIR);
    const bool ownerAllowed = info.st_uid == 0 || (sandbox && info.st_uid == ::geteuid());
    if (!ownerAllowed || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) Fail(name, EPERM);
    return folder;
}

// The runtime folder is shared by every process of the machine: it must be a
// real folder owned by us or by root, never a link someone planted.
fs::path RuntimeFolder(std::string_view name) {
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

// Where the name's lock files lie and whether this process may make them.
// A global name before root ever made the machine's folder falls back to
// the user's runtime folder: it then excludes that user's own runs, and no
// root run has taken it yet.
struct LockPlace {
    fs::path folder;
    bool create = true;
};

LockPlace PlaceOf(std::string_view name) {
    if (!IsGlobal(name)) return {RuntimeFolder(name), true};
    if (std::optional<fs::path> machine = MachineLockFolder(name)) {
        struct stat info{};
        const bool own = ::lstat(machine->c_str(), &info) == 0 && info.st_uid == ::geteuid();
        return {*machine, own};
    }
    return {RuntimeFolder(name), true};
}

// Opens (creating when allowed) a lock file that any user may open and lock,
// never following a link and never waiting on a FIFO; only a regular file of
// root's (or of the folder's owner) is a lock file. -1 with errno otherwise.
int OpenLockFile(const fs::path& file, bool create) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    UniqueFd fd;
    if (create) {
        fd = UniqueFd(::open(file.c_str(), flags | O_CREAT | O_EXCL, 0644));
        if (fd.Valid()) ::fchmod(fd.Get(), 0644);  // past the umask, so other users can open it too
        else if (errno != EEXIST) return -1;
    }
    if (!fd.Valid()) fd = UniqueFd(::open(file.c_str(), flags));
    if (!fd.Valid()) return -1;
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0) return -1;
    struct stat folder{};
    const bool folderOwner = ::lstat(file.parent_path().c_str(), &folder) == 0 && folder.st_uid == info.st_uid;
    if (!S_ISREG(info.st_mode) || (info.st_uid != 0 && !folderOwner)) {
        errno = S_ISREG(info.st_mode) ? EPERM : EINVAL;
        return -1;
    }
    return fd.Release();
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
    LockPlace place = PlaceOf(name);
    const std::string stem = FileStem(name);
    Handle handle;
    handle.open = UniqueFd(OpenLockFile(place.folder / (stem + ".open"), place.create));
    if (!handle.open.Valid() && errno == ENOENT && !place.create) {
        // Root made the machine's folder but never this name's files.
        place = {RuntimeFolder(name), true};
        handle.open = UniqueFd(OpenLockFile(place.folder / (stem + ".open"), true));
    }
    if (!handle.open.Valid()) Fail(name, errno);
    // Only CanOpen takes this one exclusively, and for an instant.
    if (int error = FlockRetrying(handle.open.Get(), LOCK_SH)) Fail(name, error);
    // A descriptor of our own: flock conflicts between two handles of one
    // process just as between two processes.
    handle.lock = UniqueFd(OpenLockFile(place.folder / (stem + ".lock"), place.create));
    if (!handle.lock.Valid()) Fail(name, errno);
    return handle;
}

// The pid holding an exclusive flock on the file, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF").
std::optional<int> FlockHolder(const fs::path& file) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind;
        if (kind == "->") continue;  // a waiter, not the holder
        fields >> mode >> access >> pid >> where;
        if (kind != "FLOCK" || access != "WRITE" || where != device) continue;
        try {
            return std::stoi(pid);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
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

std::optional<MutexHolder> NamedMutex::Holder(std::string_view name) {
    const KnownFolders folders = GetKnownFolders();
    const std::string file = FileStem(name) + ".lock";
    std::vector<fs::path> places{(IsGlobal(name) ? folders.machineLocks : folders.runtime) / file};
    if (IsGlobal(name)) places.push_back(folders.runtime / file);
    for (const fs::path& place : places) {
        const std::optional<int> pid = FlockHolder(place);
        if (!pid) continue;
        struct stat process{};
        if (::stat(("/proc/" + std::to_string(*pid)).c_str(), &process) != 0) return std::nullopt;
        return MutexHolder{*pid, static_cast<unsigned>(process.st_uid)};
    }
    return std::nullopt;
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
