#pragma once
// Keeps the desktop programs installed on this computer in step with the
// release the school's server runs: never down to an older version or
// build, never terminating a running program (it is deferred to the next
// sync), never stopping a classroom station.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/KorvaneEngine.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"

#include <filesystem>

namespace korvane {

struct KorvaneSyncRequest {
    SecretText code;  // the school key as typed
    WipedJson auth;   // the window's credentials
    std::filesystem::path logDirectory;
};

// Sync-SetupPrograms: {message, log_path, version, root,
// installed_components, deferred_components, deferred_reasons}.
Json SyncSetupPrograms(KorvaneEngine& engine, KorvaneSyncRequest& request, const KorvaneWorkstationSteps& steps = {});

}  // namespace korvane
