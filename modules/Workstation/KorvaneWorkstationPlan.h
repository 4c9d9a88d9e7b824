#pragma once
// Which desktop programs a workstation installation or a program sync puts
// in place: how an installed program stands against the school's release,
// whether an installed dependency can be used as it is, the plan of a
// selection and the decision of a sync for one program.
#include "common/Json.h"
#include "modules/Downloads/KorvaneProgramSets.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// How an installed package (its receipt) stands against the release's
// package of the same program.
enum class KorvaneInstalledStanding {
    Older,  // or another package of the same version: the release's replaces it
    Exact,  // this very package: same version, build and hash
    Newer,  // a higher version, or the same version with a higher build
};

// A higher build of the same version is newer whatever kind of manifest
// names the lower one: a sync or a second school never puts a program back
// to an earlier build.
KorvaneInstalledStanding CompareSetupInstalledProgram(const Json& receipt, const Json& manifest, std::string_view app);

// Test-SetupInstalledDependency: the program in root/app is this release's
// package or a newer one, complete and untouched since its installation.
// Any doubt answers false.
bool TestSetupInstalledDependency(const Json& manifest, std::string_view app, const std::filesystem::path& root);

struct KorvaneWorkstationPlan {
    KorvaneProgramList install;   // in selection order, dependencies after
    KorvaneProgramList retained;  // dependencies used as installed
};

// What the plan reads of the installed programs; tests replace it.
struct KorvaneInstalledPrograms {
    std::function<bool(std::string_view app)> usable;
    std::function<std::optional<Json>(std::string_view app)> receipt;
};
KorvaneInstalledPrograms ReadSetupInstalledPrograms(const Json& manifest, const std::filesystem::path& root);

// Get-SetupWorkstationPlan: the selection closed over its dependencies; a
// dependency nobody selected is retained when usable as installed, and
// refused when its receipt holds back exactly this package.
KorvaneWorkstationPlan GetSetupWorkstationPlan(const Json& manifest, const KorvaneProgramList& available,
                                               const KorvaneProgramList& selected,
                                               const KorvaneInstalledPrograms& installed);
KorvaneWorkstationPlan GetSetupWorkstationPlan(const Json& manifest, const KorvaneProgramList& available,
                                               const KorvaneProgramList& selected, const std::filesystem::path& root);

// One program of a sync.
enum class KorvaneSyncAction { Skip, Install, Defer };
struct KorvaneSyncFacts {
    std::optional<Json> receipt;  // nothing: the program is not installed
    bool running = false;         // its executable (or the legacy one) runs
    bool stationService = false;  // KorvaneSAL with its watchdog service
};
struct KorvaneSyncDecision {
    KorvaneSyncAction action = KorvaneSyncAction::Skip;
    std::string reason;  // a sentence for a deferred program; may be empty
};
// The decisions of a sync for the programs of one root.
struct KorvaneSyncPlan {
    KorvaneProgramList install;
    KorvaneProgramList deferred;
    Json reasons = Json::object();  // id -> why it was deferred, when known
};

// Throws for a receipt of another owner or program.
KorvaneSyncDecision DecideSetupProgramSync(const Json& manifest, std::string_view app, const KorvaneSyncFacts& facts);

// Why a classroom station is never updated by a sync: it may be sounding an
// alarm, and only its own update stops it between lessons.
inline constexpr std::string_view kKorvaneSalDeferred =
    "KorvaneSAL pozostaje w obecnej wersji: stanowiska klasowego nie zatrzymuje synchronizacja programow. "
    "Zaktualizuje je wlasna aktualizacja stanowiska.";

}  // namespace korvane
