#include "modules/Workstation/KorvaneWorkstationInstall.h"

#include "common/Errors.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Bootstrap/KorvaneSignedMessages.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Profiles/KorvaneSalStation.h"
#include "modules/Profiles/KorvaneShortcuts.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/School/KorvaneSchoolVersions.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "modules/Workstation/KorvaneWorkstationPlan.h"
#include "modules/Workstation/KorvaneWorkstationSchool.h"
#include "platform/KnownFolders.h"
#include "platform/NamedMutex.h"
#include "platform/Elevation.h"

#include <algorithm>
#include <map>

namespace korvane {
namespace {

namespace fs = std::filesystem;

bool Contains(const KorvaneProgramList& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// The programs one binary serves for several schools.
bool IsSharedProgram(std::string_view id) {
    return id == "KorvaneTCR" || id == "KorvaneOffice" || id == "KorvaneDIR" || id == "KorvaneLIB" ||
           id == "KorvaneSAL";
}

Json ProfileBootstrap(const KorvaneWorkstationSchool& school) {
    Json bootstrap{{"server_id", school.serverId}, {"lan_endpoint", school.lanEndpoint},
                   {"school_name", school.schoolName}};
    if (!school.srvPort.is_null()) bootstrap["srv_port"] = school.srvPort;
    return bootstrap;
}

}  // namespace

Json ProfileBootstrapOf(const KorvaneWorkstationSchool& school) { return ProfileBootstrap(school); }

Json InstallSetupSharedProgram(KorvaneEngine& engine, const Json& manifest, const std::string& id, const fs::path& archive,
                          const fs::path& root) {
    AssertKorvaneVpsCompatibility(engine.network, manifest, id);
    const fs::path destination = root / id;
    if (IsSharedProgram(id)) {
        if (const std::optional<Json> receipt = packages::ReadPackageReceipt(destination)) {
            if (!packages::IsOwnedReceipt(*receipt, id)) throw SetupError("Nie potwierdzono istniejacego programu.");
            if (CompareSetupInstalledProgram(*receipt, manifest, id) == KorvaneInstalledStanding::Newer) {
                return Json{{"component", id},
                            {"version", JsonString(*receipt, "version")},
                            {"status", "preserved-newer"},
                            {"destination", destination.string()}};
            }
        }
    }
    return InstallKorvanePackage(engine, manifest, id, archive, destination);
}

KorvaneWorkstationPlaces GetSetupWorkstationPlaces(const KorvaneEngine& engine, const KorvaneWorkstationSteps& steps) {
    KorvaneWorkstationPlaces places;
    const bool machineDefaults = steps.state.empty() || steps.machineRoot.empty();
    const KorvaneSetupLocations locations = machineDefaults ? GetSetupLocations() : KorvaneSetupLocations{};
    places.state = steps.state.empty() ? locations.stateFolder : steps.state;
    places.machineRoot = steps.machineRoot.empty() ? GetSetupMachineRoot(engine.folders) : steps.machineRoot;
    places.userRoot = steps.userRoot.empty() ? engine.folders.localAppData / "KORVANE" : steps.userRoot;
    places.cache = steps.cache.empty() ? engine.folders.localAppData / "KorvaneSETUP" / "cache" : steps.cache;
    places.administrator = steps.isAdministrator ? steps.isAdministrator() : platform::IsAdministrator();
    places.elevatedForUser = steps.actsForAnotherUser ? steps.actsForAnotherUser() : platform::ActsForAnotherUser();
    return places;
}

SecretText RequireSetupSchoolKey(const SecretText& code) {
    try {
        SecretText key = NormalizeKorvaneCode(code.View());
        if (key.View().size() == 25) return key;
    } catch (const SetupError&) {
    }
    throw SetupError("Wklej staly klucz z listy programow szkoly.");
}

void AddSetupWorkstationSecrets(KorvaneEngine& engine, const SecretText& code, const SecretText& key,
                                const Json& auth) {
    AddKorvaneSetupSecret(engine.log, code.View());
    AddKorvaneSetupSecret(engine.log, key.View());
    for (const char* member : {"pin", "password", "email", "login"}) {
        AddKorvaneSetupSecret(engine.log, JsonString(auth, member));
    }
}

KorvaneWorkstationSchool ResolveSetupWorkstationSchool(KorvaneEngine& engine, const KorvaneWorkstationPlaces& places,
                                                       bool serverComputer, const SecretText& code, const Json& auth,
                                                       const KorvaneProgramList& selected, std::string_view unfinished) {
    KorvaneWorkstationSchool school = InvokeKorvaneSetupStep(engine.log, "school-authorization", [&] {
        if (serverComputer) {
            return GetSetupLocalSchool(engine, {&code, auth, places.state, places.machineRoot, places.administrator});
        }
        const Json inspection = InspectSetupSchoolKey(engine, code.View(), auth);
        if (JsonString(inspection, "credential_kind") != "application_key" ||
            JsonString(inspection, "installation_mode") != "components") {
            throw SetupError(std::string(unfinished));
        }
        KorvaneWorkstationSchool authorized = GetSetupAuthorizedSchool(engine, inspection, selected);
        if (authorized.rspo.empty() || authorized.schoolId.empty()) {
            throw SetupError("Wykryty serwer nie nalezy do szkoly wskazanej kluczem. Nie zainstalowano programow.");
        }
        return authorized;
    });
    // From 0.9.8 the current set of the school's version, never an earlier
    // catalogue or the server's historical snapshot.
    if (KorvaneManifestVersion(school.manifest) >= KorvaneVersion::Of(0, 9, 8)) {
        school.manifest =
            InvokeKorvaneSetupStep(engine.log, "manifest", [&] { return GetSetupCurrentProgramsManifest(engine, school); });
    }
    return school;
}

Json InstallSetupWorkstation(KorvaneEngine& engine, KorvaneWorkstationRequest& request,
                             const KorvaneWorkstationSteps& steps) {
    std::optional<platform::NamedMutex> mutex = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap");
    if (!mutex) throw SetupError("Inna instalacja lub aktualizacja KORVANE jest w toku.");

    const KorvaneProgramList selection = request.components;
    if (selection.empty() ||
        !std::all_of(selection.begin(), selection.end(), [](const std::string& id) { return IsSetupDesktopProgram(id); })) {
        throw SetupError("Wybierz programy stanowiska: ADM, DIR, LIB, TCR, BRD, TMS lub SAL.");
    }
    const SecretText key = RequireSetupSchoolKey(request.code);
    fs::path logPath;
    if (!request.logDirectory.empty()) logPath = StartKorvaneSetupLog(engine.log, request.logDirectory);
    AddSetupWorkstationSecrets(engine, request.code, key, request.auth.value);
    const KorvaneWorkstationPlaces places = GetSetupWorkstationPlaces(engine, steps);
    std::error_code ec;
    const bool serverComputer = fs::exists(places.state / kKorvaneSchoolRecord, ec);

    KorvaneWorkstationSchool school = ResolveSetupWorkstationSchool(
        engine, places, serverComputer, request.code, request.auth.value, selection,
        "Najpierw zakoncz pelna instalacje serwera szkoly.");
    const Json& manifest = school.manifest;
    const std::string version = JsonString(manifest, "version");
    const fs::path root = serverComputer ? places.machineRoot : places.userRoot;

    const KorvaneProgramList available = GetKorvaneSchoolComponents(manifest, KorvanePackageIds(manifest));
    const KorvaneWorkstationPlan plan = GetSetupWorkstationPlan(manifest, available, selection, root);
    const auto rootOf = [&](const std::string& id) { return id == "KorvaneSAL" ? places.machineRoot : root; };
    if (Contains(plan.install, "KorvaneSAL")) {
        if (!places.administrator) throw SetupError("Instalacja SAL wymaga zgody administratora Windows.");
        if (KorvaneManifestVersion(manifest) < KorvaneVersion::Of(0, 9, 5)) {
            throw SetupError("KorvaneSAL wymaga aktualizacji szkoly do wydania 0.9.5 lub nowszego.");
        }
        // Replacing a running station needs its cooperative stop, which
        // this build does not have; nothing is changed.
        if (GetSetupSalService(engine, places.machineRoot)) {
            throw SetupError(
                "Ta kompilacja instalatora nie aktualizuje stanowiska SAL z dzialajaca usluga. Nie zmieniono "
                "programow.");
        }
    }
    const bool perUserWork = std::any_of(plan.install.begin(), plan.install.end(),
                                         [&](const std::string& id) { return rootOf(id) == places.userRoot; }) ||
                             (!plan.retained.empty() && root == places.userRoot);
    if (places.elevatedForUser && perUserWork) {
        throw SetupError(std::string(kKorvaneElevatedUserRoot));
    }

    std::map<std::string, fs::path> archives;
    for (const std::string& id : plan.install) {
        archives[id] = InvokeKorvaneSetupStep(engine.log, "download-" + id, [&] {
            return SaveKorvaneArtifact(engine.network, manifest, id, places.cache);
        });
    }
    InvokeKorvaneSetupStep(engine.log, "vps-compatibility", [&] {
        for (const std::string& id : plan.install) AssertKorvaneVpsCompatibility(engine.network, manifest, id);
    });
    std::map<fs::path, KorvaneProgramList> closing;
    for (const std::string& id : plan.install) {
        if (id != "KorvaneSAL") closing[rootOf(id)].push_back(id);
    }
    InvokeKorvaneSetupStep(engine.log, "close-programs", [&] {
        for (const auto& [programRoot, ids] : closing) StopKorvanePrograms(engine, programRoot, ids);
        for (const auto& [programRoot, ids] : closing) {
            for (const std::string& id : ids) AssertKorvaneProgramFilesAvailable(engine, programRoot / id, id);
        }
    });

    Json results = Json::array();
    std::map<fs::path, KorvaneProgramList> shortcuts;
    std::map<std::string, fs::path> componentRoots;
    const Json bootstrap = ProfileBootstrap(school);
    for (const std::string& id : plan.install) {
        const fs::path programRoot = rootOf(id);
        componentRoots[id] = programRoot / id;
        WriteKorvaneSetupLog(engine.log, "runtime-" + id, "INFO",
                             "Plik: " + (programRoot / id / (id + ".exe")).string() + "; wersja=" + version);
        results.push_back(InvokeKorvaneSetupStep(engine.log, "runtime-" + id, [&] {
            return InstallSetupSharedProgram(engine, manifest, id, archives.at(id), programRoot);
        }));
        InvokeKorvaneSetupStep(engine.log, "client-" + id,
                               [&] { SetSetupClient(engine, programRoot, id, bootstrap, school.identity); });
        shortcuts[programRoot].push_back(id);
    }
    for (const std::string& id : plan.retained) {
        componentRoots[id] = root / id;
        InvokeKorvaneSetupStep(engine.log, "client-" + id,
                               [&] { SetSetupClient(engine, root, id, bootstrap, school.identity); });
        WriteKorvaneSetupLog(engine.log, "installation", "INFO", "Zachowano zgodny, zainstalowany program: " + id);
    }
    InvokeKorvaneSetupStep(engine.log, "shortcuts", [&] {
        for (const auto& [programRoot, ids] : shortcuts) SetSetupShortcuts(engine, programRoot, ids);
    });
    WriteKorvaneSetupLog(engine.log, "installation", "OK");

    KorvaneProgramList summarised = plan.install;
    summarised.insert(summarised.end(), plan.retained.begin(), plan.retained.end());
    Json answer = Json::object();
    answer["message"] = "Zainstalowano programy " + version + " dla " + school.schoolName + ". Katalog: " +
                        root.string() + "\r\n" +
                        GetSetupInstalledVersionSummary(root, summarised, manifest, componentRoots);
    answer["log_path"] = logPath.string();
    answer["root"] = root.string();
    Json roots = Json::object();
    for (const auto& [id, folder] : componentRoots) roots[id] = folder.parent_path().string();
    answer["component_roots"] = std::move(roots);
    answer["sal_station_setup"] =
        Contains(plan.install, "KorvaneSAL") && TestSetupSalServicePackage(places.machineRoot);
    answer["installed_components"] = plan.install;
    answer["retained_components"] = plan.retained;
    answer["results"] = std::move(results);
    return answer;
}

}  // namespace korvane
