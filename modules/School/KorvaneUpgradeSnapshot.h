#pragma once
// The cold snapshot of an upgrade: the installation's files copied with the
// SHA-256 of every copy, checked again before anything relies on them.
#include "common/Json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// Copy-SetupUpgradeSnapshot: source copied depth-first into destination,
// skipping the excluded relative paths (letter case ignored) and what lies
// below them; a link stops the copy. Returns [{path, sha256}] with "/" paths.
Json CopySetupUpgradeSnapshot(const std::filesystem::path& source, const std::filesystem::path& destination,
                              const std::vector<std::string>& exclude = {});

// Assert-SetupUpgradeSnapshot: every inventory entry is in directory with
// its hash; an empty inventory is refused.
void AssertSetupUpgradeSnapshot(const std::filesystem::path& directory, const Json& inventory);

// Get-SetupTreeBytes: the bytes of the regular files below path without the
// excluded relative paths; a link anywhere stops with the refusal.
std::uint64_t GetSetupTreeBytes(const std::filesystem::path& path, const std::vector<std::string>& exclude = {});

}  // namespace korvane
