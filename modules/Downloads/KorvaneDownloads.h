#pragma once
// What a release contains and its bytes: the three manifest downloads and
// the verified save of one package into the immutable cache.
#include "common/Json.h"
#include "modules/Downloads/KorvaneNetwork.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// Any manifest download is at most this long.
inline constexpr std::uint64_t kKorvaneMaxManifestBytes = 65'536;

// Get-KorvaneManifest: the validated channel pointer ("stable" or "beta").
// An unpublished pointer (HTTP 404) names the channel and the missing file;
// another channel is never tried instead. origin empty: the default origin.
Json GetKorvaneManifest(KorvaneNetwork& network, std::string_view channel = "stable", std::string_view origin = {});

// Get-KorvaneCurrentManifest: the validated current set of one version.
Json GetKorvaneCurrentManifest(KorvaneNetwork& network, std::string_view version, std::string_view origin = {});

// Get-KorvaneReleaseManifest: the validated snapshot that belongs to one
// school server build; a school's release is always pinned this way.
Json GetKorvaneReleaseManifest(KorvaneNetwork& network, std::string_view version, std::string_view srvSha256,
                               std::string_view origin = {});

// Save-KorvaneArtifact: the full path of the verified cached package, after
// a fresh live compatibility check for the component.
std::filesystem::path SaveKorvaneArtifact(KorvaneNetwork& network, const Json& manifest, std::string_view component,
                                          const std::filesystem::path& cache, std::string_view origin = {});

}  // namespace korvane
