#pragma once
// Which release a saved attempt installs, and what the installed programs
// are against it.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace korvane {

// Get-SetupInstalledVersionSummary: one line per program (display name +
// ": " + its version summary against the school's release); KorvaneDB is
// left out. A program's folder is componentRoots[id], else root/id.
std::string GetSetupInstalledVersionSummary(const std::filesystem::path& root, const std::vector<std::string>& components,
                                            const Json& manifest,
                                            const std::map<std::string, std::filesystem::path>& componentRoots = {});

// What a saved school context or pending installation knows of its release.
struct KorvaneSavedAttempt {
    Json manifest;               // the saved release, null: none
    std::string version;         // the record's version, empty: none
    std::filesystem::path root;  // the installation root, empty: none
};

// Get-SetupContextManifest: the exact release of the attempt (never the
// channel pointer): the saved release's snapshot; else the one of the
// installed server; else the single server package of the state cache.
Json GetSetupContextManifest(KorvaneEngine& engine, const KorvaneSavedAttempt& attempt,
                             const std::filesystem::path& cache);

// Get-SetupInstalledManifest: the snapshot of the installed server's release.
Json GetSetupInstalledManifest(KorvaneEngine& engine, const std::filesystem::path& root);

}  // namespace korvane
