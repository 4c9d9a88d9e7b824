#pragma once
// The signing step of a release build: every manifest of a download area
// (channel pointers, each version's release.json and by-server snapshots)
// gets a signature file beside it, made with the offline release keys.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::release {

struct SigningOptions {
    std::vector<std::filesystem::path> keys;  // Ed25519 private keys (PEM); each adds a signature
    std::chrono::seconds validity = std::chrono::hours(24 * 30);
    std::optional<std::int64_t> now;          // the signing time (Unix seconds); default: the clock
};

// Signs one manifest at relative (below the download area); writes
// relative + ".sig". Throws SetupError.
void SignReleaseManifest(const std::filesystem::path& downloads, const std::string& relative,
                         const SigningOptions& options);

// Signs every manifest of the area anew; returns how many.
std::size_t SignReleaseManifests(const std::filesystem::path& downloads, const SigningOptions& options);

}  // namespace korvane::release
