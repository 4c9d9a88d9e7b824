/*
 * Brings the desktop programs into line with the school's release manifest. SyncSetupPrograms
 * hands SyncPrograms to RunSetupProgramOperation. SyncPrograms holds the bootstrap mutex, resolves
 * the school, and picks the root: the machine root on the server computer, otherwise the user
 * root. It plans every id of kSyncOrder, either here through PlanSetupProgramSync or in the user's
 * child process, and plans KorvaneSAL separately when it lives in the machine root. It downloads
 * every planned package and only then applies the plans through ApplySetupProgramSync. The shared
 * retry string is set to "unknown" just before the first program is replaced.
 */
#include "modules/Bootstrap/KorvaneMutex.h"
#include "modules/Workstation/KorvaneProgramSync.h"

#include "common/Errors.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"
#include "modules/Packages/KorvanePackagePaths.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Profiles/KorvaneSalStation.h"
#include "modules/Profiles/KorvaneShortcuts.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "modules/Workstation/KorvaneWorkstationPlan.h"
#include "modules/Workstation/KorvaneWorkstationSchool.h"
#include "modules/Workstation/KorvaneUserPart.h"
#include "platform/NamedMutex.h"

#include <map>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Ids are planned, downloaded and installed in this order; SyncPrograms drops KorvaneSAL from it
// when the station is synced apart in the machine root.
constexpr const char* kSyncOrder[] = {"KorvaneADM", "KorvaneTCR", "KorvaneOffice", "KorvaneDIR",
                                      "KorvaneLIB", "KorvaneBRD", "KorvaneTMS",    "KorvaneSAL"};

// After installing these ids, ApplySetupProgramSync also runs SetSetupClient to rewrite their
// client profile; other ids get only the runtime and shortcuts.
bool RewritesProfile(std::string_view id) {
    return id == "KorvaneTCR" || id == "KorvaneOffice" || id == "KorvaneDIR" || id == "KorvaneLIB";
}

std::optional<Json> Receipt(const fs::path& root, std::string_view id) {
    return packages::ReadPackageReceipt(ResolvePackagePath(root, id));
}

// Probes the executable at root/id/id.exe, for example root/KorvaneTCR/KorvaneTCR.exe, and counts
// it as running when HoldRunningProgram returns a non-empty result.
bool Runs(KorvaneEngine& engine, const fs::path& root, std::string_view id) {
    const fs::path executable = ResolvePackagePath(root, std::string(id) + "/" + std::string(id) + ".exe");
    return !packages::HoldRunningProgram(engine, executable).empty();
}

// Declared ahead so SyncSetupPrograms can call it; it is defined in the second anonymous namespace
// below.
Json SyncPrograms(KorvaneEngine& engine, KorvaneSyncRequest& request, const KorvaneWorkstationSteps& steps,
                  std::string& retry);

}  // namespace

// Each id, in the given order, gets its facts (receipt, running, station service), and
// DecideSetupProgramSync decides. Install ids go to plan.install and Defer ids to plan.deferred,
// with a reason when one is given. Any other action puts the id in neither list.
KorvaneSyncPlan PlanSetupProgramSync(KorvaneEngine& engine, const Json& manifest, const fs::path& root,
                                     const KorvaneProgramList& ids, bool stationRoot) {
    KorvaneSyncPlan plan;
    for (const std::string& id : ids) {
        KorvaneSyncFacts facts;
        facts.receipt = Receipt(root, id);
        bool running = false;
        // If KorvaneTCR has no receipt but a KorvaneADM receipt owned by KorvaneADM exists, a copy
        // of it stands as TCR's receipt. The copy is renamed, given version 0.0.0 and stripped of
        // update_hold_sha256. The running flag then comes from the legacy executable, so a running
        // KorvaneADM defers its successor.
        if (id == "KorvaneTCR" && !facts.receipt) {
            // The successor of the legacy teacher program takes its place.
            const std::optional<Json> legacy = Receipt(root, "KorvaneADM");
            if (legacy && packages::IsOwnedReceipt(*legacy, "KorvaneADM")) {
                Json successor = *legacy;
                successor["component"] = id;
                successor["version"] = "0.0.0";
                successor.erase("update_hold_sha256");
                facts.receipt = std::move(successor);
                running = Runs(engine, root, "KorvaneADM");
            }
        }
        // Running is only probed when a receipt exists; an id with neither its own nor a legacy
        // receipt is never reported as running.
        facts.running = running || (facts.receipt && Runs(engine, root, id));
        // The station-service fact can only be true for KorvaneSAL, in a station root, when
        // GetSetupSalService finds a service.
        facts.stationService =
            id == "KorvaneSAL" && stationRoot && GetSetupSalService(engine, root).has_value();
        const KorvaneSyncDecision decision = DecideSetupProgramSync(manifest, id, facts);
        if (decision.action == KorvaneSyncAction::Install) plan.install.push_back(id);
        if (decision.action == KorvaneSyncAction::Defer) {
            plan.deferred.push_back(id);
            if (!decision.reason.empty()) plan.reasons[id] = decision.reason;
        }
    }
    return plan;
}

// Each id is processed in order: its runtime is installed, then its client is set when
// RewritesProfile says so, each as a named log step. archives.at throws std::out_of_range for an
// id with no archive, so callers pass one for every id. Shortcuts are set once, after all
// installs, and skipped for an empty list. The input list is returned as given.
KorvaneProgramList ApplySetupProgramSync(KorvaneEngine& engine, const Json& manifest, const fs::path& root,
                                         const KorvaneProgramList& install,
                                         const std::map<std::string, fs::path>& archives, const Json& bootstrap,
                                         const KorvaneSchoolIdentity& identity) {
    for (const std::string& id : install) {
        InvokeKorvaneSetupStep(engine.log, "runtime-" + id, [&] {
            return InstallSetupSharedProgramChecked(engine, manifest, id, archives.at(id), root);
        });
        if (RewritesProfile(id)) {
            InvokeKorvaneSetupStep(engine.log, "client-" + id,
                                   [&] { SetSetupClient(engine, root, id, bootstrap, identity); });
        }
    }
    if (!install.empty()) {
        InvokeKorvaneSetupStep(engine.log, "shortcuts", [&] { SetSetupShortcuts(engine, root, install); });
    }
    return install;
}

Json SyncSetupPrograms(KorvaneEngine& engine, KorvaneSyncRequest& request, const KorvaneWorkstationSteps& steps) {
    // RunSetupProgramOperation owns the retry string that SyncPrograms writes.
    return RunSetupProgramOperation([&](std::string& retry) { return SyncPrograms(engine, request, steps, retry); });
}

namespace {

Json SyncPrograms(KorvaneEngine& engine, KorvaneSyncRequest& request, const KorvaneWorkstationSteps& steps,
                  std::string& retry) {
    // The mutex is taken at once and held until this function returns; KorvaneUserPart's
    // constructor relies on it to delete leftovers of earlier runs.
    const platform::NamedMutex mutex =
        TakeKorvaneMutexNow("Global\\KorvaneSETUP-Bootstrap", "Inna instalacja lub aktualizacja KORVANE jest w toku.");

    fs::path logPath;
    // The log starts only when the request names a directory; otherwise logPath stays empty and so
    // does log_path in the answer.
    if (!request.logDirectory.empty()) logPath = StartKorvaneSetupLog(engine.log, request.logDirectory);
    // The school key and the auth password and login are registered as secrets with the log before
    // any step is written.
    AddKorvaneSetupSecret(engine.log, request.code.View());
    for (const char* member : {"password", "login"}) AddKorvaneSetupSecret(engine.log, JsonString(request.auth.value, member));
    const KorvaneWorkstationPlaces places = GetSetupWorkstationPlaces(engine, steps);
    std::error_code ec;
    // The computer counts as the server when the school record exists in the state folder; an
    // error from exists counts as false.
    const bool serverComputer = fs::exists(places.state / kKorvaneSchoolRecord, ec);

    // A pending restore or school upgrade would stop a sync on the server;
    // this build makes neither, so there is none to wait for.
    const KorvaneWorkstationSchool school = ResolveSetupWorkstationSchool(
        engine, places, serverComputer, request.code, request.auth.value, {"KorvaneADM"},
        "Najpierw zakoncz instalacje serwera szkoly.");
    const Json& manifest = school.manifest;
    const fs::path root = serverComputer ? places.machineRoot : places.userRoot;
    const Json bootstrap = ProfileBootstrapOf(school);

    // KorvaneSAL installed in the machine root is synced there; everything
    // else in the operation's root, which for an elevated run elsewhere than
    // on the server is the user's and left to the user's own process.
    const bool stationApart = root != places.machineRoot && Receipt(places.machineRoot, "KorvaneSAL").has_value();
    KorvaneProgramList ids;
    for (const std::string id : kSyncOrder) {
        if (!(stationApart && id == "KorvaneSAL")) ids.push_back(id);
    }
    // An elevated run downloads into its own folder and, elsewhere than on
    // the server, leaves the user's root to the user's own process.
    std::optional<KorvaneUserPart> userPart;
    // An elevated run always builds a user part, for its download folder. The user part also plans
    // and installs, through userRoot, only off the server.
    if (places.elevatedForUser) userPart.emplace(engine, steps);
    KorvaneUserPart* const userRoot = userPart && !serverComputer ? &*userPart : nullptr;
    // stationRoot is true only when the operation's root is the machine root, as on the server.
    const KorvaneSyncPlan primary = userRoot ? userRoot->PlanSync(manifest, ids)
                                          : PlanSetupProgramSync(engine, manifest, root, ids, root == places.machineRoot);
    const KorvaneSyncPlan station = stationApart
                                        ? PlanSetupProgramSync(engine, manifest, places.machineRoot, {"KorvaneSAL"}, true)
                                        : KorvaneSyncPlan{};

    Json deferred = Json::array();
    Json reasons = Json::object();
    KorvaneProgramList planned;
    // Deferrals and installs are merged with the primary plan's ids first, then the station's.
    // Each deferral is logged with its reason, or with the default text when there is no reason.
    for (const KorvaneSyncPlan* plan : {&primary, &station}) {
        for (const std::string& id : plan->deferred) {
            deferred.push_back(id);
            const std::string reason = JsonString(plan->reasons, id.c_str());
            if (!reason.empty()) reasons[id] = reason;
            WriteKorvaneSetupLog(engine.log, "runtime-" + id, "INFO",
                                 reason.empty() ? "Program uruchomiony; aktualizacja odlozona." : reason);
        }
        planned.insert(planned.end(), plan->install.begin(), plan->install.end());
    }
    // The whole plan is checked before any download: off the server, one planned program that is
    // not a home program stops the run unless school.schoolNetwork is set.
    for (const std::string& id : planned) {
        if (!serverComputer && !IsSetupHomeProgram(id) && !school.schoolNetwork) {
            throw SetupError("Nie potwierdzono szkolnej sieci stanowiska.");
        }
    }
    // Every package downloaded and confirmed before the first is replaced.
    const fs::path cache = userPart ? userPart->Packages() : places.cache;
    std::map<std::string, fs::path> archives;
    // Every archive is fetched before anything is installed. Share makes each one readable to the
    // user's process.
    for (const std::string& id : planned) {
        archives[id] = InvokeKorvaneSetupStep(engine.log, "download-" + id, [&] {
            fs::path archive = SaveKorvaneArtifact(engine.network, manifest, id, cache);
            if (userPart) userPart->Share(archive);
            return archive;
        });
    }

    Json installed = Json::array();
    // An exception thrown before this point leaves retry as RunSetupProgramOperation supplied it.
    retry = "unknown";  // from here programs are replaced
    // With a user part, the primary installs are sent to the child through Sync, or skipped when
    // there are none. Without one, they are applied here in root.
    const KorvaneProgramList own =
        userRoot ? InvokeKorvaneSetupStep(engine.log, "user-programs",
                                          [&] {
                                              return primary.install.empty()
                                                         ? KorvaneProgramList{}
                                                         : userRoot->Sync(engine, manifest, primary.install, archives,
                                                                          bootstrap, school.identity);
                                          })
                 : ApplySetupProgramSync(engine, manifest, root, primary.install, archives, bootstrap, school.identity);
    for (const std::string& id : own) installed.push_back(id);
    // The station plan is always applied by this process in the machine root; when stationApart is
    // false its install list is empty, so this adds nothing.
    for (const std::string& id : ApplySetupProgramSync(engine, manifest, places.machineRoot, station.install, archives,
                                                       bootstrap, school.identity)) {
        installed.push_back(id);
    }
    WriteKorvaneSetupLog(engine.log, "installation", "OK");

    // The message names the release version and the school, then adds one CRLF-separated line per
    // deferral reason, in the order reasons.items() yields.
    std::string message = "Zsynchronizowano programy z wydaniem " + JsonString(manifest, "version") + " szkoly " +
                          school.schoolName + ".";
    for (const auto& [id, reason] : reasons.items()) message += "\r\n" + reason.get<std::string>();
    Json answer = Json::object();
    answer["message"] = message;
    answer["log_path"] = logPath.string();
    answer["version"] = JsonString(manifest, "version");
    answer["root"] = root.string();
    answer["installed_components"] = std::move(installed);
    answer["deferred_components"] = std::move(deferred);
    answer["deferred_reasons"] = std::move(reasons);
    return answer;
}

}  // namespace
}  // namespace korvane
