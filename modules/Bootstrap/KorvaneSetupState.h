#pragma once
// The shared ground of the server-side operations: where the installation
// root and the machine-protected state live, the state records themselves,
// random values and the release summary.
#include "common/Json.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane {

struct KorvaneSetupLocations {
    std::filesystem::path installationRoot;  // KORVANE under Program Files
    std::filesystem::path stateFolder;       // KorvaneSETUP/bootstrap under ProgramData
};

KorvaneSetupLocations GetSetupLocations();

// Initialize-SetupPrivate: the state folder, entered by its owner (root)
// only; an existing link is refused.
void InitializeSetupPrivate(const std::filesystem::path& path);

// Protect-SetupRecord / Read-SetupRecord: JSON protected for the local
// machine, written to path + ".new" (synced) and moved into place, so a
// record is always either the old or the new one. Read: nothing when absent;
// a record that does not open to a JSON object is refused.
void ProtectSetupRecord(const std::filesystem::path& path, const Json& value);
std::optional<Json> ReadSetupRecord(const std::filesystem::path& path);

// Get-SetupRandom: cryptographic random bytes as lower-case hexadecimal.
std::string GetSetupRandom(std::size_t bytes = 32);

// Get-SetupReleaseSummary: {version, channel, srv_sha256, school_office, profile}.
Json GetSetupReleaseSummary(const Json& manifest);

}  // namespace korvane
