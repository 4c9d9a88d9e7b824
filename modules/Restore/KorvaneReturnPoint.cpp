/*
 * Saves, reads and checks the school's single known-good return point, and deletes update folders
 * that nothing needs any more. SaveSetupReturnPoint takes an upgrade journal and checks both
 * snapshots in updates/{id}/backup. From the KORVANE snapshot it collects the program receipts,
 * requires a KorvaneSRV that matches the journal's source and a ready database receipt of the same
 * installation, and only then writes the point record. ReadSetupReturnPoint accepts only a point
 * with this owner, kind, root and installation. ClearSetupCompletedUpdates keeps that point's
 * folder and the folders of the upgrade, restore and before-restore records, and removes other
 * folders only through RemoveSetupOwnedUpdateDirectory.
 */
#include "modules/Restore/KorvaneReturnPoint.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/School/KorvaneUpgradeRules.h"
#include "modules/School/KorvaneUpgradeSnapshot.h"
#include "platform/Files.h"

#include <algorithm>
#include <set>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Written into every record this code saves, and required in every record and receipt it reads.
constexpr const char* kOwner = "KorvaneSETUP";

bool SameRoot(const std::string& recorded, const fs::path& root) {
    // An empty recorded root never matches. The comparison is purely lexical, with no filesystem
    // access, so two spellings that differ in case count as different roots.
    return !recorded.empty() && fs::path(recorded).lexically_normal() == root.lexically_normal();
}

// A record of an operation of this installation; the refusal otherwise.
std::optional<std::string> KeptId(const fs::path& file, const fs::path& root) {
    // A link in the record's place is refused rather than followed.
    if (platform::IsSymlink(file)) throw SetupError("Nieznany zapis przerwanej operacji. Zachowano kopie.");
    const std::optional<Json> record = ReadSetupRecord(file);
    // With no readable record there is no kept id, so this record protects no folder.
    if (!record) return std::nullopt;
    const std::string id = JsonString(*record, "id");
    // A record that exists but is foreign throws instead of being ignored, so clean-up stops
    // rather than deleting a folder that an unknown operation may still need.
    if (JsonString(*record, "owner") != kOwner || !SameRoot(JsonString(*record, "root"), root) ||
        !IsSetupOperationId(id)) {
        throw SetupError("Nieznany zapis przerwanej operacji. Zachowano kopie.");
    }
    return id;
}

// Every program folder of the snapshot that has a receipt: owned, named
// like its folder, with a package hash and every file of its receipt in
// the snapshot. Returns the receipts.
Json SnapshotPrograms(const fs::path& snapshot, const Json& inventory) {
    // The inventory is a list of {path, sha256} entries. Only the paths are collected, for lookups
    // such as "KorvaneSAL/" followed by the receipt name.
    std::set<std::string> files;
    for (const Json& entry : inventory) files.insert(JsonString(entry, "path"));
    // 64 hex digits, either case: the text form of a SHA-256 hash.
    static const Regex sha("^[0-9a-fA-F]{64}$");
    Json programs = Json::array();
    std::error_code ec;
    // If the snapshot cannot be listed, ec is set, the loop does not run, and the result is an
    // empty array.
    for (const auto& folder : fs::directory_iterator(snapshot, ec)) {
        const std::string name = folder.path().filename().string();
        const std::string receiptPath = name + "/" + std::string(kKorvaneReceiptName);
        // A folder whose receipt is not in the inventory is not taken as a program and is skipped.
        if (!files.contains(receiptPath)) continue;
        // Reads at most 4 << 20 = 4,194,304 bytes.
        const auto text = platform::ReadFileLimited(snapshot / receiptPath, 4 << 20);
        const auto receipt = text ? TryParseJson(*text) : std::nullopt;
        // A listed receipt that fails these checks throws rather than being skipped, so a point
        // never silently lacks a program.
        if (!receipt || !receipt->is_object() || JsonString(*receipt, "owner") != kOwner ||
            JsonString(*receipt, "component") != name || !sha.Matches(JsonString(*receipt, "sha256"))) {
            throw SetupError("Nieznany program w nowym punkcie powrotu. Poprzedni punkt pozostaje czynny.");
        }
        const auto listed = receipt->find("files");
        if (listed == receipt->end() || !listed->is_array()) throw SetupError("Niepelny program w punkcie powrotu.");
        // Each file named by the receipt must be in the inventory under its folder, e.g.
        // "bin/a.dll" of KorvaneSAL as "KorvaneSAL/bin/a.dll". Hashes are checked by the caller's
        // AssertSetupUpgradeSnapshot.
        for (const Json& file : *listed) {
            if (!file.is_string() || !files.contains(name + "/" + file.get<std::string>())) {
                throw SetupError("Niepelny program w punkcie powrotu.");
            }
        }
        programs.push_back(*receipt);
    }
    return programs;
}

}  // namespace

bool IsSetupOperationId(const std::string& id) {
    // Upper-case hex is rejected. An id that passes contains no separator or "..", so it can serve
    // as a folder name.
    static const Regex pattern("^[0-9a-f]{32}$");
    return pattern.Matches(id);
}

fs::path SetupUpdateFolder(const fs::path& state, const std::string& id) {
    // The check comes before the join, so the returned path always stays directly under updates.
    if (!IsSetupOperationId(id)) throw SetupError("Nieprawidlowa sciezka porzadkowania aktualizacji.");
    return state / "updates" / id;
}

std::optional<Json> ReadSetupReturnPoint(const fs::path& state, const fs::path& root, const std::string& installationId,
                                         bool verify) {
    const fs::path file = state / kKorvaneReturnPointRecord;
    std::error_code ec;
    // symlink_status makes a dangling link count as present, so it reaches the link refusal
    // instead of reading as "no point".
    if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
    constexpr const char* kForeign = "Nie potwierdzono punktu powrotu tej szkoly. Zachowano kopie.";
    if (platform::IsSymlink(file)) throw SetupError(kForeign);
    std::optional<Json> point = ReadSetupRecord(file);
    if (!point) return std::nullopt;
    if (JsonString(*point, "owner") != kOwner || JsonString(*point, "kind") != "known-good" ||
        !IsSetupOperationId(JsonString(*point, "id")) || !SameRoot(JsonString(*point, "root"), root) ||
        JsonString(*point, "installation_id") != installationId) {
        throw SetupError(kForeign);
    }
    // verify re-checks every file of both snapshots against the lists stored in the point. A
    // missing list is passed on as a null Json.
    if (verify) {
        const fs::path backup = SetupUpdateFolder(state, JsonString(*point, "id")) / "backup";
        AssertSetupUpgradeSnapshot(backup / "KORVANE", point->value("backup_files", Json()));
        AssertSetupUpgradeSnapshot(backup / "bootstrap", point->value("state_files", Json()));
    }
    return point;
}

void SaveSetupReturnPoint(const fs::path& state, const fs::path& root, const Json& journal) {
    // Without the owner's yes, the current point stays as it is.
    if (!JsonIsTrue(journal, "keep_good")) return;
    const std::string id = JsonString(journal, "id");
    const std::string installationId = JsonString(journal, "installation_id");
    // The current point is read without verify. If it already has this id, a repeated save does
    // nothing. A foreign point throws here, which stops the save.
    if (const auto current = ReadSetupReturnPoint(state, root, installationId, false);
        current && JsonString(*current, "id") == id) {
        return;
    }
    const fs::path backup = SetupUpdateFolder(state, id) / "backup";
    const Json& backupFiles = journal.at("backup_files");
    // Both snapshots are checked against the journal's lists before anything is derived from them.
    AssertSetupUpgradeSnapshot(backup / "KORVANE", backupFiles);
    AssertSetupUpgradeSnapshot(backup / "bootstrap", journal.at("state_files"));
    const Json programs = SnapshotPrograms(backup / "KORVANE", backupFiles);

    // Rejects a snapshot that has no KorvaneSRV receipt, or whose server hash differs from the one
    // derived from the journal's source release.
    const std::string sourceSrv = KorvaneSrvSha256(journal.at("source"));
    const auto servers = std::count_if(programs.begin(), programs.end(), [&](const Json& receipt) {
        return JsonString(receipt, "component") == "KorvaneSRV";
    });
    const bool sourceServer = std::any_of(programs.begin(), programs.end(), [&](const Json& receipt) {
        return JsonString(receipt, "component") == "KorvaneSRV" && JsonString(receipt, "sha256") == sourceSrv;
    });
    if (servers != 1 || !sourceServer) throw SetupError("Punkt powrotu nie odpowiada poprzedniemu wydaniu SRV.");
    // Reads at most 1 << 20 = 1,048,576 bytes. The point takes its schema_sha256 from this
    // receipt, and the receipt must be ready and of the same installation.
    const auto dbText = platform::ReadFileLimited(backup / "KORVANE/KorvaneDB/installation.json", 1 << 20);
    const auto dbReceipt = dbText ? TryParseJson(*dbText) : std::nullopt;
    if (!dbReceipt || !dbReceipt->is_object() || JsonString(*dbReceipt, "status") != "ready" ||
        JsonString(*dbReceipt, "installation_id") != installationId) {
        throw SetupError("Nie potwierdzono bazy w punkcie powrotu.");
    }

    Json point = Json::object();
    point["owner"] = kOwner;
    point["kind"] = "known-good";
    point["id"] = id;
    point["root"] = root.string();
    point["installation_id"] = installationId;
    // The point's date is the time the backup was taken, not the time of saving.
    point["created_utc"] = JsonString(journal, "backup_utc");
    point["source"] = journal.at("source");
    point["programs"] = programs;
    point["schema_sha256"] = JsonString(*dbReceipt, "schema_sha256");
    point["backup_files"] = backupFiles;
    point["state_files"] = journal.at("state_files");
    // Copied only when it is an object; a restore of the database later refuses a point without
    // it.
    if (const auto dump = journal.find("database_backup"); dump != journal.end() && dump->is_object()) {
        point["database_backup"] = *dump;
    }
    // Written last, after every check, so any failure above leaves the previous point in force.
    ProtectSetupRecord(state / kKorvaneReturnPointRecord, point);
}

void RemoveSetupOwnedUpdateDirectory(const fs::path& state, const std::string& id, const std::string& child) {
    // Only the whole folder, its cache or its backup may be removed.
    if (!child.empty() && child != "cache" && child != "backup") {
        throw SetupError("Nieprawidlowa sciezka porzadkowania aktualizacji.");
    }
    const fs::path folder = child.empty() ? SetupUpdateFolder(state, id) : SetupUpdateFolder(state, id) / child;
    // A link at updates itself is refused.
    if (platform::IsSymlink(state / "updates")) throw SetupError("Nieprawidlowa sciezka porzadkowania aktualizacji.");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    // The byte count is not used.
    GetSetupTreeBytes(folder);  // refuses a link anywhere below
    fs::remove_all(folder, ec);
    // A partial failure throws with the operation id; whatever was already deleted stays deleted.
    if (ec) throw SetupError("Nie usunieto zakonczonej operacji " + id + ".");
}

void ClearSetupCompletedUpdates(const fs::path& state, const fs::path& root, const std::string& installationId,
                                bool preservePoint) {
    // Unless preservePoint is set, the point is fully verified, and a failed verification throws
    // before anything is deleted.
    const std::optional<Json> point = ReadSetupReturnPoint(state, root, installationId, !preservePoint);
    std::set<std::string> kept;
    if (point) kept.insert(JsonString(*point, "id"));
    std::optional<std::string> pendingUpgrade;
    for (const char* record : {kKorvaneUpgradeRecord, kKorvaneRestoreRecord, kKorvaneBeforeRestoreRecord}) {
        if (auto id = KeptId(state / record, root)) {
            kept.insert(*id);
            // Remembered so that the point's cache is left alone while an upgrade is pending.
            if (std::string(record) == kKorvaneUpgradeRecord) pendingUpgrade = *id;
        }
    }
    const fs::path updates = state / "updates";
    std::error_code ec;
    if (platform::IsSymlink(updates)) throw SetupError("Nieprawidlowa sciezka porzadkowania aktualizacji.");
    std::vector<std::string> folders;
    // Names are collected before any removal, so deleting does not disturb the iteration. A
    // missing updates folder sets ec and leaves the list empty.
    for (const auto& entry : fs::directory_iterator(updates, ec)) folders.push_back(entry.path().filename().string());
    for (const std::string& id : folders) {
        // Names that are not operation ids, and ids that are still needed, are never touched.
        if (!IsSetupOperationId(id) || kept.contains(id)) continue;
        const fs::path completed = updates / id / kKorvaneCompletedRecord;
        // A folder without its completed record belongs to an unfinished or unknown operation and
        // stays.
        if (!fs::exists(fs::symlink_status(completed, ec))) continue;
        if (platform::IsSymlink(completed)) throw SetupError("Nieznany zapis zakonczonej operacji. Zachowano kopie.");
        const std::optional<Json> record = ReadSetupRecord(completed);
        // A foreign completed record throws and stops the loop. Folders removed earlier in the
        // loop stay removed.
        if (!record || JsonString(*record, "owner") != kOwner || JsonString(*record, "id") != id ||
            !SameRoot(JsonString(*record, "root"), root) || JsonString(*record, "phase") != "complete" ||
            JsonString(*record, "installation_id") != installationId) {
            throw SetupError("Nieznany zapis zakonczonej operacji. Zachowano kopie.");
        }
        // Older installers never asked: their snapshots stay until an
        // approved point exists.
        if (!point && !record->contains("keep_good")) continue;
        RemoveSetupOwnedUpdateDirectory(state, id);
    }
    // The point's backup is its archive and always stays; its cache goes only when no upgrade is
    // pending.
    if (point && !pendingUpgrade) RemoveSetupOwnedUpdateDirectory(state, JsonString(*point, "id"), "cache");
}

}  // namespace korvane
