/*
 * Runs unattended maintenance of everything installed on a workstation and returns one message
 * line per item. On the school server computer, InvokeSetupInstalledMaintenance first brings the
 * server up to date through MaintainSchoolServer, which may run the school upgrade; any failure
 * there throws before a desktop program is touched. It then updates each program that has a
 * receipt in the machine root and, when allowed, the user root; a program's failure only becomes
 * its line. Afterwards it looks for a SAL school and checks ONYX. InvokeSetupOnyxUpdate exchanges
 * a request file and a result file with the server program, which it starts as a child process.
 */
#include "modules/AutoUpdate/KorvaneInstalledMaintenance.h"

#include "common/Errors.h"
#include "platform/Random.h"
#include "modules/AutoUpdate/KorvaneAutoUpdate.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Restore/KorvaneReturnPoint.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/School/KorvaneUpgradeRules.h"
#include "modules/SetupLog/KorvaneSetupLog.h"
#include "modules/Workstation/KorvaneWorkstationPlan.h"
#include "modules/Workstation/KorvaneWorkstationSchool.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Resources.h"

#include <algorithm>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Order in which programs with a receipt are maintained within each root.
constexpr const char* kMaintainedPrograms[] = {"KorvaneADM", "KorvaneTCR", "KorvaneOffice", "KorvaneDIR",
                                               "KorvaneLIB", "KorvaneBRD", "KorvaneTMS",    "KorvaneSAL"};
// Upper bound on the ONYX result file the server writes.
constexpr std::uintmax_t kMaxOnyxResultBytes = 1024 * 1024;

// Authorization used when none is given: installed mode, empty login and password, and keep_good
// false.
Json DefaultAuth() {
    return Json{{"mode", "installed"}, {"login", ""}, {"password", ""}, {"keep_good", false}};
}

// The upgrade as the local administrator without any key: it finishes a
// started upgrade or performs a build update within what the central
// platform authorised. Its message becomes a line; its failure stops the
// maintenance before any desktop program is touched.
void RunSchoolUpgrade(KorvaneEngine& engine, const KorvaneWorkstationPlaces& places, const Json& auth,
                      const fs::path& logDirectory, const KorvaneMaintenanceSeams& seams, Json& messages) {
    KorvaneUpgradeRequest request;
    // WipedJson of auth, not auth itself, goes into the request.
    request.auth = WipedJson(auth);
    request.logDirectory = logDirectory;
    KorvaneUpgradeSteps steps;
    // Captures the places value at call time, so the upgrade sees the administrator flag as it was
    // resolved.
    steps.isAdministrator = [administrator = places.administrator] { return administrator; };
    steps.root = places.machineRoot;
    steps.state = places.state;
    // The seam, when set, replaces the real upgrade.
    const Json result = seams.upgrade ? seams.upgrade(engine, request, steps) : UpdateSetupSchool(engine, request, steps);
    const std::string message = JsonString(result, "message");
    if (!message.empty()) messages.push_back(message);
}

KorvaneWorkstationSchool ResolveLocalSchool(KorvaneEngine& engine, const KorvaneWorkstationPlaces& places,
                                            const Json& auth) {
    const SecretText noKey;
    // Resolved without a key and under the step name "school-authorization", so a failure appears
    // at that stage.
    return InvokeKorvaneSetupStep(engine.log, "school-authorization", [&] {
        return GetSetupLocalSchool(engine, {&noKey, auth, places.state, places.machineRoot, places.administrator});
    });
}

// The server's own build against the current set of its version (or of the
// version the owner's administrator password allows). A started upgrade is
// finished first; a newer build goes through the school upgrade, which for
// a schema change without a person's answer dumps the school database first.
Json MaintainSchoolServer(KorvaneEngine& engine, const KorvaneWorkstationPlaces& places, const Json& auth,
                          const fs::path& logDirectory, const KorvaneMaintenanceSeams& seams, Json& messages) {
    std::error_code ec;
    // A pending restore record blocks maintenance entirely; a pending upgrade record, below, is
    // finished instead.
    if (fs::exists(fs::symlink_status(places.state / kKorvaneRestoreRecord, ec))) {
        throw SetupError("Dokoncz rozpoczęte przywracanie przed aktualizacja.");
    }
    if (fs::exists(fs::symlink_status(places.state / kKorvaneUpgradeRecord, ec))) {
        RunSchoolUpgrade(engine, places, auth, logDirectory, seams, messages);
    }
    KorvaneWorkstationSchool school = ResolveLocalSchool(engine, places, auth);
    std::string version = JsonString(school.manifest, "version");
    const std::string wanted = JsonString(auth, "target_version");
    // A different target_version is used only when the school reports versionUpgradeAuthorized as
    // exactly JSON true; otherwise maintenance stops.
    if (!wanted.empty() && wanted != version) {
        if (school.versionUpgradeAuthorized != Json(true)) {
            throw SetupError("Zmiana wersji wymaga hasla administratora serwera szkolnego.");
        }
        version = wanted;
    }
    // The current manifest of the chosen version, not the newest release, is what the server is
    // compared with.
    const Json target = GetKorvaneCurrentManifest(engine.network, version);
    const fs::path srv = places.machineRoot / "KorvaneSRV" / "KorvaneSRV.exe";
    WriteKorvaneSetupLog(engine.log, "update-KorvaneSRV", "INFO",
                         GetKorvaneProgramVersionSummary(srv, &target, "KorvaneSRV"));
    const std::optional<Json> receipt = packages::ReadPackageReceipt(places.machineRoot / "KorvaneSRV");
    // The SHA-256 a restore held back is passed on, so TestSetupNewerSchool can refuse to count
    // that build as newer.
    const std::string heldBack =
        receipt && receipt->is_object() ? JsonString(*receipt, "update_hold_sha256") : std::string();
    if (TestSetupNewerSchool(school.manifest, target, heldBack)) {
        RunSchoolUpgrade(engine, places, auth, logDirectory, seams, messages);
        // Resolved again because the upgrade changed the school's manifest.
        school = ResolveLocalSchool(engine, places, auth);
    }
    messages.push_back("KORVANE SRV: " + GetKorvaneProgramVersionSummary(srv, &target, "KorvaneSRV"));

    Json result = Json::object();
    result["school_name"] = school.schoolName;
    result["rspo"] = school.rspo;
    result["upgrade"] = Json();
    // A newer release in the school's channel is only reported; any failure to fetch or parse it
    // leaves upgrade null.
    try {
        const Json latest = GetKorvaneManifest(engine.network, JsonString(school.manifest, "channel"));
        const auto offered = KorvaneVersion::Parse(JsonString(latest, "version"));
        const auto current = KorvaneVersion::Parse(JsonString(school.manifest, "version"));
        // For example, school 1.4.2 with latest 1.5.0 gives a summary; equal or unparsable
        // versions leave null.
        if (offered && current && *offered > *current) result["upgrade"] = GetSetupReleaseSummary(latest);
    } catch (const std::exception&) {
        // Only an offer.
    }
    return result;
}

// One program of one root: its line, also when it fails.
std::string MaintainProgram(KorvaneEngine& engine, const fs::path& root, const std::string& id,
                            const KorvaneMaintenanceSeams& seams) {
    const fs::path executable = root / id / (id + ".exe");
    try {
        // SAL has its own update path; every other program goes through InvokeKorvaneProgramUpdate
        // with a scope not acting for another user.
        return InvokeKorvaneSetupStep(engine.log, "update-" + id, [&] {
            if (id == "KorvaneSAL") {
                return UpdateSetupInstalledSal(engine, executable, root, engine.folders.temp, false, seams.sal);
            }
            return InvokeKorvaneProgramUpdate(engine, executable, GetAutoUpdateScope(engine, false));
        });
    } catch (const std::exception& error) {
        // A failed program still gets a line: its installed version text followed by the error.
        return "Zainstalowano: " + GetKorvaneBinaryVersionText(executable) + ". " + error.what();
    }
}

}  // namespace

Json InvokeSetupInstalledMaintenance(KorvaneEngine& engine, const Json& auth, const fs::path& logDirectory,
                                     const KorvaneMaintenanceSeams& seams) {
    // A non-object auth is replaced by the default, which passes the mode check below.
    Json given = auth.is_object() ? auth : DefaultAuth();
    if (JsonString(given, "mode") != "installed") {
        throw SetupError("Nieprawidlowy tryb aktualizacji zainstalowanych programow.");
    }
    // Nobody answered the return-point question of an unattended run.
    if (!given.contains("keep_good") || !given["keep_good"].is_boolean()) given["keep_good"] = false;
    if (!logDirectory.empty()) StartKorvaneSetupLog(engine.log, logDirectory);
    // An approved version change carries the school's password.
    if (const auto upgrade = given.find("school_upgrade"); upgrade != given.end() && upgrade->is_object()) {
        // The school password is registered with the log before anything is written that could
        // contain it.
        AddKorvaneSetupSecret(engine.log, JsonString(*upgrade, "password"));
    }
    const KorvaneWorkstationPlaces places = GetSetupWorkstationPlaces(engine, seams.steps);

    Json result = Json::object();
    Json messages = Json::array();
    result["upgrade"] = Json();
    result["school_name"] = "";
    result["rspo"] = "";
    std::error_code ec;
    // The school record marks the server computer; a status error counts as not a server.
    const bool serverComputer = fs::exists(places.state / kKorvaneSchoolRecord, ec);
    if (serverComputer) {
        const Json school = MaintainSchoolServer(engine, places, given, logDirectory, seams, messages);
        for (const char* member : {"school_name", "rspo", "upgrade"}) result[member] = school[member];
    }

    std::vector<fs::path> roots{places.machineRoot};
    // The user root is added only when not elevated on behalf of a user and when it differs from
    // the machine root.
    if (!places.elevatedForUser && places.userRoot != places.machineRoot) roots.push_back(places.userRoot);
    for (const fs::path& root : roots) {
        for (const std::string id : kMaintainedPrograms) {
            // A program without a receipt in this root is skipped without a line.
            if (!packages::ReadPackageReceipt(root / id)) continue;
            messages.push_back(GetKorvaneProgramName(id) + ": " + MaintainProgram(engine, root, id, seams));
        }
    }

    result["sal_school"] = "";
    result["sal_server"] = "";
    // Discovery runs only when SAL is absent from the machine root and a finder seam is given; its
    // failure is only logged.
    if (!packages::ReadPackageReceipt(places.machineRoot / "KorvaneSAL") && seams.findSchool) {
        try {
            if (const auto found = seams.findSchool(engine)) {
                result["sal_school"] = found->schoolName;
                result["sal_server"] = found->serverId;
            }
        } catch (const std::exception& error) {
            WriteKorvaneSetupLog(engine.log, "sal-discovery", "INFO", error.what());
        }
    }

    result["onyx_update"] = Json();
    if (serverComputer) {
        try {
            // Only a check runs here; a failure becomes an "ONYX: " line instead of stopping the
            // result.
            result["onyx_update"] = InvokeSetupOnyxUpdate(engine, Json{{"action", "check"}}, seams);
        } catch (const std::exception& error) {
            messages.push_back(std::string("ONYX: ") + error.what());
        }
    }
    result["messages"] = std::move(messages);
    return result;
}

Json InvokeSetupOnyxUpdate(KorvaneEngine& engine, const Json& request, const KorvaneMaintenanceSeams& seams) {
    const std::string action = JsonString(request, "action");
    // Off the server computer, "check" returns an empty, unavailable answer while "approve"
    // throws.
    if (action != "check" && action != "approve") throw SetupError("Nieprawidlowe zadanie aktualizacji ONYX.");
    const KorvaneWorkstationPlaces places = GetSetupWorkstationPlaces(engine, seams.steps);
    std::error_code ec;
    if (!fs::exists(places.state / kKorvaneSchoolRecord, ec)) {
        if (action == "approve") throw SetupError("Aktualizacje ONYX zatwierdz na komputerze serwera szkoly.");
        return Json{{"available", false}, {"items", Json::array()}};
    }
    const SecretText noKey;
    const KorvaneWorkstationSchool school =
        GetSetupLocalSchool(engine, {&noKey, DefaultAuth(), places.state, places.machineRoot, places.administrator});

    const fs::path srv = places.machineRoot / "KorvaneSRV" / "KorvaneSRV.exe";
    const std::optional<platform::VersionBlock> block = platform::ReadVersionBlock(srv);
    const auto parts = block ? std::array<unsigned, 4>{block->Major(), block->Minor(), block->Release(), block->Build()}
                             : std::array<unsigned, 4>{};
    if (!block || parts < std::array<unsigned, 4>{0, 9, 9, 32}) {
        throw SetupError("Sprawdzanie aktualizacji ONYX wymaga SRV 0.9.9 build 32 lub nowszego.");
    }
    // 32 hex digits: nothing a caller gives names the exchange files.
    const std::string id = NewGuid().Hex32();
    const fs::path requestFile = places.state / ("onyx-" + id + "-request.json");
    const fs::path resultFile = places.state / ("onyx-" + id + "-result.json");
    Json body = Json::object();
    body["action"] = action;
    body["version"] = JsonString(school.manifest, "version");
    if (action == "approve") body["items"] = request.value("items", Json::array());
    // Exclusive creation with mode 0600 fails if the file already exists.
    if (!platform::CreateFileExclusive(requestFile, body.dump(2), 0600)) {
        throw SetupError("Nie zapisano zadania ONYX " + requestFile.string() + ".");
    }
    platform::ProcessStart start;
    start.program = srv;
    start.args = {"-setup-onyx-update", requestFile.string(), resultFile.string()};
    start.directory = srv.parent_path();
    platform::Process server = platform::Process::Start(start);
    // Waits at most seams.onyxWait; an empty result means the server is still running.
    const bool ended = server.Wait(seams.onyxWait).has_value();
    auto cleanUp = [&] {
        // An answer still being written is left intact.
        if (!ended) return;
        fs::remove(requestFile, ec);
        fs::remove(resultFile, ec);
    };
    // After a timeout, the files stay for the still-running server, and the caller is told to
    // check the state before retrying.
    if (!ended) {
        cleanUp();
        throw SetupError("Nie otrzymano wyniku przygotowania ONYX. Przed ponowieniem sprawdz stan aktualizacji.");
    }
    std::optional<std::string> text;
    // A read failure is swallowed here and reported below as no result.
    try {
        text = platform::ReadFileLimited(resultFile, kMaxOnyxResultBytes);
    } catch (const SetupError&) {
    }
    cleanUp();
    const std::optional<Json> answer = text ? TryParseJson(*text) : std::nullopt;
    if (!answer || !answer->is_object()) throw SetupError("SRV nie zwrocil wyniku przygotowania ONYX.");
    // When "ok" is not true, the server's "error" text is thrown, or a default sentence if it has
    // none.
    if (!JsonIsTrue(*answer, "ok")) throw SetupError(JsonString(*answer, "error", "SRV odrzucil przygotowanie ONYX."));
    // A missing or non-object "result" becomes an empty object, so school_name can always be
    // added.
    Json result = answer->value("result", Json::object());
    if (!result.is_object()) result = Json::object();
    result["school_name"] = school.schoolName;
    return result;
}

}  // namespace korvane
