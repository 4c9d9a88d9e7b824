#pragma once
// Which release the schools of an installed program run, proven by each
// school server's live answer: over its pinned HTTPS address on the school
// network first, else through the central platform's gateway to the school.
// Only the three identity keys of a program profile are read, never a
// credential.
#include "common/Json.h"
#include "modules/AutoUpdate/KorvaneAutoUpdateTarget.h"
#include "modules/KorvaneEngine.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct KorvaneAutoUpdateProfile {
    std::string url;          // https://host[:port], without the trailing slash
    std::string serverId;
    std::string fingerprint;  // tls_cert_sha256
    std::filesystem::path file;
};

// Read-AutoUpdateSchool: nothing for a missing file or one without
// server_id; a profile with a malformed value throws.
std::optional<KorvaneAutoUpdateProfile> ReadAutoUpdateSchool(const std::filesystem::path& file);
// The same on a profile's text.
std::optional<KorvaneAutoUpdateProfile> ParseAutoUpdateSchool(std::string_view text);

struct KorvaneSchoolRelease {
    std::string version;
    std::string srvSha256;
};

// Request-AutoUpdateIdentity: the "release" member of the identity reply.
// Status, size and school are checked here; transport failures pass on.
Json RequestAutoUpdateIdentity(KorvaneEngine& engine, const KorvaneAutoUpdateProfile& profile, bool remote,
                               std::chrono::milliseconds timeout = std::chrono::seconds(12));

// Get-AutoUpdateIdentity: locally (3 s), after a transport failure through
// the gateway (28 s); failures carry their "update_stage".
Json GetAutoUpdateIdentity(KorvaneEngine& engine, const KorvaneAutoUpdateProfile& profile);

struct KorvaneAutoUpdateSchool {
    KorvaneAutoUpdateProfile profile;
    KorvaneSchoolRelease release;
};

// The profile files of one root in search order.
std::vector<std::filesystem::path> GetAutoUpdateProfileFiles(const std::filesystem::path& root);

// Get-AutoUpdateSchools: every school named by the profiles of the roots
// (the target's root first), each server asked once.
std::vector<KorvaneAutoUpdateSchool> GetAutoUpdateSchools(KorvaneEngine& engine, const KorvaneAutoUpdateTarget& target,
                                                          const std::vector<std::filesystem::path>& roots);

inline constexpr const char* kAutoUpdateBadProfile = "Profil nie potwierdza tozsamosci szkolnego SRV.";

}  // namespace korvane
