/*
 * Runs a school server upgrade as a sequence of phases (prepare, backup, database,
 * refresh-programs, programs, verified) recorded in an upgrade journal in the state folder, so a
 * run that stops resumes at the phase it reached. UpgradeRun holds the journal and the run's
 * flags. Run takes a global mutex, checks that the installation is completed, resumes or starts
 * the journal, refreshes the target and then calls preparation, download, package checks, server
 * stop, backup, return point, database and program upgrade, acceptance, publication of the release
 * to the central server and completion in that order. A resumed upgrade whose target cannot be
 * installed may be abandoned while the old schema is untouched, which restarts the old server.
 * Failures leave a stopped server disabled and are rethrown through InterruptedSetupOperation
 * carrying setup_retry.
 */
#include "modules/School/KorvaneSchoolUpgrade.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/BackupFolder/KorvaneBackupFolder.h"
#include "modules/Bootstrap/KorvaneMaintenanceLease.h"
#include "modules/Bootstrap/KorvaneSchoolContext.h"
#include "modules/Bootstrap/KorvaneSchoolStart.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Compatibility/KorvaneCompatibility.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/DB/KorvaneDbSchema.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Restore/KorvaneReturnPoint.h"
#include "modules/School/KorvaneSchoolReceipt.h"
#include "modules/School/KorvaneSchoolRegistration.h"
#include "modules/School/KorvaneSchoolVersions.h"
#include "modules/School/KorvaneUpgradeRules.h"
#include "modules/School/KorvaneUpgradeSnapshot.h"
#include "modules/SetupLog/KorvaneLogTime.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"
#include "modules/Workstation/KorvaneWorkstationSchool.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"
#include "platform/ScheduledTasks.h"
#include "platform/SystemInfo.h"

#include <algorithm>
#include <set>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One MiB, 1,048,576 bytes, the unit of the reserves and of the sizes written to the log.
constexpr std::uint64_t kMiB = 1ull << 20;
// Written as the journal's owner; ReadSetupUpgrade refuses a journal with any other owner.
constexpr const char* kOwner = "KorvaneSETUP";
// Where the database dump sits, relative to the snapshot root; the same text becomes its entry in
// backup_files.
constexpr const char* kArchiveInSnapshot = "KorvaneDB/school-backup.sql.gz";
constexpr const char* kChooseReturnPoint = "Wybierz, czy obecna wersja ma zostac sprawdzonym punktem powrotu.";
constexpr const char* kNothingToAbandon = "Nie ma rozpoczetej aktualizacji szkoly do porzucenia.";
constexpr const char* kCannotAbandon =
    "Tej aktualizacji nie mozna juz porzucic: nowa wersja mogla juz zmienic baze lub programy szkoly. Wznow "
    "aktualizacje.";
constexpr const char* kTargetAvailable =
    "Wydanie docelowe jest nadal opublikowane, a centrala je potwierdza: wznow aktualizacje zamiast ja porzucac.";
// Appended to the failure message of a resumed upgrade when Abandonable() says abandoning is still
// possible.
constexpr const char* kAbandonHint =
    " Jezeli wydanie docelowe wycofano albo centrala pozostaje niegotowa, rozpoczeta aktualizacje mozna porzucic: "
    "dotychczasowy serwer zostanie sprawdzony i uruchomiony bez zmian w bazie.";
// Folders kept out of the file copy of the snapshot. The school's own database folder under data
// is counted separately in the size estimate; the database itself enters the snapshot as a dump.
const std::vector<std::string> kSnapshotExclude{"KorvaneDB/data", "KorvaneDB/logs", "KorvaneDB/tmp"};

// Phases in the order an upgrade passes them.
int PhaseRank(const std::string& phase) {
    static const char* order[] = {"prepare", "backup", "database", "refresh-programs", "programs", "verified"};
    for (int i = 0; i < 6; ++i) {
        if (phase == order[i]) return i;
    }
    return -1;
}

// The drive of a path as the messages name it: the mount point holding it.
std::string DriveOf(const fs::path& path) {
    fs::path existing = path;
    std::error_code ec;
    while (!existing.empty() && !fs::exists(existing, ec) && existing != existing.root_path()) {
        existing = existing.parent_path();
    }
    return existing.string();
}

// Assert-SetupDiskSpace.
void AssertDiskSpace(KorvaneEngine& engine, const fs::path& path, std::uint64_t required, const std::string& purpose) {
    // An unreadable free-space figure counts as 0 bytes, so any nonzero requirement refuses.
    const std::uint64_t available = platform::FreeDiskBytes(DriveOf(path)).value_or(0);
    // The same text is logged and, on refusal, starts the error message.
    const std::string text = SetupDiskSpaceText(DriveOf(path), required, available, purpose);
    WriteKorvaneSetupLog(engine.log, "disk-space", "INFO", text);
    if (available < required) throw SetupError(text + " Zwolnij wskazana ilosc miejsca i ponow aktualizacje.");
}

// Decides whether downloads and installation share one reserve or each drive gets its own.
bool SameDrive(const fs::path& a, const fs::path& b) { return platform::SameVolume(DriveOf(a), DriveOf(b)); }

// The largest table file of the school database, or the shared tablespace.
std::uint64_t LargestTableFile(const fs::path& data, const std::string& database) {
    std::uint64_t largest = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / database, ec)) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".ibd" || ext == ".MYD" || ext == ".MYI" || ext == ".MAD" || ext == ".MAI") {
            largest = std::max<std::uint64_t>(largest, entry.file_size(ec));
        }
    }
    const std::uintmax_t shared = fs::file_size(data / "ibdata1", ec);
    if (!ec) largest = std::max<std::uint64_t>(largest, shared);
    return largest;
}

// Current UTC time in the log's format with a zero offset; used as backup_utc when the dump
// descriptor has no creation time.
std::string NowUtc(KorvaneEngine& engine) { return FormatKorvaneLogTime({engine.clock.Now().utc, 0min}); }

// One upgrade attempt. It keeps references to engine, request and steps, which must outlive it;
// UpdateSetupSchool creates it and runs it in one scope. The journal in journal_ is the state a
// later run resumes from, and every SetPhase writes it at once.
class UpgradeRun {
public:
    UpgradeRun(KorvaneEngine& engine, KorvaneUpgradeRequest& request, const KorvaneUpgradeSteps& steps)
        : engine_(engine), request_(request), steps_(steps) {
        const KorvaneSetupLocations locations = GetSetupLocations();
        root_ = steps.root.empty() ? locations.installationRoot : steps.root;
        state_ = steps.state.empty() ? locations.stateFolder : steps.state;
        administrator_ = steps.isAdministrator ? steps.isAdministrator() : platform::IsAdministrator();
        // mode "installed" chooses the installed version's manifest, or an explicitly allowed
        // target_version, instead of the channel pointer, and it relaxes the binding check on
        // resume.
        mode_ = JsonString(request.auth.value, "mode");
    }

    Json Run();

private:
    const Json& Auth() const { return request_.auth.value; }
    fs::path Journal() const { return state_ / kKorvaneUpgradeRecord; }
    // Depends on the journal's id, so it is usable only after ResumeJournal or StartJournal has
    // filled journal_.
    fs::path Folder() const { return SetupUpdateFolder(state_, JsonString(journal_, "id")); }
    fs::path Backup() const { return Folder() / "backup"; }
    // ProtectSetupRecord writes the whole journal each time, so the file on disk always matches
    // journal_ after a Save.
    void Save() { ProtectSetupRecord(Journal(), journal_); }
    // Each phase change is written at once; a run killed right after resumes at this phase.
    void SetPhase(const std::string& phase) {
        journal_["phase"] = phase;
        Save();
    }
    std::string Phase() const { return JsonString(journal_, "phase"); }
    // Json's at throws if "components" is missing; ReadSetupUpgrade has already checked that it is
    // an array of known program names.
    std::vector<std::string> Components() const {
        std::vector<std::string> ids;
        for (const Json& id : journal_.at("components")) ids.push_back(id.get<std::string>());
        return ids;
    }
    const Json& Target() const { return journal_.at("target"); }
    std::string Version() const { return JsonString(Target(), "version"); }
    void VpsCompatibility() {
        InvokeKorvaneSetupStep(engine_.log, "vps-compatibility",
                               [&] { AssertKorvaneVpsCompatibility(engine_.network, Target(), "KorvaneSRV"); });
    }
    WipedJson ContextJson() const { return KorvaneContextToJson(*context_); }

    void RegisterSecrets();
    void ResumeJournal(bool abandoning);
    void StartJournal();
    void PrepareFolder();
    void Download();
    void VerifyPackages();
    void StopClientsAndServer();
    void StopServer(bool verifiedRecovery) { StopSetupUpgradeServer(engine_, root_, *context_, verifiedRecovery); }
    void MakeBackup();
    void CheckBackup();
    void VerifyInstalled();
    void UpgradeDatabaseAndPrograms();
    Json Accept();
    void PublishRelease();
    void Finish();
    Json Offer();
    void Retain();
    void Cleanup(const char* stage);
    std::string HeldBack() const;
    bool Abandonable() const;
    std::string TargetUnavailable();
    Json Abandon();

    KorvaneEngine& engine_;
    KorvaneUpgradeRequest& request_;
    const KorvaneUpgradeSteps& steps_;
    fs::path root_, state_, logPath_;
    bool administrator_ = false;
    std::string mode_;

    std::optional<KorvaneSchoolContext> context_;
    Json journal_;
    // True once a journal exists on disk; from then on every failure reports "upgrade_pending".
    bool journalSaved_ = false;
    // Set only by ResumeJournal; the failure handler offers the abandon hint only for a resumed
    // upgrade.
    bool resumed_ = false;
    // True while the target is validated and refreshed in Run; a failure in that span may earn the
    // abandon hint.
    bool refreshing_ = false;
    // Set before the server is stopped, so a failure during the stop still leads to the recovery
    // stop in the handler.
    bool serverStopped_ = false;
    // Whether the database already matches the target's schema; it chooses the database reserve
    // and whether an unattended run dumps the database.
    bool schemaReady_ = false;
    // Set when the snapshot could not be handed to the school's backup folder; Retain then does
    // nothing.
    bool exportFailed_ = false;
    // Extra sentences about the backup folder appended to the final message.
    std::string folderNote_;
    // This run's staging folder under the update folder; removed at the end of Run and in the
    // failure handler.
    fs::path prepared_;
    std::vector<std::string> srvFiles_;
    std::map<std::string, fs::path> archives_;
    std::unique_ptr<KorvaneMaintenanceLease> lease_;
    Json checks_;
};

// Masks every credential before any step can log it, including the school account's password
// nested under "school_upgrade" when that member is an object.
void UpgradeRun::RegisterSecrets() {
    AddKorvaneSetupSecret(engine_.log, request_.code);
    for (const char* member : {"password", "login"}) AddKorvaneSetupSecret(engine_.log, JsonString(Auth(), member));
    if (const auto upgrade = Auth().find("school_upgrade"); upgrade != Auth().end() && upgrade->is_object()) {
        AddKorvaneSetupSecret(engine_.log, JsonString(*upgrade, "password"));
    }
}

// SHA-256 named in the SRV receipt's "update_hold_sha256", or empty when there is no receipt or it
// is not an object; passed to TestSetupNewerSchool.
std::string UpgradeRun::HeldBack() const {
    const auto receipt = packages::ReadPackageReceipt(root_ / "KorvaneSRV");
    return receipt && receipt->is_object() ? JsonString(*receipt, "update_hold_sha256") : std::string();
}

void UpgradeRun::ResumeJournal(bool abandoning) {
    // A journal exists only after an administrator started it, and resuming needs the same right.
    if (!administrator_) throw SetupError("Wznowienie aktualizacji wymaga zgody administratora Windows.");
    const std::string installationId = JsonString(context_->bootstrap, "installation_id");
    // ReadSetupUpgrade validates owner, root, installation id, phase and contents, and throws on
    // any mismatch.
    std::optional<Json> journal = ReadSetupUpgrade(state_, root_, installationId);
    journal_ = std::move(*journal);
    journalSaved_ = true;
    resumed_ = true;
    InvokeKorvaneSetupStep(engine_.log, "service-ownership",
                           [&] { AssertSetupServiceOwnership(engine_, root_, &*context_); });
    const std::string binding = JsonString(journal_, "binding");
    const bool sameVersion = JsonString(journal_.at("source"), "version") == Version();
    // Resuming without the original credentials is allowed only for an installed-mode journal
    // (binding starting "installed:") or, in installed mode, when source and target versions are
    // equal. Every other resume must produce the same binding from code, credentials,
    // administrator flag and installation id as the start did.
    const bool installedResume = (sameVersion && mode_ == "installed") || binding.starts_with("installed:");
    if (!installedResume && binding != GetSetupUpgradeBinding(request_.code, Auth(), administrator_, installationId)) {
        throw SetupError("Aktualizacje wznow tym samym kluczem szkoly i loginem, ktorym ja rozpoczeto.");
    }
    // A journal still in "prepare" without a return-point choice needs a boolean "keep_good" from
    // the request, saved at once so later runs do not ask again. Abandoning skips this choice.
    if (!abandoning && Phase() == "prepare" && !journal_.contains("keep_good")) {
        const auto keep = Auth().find("keep_good");
        if (keep == Auth().end() || !keep->is_boolean()) throw SetupError(kChooseReturnPoint);
        journal_["keep_good"] = keep->get<bool>();
        Save();
    }
}

void UpgradeRun::StartJournal() {
    const std::string installationId = JsonString(context_->bootstrap, "installation_id");
    // The school must authorize the upgrade before any manifest is fetched or journal written.
    KorvaneWorkstationSchool school = InvokeKorvaneSetupStep(engine_.log, "school-authorization", [&] {
        return GetSetupLocalSchool(engine_, {&request_.code, Auth(), state_, root_, administrator_});
    });
    if (!school.upgradeAuthorized) {
        throw SetupError(
            "Aktualizacja calej szkoly wymaga potwierdzenia kontem szkoly (RSPO i haslo). Zwykle konto nauczyciela "
            "pozwala instalowac programy, ale nie aktualizowac szkoly. Jezeli podano konto szkoly, zaktualizuj pliki "
            "WWW na VPS i ponow probe.");
    }
    // The return-point choice must be an explicit boolean; a missing or non-boolean value refuses.
    const auto keep = Auth().find("keep_good");
    if (keep == Auth().end() || !keep->is_boolean()) throw SetupError(kChooseReturnPoint);
    const bool keepGood = keep->get<bool>();

    const Json target = InvokeKorvaneSetupStep(engine_.log, "manifest", [&] {
        // In installed mode the target is the installed version's current manifest, unless
        // target_version names another version, which needs versionUpgradeAuthorized to be a JSON
        // true. Otherwise the school's channel pointer is used, "stable" when the manifest names
        // none.
        if (mode_ == "installed") {
            std::string version = JsonString(school.manifest, "version");
            const std::string wanted = JsonString(Auth(), "target_version");
            if (!wanted.empty() && wanted != version) {
                const Json& allowed = school.versionUpgradeAuthorized;
                if (!allowed.is_boolean() || !allowed.get<bool>()) {
                    throw SetupError("Zmiana wersji wymaga hasla administratora serwera szkolnego.");
                }
                version = wanted;
            }
            return GetKorvaneCurrentManifest(engine_.network, version);
        }
        return GetKorvaneManifest(engine_.network, JsonString(school.manifest, "channel", "stable"));
    });
    InvokeKorvaneSetupStep(engine_.log, "vps-compatibility",
                           [&] { AssertKorvaneVpsCompatibility(engine_.network, target, "KorvaneSRV"); });
    // Completed updates of this installation are cleared before the new attempt; the fourth
    // argument is true when the person chose not to keep a return point.
    InvokeKorvaneSetupStep(engine_.log, "cleanup-completed",
                           [&] { ClearSetupCompletedUpdates(state_, root_, installationId, !keepGood); });
    // The target must be newer than the installed release and not the one held back by the
    // receipt.
    if (!TestSetupNewerSchool(school.manifest, target, HeldBack())) {
        throw SetupError("Nie opublikowano nowszego zgodnego wydania szkoly.");
    }
    // The release is fetched again pinned by version and SRV hash, and its companion programs are
    // checked against the pointer's manifest.
    const Json pinned = GetKorvaneReleaseManifest(engine_.network, JsonString(target, "version"),
                                                  KorvaneSrvSha256(target));
    AssertSetupReleaseCompanions(target, pinned);
    const std::vector<std::string> components = GetSetupUpgradeComponents(root_, target);

    // The journal is built and saved only after every check passed, so a refused start leaves no
    // journal and no retry state.
    journal_ = Json::object();
    journal_["owner"] = kOwner;
    journal_["id"] = GetSetupRandom(16);
    journal_["root"] = root_.string();
    journal_["installation_id"] = installationId;
    journal_["binding"] = GetSetupUpgradeBinding(request_.code, Auth(), administrator_, installationId);
    journal_["source"] = school.manifest;
    journal_["target"] = target;
    journal_["components"] = components;
    journal_["phase"] = "prepare";
    // Set to "started" before the new SQL first runs: only an upgrade whose
    // schema was never touched may be given up for the old server.
    journal_["schema_upgrade"] = "not-started";
    journal_["keep_good"] = keepGood;
    // An unattended build update keeps its own way back only through a dump.
    journal_["unattended"] = mode_ == "installed" && JsonString(Auth(), "target_version").empty();
    Save();
    journalSaved_ = true;
}

void UpgradeRun::PrepareFolder() {
    const std::string installationId = JsonString(journal_, "installation_id");
    std::error_code ec;
    // An existing return point means a completed update may still hold folders, which are cleared
    // before the new folder is made.
    if (fs::exists(state_ / kKorvaneReturnPointRecord, ec)) {
        InvokeKorvaneSetupStep(engine_.log, "cleanup-completed",
                               [&] { ClearSetupCompletedUpdates(state_, root_, installationId, true); });
    }
    platform::CreateDirectoriesNoLinks(state_ / "updates", 0700);
    platform::CreatePrivateFolder(Folder());
    static const Regex stale("^prepared-[0-9a-f]{32}$");
    // Staging folders left by an interrupted run in this update folder are removed; removal errors
    // are ignored.
    for (const auto& entry : fs::directory_iterator(Folder(), ec)) {
        if (!stale.Matches(entry.path().filename().string())) continue;
        GetSetupTreeBytes(entry.path());  // refuses links
        fs::remove_all(entry.path(), ec);
    }
}

void UpgradeRun::Download() {
    // A new snapshot is needed only while the journal is still in "prepare" and the person chose
    // to keep a return point; later phases already have their backup.
    const bool snapshot = Phase() == "prepare" && JsonIsTrue(journal_, "keep_good");
    const fs::path cache = Folder() / "cache";
    const std::string database = JsonString(journal_, "database_name");
    std::uint64_t snapshotBytes = 0;
    if (snapshot) {
        // Bytes still to copy: the installation without data, logs and tmp, plus the school
        // database folder, minus what an interrupted snapshot already holds. 900 MiB wanted and
        // 300 MiB copied give 600 MiB; more copied than wanted gives 0.
        const std::uint64_t wanted = GetSetupTreeBytes(root_, kSnapshotExclude) +
                                     GetSetupTreeBytes(root_ / "KorvaneDB" / "data" / database);
        const std::uint64_t copied = GetSetupTreeBytes(Backup() / "KORVANE");
        snapshotBytes = wanted > copied ? wanted - copied : 0;
    }
    const std::uint64_t reserve = 64 * kMiB;
    std::uint64_t download = 0;
    // Components missing from the target's list add nothing to the download estimate.
    for (const std::string& id : Components()) {
        const auto entry = Target().at("components").find(id);
        if (entry == Target().at("components").end()) continue;
        download += entry->value("size", std::uint64_t{0});
    }
    InvokeKorvaneSetupStep(engine_.log, "disk-space", [&] {
        WriteKorvaneSetupLog(engine_.log, "disk-space", "INFO",
                             snapshot ? "Zakres kopii: baza " + database +
                                            " oraz programy i konfiguracja KORVANE. Pozostale bazy nie sa kopiowane "
                                            "ani odtwarzane."
                                      : "Wybrano Nie: bez nowej kopii bazy, programow i konfiguracji. Poprzedni punkt "
                                        "pozostaje. Miejsce na paczki i ich wymiane bedzie sprawdzone po pobraniu; bez "
                                        "rezerwy rownej rozmiarowi bazy.");
        // On one drive the downloads, the snapshot and the database reserve share the free space;
        // with 600 MiB snapshot and 200 MiB downloads that is 600 + 64 + 200 + 64 = 928 MiB. On
        // separate drives the update folder needs snapshot + downloads + 64 MiB and the root only
        // the 64 MiB reserve.
        if (SameDrive(root_, Folder())) {
            AssertDiskSpace(engine_, Folder(), snapshotBytes + reserve + download + 64 * kMiB,
                            "Minimum przed pobieraniem: brakujace paczki, kopia i rezerwa bazy. Rozpakowanie zostanie "
                            "sprawdzone osobno.");
        } else {
            AssertDiskSpace(engine_, Folder(), snapshotBytes + download + 64 * kMiB,
                            "Minimum przed pobieraniem: brakujace paczki i kopia instalacji.");
            AssertDiskSpace(engine_, root_, reserve, "Rezerwa bazy przed pobieraniem aktualizacji.");
        }
    });
    // Archives go to the update folder's cache, and their paths are kept for the checks and
    // installs that follow.
    for (const std::string& id : Components()) {
        archives_[id] = InvokeKorvaneSetupStep(engine_.log, "download-" + id, [&] {
            return SaveKorvaneArtifact(engine_.network, Target(), id, cache);
        });
    }
}

void UpgradeRun::VerifyPackages() {
    // Each run gets a new staging folder, so nothing staged by an earlier run is reused.
    prepared_ = Folder() / ("prepared-" + GetSetupRandom(16));
    platform::CreatePrivateFolder(prepared_);
    srvFiles_ = InvokeKorvaneSetupStep(engine_.log, "verify-KorvaneSRV", [&] {
        return ExpandKorvanePackage(Target(), "KorvaneSRV", archives_.at("KorvaneSRV"), prepared_ / "KorvaneSRV");
    });
    const fs::path payload = prepared_ / "KorvaneSRV/database-payload/payload";
    const fs::path payloadManifest = prepared_ / "KorvaneSRV/database-payload/database-payload.json";
    InvokeKorvaneSetupStep(engine_.log, "verify-database-payload",
                           [&] { AssertOwnedPayload(payload, payloadManifest); });
    // The staged SRV must match the staged SCHOOL.sql before the live database is touched.
    InvokeKorvaneSetupStep(engine_.log, "verify-server-contract", [&] {
        AssertKorvaneSrvSchemaCompatibility(prepared_ / "KorvaneSRV/KorvaneSRV.exe", payload / "SCHOOL.sql");
    });
    const KorvaneDbIdentity identity = KorvaneDbIdentityOfContext(*context_);
    InvokeKorvaneSetupStep(engine_.log, "database-access",
                           [&] { AssertKorvaneDbAccess(engine_, identity, root_ / "KorvaneDB"); });
    // False means the live schema is behind the target (incomplete, or no confirmed import of
    // SCHOOL.sql); every other verification failure propagates and stops the upgrade.
    schemaReady_ = InvokeKorvaneSetupStep(engine_.log, "database-schema-verify", [&] {
        try {
            AssertKorvaneDbSchema(engine_, identity, root_ / "KorvaneDB", payload, payloadManifest);
            return true;
        } catch (const SetupError& error) {
            const std::string message = error.what();
            if (IsSchemaIncomplete(error) || message.starts_with("Brak potwierdzonego importu SCHOOL.sql")) {
                return false;
            }
            throw;
        }
    });
    InvokeKorvaneSetupStep(engine_.log, "disk-space", [&] {
        std::uint64_t transaction = 0, growth = 0;
        std::error_code ec;
        // For each component the expanded size is taken as twice its package size. The transaction
        // term is the largest single swap (expanded + old); growth sums only the components that
        // grow. A 50 MiB package gives 100 MiB expanded; with 80 MiB installed: transaction 180,
        // growth 20.
        for (const std::string& id : Components()) {
            const auto entry = Target().at("components").find(id);
            const std::uint64_t expanded = entry == Target().at("components").end()
                                               ? 0
                                               : 2 * entry->value("size", std::uint64_t{0});
            const std::uint64_t old = GetSetupTreeBytes(root_ / id);
            transaction = std::max(transaction, expanded + old);
            if (expanded > old) growth += expanded - old;
        }
        const std::string database = JsonString(journal_, "database_name");
        // A schema that already matches needs 64 MiB; otherwise twice the largest table file plus
        // 256 MiB. With a 1 GiB largest table: 2048 + 256 = 2304 MiB, so the example above needs
        // 2504 MiB in all.
        const std::uint64_t reserve =
            schemaReady_ ? 64 * kMiB : 2 * LargestTableFile(root_ / "KorvaneDB" / "data", database) + 256 * kMiB;
        WriteKorvaneSetupLog(engine_.log, "disk-space", "INFO",
                             "Dodatkowe miejsce: wymiana programu=" + std::to_string(transaction / kMiB) +
                                 " MiB; przyrost programow=" + std::to_string(growth / kMiB) +
                                 " MiB; rezerwa bazy=" + std::to_string(reserve / kMiB) +
                                 " MiB. Pobrane i rozpakowane pliki sa juz uwzglednione w wolnym miejscu.");
        AssertDiskSpace(engine_, root_, transaction + growth + reserve,
                        "Wymiana programow i miejsce robocze aktualizacji.");
    });
    VpsCompatibility();
}

void UpgradeRun::StopClientsAndServer() {
    // Workstation programs of this installation are closed first.
    AssertSetupUpgradeClients(engine_, root_, Components());
    // The maintenance lease is started from the context before the server stops.
    lease_ = StartSetupMaintenance(engine_, ContextJson().value, state_ / kKorvaneMaintenanceRecord);
    // Set before the stop so a failure during it still leads to the recovery stop.
    serverStopped_ = true;
    InvokeKorvaneSetupStep(engine_.log, "upgrade-stop-server", [&] { StopServer(false); });
}

void UpgradeRun::MakeBackup() {
    const bool wanted = JsonIsTrue(journal_, "keep_good");
    const KorvaneDbIdentity identity = KorvaneDbIdentityOfContext(*context_);
    // Without a return point the journal records that the backup was skipped.
    if (!wanted) {
        journal_["backup_skipped"] = true;
        // No schema migration without a copy to return to, unless a person
        // said no: an unattended build update dumps the school database.
        if (JsonIsTrue(journal_, "unattended") && !schemaReady_) {
            // The dump goes to the update folder's database folder; its descriptor is kept as
            // database_backup.
            const fs::path archive = Folder() / "database" / "school-backup.sql.gz";
            journal_["database_backup"] = InvokeKorvaneSetupStep(engine_.log, "upgrade-backup", [&] {
                platform::CreateDirectoriesNoLinks(archive.parent_path(), 0700);
                return BackupKorvaneSchoolDatabase(engine_, identity, root_ / "KorvaneDB", archive);
            });
        } else {
            WriteKorvaneSetupLog(engine_.log, "upgrade-backup", "INFO",
                                 "Pominieto tworzenie kopii zgodnie z wyborem Nie. Dotychczasowy punkt powrotu "
                                 "pozostaje bez zmian.");
        }
        // Both branches end in "backup", so a resumed run does not enter MakeBackup again.
        SetPhase("backup");
        return;
    }
    InvokeKorvaneSetupStep(engine_.log, "upgrade-backup", [&] {
        const fs::path snapshot = Backup() / "KORVANE";
        std::error_code ec;
        // An interrupted snapshot is made again whole.
        if (fs::exists(Backup(), ec)) RemoveSetupOwnedUpdateDirectory(state_, JsonString(journal_, "id"), "backup");
        Json files = CopySetupUpgradeSnapshot(root_, snapshot, kSnapshotExclude);
        const Json descriptor =
            BackupKorvaneSchoolDatabase(engine_, identity, root_ / "KorvaneDB", snapshot / kArchiveInSnapshot);
        files.push_back(Json{{"path", kArchiveInSnapshot}, {"sha256", JsonString(descriptor, "sha256")}});
        platform::CreateDirectoriesNoLinks(Backup() / "bootstrap", 0700);
        // The school record is copied with its SHA-256 computed during the copy, then checked
        // against the copy.
        const std::array<std::uint8_t, 32> digest =
            platform::CopyFileHashed(state_ / kKorvaneSchoolRecord, Backup() / "bootstrap" / kKorvaneSchoolRecord);
        std::string hex;
        // Each byte becomes two lowercase hex digits, high nibble first: 0x3a gives "3a", so the
        // 32 bytes give 64 characters.
        for (std::uint8_t byte : digest) {
            static const char* digits = "0123456789abcdef";
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        const Json stateFiles = Json::array({Json{{"path", kKorvaneSchoolRecord}, {"sha256", hex}}});
        AssertSetupUpgradeSnapshot(Backup() / "bootstrap", stateFiles);
        // The snapshot is flushed before the phase says a backup exists.
        platform::SyncFileSystem(Backup());
        journal_["backup_files"] = files;
        journal_["state_files"] = stateFiles;
        journal_["database_backup"] = descriptor;
        // The dump's creation time is used when present, else the current UTC time.
        journal_["backup_utc"] = JsonString(descriptor, "created_utc", NowUtc(engine_));
        SetPhase("backup");
    });
}

void UpgradeRun::CheckBackup() {
    // A skipped backup has nothing to check; an unattended dump made in that case is not checked
    // here.
    if (JsonIsTrue(journal_, "backup_skipped")) return;
    InvokeKorvaneSetupStep(engine_.log, "upgrade-check-backup", [&] {
        // Each check is repeated on every run that passes here, including resumed ones, against
        // the hashes saved in the journal.
        AssertSetupUpgradeSnapshot(Backup() / "KORVANE", journal_.value("backup_files", Json()));
        AssertSetupUpgradeSnapshot(Backup() / "bootstrap", journal_.value("state_files", Json()));
        AssertKorvaneSchoolBackup(KorvaneDbIdentityOfContext(*context_), Backup() / "KORVANE" / kArchiveInSnapshot,
                                  journal_.at("database_backup"));
    });
    // The hand-off to the school's backup folder never stops the upgrade: an
    // offline folder gets the snapshot on a later run.
    const fs::path record = Folder() / "folder-snapshot.json";
    try {
        Json snapshot = Json::object();
        // at() throws when a member is missing; the catch turns that, like any other export
        // failure, into exportFailed_ and a note.
        for (const char* member : {"id", "backup_utc", "database_backup", "backup_files", "state_files"}) {
            snapshot[member] = journal_.at(member);
        }
        std::error_code ec;
        // A record left by an earlier run is removed first because CreateFileExclusive will not
        // overwrite one.
        fs::remove(record, ec);
        platform::CreateFileExclusive(record, WriteJson(snapshot), 0600);
        InvokeKorvaneSetupStep(engine_.log, "upgrade-backup-folder", [&] {
            // The new release's backup tool from staging is run with the installed server's
            // settings file.
            InvokeKorvaneBackupFolder(prepared_ / "KorvaneSRV/backup/KorvaneBackup.exe",
                                      root_ / "KorvaneSRV/KorvaneSRV.ini", "export-update", Backup(), record);
        });
    } catch (const std::exception& error) {
        exportFailed_ = true;
        folderNote_ = " Nie przekazano migawki do folderu kopii szkoly: " + std::string(error.what()) +
                      " Punkt powrotu pozostaje na serwerze.";
        WriteKorvaneSetupLog(engine_.log, "upgrade-backup-folder", "INFO", folderNote_);
    }
    std::error_code ec;
    // The record is removed whether or not the export succeeded.
    fs::remove(record, ec);
}

// Assert-SetupUpgradeProgram for every component: what is installed is the
// target's package byte for byte.
void UpgradeRun::VerifyInstalled() {
    for (const std::string& id : Components()) {
        InvokeKorvaneSetupStep(engine_.log, "verify-" + id, [&] {
            const fs::path folder = root_ / id;
            const auto receipt = packages::ReadPackageReceipt(folder);
            const Json& entry = Target().at("components").at(id);
            std::error_code ec;
            // An open package transaction folder means an install was interrupted, and it is not
            // taken as finished.
            const bool open = fs::exists(fs::symlink_status(packages::TransactionFolder(folder), ec));
            if (!receipt || !packages::IsOwnedReceipt(*receipt, id) || open) {
                throw SetupError("Nie potwierdzono zakonczonej instalacji " + id + ". Zachowano stan aktualizacji.");
            }
            // A receipt whose hash or version differs from the target is refused for SRV. For a
            // shared program the checked install runs again, and "preserved-newer" (a newer build
            // kept) ends the check for that program.
            if (JsonString(*receipt, "sha256") != JsonString(entry, "sha256") ||
                JsonString(*receipt, "version") != Version()) {
                // A shared program kept at a newer build is what the
                // workstation rules keep too.
                if (id != "KorvaneSRV") {
                    const Json result = InstallSetupSharedProgramChecked(engine_, Target(), id, archives_.at(id), root_);
                    if (JsonString(result, "status") == "preserved-newer") {
                        WriteKorvaneSetupLog(engine_.log, "verify-" + id, "INFO",
                                             "Zachowano nowsza wersje " + id + ": " + JsonString(result, "version"));
                        return;
                    }
                }
                throw SetupError("Nie potwierdzono zakonczonej instalacji " + id + ". Zachowano stan aktualizacji.");
            }
            // SRV's files were expanded in VerifyPackages; each other program is expanded again
            // under companions to compare against.
            const fs::path unpacked = id == "KorvaneSRV" ? prepared_ / "KorvaneSRV" : prepared_ / "companions" / id;
            std::vector<std::string> files;
            if (id == "KorvaneSRV") {
                files = srvFiles_;
            } else {
                platform::CreateDirectoriesNoLinks(unpacked.parent_path(), 0700);
                files = ExpandKorvanePackage(Target(), id, archives_.at(id), unpacked);
            }
            const auto listed = packages::ReceiptFiles(*receipt);
            // The package's file list and the receipt's must be equal as sets; an extra or missing
            // file refuses.
            std::set<std::string> a(files.begin(), files.end()), b;
            if (listed) b.insert(listed->begin(), listed->end());
            if (a != b) throw SetupError("Niekompletny zapis instalacji " + id + ".");
            for (const std::string& file : files) {
                // The inventory file is skipped in the byte comparison; every other file must be a
                // regular file, not a link, with the same SHA-256 as the package.
                if (file == kKorvaneInventoryName) continue;
                if (!fs::is_regular_file(fs::symlink_status(folder / file, ec)) ||
                    Sha256FileHex(folder / file) != Sha256FileHex(unpacked / file)) {
                    throw SetupError("Pliki " + id + " zmienily sie po aktualizacji. Nie potwierdzono wydania szkoly.");
                }
            }
        });
    }
}

void UpgradeRun::UpgradeDatabaseAndPrograms() {
    const fs::path payload = prepared_ / "KorvaneSRV/database-payload/payload";
    const fs::path payloadManifest = prepared_ / "KorvaneSRV/database-payload/database-payload.json";
    // A journal at "refresh-programs" skips the database step. A journal at "database" runs it
    // again.
    if (Phase() != "refresh-programs") {
        // "started" is saved before the new SQL runs, so Abandonable refuses from then on even if
        // the run is killed inside InstallKorvaneDb.
        if (JsonString(journal_, "schema_upgrade") != "started") {
            journal_["schema_upgrade"] = "started";
            Save();
        }
        // The database module runs the new SQL as its "database-schema-upgrade"
        // step and records it only on success.
        InstallKorvaneDb(engine_, KorvaneDbIdentityOfContext(*context_), root_ / "KorvaneDB", payload, payloadManifest,
                         root_ / "KorvaneSRV");
        SetPhase("database");
    }
    for (const std::string& id : Components()) {
        InvokeKorvaneSetupStep(engine_.log, "runtime-" + id, [&] {
            // SRV is installed as its own package into root/KorvaneSRV; other programs go through
            // the shared-program install, which may keep a newer build.
            if (id == "KorvaneSRV") {
                return InstallKorvanePackage(engine_, Target(), id, archives_.at(id), root_ / id);
            }
            return InstallSetupSharedProgramChecked(engine_, Target(), id, archives_.at(id), root_);
        });
    }
    // Saved only after every program is installed; a run killed earlier repeats the installs.
    SetPhase("programs");
}

Json UpgradeRun::Accept() {
    // Profiles are written only for these four programs and only when they are part of this
    // upgrade.
    for (const char* id : {"KorvaneTCR", "KorvaneOffice", "KorvaneDIR", "KorvaneLIB"}) {
        // Read again on each pass; Components() builds a new vector from the journal each time.
        const auto components = Components();
        if (std::find(components.begin(), components.end(), id) == components.end()) continue;
        InvokeKorvaneSetupStep(engine_.log, "client-" + std::string(id), [&] {
            SetSetupClient(engine_, root_, id, context_->bootstrap,
                           KorvaneSchoolIdentity{Json(), context_->identity.certificate, context_->identity.fingerprint});
        });
    }
    const fs::path payload = prepared_ / "KorvaneSRV/database-payload/payload";
    const fs::path payloadManifest = prepared_ / "KorvaneSRV/database-payload/database-payload.json";
    // The live schema is checked against the new payload before the server starts.
    InvokeKorvaneSetupStep(engine_.log, "database-schema-verify", [&] {
        AssertKorvaneDbSchema(engine_, KorvaneDbIdentityOfContext(*context_), root_ / "KorvaneDB", payload, payloadManifest);
    });
    Json checks = InvokeKorvaneSetupStep(engine_.log, "upgrade-acceptance", [&] {
        return steps_.startAndAccept ? steps_.startAndAccept(engine_, root_, *context_)
                                     : StartSetupSchool(engine_, root_, *context_);
    });
    // Saved after acceptance; from "verified" a later run only checks the installed bytes again
    // and publishes the release.
    SetPhase("verified");
    return checks;
}

// Assert-SetupReleaseConfirmation around the "resume" that names the release.
void UpgradeRun::PublishRelease() {
    InvokeKorvaneSetupStep(engine_.log, "upgrade-publish-release", [&] {
        KorvaneResumeOptions options;
        // The code is sent only when one was given; installed mode sends no credentials.
        if (!request_.code.Empty()) options.code = SecretText::Copy(request_.code.View());
        if (mode_ != "installed") options.auth = WipedJson(Auth());
        options.release = GetSetupReleaseSummary(Target());
        const WipedJson context = ContextJson();
        Json reply = SendSetupSchoolRequest(engine_, NewSetupResume(engine_, context.value, options));
        const std::string installationId = JsonString(context_->bootstrap, "installation_id");
        // Three checks on the reply: it names this installation, it holds a release with version
        // and srv_sha256, and that release equals the target's version and SRV hash. The values
        // are read before CleanseJson wipes the reply.
        const bool ours = JsonString(reply, "installation_id") == installationId;
        const auto release = reply.find("release");
        const bool confirmed = release != reply.end() && release->is_object() &&
                               !JsonString(*release, "version").empty() && !JsonString(*release, "srv_sha256").empty();
        const bool same = confirmed && JsonString(*release, "version") == Version() &&
                          JsonString(*release, "srv_sha256") == KorvaneSrvSha256(Target());
        CleanseJson(reply);
        if (!ours) {
            throw SetupError("Centrala nie potwierdzila tozsamosci aktualizowanej szkoly. Zachowano mozliwosc ponowienia.");
        }
        if (!confirmed) {
            throw SetupError(
                "VPS nie zwrocil potwierdzenia wydania szkoly. Zaktualizuj pliki strony na VPS i ponow instalacje. "
                "Baza i programy zostaly juz zaktualizowane; zachowano stan do ponowienia operacji.");
        }
        if (!same) {
            throw SetupError(
                "Centrala potwierdzila inne wydanie szkoly. Nie zakonczono aktualizacji; zachowano mozliwosc ponowienia.");
        }
    });
    // The context takes the new release only after the central server confirmed it.
    context_->version = Version();
    context_->manifest = Target();
    SaveSetupSchoolContext(state_, *context_);
    // An existing school receipt is updated to the new version, with status
    // "installed-awaiting-acceptance".
    if (std::optional<KorvaneSchoolReceipt> receipt = ReadKorvaneSchoolReceipt(root_)) {
        receipt->version = Version();
        receipt->status = "installed-awaiting-acceptance";
        WriteKorvaneSchoolReceipt(root_, *receipt);
    }
}

void UpgradeRun::Cleanup(const char* stage) {
    // Clearing is best effort: a failure is logged under stage and does not fail the finished
    // operation.
    try {
        ClearSetupCompletedUpdates(state_, root_, JsonString(journal_, "installation_id"), true);
    } catch (const std::exception& error) {
        WriteKorvaneSetupLog(engine_.log, stage, "INFO",
                             std::string("Aktualizacja zakonczona; porzadkowanie wymaga ponowienia: ") + error.what());
    }
}

void UpgradeRun::Finish() {
    std::vector<std::string> clients;
    for (const std::string& id : Components()) {
        if (id != "KorvaneSRV") clients.push_back(id);
    }
    // Completion is given only the workstation programs of the upgrade.
    CompleteSetupSchool(engine_, state_, root_, *context_, clients, steps_.shortcuts);
    Json completed = journal_;
    completed["phase"] = "complete";
    // The completed copy of the journal is written before the journal is removed, so at least one
    // record of the upgrade exists at every moment.
    ProtectSetupRecord(Folder() / kKorvaneCompletedRecord, completed);
    std::error_code ec;
    fs::remove(Journal(), ec);
    // The lease ends only after the journal is gone.
    StopSetupMaintenance(lease_);
    Cleanup("cleanup-upgrade");
    WriteKorvaneSetupLog(engine_.log, "installation", "OK", "Aktualizacja do " + Version() + " zakonczona.");
}

// Asks whether a newer release is already published; null when none or when the check fails.
Json UpgradeRun::Offer() { return GetSetupUpgradeOffer(engine_, Target(), root_); }

void UpgradeRun::Retain() {
    // Nothing is pruned when no dump was made or the snapshot did not reach the backup folder.
    if (!journal_.contains("database_backup") || exportFailed_) return;
    try {
        std::string keep;
        // The current return point's id, if any, is passed so that snapshot is kept.
        if (const auto point = ReadSetupReturnPoint(state_, root_, JsonString(journal_, "installation_id"), false)) {
            keep = JsonString(*point, "id");
        }
        InvokeKorvaneBackupFolder(root_ / "KorvaneSRV/backup/KorvaneBackup.exe", root_ / "KorvaneSRV/KorvaneSRV.ini",
                                  "retain-updates", {}, {}, keep);
    } catch (const std::exception&) {
        const std::string note = " Zachowano dodatkowa migawke w folderze kopii: porzadkowanie wymaga ponowienia.";
        folderNote_ += note;
        WriteKorvaneSetupLog(engine_.log, "cleanup-backup-folder", "INFO", note);
    }
}

bool UpgradeRun::Abandonable() const {
    std::error_code ec;
    // An open SRV package transaction means new SRV files may be half written, so abandoning is
    // refused.
    if (fs::exists(fs::symlink_status(packages::TransactionFolder(root_ / "KorvaneSRV"), ec))) return false;
    const auto receipt = packages::ReadPackageReceipt(root_ / "KorvaneSRV");
    // No receipt is passed as null JSON; the decision from journal and receipt lies in
    // TestSetupUpgradeAbandonable.
    return TestSetupUpgradeAbandonable(journal_, receipt.value_or(Json()));
}

// Why the target cannot be installed now (the set withdrawn or refused, the
// platform not ready or not answering); empty when it can.
std::string UpgradeRun::TargetUnavailable() {
    // Any SetupError from validating, refreshing or the compatibility check becomes the reason;
    // other exceptions propagate.
    try {
        TestKorvaneManifest(Target(), JsonString(Target(), "channel", "stable"));
        // The refresh works on a copy; abandoning never saves a changed target.
        Json journal = journal_;
        if (KorvaneManifestVersion(Target()) >= KorvaneVersion::Of(0, 9, 8)) {
            journal = RefreshSetupUpgradeTarget(journal_, GetKorvaneCurrentManifest(engine_.network, Version()));
        }
        AssertKorvaneVpsCompatibility(engine_.network, journal.at("target"), "KorvaneSRV");
        return {};
    } catch (const SetupError& error) {
        return error.what();
    }
}

// A started upgrade whose target cannot be installed is given up while the
// school still runs nothing of it: the old server is checked against its own
// schema, started and accepted, and the journal closed as a finished
// operation closes it. Without this a withdrawn release would leave the
// school without a server.
Json UpgradeRun::Abandon() {
    std::string reason;
    InvokeKorvaneSetupStep(engine_.log, "upgrade-abandon", [&] {
        // Both conditions are checked: nothing new may have run, and the target must be
        // unavailable; an available target refuses so the upgrade is resumed instead.
        if (!Abandonable()) throw SetupError(kCannotAbandon);
        reason = TargetUnavailable();
        if (reason.empty()) throw SetupError(kTargetAvailable);
        WriteKorvaneSetupLog(engine_.log, "upgrade-abandon", "INFO",
                             "Aktualizacji do " + Version() + " nie mozna dokonczyc: " + reason);
    });
    // The old server's schema is checked against the payload installed with it, not against the
    // target's.
    const fs::path installed = root_ / "KorvaneSRV" / "database-payload";
    InvokeKorvaneSetupStep(engine_.log, "database-schema-verify", [&] {
        // steps.verifySchema replaces the engine's schema check when set.
        if (steps_.verifySchema) return steps_.verifySchema(engine_, root_, *context_);
        AssertKorvaneDbSchema(engine_, KorvaneDbIdentityOfContext(*context_), root_ / "KorvaneDB",
                              installed / "payload", installed / "database-payload.json");
    });
    checks_ = InvokeKorvaneSetupStep(engine_.log, "upgrade-abandon-acceptance", [&] {
        return steps_.startAndAccept ? steps_.startAndAccept(engine_, root_, *context_)
                                     : StartSetupSchool(engine_, root_, *context_);
    });
    Json completed = journal_;
    completed["phase"] = "complete";
    completed["abandoned"] = true;
    // Folders are created again in case the update folder never existed for this journal.
    platform::CreateDirectoriesNoLinks(state_ / "updates", 0700);
    platform::CreateDirectoriesNoLinks(Folder(), 0700);
    ProtectSetupRecord(Folder() / kKorvaneCompletedRecord, completed);
    std::error_code ec;
    // The journal's removal is the point of no return; if it fails the server is already running
    // and the error says so.
    fs::remove(Journal(), ec);
    if (ec) throw SetupError("Nie zamknieto zapisu porzuconej aktualizacji. Serwer szkoly dziala.");
    Cleanup("cleanup-upgrade");
    const Json& source = journal_.at("source");
    const std::string sourceVersion = JsonString(source, "version");
    WriteKorvaneSetupLog(engine_.log, "installation", "OK",
                         "Porzucono aktualizacje do " + Version() + "; dziala wersja " + sourceVersion + ".");

    Json result = Json::object();
    result["upgraded"] = false;
    result["abandoned"] = true;
    // The result reports the source version, since that is what runs.
    result["version"] = sourceVersion;
    result["root"] = root_.string();
    result["checks"] = checks_;
    result["backup_path"] = std::string();
    // Reported as it stands; abandoning does not create or remove a return point.
    result["return_point"] = fs::exists(state_ / kKorvaneReturnPointRecord, ec);
    result["installed_components"] = Json::array();
    result["retained_components"] = Json::array();
    result["log_path"] = logPath_.string();
    result["upgrade"] = nullptr;
    result["release"] = GetSetupReleaseSummary(source);
    result["components"] = Json::array();
    result["message"] = "Porzucono rozpoczeta aktualizacje do " + Version() + " (" + reason +
                        "). Dotychczasowy serwer szkoly w wersji " + sourceVersion +
                        " zostal sprawdzony i uruchomiony; baza szkoly nie zostala zmieniona.";
    return result;
}

Json UpgradeRun::Run() {
    // "not_started" until a journal is resumed or started.
    std::string retry = "not_started";
    try {
        if (!administrator_) throw SetupError("Aktualizacja serwera wymaga zgody administratora Windows.");
        // The same name as the server installation's mutex, so the two never run at once.
        std::optional<platform::NamedMutex> mutex = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap");
        if (!mutex) throw SetupError("Inny instalator jest juz uruchomiony.");
        logPath_ = StartKorvaneSetupLog(engine_.log, request_.logDirectory);
        RegisterSecrets();

        std::error_code ec;
        // An unfinished restore blocks every upgrade, abandoning included.
        if (fs::exists(fs::symlink_status(state_ / kKorvaneRestoreRecord, ec))) {
            throw SetupError(mode_ == "installed"
                                 ? "Najpierw dokoncz rozpoczete przywracanie. Automatyczna aktualizacja nie zmienia "
                                   "punktu powrotu."
                                 : "Najpierw dokoncz rozpoczete przywracanie sprawdzonej wersji.");
        }
        context_ = ReadSetupSchoolContext(state_);
        // The upgrade runs only on a completed installation whose saved root equals this root
        // after lexical normalisation.
        if (!context_ || !context_->completed || fs::path(context_->root).lexically_normal() != root_.lexically_normal()) {
            throw SetupError("Najpierw wznow i zakoncz instalacje serwera szkoly.");
        }
        AddKorvaneSetupSecret(engine_.log, context_->token.View());
        AddKorvaneSetupSecret(engine_.log, JsonString(context_->bootstrap, "gateway_key"));

        const bool pending = fs::exists(fs::symlink_status(Journal(), ec));
        // Abandoning needs an existing journal; it resumes it without asking for the return-point
        // choice.
        if (JsonIsTrue(Auth(), "abandon")) {
            if (!pending) throw SetupError(kNothingToAbandon);
            ResumeJournal(true);
            retry = "upgrade_pending";
            return Abandon();
        }
        if (pending) {
            ResumeJournal(false);
        } else {
            StartJournal();
        }
        // Any later failure can be retried by resuming the journal.
        retry = "upgrade_pending";

        // 5-6. The target as published now; a correction published while the
        // upgrade waited is installed instead.
        refreshing_ = true;
        TestKorvaneManifest(Target(), JsonString(Target(), "channel", "stable"));
        const std::string rspo = KorvaneContextId(context_->bootstrap, "rspo");
        static const Regex databaseName("^school_[0-9]{1,20}$");
        // The database name comes from the school's RSPO: "123456" gives "school_123456". Up to 20
        // digits are accepted; an empty or non-numeric RSPO refuses.
        journal_["database_name"] = "school_" + rspo;
        if (!databaseName.Matches(JsonString(journal_, "database_name"))) {
            throw SetupError("Nie potwierdzono jednej szkolnej bazy do kopii i aktualizacji.");
        }
        // Releases from 0.9.8 on are replaced by the current manifest of the same version, so a
        // correction published while the upgrade waited is installed.
        if (KorvaneManifestVersion(Target()) >= KorvaneVersion::Of(0, 9, 8)) {
            const Json current = InvokeKorvaneSetupStep(
                engine_.log, "manifest", [&] { return GetKorvaneCurrentManifest(engine_.network, Version()); });
            journal_ = RefreshSetupUpgradeTarget(journal_, current);
        }
        VpsCompatibility();
        refreshing_ = false;
        // Saves the refreshed target and the database name before any file work.
        Save();

        PrepareFolder();
        Download();
        VerifyPackages();
        // Only publication failed earlier: the server is already accepted and running, so it is
        // not stopped; the installed bytes are checked again.
        if (Phase() == "verified") {
            // Only the confirmation failed before: the accepted server keeps
            // running; the bytes are checked again and the platform asked again.
            VerifyInstalled();
            checks_ = KorvaneAcceptanceResult();
        } else {
            StopClientsAndServer();
            // A backup is made only while the journal is still in "prepare"; later phases reuse
            // the one already checked.
            if (Phase() == "prepare") MakeBackup();
            CheckBackup();
            InvokeKorvaneSetupStep(engine_.log, "upgrade-return-point",
                                   [&] { SaveSetupReturnPoint(state_, root_, journal_); });
            // Once a return point exists, older completed updates are cleared.
            if (fs::exists(state_ / kKorvaneReturnPointRecord, ec)) Cleanup("cleanup-upgrade");
            VpsCompatibility();
            // At "programs" the database and programs are already in place and only their bytes
            // are checked.
            if (Phase() == "programs") {
                VerifyInstalled();
            } else {
                UpgradeDatabaseAndPrograms();
            }
            checks_ = Accept();
        }
        PublishRelease();
        Finish();
        Json offer = Offer();
        Retain();

        const std::vector<std::string> components = Components();
        std::vector<std::string> retained;
        std::string teachingNote;
        // In the teaching profile, installed programs from this list that the upgrade left out are
        // reported as retained, for example "KorvaneOffice,KorvaneLIB".
        if (JsonString(Target(), "profile") == "teaching") {
            for (const char* id : {"KorvaneOffice", "KorvaneDIR", "KorvaneLIB", "KorvaneTMS", "KorvaneSAL"}) {
                if (std::find(components.begin(), components.end(), id) == components.end() &&
                    packages::ReadPackageReceipt(root_ / id)) {
                    retained.emplace_back(id);
                }
            }
            teachingNote = " Dostepny jest zestaw lekcyjny SRV, BRD, TCR i ONX. ONX zaktualizuj osobno na tabletach.";
            if (!retained.empty()) {
                std::string joined;
                for (const auto& id : retained) joined += (joined.empty() ? "" : ",") + id;
                teachingNote += " Pozostale zainstalowane programy zachowano w dotychczasowych wersjach: " + joined + ".";
            }
        }
        std::vector<std::string> summaryIds = components;
        summaryIds.insert(summaryIds.end(), retained.begin(), retained.end());
        const bool point = fs::exists(state_ / kKorvaneReturnPointRecord, ec);
        Json result = Json::object();
        result["upgraded"] = true;
        result["version"] = Version();
        result["root"] = root_.string();
        result["checks"] = checks_;
        // Empty when the person chose no backup.
        result["backup_path"] = JsonIsTrue(journal_, "backup_skipped") ? std::string() : Backup().string();
        result["return_point"] = point;
        result["installed_components"] = components;
        result["retained_components"] = retained;
        result["log_path"] = logPath_.string();
        result["upgrade"] = offer;
        result["release"] = GetSetupReleaseSummary(Target());
        result["components"] = Json::array();
        result["message"] = "Szkola zostala zaktualizowana do " + Version() +
                            ". Baza, dane i konfiguracja zostaly zachowane. Na pozostalych komputerach uruchom SETUP; "
                            "aktualizacja zainstalowanych programow nie wymaga logowania." +
                            teachingNote + folderNote_ + "\r\n" +
                            GetSetupInstalledVersionSummary(root_, summaryIds, Target());
        // Staging is removed after success; removal errors are ignored.
        if (!prepared_.empty()) {
            fs::remove_all(prepared_, ec);
        }
        return result;
    } catch (const std::exception& error) {
        Json data = Json::object();
        if (const auto* setup = dynamic_cast<const SetupError*>(&error)) data = setup->Data();
        // A resumed upgrade that cannot reach its target says how to get the
        // old server back.
        bool hint = false;
        // The hint is offered only for a resumed, non-abandon run that failed while refreshing the
        // target or on VPS compatibility, and only if Abandonable() says so. An error thrown while
        // checking gives no hint.
        if (resumed_ && !JsonIsTrue(Auth(), "abandon") && (refreshing_ || JsonIsTrue(data, "vps_compatibility"))) {
            try {
                hint = Abandonable();
            } catch (...) {
            }
        }
        // With a saved journal the retry is always "upgrade_pending". Before that, a setup_retry
        // already in the error's data is kept and otherwise this run's value is used; an inner
        // "not_started" stays "not_started".
        if (!journalSaved_ || !data.contains("setup_retry") || retry == "upgrade_pending") {
            data["setup_retry"] = journalSaved_ ? "upgrade_pending" : data.value("setup_retry", retry);
        }
        // A server stopped for the upgrade stays stopped and disabled until
        // the upgrade is accepted; once verified it stays as accepted.
        if (serverStopped_ && PhaseRank(Phase()) < PhaseRank("verified")) {
            try {
                // true skips the ownership check, which already passed when the server was first
                // stopped.
                StopServer(true);
            } catch (...) {
                // The failure that stopped the upgrade is what the person must see.
            }
        }
        try {
            StopSetupMaintenance(lease_);
        } catch (...) {
        }
        // A staging folder that cannot be removed is noted in the log only if the log was started.
        if (!prepared_.empty()) {
            std::error_code ec;
            fs::remove_all(prepared_, ec);
            if (ec && !logPath_.empty()) {
                try {
                    WriteKorvaneSetupLog(engine_.log, "cleanup-upgrade-staging", "INFO",
                                         "Pozostawiono pliki robocze aktualizacji.");
                } catch (...) {
                }
            }
        }
        if (hint) {
            data["upgrade_abandonable"] = true;
            throw InterruptedSetupOperation(engine_, logPath_, SetupError(error.what() + std::string(kAbandonHint)),
                                            std::move(data));
        }
        throw InterruptedSetupOperation(engine_, logPath_, error, std::move(data));
    }
}

}  // namespace

// Ownership is checked unless this is the recovery stop. A scheduled SRV task must run exactly the
// SRV executable, with surrounding quotes removed, as its single action; a task with more actions
// gives an empty program and refuses. It is disabled, not deleted.
void StopSetupUpgradeServer(KorvaneEngine& engine, const fs::path& root, const KorvaneSchoolContext& context,
                            bool verifiedRecovery) {
    if (!verifiedRecovery) AssertSetupServiceOwnership(engine, root, &context);
    const fs::path srv = KorvaneSrvExecutable(root);
    if (engine.services.tasks) {
        platform::ScheduledTasks& tasks = *engine.services.tasks;
        if (const auto task = tasks.Find(kKorvaneSrvTask)) {
            std::string program = task->actions.size() == 1 ? task->actions.front().program : std::string();
            if (program.size() >= 2 && program.front() == '"' && program.back() == '"') {
                program = program.substr(1, program.size() - 2);
            }
            if (program != srv.string()) throw SetupError("Zadanie SRV wskazuje inny program.");
            tasks.SetEnabled(kKorvaneSrvTask, false);
        }
    }
    platform::ServiceManager& services = platform::RequireService(engine.services.serviceManager, "uslug");
    // Stopping waits up to 60 s after the start type is set to disabled.
    if (services.Query(kKorvaneSrvService)) {
        // Disabled first: a restart after a partial schema change must never
        // bring the old server up.
        services.SetStartType(kKorvaneSrvService, platform::ServiceStartType::Disabled);
        services.Stop(kKorvaneSrvService, 60s);
    }
    // Each remaining SRV process is terminated with exit code 1 and given 30 s to end; one that
    // does not end stops the operation.
    for (platform::Process& process : packages::HoldRunningProgram(engine, srv)) {
        process.Terminate(1);
        if (!process.Wait(30s)) throw SetupError("SRV nie zakonczyl pracy.");
    }
}

// Closes the workstation programs an upgrade will replace. Upgrading KorvaneTCR also closes
// KorvaneADM, and KorvaneSAL is never closed. Each installed program, one with a receipt, must
// then have its files free to replace.
void AssertSetupUpgradeClients(KorvaneEngine& engine, const fs::path& root, const std::vector<std::string>& components) {
    std::vector<std::string> clients;
    for (const std::string& id : components) {
        if (id != "KorvaneSRV") clients.push_back(id);
    }
    if (std::find(clients.begin(), clients.end(), "KorvaneTCR") != clients.end()) clients.push_back("KorvaneADM");
    InvokeKorvaneSetupStep(engine.log, "close-programs", [&] {
        std::vector<std::string> closing;
        for (const std::string& id : clients) {
            if (id != "KorvaneSAL") closing.push_back(id);
        }
        StopKorvanePrograms(engine, root, closing);
        for (const std::string& id : closing) {
            if (packages::ReadPackageReceipt(root / id)) AssertKorvaneProgramFilesAvailable(engine, root / id, id);
        }
    });
}

// The database identity is taken from the bootstrap: school id, RSPO, installation id and the SRV
// identity hash.
KorvaneDbIdentity KorvaneDbIdentityOfContext(const KorvaneSchoolContext& context) {
    const Json& bootstrap = context.bootstrap;
    return {KorvaneContextId(bootstrap, "school_id"), KorvaneContextId(bootstrap, "rspo"),
            JsonString(bootstrap, "installation_id"), JsonString(bootstrap, "srv_identity_sha256")};
}

// Builds, but does not throw, the error a failed operation reports. The log entry is best effort,
// the log path is added when a log exists, and data replaces the error's data.
SetupError InterruptedSetupOperation(KorvaneEngine& engine, const fs::path& logPath, const std::exception& error,
                                     Json data) {
    std::string message = error.what();
    if (!logPath.empty()) {
        try {
            WriteKorvaneSetupLog(engine.log, "installation", "INTERRUPTED", message);
        } catch (...) {
            // The failure itself is what the person must see.
        }
        message += " Log instalacji: " + logPath.string() + ".";
    }
    SetupError wrapped(message);
    wrapped.Data() = std::move(data);
    return wrapped;
}

// Builds the offer from the channel pointer. The result is null when nothing newer is allowed, the
// held-back release included, or when any step throws, so the offer never fails an upgrade. A
// pinned manifest must also confirm the companions.
Json GetSetupUpgradeOffer(KorvaneEngine& engine, const Json& school, const fs::path& root) {
    try {
        const Json pointer = GetKorvaneManifest(engine.network, JsonString(school, "channel", "stable"));
        const auto receipt = packages::ReadPackageReceipt(root / "KorvaneSRV");
        const std::string held = receipt && receipt->is_object() ? JsonString(*receipt, "update_hold_sha256") : "";
        if (!TestSetupNewerSchool(school, pointer, held)) return nullptr;
        const Json pinned = GetKorvaneReleaseManifest(engine.network, JsonString(pointer, "version"),
                                                      KorvaneSrvSha256(pointer));
        AssertSetupReleaseCompanions(pointer, pinned);
        // The offered release is not started yet, so "pending" is false.
        return Json{{"version", JsonString(pointer, "version")}, {"pending", false}};
    } catch (const std::exception&) {
        return nullptr;  // an optional check never blocks anything
    }
}

// Describes an unfinished restore or upgrade in the shape of an inspection, for a computer that
// has one; null when neither record exists. The context must exist and match root.
Json GetSetupPendingOperation(const fs::path& state, const fs::path& root) {
    std::error_code ec;
    const bool restore = fs::exists(fs::symlink_status(state / kKorvaneRestoreRecord, ec));
    const bool upgrade = fs::exists(fs::symlink_status(state / kKorvaneUpgradeRecord, ec));
    if (!restore && !upgrade) return nullptr;
    const std::optional<KorvaneSchoolContext> context = ReadSetupSchoolContext(state);
    if (!context || fs::path(context->root).lexically_normal() != root.lexically_normal()) {
        throw SetupError("Najpierw wznow i zakoncz instalacje serwera szkoly.");
    }
    const Json& bootstrap = context->bootstrap;
    Json inspection = Json::object();
    inspection["school_id"] = KorvaneContextId(bootstrap, "school_id");
    inspection["school_name"] = JsonString(bootstrap, "school_name");
    inspection["rspo"] = KorvaneContextId(bootstrap, "rspo");
    inspection["credential_kind"] = "application_key";
    inspection["installation_mode"] = "components";
    inspection["can_restore"] = false;
    inspection["local_server"] = true;
    inspection["release"] = GetSetupReleaseSummary(context->manifest);
    inspection["components"] = Json::array();
    inspection["servers"] = Json::array({Json{{"id", KorvaneContextId(bootstrap, "server_id")}}});
    inspection["upgrade"] = nullptr;
    // Details of an upgrade are given only when no restore is pending. The return-point choice is
    // required while the journal is in "prepare" without "keep_good".
    if (!restore) {
        const auto journal = ReadSetupUpgrade(state, root, JsonString(bootstrap, "installation_id"));
        if (journal) {
            inspection["upgrade"] = Json{
                {"version", JsonString((*journal)["target"], "version")},
                {"pending", true},
                {"return_point_choice_required", JsonString(*journal, "phase") == "prepare" && !journal->contains("keep_good")}};
        }
    }
    inspection["upgrade_authorized"] = false;
    inspection["return_point"] = fs::exists(state / kKorvaneReturnPointRecord, ec);
    inspection["restore_pending"] = restore;
    return inspection;
}

std::optional<Json> ReadSetupUpgrade(const fs::path& state, const fs::path& root, const std::string& installationId) {
    const fs::path file = state / kKorvaneUpgradeRecord;
    // A link in place of the journal is refused before it is read.
    if (platform::IsSymlink(file)) throw SetupError("Nieprawidlowy zapis aktualizacji tej instalacji.");
    std::optional<Json> journal = ReadSetupRecord(file);
    // No journal gives nothing; a journal that exists must pass every check below or the read
    // throws.
    if (!journal) return std::nullopt;
    if (JsonString(*journal, "owner") != kOwner ||
        fs::path(JsonString(*journal, "root")).lexically_normal() != root.lexically_normal()) {
        throw SetupError("Nieprawidlowy zapis aktualizacji tej instalacji.");
    }
    if (JsonString(*journal, "installation_id") != installationId) {
        throw SetupError("Aktualizacja nalezy do innej instalacji szkoly.");
    }
    // The id must be a valid operation id, the phase one of the six known ones, target and source
    // objects, and components an array of known Windows program names.
    if (!IsSetupOperationId(JsonString(*journal, "id")) || PhaseRank(JsonString(*journal, "phase")) < 0 ||
        !journal->contains("target") || !(*journal)["target"].is_object() || !journal->contains("source") ||
        !(*journal)["source"].is_object() ||
        !journal->contains("components") || !(*journal)["components"].is_array()) {
        throw SetupError("Nieprawidlowy zapis aktualizacji.");
    }
    for (const Json& id : (*journal)["components"]) {
        if (!id.is_string() || !IsKorvaneWindowsProgram(id.get<std::string>())) {
            throw SetupError("Nieprawidlowy zapis aktualizacji.");
        }
    }
    // The target is validated against its channel, "stable" when none is named.
    TestKorvaneManifest((*journal)["target"], JsonString((*journal)["target"], "channel", "stable"));
    return journal;
}

Json UpdateSetupSchool(KorvaneEngine& engine, KorvaneUpgradeRequest& request, const KorvaneUpgradeSteps& steps) {
    // The run lives only for this call, which keeps the references it holds valid.
    UpgradeRun run(engine, request, steps);
    return run.Run();
}

}  // namespace korvane
