#pragma once
// Whether one installed desktop program may be updated, and the update. The
// verified school selects the package, not the program's own version and
// not the newest published release: only the package of the very server
// build the school runs, never down from a newer installation, never the
// correction a restore held back. A newer central release is information.
#include "common/Json.h"
#include "modules/AutoUpdate/KorvaneAutoUpdateTarget.h"
#include "modules/KorvaneEngine.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// Where an update looks: the installation roots it may touch (see
// GetAutoUpdateRoots) and the folder its download goes to.
struct KorvaneAutoUpdateScope {
    std::vector<std::filesystem::path> roots;
    std::filesystem::path downloads;
};
// The roots of the known folders; for root acting for a user, a download
// folder of root's own instead of the user's temporary folder.
KorvaneAutoUpdateScope GetAutoUpdateScope(const KorvaneEngine& engine, bool actsForAnotherUser);

struct KorvaneProgramUpdatePlan {
    std::string action;   // "current", "update" or "server-update"
    std::string message;
    std::string notice;   // a newer release to tell about, or empty
    Json manifest;        // the package set to install from; null for "server-update"
    KorvaneAutoUpdateTarget target;
    Json published;       // the current set of the school's version
};

// Get-KorvaneProgramUpdatePlan.
KorvaneProgramUpdatePlan GetKorvaneProgramUpdatePlan(KorvaneEngine& engine, const std::filesystem::path& executable,
                                                     const KorvaneAutoUpdateScope& scope);

// Invoke-KorvaneProgramUpdate: the result sentence.
std::string InvokeKorvaneProgramUpdate(KorvaneEngine& engine, const std::filesystem::path& executable,
                                       const KorvaneAutoUpdateScope& scope, bool sameVersionOnly = false);

}  // namespace korvane
