#pragma once
// Folders only the installer may enter: owned by the process's user (root
// for the school server) with mode 0700, in place of a protected access list
// for LocalSystem, the Administrators group and the current user.
#include <filesystem>

namespace korvane::platform {

// Creates the folder (never through a symbolic link) and makes it private;
// an existing folder is taken over to the process's user. Throws SetupError.
void SetPrivateDirectory(const std::filesystem::path& folder);

}  // namespace korvane::platform
