/*
 * Creates the folder through CreateDirectoriesNoLinks with mode 0700, then opens it with
 * O_NOFOLLOW. Through that descriptor it sets the owner to the effective user and group and the
 * mode to 0700; any failure throws SetupError.
 */
#include "platform/PrivateFolder.h"

#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {

void SetPrivateDirectory(const std::filesystem::path& folder) {
    CreateDirectoriesNoLinks(folder, 0700);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid() || ::fchown(fd.Get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(fd.Get(), 0700) != 0) {
        throw SetupError("Nie zabezpieczono katalogu " + folder.string() + ": " + std::strerror(errno));
    }
}

}  // namespace korvane::platform
