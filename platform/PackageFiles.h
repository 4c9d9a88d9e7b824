#pragma once
// The signer check of a system tool: the file belongs to an installed
// package of the operating system and is unchanged since the package put it
// there (the package database's records and hashes).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// True when `package` is installed, lists `file` (an absolute path, taken as
// written and never through a link) among its files with a hash, the file's
// bytes still match that hash, and nobody but root can change the file.
// `database` is the package database folder (tests give their own).
bool IsUnchangedPackageFile(const std::filesystem::path& file, std::string_view package,
                            const std::filesystem::path& database = "/var/lib/dpkg");

// The same check, answering with the SHA-256 of the very bytes that matched
// the package's hash (one read of one descriptor); nothing when it fails.
std::optional<std::string> UnchangedPackageFileSha256(const std::filesystem::path& file, std::string_view package,
                                                      const std::filesystem::path& database = "/var/lib/dpkg");

// The version the package database records for an installed package
// ("1:10.11.19-0+deb12u1"); nothing when it is not installed.
std::optional<std::string> InstalledPackageVersion(std::string_view package,
                                                   const std::filesystem::path& database = "/var/lib/dpkg");

}  // namespace korvane::platform
