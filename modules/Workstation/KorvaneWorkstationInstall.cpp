/*
 * Installs the teacher's desktop programs on a school computer. InstallSetupWorkstation wraps
 * InstallWorkstation in RunSetupProgramOperation, so that any failure carries a retry state.
 * InstallWorkstation holds the global setup mutex, checks the selection and key, finds the places
 * and the school, and plans what to install. When an elevated run acts for another user off the
 * server, planning goes through KorvaneUserPart. Every package is then downloaded and checked, and
 * the programs are grouped by root. The user's root is handed to the user's process, and other
 * roots go through ApplySetupWorkstationPrograms, which closes programs, installs packages, writes
 * profiles and shortcuts.
 */
#include "modules/Bootstrap/KorvaneMutex.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"

#include "modules/AutoUpdate/KorvaneSalAutoUpdate.h"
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
#include "modules/Workstation/KorvaneUserPart.h"
#include "platform/KnownFolders.h"
#include "platform/NamedMutex.h"
#include "platform/Elevation.h"

#include <algorithm>
#include <map>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A linear search over a list of program ids.
bool Contains(const KorvaneProgramList& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// The programs one binary serves for several schools.
bool IsSharedProgram(std::string_view id) {
    // Only these ids are checked against an existing receipt before being installed; every other
    // id is always reinstalled.
    return id == "KorvaneTCR" || id == "KorvaneOffice" || id == "KorvaneDIR" || id == "KorvaneLIB" ||
           id == "KorvaneSAL";
}

Json ProfileBootstrap(const KorvaneWorkstationSchool& school) {
    Json bootstrap{{"server_id", school.serverId}, {"lan_endpoint", school.lanEndpoint},
                   {"school_name", school.schoolName}};
    // A null port leaves "srv_port" out of the profile entirely rather than writing null.
    if (!school.srvPort.is_null()) bootstrap["srv_port"] = school.srvPort;
    return bootstrap;
}

Json InstallWorkstation(KorvaneEngine& engine, KorvaneWorkstationRequest& request, const KorvaneWorkstationSteps& steps,
                        std::string& retry);

}  // namespace

Json ProfileBootstrapOf(const KorvaneWorkstationSchool& school) { return ProfileBootstrap(school); }

Json InstallSetupSharedProgramChecked(KorvaneEngine& engine, const Json& manifest, const std::string& id,
                                      const fs::path& archive, const fs::path& root) {
    const fs::path destination = root / id;
    if (IsSharedProgram(id)) {
        // Without a receipt the package is installed normally.
        if (const std::optional<Json> receipt = packages::ReadPackageReceipt(destination)) {
            // A receipt not owned for this id stops the operation rather than overwriting a
            // program it cannot confirm.
            if (!packages::IsOwnedReceipt(*receipt, id)) throw SetupError("Nie potwierdzono istniejacego programu.");
            // Only a Newer standing is preserved; an equal or older installed version is replaced
            // by this school's package.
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

Json ApplySetupWorkstationPrograms(KorvaneEngine& engine, const Json& manifest, const KorvaneRootPrograms& programs,
                                   const Json& bootstrap, const KorvaneSchoolIdentity& identity) {
    const fs::path& root = programs.root;
    KorvaneProgramList closing;
    for (const std::string& id : programs.install) {
        // KorvaneSAL is left out of the forced close, because a running station is handled by
        // consent in its own install step below.
        if (id != "KorvaneSAL") closing.push_back(id);
    }
    if (!closing.empty()) {
        // Every program is stopped and its files confirmed free before any package is replaced, so
        // a failure here leaves all programs as they were.
        InvokeKorvaneSetupStep(engine.log, "close-programs", [&] {
            StopKorvanePrograms(engine, root, closing);
            for (const std::string& id : closing) AssertKorvaneProgramFilesAvailable(engine, root / id, id);
        });
    }
    const std::string version = JsonString(manifest, "version");
    Json results = Json::array();
    for (const std::string& id : programs.install) {
        WriteKorvaneSetupLog(engine.log, "runtime-" + id, "INFO",
                             "Plik: " + (root / id / (id + ".exe")).string() + "; wersja=" + version);
        // Results are collected in the order of the install list.
        results.push_back(InvokeKorvaneSetupStep(engine.log, "runtime-" + id, [&] {
            // A running classroom station is replaced only with its desktop
            // program's consent, never stopped by force.
            if (id == "KorvaneSAL" && GetSetupSalService(engine, root)) {
                std::optional<Json> installed =
                    InstallSetupSalAutomatically(engine, manifest, programs.archives.at(id), root);
                // A station that refused to close fails this step with the deferred message, and
                // the step records it in the log.
                if (!installed) throw SetupError(std::string(kKorvaneSalInstallDeferred));
                return *installed;
            }
            return InstallSetupSharedProgramChecked(engine, manifest, id, programs.archives.at(id), root);
        }));
        // Each program's profile is written right after its package, using the same bootstrap and
        // identity.
        InvokeKorvaneSetupStep(engine.log, "client-" + id,
                               [&] { SetSetupClient(engine, root, id, bootstrap, identity); });
    }
    // Retained programs are not reinstalled, but their profiles are rewritten with the current
    // server address and identity.
    for (const std::string& id : programs.retained) {
        InvokeKorvaneSetupStep(engine.log, "client-" + id,
                               [&] { SetSetupClient(engine, root, id, bootstrap, identity); });
        WriteKorvaneSetupLog(engine.log, "installation", "INFO", "Zachowano zgodny, zainstalowany program: " + id);
    }
    // Shortcuts are made only when something was installed, and only for the installed ids.
    if (!programs.install.empty()) {
        InvokeKorvaneSetupStep(engine.log, "shortcuts", [&] { SetSetupShortcuts(engine, root, programs.install); });
    }
    return results;
}

fs::path GetSetupUserRoot(const KorvaneEngine& engine) { return engine.folders.localAppData / "KORVANE"; }

KorvaneWorkstationPlaces GetSetupWorkstationPlaces(const KorvaneEngine& engine, const KorvaneWorkstationSteps& steps) {
    KorvaneWorkstationPlaces places;
    // The machine's setup locations are read only when a state folder or machine root is unset;
    // when both are given an empty struct is used and never read.
    const bool machineDefaults = steps.state.empty() || steps.machineRoot.empty();
    const KorvaneSetupLocations locations = machineDefaults ? GetSetupLocations() : KorvaneSetupLocations{};
    places.state = steps.state.empty() ? locations.stateFolder : steps.state;
    places.machineRoot = steps.machineRoot.empty() ? GetSetupMachineRoot(engine.folders) : steps.machineRoot;
    places.userRoot = steps.userRoot.empty() ? GetSetupUserRoot(engine) : steps.userRoot;
    places.cache = steps.cache.empty() ? engine.folders.localAppData / "KorvaneSETUP" / "cache" : steps.cache;
    // Test hooks, when set, replace the real administrator and elevation checks.
    places.administrator = steps.isAdministrator ? steps.isAdministrator() : platform::IsAdministrator();
    places.elevatedForUser = steps.actsForAnotherUser ? steps.actsForAnotherUser() : platform::ActsForAnotherUser();
    return places;
}

SecretText RequireSetupSchoolKey(const SecretText& code) {
    try {
        SecretText key = NormalizeKorvaneCode(code.View());
        // Normalisation errors and any length other than 25 end in the same refusal below, so a
        // recovery code and a mistyped key look alike to the caller.
        if (key.View().size() == 25) return key;
    } catch (const SetupError&) {
    }
    throw SetupError("Wklej staly klucz z listy programow szkoly.");
}

void AddSetupWorkstationSecrets(KorvaneEngine& engine, const SecretText& code, const SecretText& key,
                                const Json& auth) {
    AddKorvaneSetupSecret(engine.log, code.View());
    AddKorvaneSetupSecret(engine.log, key.View());
    // Each of these four credential members is registered for masking alongside both forms of the
    // key.
    for (const char* member : {"pin", "password", "email", "login"}) {
        AddKorvaneSetupSecret(engine.log, JsonString(auth, member));
    }
}

KorvaneWorkstationSchool ResolveSetupWorkstationSchool(KorvaneEngine& engine, const KorvaneWorkstationPlaces& places,
                                                       bool serverComputer, const SecretText& code, const Json& auth,
                                                       const KorvaneProgramList& selected, std::string_view unfinished) {
    KorvaneWorkstationSchool school = InvokeKorvaneSetupStep(engine.log, "school-authorization", [&] {
        // On the school server the school is read locally; elsewhere the key must inspect as an
        // application key in "components" mode, or the caller's unfinished message is thrown.
        if (serverComputer) {
            return GetSetupLocalSchool(engine, {&code, auth, places.state, places.machineRoot, places.administrator});
        }
        const Json inspection = InspectSetupSchoolKey(engine, code.View(), auth);
        if (JsonString(inspection, "credential_kind") != "application_key" ||
            JsonString(inspection, "installation_mode") != "components") {
            throw SetupError(std::string(unfinished));
        }
        KorvaneWorkstationSchool authorized = GetSetupAuthorizedSchool(engine, inspection, selected);
        // An authorised school without an RSPO or school id is refused, so nothing is installed
        // for an unidentified school.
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

Json RunSetupProgramOperation(const std::function<Json(std::string& retry)>& operation) {
    // The retry state stays "not_started" until the operation itself changes it.
    std::string retry = "not_started";
    try {
        return operation(retry);
    } catch (SetupError& error) {
        // An error that already carries "setup_retry" keeps it. The bare rethrow passes on the
        // original exception with the added data.
        if (!error.Data().contains("setup_retry")) error.With("setup_retry", retry);
        throw;
    }
}

Json InstallSetupWorkstation(KorvaneEngine& engine, KorvaneWorkstationRequest& request,
                             const KorvaneWorkstationSteps& steps) {
    return RunSetupProgramOperation([&](std::string& retry) { return InstallWorkstation(engine, request, steps, retry); });
}

namespace {

Json InstallWorkstation(KorvaneEngine& engine, KorvaneWorkstationRequest& request, const KorvaneWorkstationSteps& steps,
                        std::string& retry) {
    // The mutex lives until the function returns, so the whole installation, including the user's
    // process, runs under it.
    const platform::NamedMutex mutex =
        TakeKorvaneMutexNow("Global\\KorvaneSETUP-Bootstrap", "Inna instalacja lub aktualizacja KORVANE jest w toku.");

    const KorvaneProgramList selection = request.components;
    // An empty selection or any id that is not a desktop program is refused before the key is even
    // checked.
    if (selection.empty() ||
        !std::all_of(selection.begin(), selection.end(), [](const std::string& id) { return IsSetupDesktopProgram(id); })) {
        throw SetupError("Wybierz programy stanowiska: ADM, DIR, LIB, TCR, BRD, TMS lub SAL.");
    }
    const SecretText key = RequireSetupSchoolKey(request.code);
    fs::path logPath;
    if (!request.logDirectory.empty()) logPath = StartKorvaneSetupLog(engine.log, request.logDirectory);
    // Secrets are registered right after the log starts and before the school is resolved, so
    // nothing logged afterwards shows them.
    AddSetupWorkstationSecrets(engine, request.code, key, request.auth.value);
    const KorvaneWorkstationPlaces places = GetSetupWorkstationPlaces(engine, steps);
    std::error_code ec;
    // A school record in the state folder marks the school server; an error reading it counts as
    // not the server.
    const bool serverComputer = fs::exists(places.state / kKorvaneSchoolRecord, ec);

    KorvaneWorkstationSchool school = ResolveSetupWorkstationSchool(
        engine, places, serverComputer, request.code, request.auth.value, selection,
        "Najpierw zakoncz pelna instalacje serwera szkoly.");
    const Json& manifest = school.manifest;
    const std::string version = JsonString(manifest, "version");
    const fs::path root = serverComputer ? places.machineRoot : places.userRoot;

    const KorvaneProgramList available = GetKorvaneSchoolComponents(manifest, KorvanePackageIds(manifest));
    // An elevated run downloads into its own folder and, elsewhere than on
    // the server, leaves the user's root to the user's own process;
    // KorvaneSAL in the machine root stays root's.
    std::optional<KorvaneUserPart> userPart;
    // An elevated run creates the user part even on the server, to use its root-owned package
    // folder; only off the server does it also take over the user's root.
    if (places.elevatedForUser) userPart.emplace(engine, steps);
    KorvaneUserPart* const userRoot = userPart && !serverComputer ? &*userPart : nullptr;
    KorvaneWorkstationPlan plan;
    if (userRoot) {
        KorvaneProgramList userSelection;
        for (const std::string& id : selection) {
            if (id != "KorvaneSAL") userSelection.push_back(id);
        }
        // KorvaneSAL belongs to the machine root, so the user's process plans only the other
        // programs.
        if (!userSelection.empty()) plan = userRoot->Plan(manifest, available, userSelection);
        // If SAL was chosen, it is planned against the machine root and added only when that plan
        // installs it; anything else that plan lists is ignored.
        if (Contains(selection, "KorvaneSAL") && !Contains(plan.install, "KorvaneSAL")) {
            for (const std::string& id :
                 GetSetupWorkstationPlan(manifest, available, {"KorvaneSAL"}, places.machineRoot).install) {
                if (id == "KorvaneSAL") plan.install.push_back(id);
            }
        }
    } else {
        plan = GetSetupWorkstationPlan(manifest, available, selection, root);
    }
    // KorvaneSAL always goes to the machine root, and every other program to the chosen root; on
    // the server both are the same folder.
    const auto rootOf = [&](const std::string& id) { return id == "KorvaneSAL" ? places.machineRoot : root; };
    if (Contains(plan.install, "KorvaneSAL")) {
        // Both SAL preconditions are checked before any download, so refusing here leaves the
        // retry state at "not_started".
        if (!places.administrator) throw SetupError("Instalacja SAL wymaga zgody administratora Windows.");
        if (KorvaneManifestVersion(manifest) < KorvaneVersion::Of(0, 9, 5)) {
            throw SetupError("KorvaneSAL wymaga aktualizacji szkoly do wydania 0.9.5 lub nowszego.");
        }
    }

    // Root never writes into the user's cache nor takes a package from it:
    // the packages wait in the run's own folder, readable by the user's process.
    const fs::path cache = userPart ? userPart->Packages() : places.cache;
    std::map<std::string, fs::path> archives;
    for (const std::string& id : plan.install) {
        // Every planned program is downloaded, and in an elevated run shared, before anything is
        // closed or replaced.
        archives[id] = InvokeKorvaneSetupStep(engine.log, "download-" + id, [&] {
            fs::path archive = SaveKorvaneArtifact(engine.network, manifest, id, cache);
            if (userPart) userPart->Share(archive);
            return archive;
        });
    }
    // The server compatibility of all planned programs is confirmed before the retry state changes
    // to "unknown".
    InvokeKorvaneSetupStep(engine.log, "vps-compatibility", [&] {
        for (const std::string& id : plan.install) AssertKorvaneVpsCompatibility(engine.network, manifest, id);
    });

    // Each root's programs: the per-user (or, on the server, the machine)
    // root first, then KorvaneSAL in the machine root.
    std::map<fs::path, KorvaneRootPrograms> work;
    // The primary root's entry is created even with nothing to install, so that its retained
    // programs still get profiles.
    KorvaneRootPrograms& primary = work[root];
    primary.root = root;
    primary.retained = plan.retained;
    for (const std::string& id : plan.install) {
        KorvaneRootPrograms& programs = work[rootOf(id)];
        programs.root = rootOf(id);
        programs.install.push_back(id);
        programs.archives[id] = archives.at(id);
    }
    const Json bootstrap = ProfileBootstrap(school);
    Json results = Json::array();
    std::map<std::string, fs::path> componentRoots;
    std::string userSummary;
    fs::path shownRoot = root;
    const auto apply = [&](const KorvaneRootPrograms& programs) {
        // A root with nothing to install or retain is skipped, including an empty primary.
        if (programs.install.empty() && programs.retained.empty()) return;
        Json done;
        // The user's root goes to the user's process, and the root it reports replaces the one
        // shown to the person.
        if (userRoot && programs.root == root) {
            KorvaneUserPart::Installed installed = InvokeKorvaneSetupStep(
                engine.log, "user-programs", [&] { return userRoot->Install(engine, manifest, programs, bootstrap, school.identity); });
            done = std::move(installed.results);
            userSummary = std::move(installed.summary);
            shownRoot = installed.root;
        } else {
            done = ApplySetupWorkstationPrograms(engine, manifest, programs, bootstrap, school.identity);
        }
        for (Json& result : done) results.push_back(std::move(result));
    };
    // Any failure from here on, without a retry state of its own, reports "unknown", because
    // programs may already be closed or replaced.
    retry = "unknown";  // from here programs are closed and replaced
    apply(primary);
    // Root order in std::map follows the paths, so the primary is applied explicitly first and
    // skipped here; off the server the remaining root is the machine root holding SAL.
    for (const auto& [programRoot, programs] : work) {
        if (programRoot != root) apply(programs);
    }
    // Programs the user's process installed are reported under the root it returned; the others
    // are reported under their own root.
    for (const std::string& id : plan.install) componentRoots[id] = (userRoot && rootOf(id) == root ? shownRoot : rootOf(id)) / id;
    for (const std::string& id : plan.retained) componentRoots[id] = shownRoot / id;
    WriteKorvaneSetupLog(engine.log, "installation", "OK");

    KorvaneProgramList summarised;
    for (const std::string& id : plan.install) {
        if (!userRoot || rootOf(id) != root) summarised.push_back(id);
    }
    // Root summarises only what it installed itself; retained programs are added only when no user
    // process handled the user's root.
    if (!userRoot) summarised.insert(summarised.end(), plan.retained.begin(), plan.retained.end());
    // The user's process summarised its own programs; root does not read them.
    std::string summary = userSummary;
    if (!summarised.empty()) {
        const std::string own = GetSetupInstalledVersionSummary(root, summarised, manifest, componentRoots);
        // A CRLF joins the two parts only when both are non-empty; for example "A" and "B" give
        // "A\r\nB", while "" and "B" give "B".
        summary += (summary.empty() || own.empty() ? "" : "\r\n") + own;
    }
    Json answer = Json::object();
    answer["message"] = "Zainstalowano programy " + version + " dla " + school.schoolName + ". Katalog: " +
                        shownRoot.string() + "\r\n" + summary;
    answer["log_path"] = logPath.string();
    answer["root"] = shownRoot.string();
    Json roots = Json::object();
    // Each id maps to the folder containing its program folder, so a path such as root/KorvaneTCR
    // is reported as root.
    for (const auto& [id, folder] : componentRoots) roots[id] = folder.parent_path().string();
    answer["component_roots"] = std::move(roots);
    // True only when SAL was installed in this run and the machine root's service package test
    // passes.
    answer["sal_station_setup"] =
        Contains(plan.install, "KorvaneSAL") && TestSetupSalServicePackage(places.machineRoot);
    answer["installed_components"] = plan.install;
    answer["retained_components"] = plan.retained;
    answer["results"] = std::move(results);
    return answer;
}

}  // namespace
}  // namespace korvane
