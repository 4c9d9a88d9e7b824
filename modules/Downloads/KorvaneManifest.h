#pragma once
// The release manifest: what a release contains and the rules a manifest
// must meet before the engine trusts any of it.
#include "common/Json.h"
#include "modules/Downloads/KorvaneVersion.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Package ids.
inline constexpr std::string_view kKorvaneSRV = "KorvaneSRV";
inline constexpr std::string_view kKorvaneADM = "KorvaneADM";
inline constexpr std::string_view kKorvaneTCR = "KorvaneTCR";
inline constexpr std::string_view kKorvaneOffice = "KorvaneOffice";
inline constexpr std::string_view kKorvaneDIR = "KorvaneDIR";
inline constexpr std::string_view kKorvaneLIB = "KorvaneLIB";
inline constexpr std::string_view kKorvaneBRD = "KorvaneBRD";
inline constexpr std::string_view kKorvaneTMS = "KorvaneTMS";
inline constexpr std::string_view kKorvaneSAL = "KorvaneSAL";
inline constexpr std::string_view kKorvaneONX = "KorvaneONX";
inline constexpr std::string_view kKorvaneSETUP = "KorvaneSETUP";

inline constexpr std::string_view kKorvaneInvalidManifest = "Nieprawidlowy manifest wydania.";
// The largest package a manifest may declare (5 GiB).
inline constexpr std::int64_t kKorvaneMaxPackageSize = 5'368'709'120;

// Validates a manifest for the expected channel ("beta" or "stable") and
// returns it with the school_office packages merged into components. Throws
// SetupError with the message of the first rule that fails.
Json TestKorvaneManifest(const Json& manifest, std::string_view channel);

// True for a valid "teaching" profile, false without a profile or for "full";
// an unknown profile or "teaching" before 0.9.8 throws.
bool TestKorvaneTeachingProfile(const Json& manifest);

// 64 lower-case hexadecimal digits, the form of every SHA-256 in manifests.
bool IsKorvaneSha256(std::string_view text);

// The version of a validated manifest.
KorvaneVersion KorvaneManifestVersion(const Json& manifest);
// True when the manifest carries a school_office catalogue.
bool HasKorvaneSchoolOffice(const Json& manifest);
// True when the school_office catalogue lists the package.
bool KorvaneSchoolOfficeLists(const Json& manifest, std::string_view id);
// The package ids of components, in manifest order.
std::vector<std::string> KorvanePackageIds(const Json& manifest);

}  // namespace korvane
