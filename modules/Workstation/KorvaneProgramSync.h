#pragma once
// Keeps the desktop programs installed on this computer in step with the
// release the school's server runs: never down to an older version or
// build, never terminating a running program (it is deferred to the next
// sync), never stopping a classroom station.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/KorvaneEngine.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"
#include "modules/Workstation/KorvaneWorkstationPlan.h"

#include <filesystem>
#include <map>
#include <string>

namespace korvane {

struct KorvaneSyncRequest {
    SecretText code;  // the school key as typed
    WipedJson auth;   // the window's credentials
    std::filesystem::path logDirectory;
};

// The decisions for ids in root (in this order); stationRoot: root is the
// machine root, where a classroom station may run with its service.
KorvaneSyncPlan PlanSetupProgramSync(KorvaneEngine& engine, const Json& manifest, const std::filesystem::path& root,
                                     const KorvaneProgramList& ids, bool stationRoot);
// Installs the planned programs of root from their downloaded and checked
// packages, rewrites the office programs' profiles and their shortcuts.
// Returns the programs installed.
KorvaneProgramList ApplySetupProgramSync(KorvaneEngine& engine, const Json& manifest, const std::filesystem::path& root,
                                         const KorvaneProgramList& install,
                                         const std::map<std::string, std::filesystem::path>& archives,
                                         const Json& bootstrap, const KorvaneSchoolIdentity& identity);

// Sync-SetupPrograms: {message, log_path, version, root,
// installed_components, deferred_components, deferred_reasons}.
Json SyncSetupPrograms(KorvaneEngine& engine, KorvaneSyncRequest& request, const KorvaneWorkstationSteps& steps = {});

}  // namespace korvane
