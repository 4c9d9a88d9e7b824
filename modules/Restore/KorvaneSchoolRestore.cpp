/*
 * Restores chosen programs, and optionally the school database, from the verified return point.
 * RestoreSetupPrograms runs one RestoreRun. Its Run takes the bootstrap mutex, reads the completed
 * school context and the fully verified point, and calls Begin, which either resumes the restore
 * journal in the state folder or checks authorization and the person's choice to build a new
 * journal. The journal's phase (prepare, backup, database, programs) is saved after each step. A
 * later run can therefore continue an interrupted restore: secure the current state, restore the
 * older database, put back program files, start and confirm the server, then Finish.
 * GetSetupReturnInfo only reads the point for display.
 */
#include "modules/Restore/KorvaneSchoolRestore.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/Bootstrap/KorvaneMaintenanceLease.h"
#include "modules/Bootstrap/KorvaneSchoolContext.h"
#include "modules/Bootstrap/KorvaneSchoolStart.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Compatibility/KorvaneCompatibility.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Restore/KorvaneReturnPoint.h"
#include "modules/School/KorvaneSchoolReceipt.h"
#include "modules/School/KorvaneSchoolRegistration.h"
#include "modules/School/KorvaneSchoolUpgrade.h"
#include "modules/School/KorvaneUpgradeRules.h"
#include "modules/School/KorvaneUpgradeSnapshot.h"
#include "modules/Workstation/KorvaneWorkstationSchool.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"

#include <algorithm>
#include <set>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The owner tag that ReadSetupRestore requires in the journal.
constexpr const char* kOwner = "KorvaneSETUP";
// Path of the database archive inside a snapshot's KORVANE folder. The same string is the
// archive's inventory path.
constexpr const char* kArchiveInSnapshot = "KorvaneDB/school-backup.sql.gz";
constexpr const char* kSameKey = "Przywrocenie wznow tym samym kluczem i loginem. Zachowano dane i kopie.";
// These folders are left out of the copy of the current state; the database contents go into the
// archive made next to it.
const std::vector<std::string> kSnapshotExclude{"KorvaneDB/data", "KorvaneDB/logs", "KorvaneDB/tmp"};

// Maps a phase to its rank, e.g. "backup" to 1. Any other text, including "complete", gives -1,
// which ReadSetupRestore rejects in a journal.
int PhaseRank(const std::string& phase) {
    static const char* order[] = {"prepare", "backup", "database", "programs"};
    for (int i = 0; i < 4; ++i) {
        if (phase == order[i]) return i;
    }
    return -1;
}

// The receipt of a program in the point, or null.
Json PointProgram(const Json& point, const std::string& id) {
    // A linear search by component name; a copy is returned.
    for (const Json& receipt : point.value("programs", Json::array())) {
        if (JsonString(receipt, "component") == id) return receipt;
    }
    return nullptr;
}

// The point's inventory entries of one program folder, relative to it.
std::vector<KorvaneSnapshotFile> FolderInventory(const Json& point, const std::string& id) {
    // The prefix includes the slash, so id KorvaneSAL maps "KorvaneSAL/bin/x.dll" to "bin/x.dll"
    // and does not pick up a folder such as "KorvaneSALX".
    std::vector<KorvaneSnapshotFile> files;
    const std::string prefix = id + "/";
    for (const Json& entry : point.value("backup_files", Json::array())) {
        const std::string path = JsonString(entry, "path");
        if (path.starts_with(prefix)) files.push_back({path.substr(prefix.size()), JsonString(entry, "sha256")});
    }
    return files;
}

// Where and as whom one call works; built once per call from the overrides in the steps.
struct Places {
    fs::path root, state;
    bool administrator = false;
};

// An empty root or state in steps falls back to the platform locations. An isAdministrator hook,
// if given, replaces the platform check.
Places PlacesOf(const KorvaneRestoreSteps& steps) {
    const KorvaneSetupLocations locations = GetSetupLocations();
    Places places;
    places.root = steps.root.empty() ? locations.installationRoot : steps.root;
    places.state = steps.state.empty() ? locations.stateFolder : steps.state;
    places.administrator = steps.isAdministrator ? steps.isAdministrator() : platform::IsAdministrator();
    return places;
}

// The context must exist, be completed and name this root. Otherwise nothing may be restored.
KorvaneSchoolContext RequireContext(const Places& places) {
    std::optional<KorvaneSchoolContext> context = ReadSetupSchoolContext(places.state);
    if (!context || !context->completed ||
        fs::path(context->root).lexically_normal() != places.root.lexically_normal()) {
        throw SetupError("Najpierw wznow i zakoncz instalacje serwera szkoly.");
    }
    return std::move(*context);
}

// The journal of a started restore; an administrator's alone to resume.
std::optional<Json> ReadRestoreJournal(const Places& places, const std::string& installationId) {
    std::error_code ec;
    // A link counts as present here, so it reaches the checks in ReadSetupRestore.
    if (!fs::exists(fs::symlink_status(places.state / kKorvaneRestoreRecord, ec))) return std::nullopt;
    // Only the existence of a journal is needed to refuse a non-administrator, even just for
    // reading the point's information.
    if (!places.administrator) throw SetupError("Wznowienie przywrocenia wymaga zgody administratora Windows.");
    return ReadSetupRestore(places.state, places.root, installationId);
}

}  // namespace

std::optional<Json> ReadSetupRestore(const fs::path& state, const fs::path& root, const std::string& installationId) {
    const fs::path file = state / kKorvaneRestoreRecord;
    // Every refusal uses the same message, telling the person to resume with the same key and
    // login.
    if (platform::IsSymlink(file)) throw SetupError(kSameKey);
    std::optional<Json> journal = ReadSetupRecord(file);
    if (!journal) return std::nullopt;
    if (JsonString(*journal, "owner") != kOwner ||
        fs::path(JsonString(*journal, "root")).lexically_normal() != root.lexically_normal() ||
        !IsSetupOperationId(JsonString(*journal, "id")) || JsonString(*journal, "installation_id") != installationId ||
        PhaseRank(JsonString(*journal, "phase")) < 0 || !IsSetupOperationId(JsonString(*journal, "point_id")) ||
        !journal->contains("components") || !(*journal)["components"].is_array()) {
        throw SetupError(kSameKey);
    }
    // Each component must be a string naming a known Windows program, so Components() can later
    // convert without a type check.
    for (const Json& id : (*journal)["components"]) {
        if (!id.is_string() || !IsKorvaneWindowsProgram(id.get<std::string>())) throw SetupError(kSameKey);
    }
    return journal;
}

void AssertSetupReturnCompatibility(const Json& point, const fs::path& root, const std::vector<std::string>& components,
                                    bool database, const std::string& currentSchema) {
    // An empty or repeated choice is refused: {"KorvaneSAL", "KorvaneSAL"} gives a set of 1
    // against a list of 2.
    std::set<std::string> unique(components.begin(), components.end());
    if (components.empty() || unique.size() != components.size()) throw SetupError("Wybierz programy do przywrocenia.");
    for (const std::string& id : components) {
        if (PointProgram(point, id).is_null()) throw SetupError("Wybrany program nie nalezy do sprawdzonego punktu.");
    }
    const bool server = unique.contains("KorvaneSRV");
    // Without the server in the choice, the installed server must be owned and exactly the point's
    // build; a database restore is then refused.
    if (!server) {
        const auto installed = packages::ReadPackageReceipt(root / "KorvaneSRV");
        if (!installed || !packages::IsOwnedReceipt(*installed, "KorvaneSRV")) {
            throw SetupError("Nie potwierdzono aktualnego SRV.");
        }
        if (JsonString(*installed, "sha256") != JsonString(PointProgram(point, "KorvaneSRV"), "sha256")) {
            throw SetupError(
                "Wybrany program byl sprawdzony z inna kompilacja SRV. Wybierz caly zgodny zestaw; sam numer wersji nie "
                "potwierdza zgodnosci.");
        }
        if (database) throw SetupError("Odtworzenie bazy wymaga calego zgodnego zestawu z punktu powrotu.");
    } else {
        // With the server chosen, every installed known program must appear in the point. Programs
        // not chosen must already match the point's hash.
        std::error_code ec;
        std::vector<std::string> folders;
        for (const auto& entry : fs::directory_iterator(root, ec)) folders.push_back(entry.path().filename().string());
        // Sorted so the program named in a refusal is always the alphabetically first one that
        // fails.
        std::sort(folders.begin(), folders.end());
        for (const std::string& id : folders) {
            if (!IsKorvaneWindowsProgram(id) || !packages::ReadPackageReceipt(root / id)) continue;
            const Json saved = PointProgram(point, id);
            if (saved.is_null()) {
                throw SetupError("Punkt nie zawiera zainstalowanego programu " + id +
                                 ". Nie potwierdzono zgodnosci calej szkoly.");
            }
            if (unique.contains(id)) continue;
            const auto installed = packages::ReadPackageReceipt(root / id);
            if (JsonString(*installed, "sha256") != JsonString(saved, "sha256")) {
                throw SetupError("Przywroc rowniez " + id + " — jego obecna kompilacja nie nalezy do tego zestawu SRV.");
            }
        }
    }
    // Skipped when the database is restored, because the point's own schema comes back with it.
    if (!database && currentSchema != JsonString(point, "schema_sha256")) {
        throw SetupError(
            "Baza ma inny schemat niz sprawdzony punkt. Nie cofnieto programow ani danych. Odtworzenie starszej bazy "
            "jest osobna operacja z utrata pozniejszych zapisow.");
    }
}

Json GetSetupReturnInfo(KorvaneEngine& engine, const SecretText& code, const Json& auth,
                        const KorvaneRestoreSteps& steps) {
    const Places places = PlacesOf(steps);
    const KorvaneSchoolContext context = RequireContext(places);
    const std::string installationId = JsonString(context.bootstrap, "installation_id");
    bool pending = false;
    // A pending restore is shown only to a caller whose binding matches the one saved in its
    // journal.
    if (const auto journal = ReadRestoreJournal(places, installationId)) {
        if (JsonString(*journal, "binding") != GetSetupUpgradeBinding(code, auth, places.administrator, installationId)) {
            throw SetupError(kSameKey);
        }
        pending = true;
    } else if (!ReadSetupUpgrade(places.state, places.root, installationId)) {
        GetSetupLocalSchool(engine, {&code, auth, places.state, places.root, places.administrator});
    }
    // verify is true, so both snapshots are checked file by file before anything is shown.
    const std::optional<Json> point = ReadSetupReturnPoint(places.state, places.root, installationId, true);
    if (!point) {
        throw SetupError("Nie ma jeszcze sprawdzonego punktu powrotu. Powstaje po wybraniu Tak przed aktualizacja.");
    }
    Json programs = Json::array();
    for (const Json& receipt : point->value("programs", Json::array())) {
        Json line{{"component", JsonString(receipt, "component")}, {"version", JsonString(receipt, "version")}};
        // Receipts without a build show null.
        line["build"] = receipt.contains("build") ? receipt["build"] : Json(nullptr);
        programs.push_back(line);
    }
    return Json{{"id", JsonString(*point, "id")},
                {"date", JsonString(*point, "created_utc")},
                {"version", JsonString(point->value("source", Json::object()), "version")},
                {"pending", pending},
                {"programs", programs}};
}

namespace {

// The state of one restore call. journal_ is the on-disk journal being built or resumed. saved_
// says it is on disk; resumed_ says it came from disk. serverStopped_ says this run stopped the
// server under lease_. checks_ holds the acceptance result returned to the caller.
class RestoreRun {
public:
    RestoreRun(KorvaneEngine& engine, KorvaneRestoreRequest& request, const KorvaneRestoreSteps& steps)
        : engine_(engine), request_(request), steps_(steps), places_(PlacesOf(steps)) {}

    Json Run();

private:
    const Json& Auth() const { return request_.auth.value; }
    std::string Phase() const { return JsonString(journal_, "phase"); }
    bool Database() const { return JsonIsTrue(journal_, "database"); }
    fs::path Folder() const { return SetupUpdateFolder(places_.state, JsonString(journal_, "id")); }
    fs::path PointBackup() const { return SetupUpdateFolder(places_.state, JsonString(point_, "id")) / "backup"; }
    // Read again from the journal on each call. Each entry was checked as a string, either by
    // ReadSetupRestore or in Begin.
    std::vector<std::string> Components() const {
        std::vector<std::string> ids;
        for (const Json& id : journal_.at("components")) ids.push_back(id.get<std::string>());
        return ids;
    }
    bool Chosen(const std::string& id) const {
        const auto ids = Components();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // Writes the whole journal. SetPhase is called only after a step finished, so the phase on
    // disk never runs ahead of the work done.
    void Save() { ProtectSetupRecord(places_.state / kKorvaneRestoreRecord, journal_); }
    void SetPhase(const std::string& phase) {
        journal_["phase"] = phase;
        Save();
    }

    void Begin();
    void CheckServices();
    void CheckPointServer();
    void SecureCurrent();
    void RestorePrograms();
    void AcceptAndConfirm();
    void Finish();

    KorvaneEngine& engine_;
    KorvaneRestoreRequest& request_;
    const KorvaneRestoreSteps& steps_;
    Places places_;
    std::optional<KorvaneSchoolContext> context_;
    std::string installationId_;
    Json point_;
    Json journal_;
    bool saved_ = false;
    bool resumed_ = false;
    bool serverStopped_ = false;
    std::unique_ptr<KorvaneMaintenanceLease> lease_;
    fs::path logPath_;
    Json checks_;
};

// A database restore past "prepare" may have been interrupted before the
// database's own records were back: the services are recognised by their
// exact command lines instead of by those records.
void RestoreRun::CheckServices() {
    // Normal path: a new run, a programs-only restore, or a resume still in prepare checks
    // ownership through the records.
    if (!(resumed_ && Database() && Phase() != "prepare")) {
        AssertSetupServiceOwnership(engine_, places_.root, &*context_);
        return;
    }
    platform::ServiceManager& services = platform::RequireService(engine_.services.serviceManager, "uslug");
    const fs::path db = places_.root / "KorvaneDB";
    // Compared as exact strings, so any difference in quoting or separators is refused.
    const std::string dbCommand = "\"" + (db / "engine/bin/mariadbd.exe").string() + "\" --defaults-file=\"" +
                                  (db / "my.ini").string() + "\" KorvaneDB";
    const auto srv = services.Query(kKorvaneSrvService);
    const auto database = services.Query("KorvaneDB");
    // The server service may be absent, but if present it must match. The database service must
    // exist and match.
    if ((srv && srv->binaryPath != KorvaneSrvServiceCommand(places_.root)) || !database ||
        database->binaryPath != dbCommand) {
        throw SetupError("Uslugi nie naleza do przerwanego przywrocenia. Nie zmieniono plikow.");
    }
}

void RestoreRun::Begin() {
    // On resume, no new choice is read. The binding and the point id must match what was saved,
    // which also stands in for the school's authorization.
    if (std::optional<Json> journal = ReadRestoreJournal(places_, installationId_)) {
        journal_ = std::move(*journal);
        resumed_ = true;
        saved_ = true;
        if (JsonString(journal_, "binding") !=
                GetSetupUpgradeBinding(request_.code, Auth(), places_.administrator, installationId_) ||
            JsonString(journal_, "point_id") != JsonString(point_, "id")) {
            throw SetupError(kSameKey);
        }
        InvokeKorvaneSetupStep(engine_.log, "service-ownership", [&] { CheckServices(); });
        return;
    }
    InvokeKorvaneSetupStep(engine_.log, "service-ownership", [&] { CheckServices(); });
    const std::string binding = GetSetupUpgradeBinding(request_.code, Auth(), places_.administrator, installationId_);
    const std::optional<Json> upgrade = ReadSetupUpgrade(places_.state, places_.root, installationId_);
    // A pending upgrade leaves the server stopped; its own initiator may
    // still roll back, anyone else needs the school's approval.
    if (!upgrade || JsonString(*upgrade, "binding") != binding) {
        const KorvaneWorkstationSchool school = InvokeKorvaneSetupStep(engine_.log, "school-authorization", [&] {
            return GetSetupLocalSchool(engine_, {&request_.code, Auth(), places_.state, places_.root,
                                                 places_.administrator});
        });
        if (!school.upgradeAuthorized) throw SetupError("Przywrocenie wymaga uprawnienia do aktualizacji szkoly.");
    }
    // The choice must name the current point, a boolean database flag and a components array. A
    // stale point id is refused.
    const auto choice = Auth().find("restore");
    if (choice == Auth().end() || !choice->is_object() || JsonString(*choice, "id") != JsonString(point_, "id") ||
        !choice->contains("database") || !(*choice)["database"].is_boolean() || !choice->contains("components") ||
        !(*choice)["components"].is_array()) {
        throw SetupError("Wybierz aktualny punkt i zakres przywrocenia.");
    }
    const bool database = (*choice)["database"].get<bool>();
    // Restoring the database needs its own confirmation of losing later data.
    if (database && !JsonIsTrue(*choice, "confirmed_data_loss")) {
        throw SetupError("Odtworzenie bazy wymaga osobnego potwierdzenia utraty pozniejszych zapisow.");
    }
    std::vector<std::string> components;
    for (const Json& id : (*choice)["components"]) {
        if (!id.is_string()) throw SetupError("Wybierz programy do przywrocenia.");
        components.push_back(id.get<std::string>());
    }
    const auto dbReceipt = db::ReadDbReceipt(places_.root / "KorvaneDB");
    // The schema is taken only from a ready receipt; otherwise an empty string goes to the
    // compatibility check.
    const std::string schema = dbReceipt && JsonString(*dbReceipt, "status") == "ready"
                                   ? JsonString(*dbReceipt, "schema_sha256")
                                   : std::string();
    AssertSetupReturnCompatibility(point_, places_.root, components, database, schema);
    InvokeKorvaneSetupStep(engine_.log, "restore-check-updater", [&] {
        const Json& source = point_.at("source");
        // Uses the channel recorded in the point's source, "stable" if none. A missing
        // KorvaneSETUP entry counts as build 0.
        const Json pointer = GetKorvaneManifest(engine_.network, JsonString(source, "channel", "stable"));
        const auto setup = pointer.at("components").find("KorvaneSETUP");
        const std::int64_t build = setup != pointer.at("components").end() ? setup->value("build", std::int64_t{0}) : 0;
        if (KorvaneManifestVersion(pointer) < KorvaneVersion::Of(0, 9, 8) || build < 20) {
            throw SetupError(
                "Najpierw opublikuj aktualny SETUP na stronie KORVANE, a potem ponow przywracanie. Obecny instalator "
                "na stronie nie chroni jeszcze przywroconego programu przed ponownym pobraniem wycofanej poprawki.");
        }
    });
    // Built only in memory. It is saved first after the preflight in Run, so a refused preflight
    // leaves no journal behind.
    journal_ = Json::object();
    journal_["owner"] = kOwner;
    // This id must later pass IsSetupOperationId: ReadSetupRestore and Folder() both refuse any
    // other.
    journal_["id"] = GetSetupRandom(16);
    journal_["root"] = places_.root.string();
    journal_["installation_id"] = installationId_;
    journal_["binding"] = binding;
    journal_["point_id"] = JsonString(point_, "id");
    journal_["components"] = components;
    journal_["database"] = database;
    journal_["phase"] = "prepare";
}

void RestoreRun::CheckPointServer() {
    // Everything here comes from the point's server, not the installed one.
    const fs::path server = PointBackup() / "KORVANE" / "KorvaneSRV";
    const fs::path payload = server / "database-payload/payload";
    const fs::path manifest = server / "database-payload/database-payload.json";
    InvokeKorvaneSetupStep(engine_.log, "restore-check-server", [&] {
        AssertOwnedPayload(payload, manifest);
        AssertKorvaneSrvSchemaCompatibility(server / "KorvaneSRV.exe", payload / "SCHOOL.sql");
    });
    // When the current database is kept, it must accept the point's server: access, schema against
    // the point's payload, and the installed SRV compatibility check.
    if (!Database()) {
        InvokeKorvaneSetupStep(engine_.log, "restore-check-compatibility", [&] {
            const KorvaneDbIdentity identity = KorvaneDbIdentityOfContext(*context_);
            AssertKorvaneDbAccess(engine_, identity, places_.root / "KorvaneDB");
            AssertKorvaneDbSchema(engine_, identity, places_.root / "KorvaneDB", payload, manifest);
            AssertKorvaneInstalledSrvCompatibility(engine_, identity, places_.root / "KorvaneDB",
                                                   server / "KorvaneSRV.exe");
        });
    }
}

// The current state, secured before an older database replaces it.
void RestoreRun::SecureCurrent() {
    const KorvaneDbIdentity identity = KorvaneDbIdentityOfContext(*context_);
    InvokeKorvaneSetupStep(engine_.log, "database-access",
                           [&] { AssertKorvaneDbAccess(engine_, identity, places_.root / "KorvaneDB"); });
    // The snapshot lives in this restore's own folder, never in the point's.
    const fs::path snapshot = Folder() / "backup" / "KORVANE";
    if (Phase() == "prepare") {
        InvokeKorvaneSetupStep(engine_.log, "restore-backup-current", [&] {
            std::error_code ec;
            // A backup left by an interrupted attempt is deleted before a fresh copy. The phase
            // only moves to backup after both the copy and the archive succeed.
            if (fs::exists(Folder() / "backup", ec)) {
                RemoveSetupOwnedUpdateDirectory(places_.state, JsonString(journal_, "id"), "backup");
            }
            Json files = CopySetupUpgradeSnapshot(places_.root, snapshot, kSnapshotExclude);
            const Json descriptor =
                BackupKorvaneSchoolDatabase(engine_, identity, places_.root / "KorvaneDB", snapshot / kArchiveInSnapshot);
            // The archive is added to the inventory with its hash, so the check below covers it
            // too.
            files.push_back(Json{{"path", kArchiveInSnapshot}, {"sha256", JsonString(descriptor, "sha256")}});
            journal_["backup_files"] = files;
            journal_["database_backup"] = descriptor;
            SetPhase("backup");
        });
    }
    // Runs on every pass, resumes included, so the older database never replaces data whose copy
    // was not confirmed.
    InvokeKorvaneSetupStep(engine_.log, "restore-check-current-backup", [&] {
        AssertSetupUpgradeSnapshot(snapshot, journal_.value("backup_files", Json()));
        AssertKorvaneSchoolBackup(identity, snapshot / kArchiveInSnapshot, journal_.at("database_backup"));
    });
    // If the restore is interrupted, a resume still in backup phase runs it again from the same
    // verified archive.
    if (Phase() == "backup") {
        InvokeKorvaneSetupStep(engine_.log, "restore-database", [&] {
            RestoreKorvaneSchoolDatabase(engine_, identity, places_.root / "KorvaneDB",
                                         PointBackup() / "KORVANE" / kArchiveInSnapshot, point_.at("database_backup"));
        });
        SetPhase("database");
    }
}

void RestoreRun::RestorePrograms() {
    // Each program's files come from the point's backup with that program's inventory.
    for (const std::string& id : Components()) {
        InvokeKorvaneSetupStep(engine_.log, "restore-program-" + id, [&] {
            RestoreKorvanePackageFiles(engine_, PointBackup() / "KORVANE" / id, places_.root / id, id,
                                       FolderInventory(point_, id));
        });
    }
    // Saved only after every program is back, so an interrupted run restores all of them again.
    SetPhase("programs");
    const fs::path server = PointBackup() / "KORVANE" / "KorvaneSRV";
    // Checks the database against the restored server's payload, whether or not the database
    // itself was restored.
    InvokeKorvaneSetupStep(engine_.log, "database-schema-verify", [&] {
        AssertKorvaneDbSchema(engine_, KorvaneDbIdentityOfContext(*context_), places_.root / "KorvaneDB",
                              server / "database-payload/payload",
                              server / "database-payload/database-payload.json");
    });
}

void RestoreRun::AcceptAndConfirm() {
    const Json& source = point_.at("source");
    // The steps' startAndAccept hook, if set, replaces StartSetupSchool.
    checks_ = InvokeKorvaneSetupStep(engine_.log, "restore-acceptance", [&] {
        return steps_.startAndAccept ? steps_.startAndAccept(engine_, places_.root, *context_)
                                     : StartSetupSchool(engine_, places_.root, *context_);
    });
    // Accepted: a later failure (the platform's confirmation) leaves the
    // restored server running; a retry only asks again.
    journal_["accepted"] = true;
    // Saved before the platform is asked, so a retry after a failed confirmation skips stopping
    // the server and restoring, and only asks again.
    Save();
    InvokeKorvaneSetupStep(engine_.log, "restore-publish-release", [&] {
        KorvaneResumeOptions options;
        if (!request_.code.Empty()) options.code = SecretText::Copy(request_.code.View());
        // Credentials are forwarded unless the caller logged in through an already installed
        // program.
        if (JsonString(Auth(), "mode") != "installed") options.auth = WipedJson(Auth());
        options.release = GetSetupReleaseSummary(source);
        const WipedJson context = KorvaneContextToJson(*context_);
        Json reply = SendSetupSchoolRequest(engine_, NewSetupResume(engine_, context.value, options));
        const auto release = reply.find("release");
        // Both results are taken before the reply is cleansed; the reply is cleansed before either
        // refusal is thrown.
        const bool ours = JsonString(reply, "installation_id") == installationId_;
        const bool same = release != reply.end() && release->is_object() &&
                          JsonString(*release, "version") == JsonString(source, "version") &&
                          JsonString(*release, "srv_sha256") == KorvaneSrvSha256(source);
        CleanseJson(reply);
        if (!ours) {
            throw SetupError("Centrala nie potwierdzila tozsamosci aktualizowanej szkoly. Zachowano mozliwosc ponowienia.");
        }
        if (!same) {
            throw SetupError(
                "Centrala potwierdzila inne wydanie szkoly. Nie zakonczono aktualizacji; zachowano mozliwosc ponowienia.");
        }
    });
    // The context and the school receipt now name the point's release, only after the platform
    // confirmed it.
    context_->version = JsonString(source, "version");
    context_->manifest = source;
    SaveSetupSchoolContext(places_.state, *context_);
    if (std::optional<KorvaneSchoolReceipt> receipt = ReadKorvaneSchoolReceipt(places_.root)) {
        receipt->version = context_->version;
        WriteKorvaneSchoolReceipt(places_.root, *receipt);
    }
}

void RestoreRun::Finish() {
    std::vector<std::string> clients;
    for (const std::string& id : Components()) {
        // The server is passed in neither list; clients are the other chosen programs.
        if (id != "KorvaneSRV") clients.push_back(id);
    }
    CompleteSetupSchool(engine_, places_.state, places_.root, *context_, clients, steps_.shortcuts);
    Json completed = journal_;
    completed["phase"] = "complete";
    // Marks this restore's folder as completed for ClearSetupCompletedUpdates.
    ProtectSetupRecord(Folder() / kKorvaneCompletedRecord, completed);
    // After a database restore, its id is also kept in the before-restore record, which
    // ClearSetupCompletedUpdates keeps. The folder holding the pre-restore snapshot is therefore
    // not deleted.
    if (Database()) ProtectSetupRecord(places_.state / kKorvaneBeforeRestoreRecord, completed);
    // A pending upgrade ends here: the school is back at the point.
    if (std::optional<Json> upgrade = ReadSetupUpgrade(places_.state, places_.root, installationId_)) {
        (*upgrade)["phase"] = "complete";
        // The completed record is written into the upgrade's folder before the upgrade record is
        // removed, so that folder stays recognisable to clean-up.
        const fs::path folder = SetupUpdateFolder(places_.state, JsonString(*upgrade, "id"));
        platform::CreateDirectoriesNoLinks(folder, 0700);
        ProtectSetupRecord(folder / kKorvaneCompletedRecord, *upgrade);
        std::error_code ec;
        fs::remove(places_.state / kKorvaneUpgradeRecord, ec);
    }
    std::error_code ec;
    // The journal goes last, after every record above; an interruption before this point resumes
    // the restore.
    fs::remove(places_.state / kKorvaneRestoreRecord, ec);
    StopSetupMaintenance(lease_);
    try {
        // preservePoint is true, so the point is not re-verified. Clean-up failures are only
        // logged and do not fail the restore.
        ClearSetupCompletedUpdates(places_.state, places_.root, installationId_, true);
    } catch (const std::exception& error) {
        WriteKorvaneSetupLog(engine_.log, "cleanup-restore", "INFO", error.what());
    }
}

Json RestoreRun::Run() {
    // Reported to the caller on failure: not_started until the journal is on disk, restore_pending
    // afterwards.
    std::string retry = "not_started";
    try {
        if (!places_.administrator) throw SetupError("Przywrocenie wymaga zgody administratora Windows.");
        // Held until Run returns, so no install, upgrade or other restore runs at the same time.
        std::optional<platform::NamedMutex> mutex = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap");
        if (!mutex) throw SetupError("Inna instalacja lub aktualizacja KORVANE jest w toku.");
        logPath_ = StartKorvaneSetupLog(engine_.log, request_.logDirectory);
        AddKorvaneSetupSecret(engine_.log, request_.code);
        // Credentials from the request and the context token are added to the log's secrets as
        // soon as the log starts.
        for (const char* member : {"password", "login"}) AddKorvaneSetupSecret(engine_.log, JsonString(Auth(), member));
        if (const auto upgrade = Auth().find("school_upgrade"); upgrade != Auth().end() && upgrade->is_object()) {
            AddKorvaneSetupSecret(engine_.log, JsonString(*upgrade, "password"));
        }
        context_ = RequireContext(places_);
        AddKorvaneSetupSecret(engine_.log, context_->token.View());
        installationId_ = JsonString(context_->bootstrap, "installation_id");

        std::optional<Json> point = InvokeKorvaneSetupStep(engine_.log, "restore-check-point", [&] {
            return ReadSetupReturnPoint(places_.state, places_.root, installationId_, true);
        });
        if (!point) throw SetupError("Brak sprawdzonego punktu powrotu.");
        point_ = std::move(*point);
        Begin();
        if (saved_) retry = "restore_pending";

        static const Regex databaseName("^school_[0-9]{1,20}$");
        // e.g. an rspo of "12345" gives "school_12345". Anything that is not 1 to 20 digits after
        // "school_" is refused.
        journal_["database_name"] = "school_" + KorvaneContextId(context_->bootstrap, "rspo");
        if (!databaseName.Matches(JsonString(journal_, "database_name"))) {
            throw SetupError("Nie potwierdzono jednej szkolnej bazy do kopii i aktualizacji.");
        }
        if (Database()) {
            // Only a point with a single-school backup descriptor can restore the database, and
            // its archive is checked against that descriptor first.
            const auto dump = point_.find("database_backup");
            if (dump == point_.end() || !dump->is_object()) {
                throw SetupError(
                    "Ten starszy punkt zawiera kopie calej instancji, nie jednej szkoly. Automatyczne odtworzenie innych "
                    "baz jest zabronione.");
            }
            AssertKorvaneSchoolBackup(KorvaneDbIdentityOfContext(*context_), PointBackup() / "KORVANE" / kArchiveInSnapshot,
                                      *dump);
        }
        CheckPointServer();
        // Checked only when SAL is chosen and currently installed: the point's SAL must declare
        // both capabilities.
        if (Chosen("KorvaneSAL") && packages::ReadPackageReceipt(places_.root / "KorvaneSAL")) {
            const auto text = platform::ReadFileLimited(PointBackup() / "KORVANE/KorvaneSAL/sal-capabilities.json", 65536);
            const auto capabilities = text ? TryParseJson(*text) : std::nullopt;
            if (!capabilities || !JsonIsTrue(*capabilities, "windows_watchdog") ||
                !JsonIsTrue(*capabilities, "machine_identity")) {
                throw SetupError("Punkt nie obsluguje obecnej uslugi SAL.");
            }
        }

        // Only now resumable: a refused preflight never blocks a later update.
        platform::CreateDirectoriesNoLinks(places_.state / "updates", 0700);
        platform::CreatePrivateFolder(Folder());
        // From here, a failure leaves a resumable journal.
        Save();
        saved_ = true;
        retry = "restore_pending";
        AssertSetupUpgradeClients(engine_, places_.root, Components());
        const bool accepted = JsonIsTrue(journal_, "accepted");
        // The server is stopped under a maintenance lease only when the database or the server is
        // restored, and never after acceptance, so an accepted restored server keeps running.
        if ((Database() || Chosen("KorvaneSRV")) && !accepted) {
            lease_ = StartSetupMaintenance(engine_, KorvaneContextToJson(*context_).value,
                                           places_.state / kKorvaneMaintenanceRecord);
            serverStopped_ = true;
            InvokeKorvaneSetupStep(engine_.log, "restore-stop-server", [&] {
                StopSetupUpgradeServer(engine_, places_.root, *context_, resumed_ && Database());
            });
        }
        // Runs only in prepare or backup phase; the phases after it skip it.
        if (Database() && PhaseRank(Phase()) < PhaseRank("database")) SecureCurrent();
        if (PhaseRank(Phase()) < PhaseRank("programs")) {
            RestorePrograms();
        }
        // A restore of client programs only never stops the server and skips acceptance.
        if (serverStopped_ || accepted) AcceptAndConfirm();
        Finish();
        WriteKorvaneSetupLog(engine_.log, "installation", "OK", "Przywrocenie zakonczone.");

        Json result = Json::object();
        result["restored"] = true;
        result["message"] = Database() ? "Odtworzono baze i programy z " + JsonString(point_, "created_utc") +
                                             ". Stan sprzed odtworzenia zabezpieczono osobno."
                                       : std::string("Przywrocono wybrane programy. Aktualne dane szkoly pozostaly bez "
                                                     "zmian.");
        result["installed_components"] = Components();
        result["root"] = places_.root.string();
        result["version"] = JsonString(point_.at("source"), "version");
        result["checks"] = checks_;
        result["log_path"] = logPath_.string();
        return result;
    } catch (const std::exception& error) {
        Json data = Json::object();
        // The SetupError data is kept, and the retry state is added to it.
        if (const auto* setup = dynamic_cast<const SetupError*>(&error)) data = setup->Data();
        data["setup_retry"] = retry;
        // Only when this run stopped the server and acceptance was not recorded. Any error here is
        // swallowed so the original one is reported.
        if (serverStopped_ && !JsonIsTrue(journal_, "accepted")) {
            try {
                StopSetupUpgradeServer(engine_, places_.root, *context_, true);
            } catch (...) {
                // The failure that stopped the restore is what the person must see.
            }
        }
        try {
            StopSetupMaintenance(lease_);
        } catch (...) {
        }
        // The lease is always released first; the failure then goes back with its log path and
        // data.
        throw InterruptedSetupOperation(engine_, logPath_, error, std::move(data));
    }
}

}  // namespace

Json RestoreSetupPrograms(KorvaneEngine& engine, KorvaneRestoreRequest& request, const KorvaneRestoreSteps& steps) {
    // Each call uses a fresh run, so no state carries over between calls.
    RestoreRun run(engine, request, steps);
    return run.Run();
}

}  // namespace korvane
