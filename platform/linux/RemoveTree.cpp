/*
 * Deletes a file or a folder tree without following symbolic links. Every step works relative to
 * an open folder descriptor, with O_NOFOLLOW or AT_SYMLINK_NOFOLLOW, so a link inside the tree is
 * removed as a link and never entered. Entries that vanish meanwhile count as removed. The first
 * other failure makes RemoveTreeNoLinks throw SetupError.
 */
#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace korvane::platform {
namespace {

// Deep trees are refused rather than exhausting descriptors.
constexpr int kMaxDepth = 64;

// Empties the folder open at fd; 0 or the errno of the first failure.
int EmptyFolder(int fd, int depth) {
    if (depth > kMaxDepth) return ELOOP;
    // closedir closes the descriptor that fdopendir was given. Passing a duplicate keeps fd open
    // for the fstatat, openat and unlinkat calls below.
    const int listFd = ::dup(fd);
    if (listFd < 0) return errno;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listFd);
        return error;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int listError = errno;
    ::closedir(dir);
    if (listError != 0) return listError;
    // All names are gathered before any is removed, so removal does not disturb the listing.
    for (const auto& name : names) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            // If the entry became a link after fstatat, O_NOFOLLOW makes the open fail instead of
            // following it.
            UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.Valid()) return errno;
            // Each level adds one, so nesting past 64 levels fails with ELOOP.
            if (const int error = EmptyFolder(child.Get(), depth + 1)) return error;
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

void RemoveTreeNoLinks(const fs::path& path) {
    auto fail = [&](int error) {
        throw SetupError("Nie usunieto " + path.string() + ": " + SystemErrorText(error) + ".");
    };
    const fs::path name = path.filename();
    // A path ending in a slash has an empty file name, and it is refused like "." and "..".
    if (name.empty() || name == "." || name == "..") fail(EINVAL);
    UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.Valid()) {
        // A missing parent means there is nothing to remove.
        if (errno == ENOENT) return;
        fail(errno);
    }
    struct stat st{};
    if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail(errno);
    }
    // Symlinks and other non-folders are unlinked directly.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent.Get(), name.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
        return;
    }
    UniqueFd folder(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) fail(errno);
    if (const int error = EmptyFolder(folder.Get(), 0)) fail(error);
    if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
}

}  // namespace korvane::platform
