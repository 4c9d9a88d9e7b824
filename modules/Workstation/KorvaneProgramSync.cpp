#include "modules/Workstation/KorvaneProgramSync.h"

#include "common/Errors.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Packages/KorvanePackagePaths.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Profiles/KorvaneSalStation.h"
#include "modules/Profiles/KorvaneShortcuts.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "modules/Workstation/KorvaneWorkstationPlan.h"
#include "modules/Workstation/KorvaneWorkstationSchool.h"
#include "platform/NamedMutex.h"

#include <map>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSyncOrder[] = {"KorvaneADM", "KorvaneTCR", "KorvaneOffice", "KorvaneDIR",
                                      "KorvaneLIB", "KorvaneBRD", "KorvaneTMS",    "KorvaneSAL"};

bool RewritesProfile(std::string_view id) {
    return id == "KorvaneTCR" || id == "KorvaneOffice" || id == "KorvaneDIR" || id == "KorvaneLIB";
}

std::optional<Json> Receipt(const fs::path& root, std::string_view id) {
    return packages::ReadPackageReceipt(ResolvePackagePath(root, id));
}

bool Runs(KorvaneEngine& engine, const fs::path& root, std::string_view id) {
    const fs::path executable = ResolvePackagePath(root, std::string(id) + "/" + std::string(id) + ".exe");
    return !packages::HoldRunningProgram(engine, executable).empty();
}

}  // namespace

Json SyncSetupPrograms(KorvaneEngine& engine, KorvaneSyncRequest& request, const KorvaneWorkstationSteps& steps) {
    std::optional<platform::NamedMutex> mutex = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap");
    if (!mutex) throw SetupError("Inna instalacja lub aktualizacja KORVANE jest w toku.");

    fs::path logPath;
    if (!request.logDirectory.empty()) logPath = StartKorvaneSetupLog(engine.log, request.logDirectory);
    AddKorvaneSetupSecret(engine.log, request.code.View());
    for (const char* member : {"password", "login"}) AddKorvaneSetupSecret(engine.log, JsonString(request.auth.value, member));
    const KorvaneWorkstationPlaces places = GetSetupWorkstationPlaces(engine, steps);
    std::error_code ec;
    const bool serverComputer = fs::exists(places.state / kKorvaneSchoolRecord, ec);

    // A pending restore or school upgrade would stop a sync on the server;
    // this build makes neither, so there is none to wait for.
    const KorvaneWorkstationSchool school = ResolveSetupWorkstationSchool(
        engine, places, serverComputer, request.code, request.auth.value, {"KorvaneADM"},
        "Najpierw zakoncz instalacje serwera szkoly.");
    const Json& manifest = school.manifest;
    const fs::path root = serverComputer ? places.machineRoot : places.userRoot;
    const Json bootstrap = ProfileBootstrapOf(school);

    Json installed = Json::array();
    Json deferred = Json::array();
    Json reasons = Json::object();
    std::map<fs::path, KorvaneProgramList> shortcuts;
    for (const std::string id : kSyncOrder) {
        fs::path programRoot = root;
        if (id == "KorvaneSAL" && Receipt(places.machineRoot, id)) programRoot = places.machineRoot;
        KorvaneSyncFacts facts;
        facts.receipt = Receipt(programRoot, id);
        bool running = false;
        if (id == "KorvaneTCR" && !facts.receipt) {
            // The successor of the legacy teacher program takes its place.
            const std::optional<Json> legacy = Receipt(programRoot, "KorvaneADM");
            if (legacy && packages::IsOwnedReceipt(*legacy, "KorvaneADM")) {
                Json successor = *legacy;
                successor["component"] = id;
                successor["version"] = "0.0.0";
                successor.erase("update_hold_sha256");
                facts.receipt = std::move(successor);
                running = Runs(engine, programRoot, "KorvaneADM");
            }
        }
        facts.running = running || (facts.receipt && Runs(engine, programRoot, id));
        facts.stationService = id == "KorvaneSAL" && programRoot == places.machineRoot &&
                               GetSetupSalService(engine, places.machineRoot).has_value();
        KorvaneSyncDecision decision = DecideSetupProgramSync(manifest, id, facts);
        // An elevated run for an ordinary user leaves that user's programs to
        // the user's own sync: a link planted there would steer root.
        if (decision.action == KorvaneSyncAction::Install && places.elevatedForUser && programRoot == places.userRoot) {
            decision = {KorvaneSyncAction::Defer, std::string(kKorvaneElevatedUserSync)};
        }
        if (decision.action == KorvaneSyncAction::Skip) continue;
        if (decision.action == KorvaneSyncAction::Defer) {
            deferred.push_back(id);
            if (!decision.reason.empty()) reasons[id] = decision.reason;
            WriteKorvaneSetupLog(engine.log, "runtime-" + id, "INFO",
                                 decision.reason.empty() ? "Program uruchomiony; aktualizacja odlozona." : decision.reason);
            continue;
        }
        if (!serverComputer && !IsSetupHomeProgram(id) && !school.schoolNetwork) {
            throw SetupError("Nie potwierdzono szkolnej sieci stanowiska.");
        }
        const fs::path archive = InvokeKorvaneSetupStep(engine.log, "download-" + id, [&] {
            return SaveKorvaneArtifact(engine.network, manifest, id, places.cache);
        });
        InvokeKorvaneSetupStep(engine.log, "runtime-" + id,
                               [&] { return InstallSetupSharedProgram(engine, manifest, id, archive, programRoot); });
        if (RewritesProfile(id)) {
            InvokeKorvaneSetupStep(engine.log, "client-" + id,
                                   [&] { SetSetupClient(engine, programRoot, id, bootstrap, school.identity); });
        }
        installed.push_back(id);
        shortcuts[programRoot].push_back(id);
    }
    InvokeKorvaneSetupStep(engine.log, "shortcuts", [&] {
        for (const auto& [programRoot, ids] : shortcuts) SetSetupShortcuts(engine, programRoot, ids);
    });
    WriteKorvaneSetupLog(engine.log, "installation", "OK");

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

}  // namespace korvane
