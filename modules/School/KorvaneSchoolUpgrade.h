#pragma once
// The school upgrade: the server and the programs beside it move to a newer
// release (or a corrected build of the same one) as a journaled operation
// that any later run resumes at its saved phase. The old server is disabled
// before it is stopped, so nothing starts it over a half-changed schema; a
// partly upgraded database is never rolled back, the exact SQL is resumed.
#include "common/Errors.h"
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/KorvaneEngine.h"
#include "modules/School/KorvaneSchoolFinish.h"
#include "modules/School/KorvaneSchoolRecords.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvane {

inline constexpr const char* kKorvaneMaintenanceRecord = "maintenance.dpapi";

struct KorvaneUpgradeRequest {
    SecretText code;  // the school key as typed; empty in installed mode
    // mode, login, password, keep_good, target_version, school_upgrade;
    // abandon: true gives up the started upgrade instead of resuming it
    WipedJson auth;
    std::filesystem::path logDirectory;
};

// What the upgrade reaches beyond the engine; tests replace them.
struct KorvaneUpgradeSteps {
    std::function<bool()> isAdministrator;
    // The installation root and the state folder; empty: the machine's.
    std::filesystem::path root;
    std::filesystem::path state;
    // Starts and accepts the server; empty: the engine's own.
    std::function<Json(KorvaneEngine&, const std::filesystem::path& root, KorvaneSchoolContext& context)>
        startAndAccept;
    KorvaneSchoolShortcutsStep shortcuts;
    // Checks the installed server's own schema against the live database
    // before an abandoned upgrade starts it again; empty: the database
    // module's check.
    std::function<void(KorvaneEngine&, const std::filesystem::path& root, const KorvaneSchoolContext& context)>
        verifySchema;
};

// Update-SetupSchool: {upgraded, version, root, checks, backup_path,
// return_point, installed_components, retained_components, log_path,
// upgrade, release, components, message}. With auth's abandon a started
// upgrade whose target set was withdrawn or refused, or whose platform is
// not ready, is given up while nothing of it reached the school: the old
// server verified, started and accepted, {upgraded: false, abandoned: true,
// version: the source's, ...}.
Json UpdateSetupSchool(KorvaneEngine& engine, KorvaneUpgradeRequest& request, const KorvaneUpgradeSteps& steps = {});

// Stop-SetupUpgradeServer: the SRV task disabled, the KorvaneSRV service set
// to disabled before it is stopped (nothing may start the old server after a
// partial schema change), remaining SRV processes of this root ended.
// verifiedRecovery: the ownership of the services was checked by exact paths.
void StopSetupUpgradeServer(KorvaneEngine& engine, const std::filesystem::path& root,
                            const KorvaneSchoolContext& context, bool verifiedRecovery = false);

// Assert-SetupUpgradeClients: the programs upgraded or restored beside the
// server closed (with the person's consent) and their files free; SAL's own
// package transaction stops its watchdog.
void AssertSetupUpgradeClients(KorvaneEngine& engine, const std::filesystem::path& root,
                               const std::vector<std::string>& components);

// The registration as the database module knows it.
KorvaneDbIdentity KorvaneDbIdentityOfContext(const KorvaneSchoolContext& context);

// The failure of an upgrade or a restore as the person sees it: its
// message with the log's place (logged as INTERRUPTED when a log runs), its
// data with the run's retry state.
SetupError InterruptedSetupOperation(KorvaneEngine& engine, const std::filesystem::path& logPath,
                                     const std::exception& error, Json data);

// Get-SetupUpgradeOffer: {version, pending: false} when the school's channel
// points at a newer release whose snapshot matches it; null otherwise (an
// optional check never blocks anything).
Json GetSetupUpgradeOffer(KorvaneEngine& engine, const Json& school, const std::filesystem::path& root);

// The local inspection of a server whose restore or upgrade was started:
// the school from the saved context and the operation to resume; null when
// none is pending.
Json GetSetupPendingOperation(const std::filesystem::path& state, const std::filesystem::path& root);

// Read-SetupUpgrade: the journal of a started upgrade of this installation,
// nothing when there is none; a foreign or damaged journal is refused.
std::optional<Json> ReadSetupUpgrade(const std::filesystem::path& state, const std::filesystem::path& root,
                                     const std::string& installationId);

}  // namespace korvane
