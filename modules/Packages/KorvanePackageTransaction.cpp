/*
 * Replaces a program folder's files with staged ones under a journal, so that an interrupted
 * update can be rolled back. SetPackageStagedFiles first checks the old receipt's list, waits
 * until no process holds the files, and hashes every existing file (possibly in advance through
 * PackageHashesAhead). It then writes the journal as "prepared", moves old files into backup and
 * staged files into place, writes the new receipt, syncs, marks the journal "committed" and
 * removes the transaction folder. RestorePackageTransaction reads that journal on a later run: it
 * only cleans up after "committed", and it verifies and undoes every move after "prepared". The
 * engine's transactionProbe is called at each durable step.
 */
#include "modules/Packages/KorvanePackageTransaction.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/Packages/KorvanePackagePaths.h"
#include "modules/Packages/KorvanePackages.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <span>

namespace korvane::packages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The owner written into every journal. RestorePackageTransaction and IsOwnedReceipt refuse JSON
// that names another owner.
constexpr std::string_view kOwner = "KorvaneSETUP";
constexpr std::string_view kJournalName = "journal.json";
// A receipt of 30,000 paths stays far below this.
constexpr std::uintmax_t kMaxPackageJsonBytes = 64ull << 20;
// AwaitPackageFilesFree polls every 250 ms and gives up once 5 s of engine clock have passed. With
// a clock that moves only by the pauses, checks run at 0, 250, ... 5000 ms, and the check at 5000
// throws.
constexpr auto kFileWait = 5000ms;
constexpr auto kFileWaitStep = 250ms;

// Every fault in a journal's shape gets this one message. [[noreturn]] lets it stand where a value
// would be needed.
[[noreturn]] void UnknownTransaction() { throw SetupError("Nieznana transakcja aktualizacji."); }

void Probe(KorvaneEngine& engine, std::string_view step) {
    if (engine.transactionProbe) engine.transactionProbe(step);
}

// Has three outcomes. It gives nothing when the path does not exist. It gives a null Json when the
// file exists but could not be read within 64 MiB, does not parse, or is not an object. Otherwise
// it gives the object. Callers treat null as foreign data.
std::optional<Json> ReadPackageJson(const fs::path& path) {
    std::optional<std::string> text = platform::ReadFileLimited(path, kMaxPackageJsonBytes);
    if (!text) {
        std::error_code ec;
        // symlink_status counts a link, even a dangling one, as existing, so a link is never
        // mistaken for a missing file.
        if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
        return Json();  // too large: not ours
    }
    std::optional<Json> parsed = TryParseJsonUnique(*text);
    if (!parsed || !parsed->is_object()) return Json();
    return parsed;
}

// Removing a transaction folder: only ".korvane-transaction" directly in the
// program folder, and never one that holds a link anywhere.
void RemoveTransactionFolder(const fs::path& destination, const fs::path& folder) {
    // The folder must be exactly the transaction folder directly inside destination, so a wrong
    // argument cannot lead remove_all elsewhere.
    if (folder.filename() != kKorvaneTransactionName || folder.parent_path() != destination) {
        throw SetupError("Niebezpieczna sciezka porzadkowania.");
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (!fs::exists(status)) return;
    if (fs::is_symlink(status)) throw SetupError("Dowiazanie w transakcji.");
    // Every entry is checked before anything is deleted. directory_options::none does not descend
    // through directory links, and a walk error ends the loop and is reported below.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; it != end;
         it.increment(ec)) {
        if (ec) break;
        if (it->is_symlink(ec)) throw SetupError("Dowiazanie w transakcji.");
    }
    if (ec) throw SetupError("Nie usunieto folderu " + folder.string() + ": " + ec.message());
    fs::remove_all(folder, ec);
    if (ec) throw SetupError("Nie usunieto folderu " + folder.string() + ": " + ec.message());
}

// Folders that a rolled-back file alone had needed go with it.
void RemoveEmptyParents(const fs::path& destination, fs::path folder) {
    std::error_code ec;
    // Climbs from the given folder toward destination. It stops at destination itself, at a folder
    // not below it, at the first folder that is not empty, and on any error. E.g. after removing
    // "a/b/c.txt", an empty "a/b" goes, then "a" if it is empty too.
    while (folder != destination && folder.string().starts_with(destination.string())) {
        if (!fs::is_empty(folder, ec) || ec) return;
        if (!fs::remove(folder, ec) || ec) return;
        folder = folder.parent_path();
    }
}

// Only a rename, with no fallback to a copy. It moves staged files and the hashed copy, both of
// which lie inside the transaction folder.
void MoveInto(const fs::path& from, const fs::path& to) {
    platform::CreateDirectoriesNoLinks(to.parent_path());
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) throw SetupError("Nie zastapiono pliku " + to.string() + ": " + ec.message());
}

// A file that is already gone is not an error, since fs::remove only returns false then.
void DeleteFile(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw SetupError("Nie usunieto pliku " + file.string() + ": " + ec.message());
}

// Moves a file of the program to `to` by a rename, which copies no byte. A
// folder on another file system (a mount inside the program folder) gets a
// copy that is on the disk before the original goes.
void MoveFile(const fs::path& from, const fs::path& to) {
    platform::CreateDirectoriesNoLinks(to.parent_path());
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) {
        throw SetupError("Nie przeniesiono pliku " + from.string() + ": " + ec.message());
    }
    const fs::path copy = to.string() + ".copy";
    // Clears a ".copy" left by an earlier interrupted move, so the new copy starts from nothing.
    fs::remove(copy, ec);
    platform::CopyFileHashed(from, copy);
    platform::SyncFileSystem(copy.parent_path());
    MoveInto(copy, to);
    DeleteFile(from);
}

// Upper case, matching the journal's convention and AsciiUpper in JournalEntries, so the
// comparison in recovery can be exact.
std::string HexOf(const platform::HashedFile& file) {
    return HexUpper(std::span<const std::uint8_t>(file.sha256.data(), file.sha256.size()));
}

// One entry for each path the transaction may touch: new files, obsolete files and the receipt.
struct JournalEntry {
    std::string path;
    bool existed = false;
    std::string sha256;  // upper case; empty when the file did not exist
};

// "sha256" is null for a file that did not exist, but the key is always written because
// JournalEntries requires it.
Json JournalJson(const fs::path& destination, std::string_view state, const std::vector<JournalEntry>& entries) {
    Json files = Json::array();
    for (const JournalEntry& entry : entries) {
        Json row = Json::object();
        row["path"] = entry.path;
        row["existed"] = entry.existed;
        row["sha256"] = entry.existed ? Json(entry.sha256) : Json(nullptr);
        files.push_back(std::move(row));
    }
    Json journal = Json::object();
    journal["owner"] = kOwner;
    journal["destination"] = destination.string();
    journal["state"] = state;
    journal["files"] = std::move(files);
    return journal;
}

// Parses the journal back. A missing key or a wrong type throws UnknownTransaction. For an
// existing file the hash must be a 64-character string and is upper-cased. For a new file the hash
// value is ignored, but the key must still be present.
std::vector<JournalEntry> JournalEntries(const Json& journal) {
    const auto files = journal.find("files");
    if (files == journal.end() || !files->is_array()) UnknownTransaction();
    std::vector<JournalEntry> entries;
    for (const Json& row : *files) {
        if (!row.is_object()) UnknownTransaction();
        const auto path = row.find("path");
        const auto existed = row.find("existed");
        const auto sha = row.find("sha256");
        if (path == row.end() || !path->is_string() || existed == row.end() || !existed->is_boolean() ||
            sha == row.end()) {
            UnknownTransaction();
        }
        JournalEntry entry{path->get<std::string>(), existed->get<bool>(), {}};
        if (entry.existed) {
            if (!sha->is_string() || sha->get_ref<const std::string&>().size() != 64) UnknownTransaction();
            entry.sha256 = AsciiUpper(sha->get<std::string>());
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Example: name "Foo.EXE" with pid 42 gives "Foo.exe (PID 42)". The suffix is stripped
// case-insensitively and added back in lower case.
std::string DescribeOwner(const platform::ProcessOwner& owner) {
    std::string name = owner.name;
    if (name.size() >= 4 && EqualsIgnoreAsciiCase(std::string_view(name).substr(name.size() - 4), ".exe")) {
        name.resize(name.size() - 4);
    }
    return name + ".exe (PID " + std::to_string(owner.pid) + ")";
}

}  // namespace

platform::ProcessFinder& Processes(KorvaneEngine& engine) {
    return platform::RequireService(engine.services.processes, "wyszukiwania procesow");
}

// A pid from the first listing may end and be reused by another program before Adopt. The second
// listing, taken after the handle pins the pid, confirms it still runs this executable. Processes
// that end are skipped, so the result may be empty.
std::vector<platform::Process> HoldRunningProgram(KorvaneEngine& engine, const fs::path& executable) {
    std::vector<platform::Process> held;
    for (const platform::ProcessOwner& owner : Processes(engine).ProcessesRunning(executable)) {
        platform::Process process;
        try {
            process = platform::Process::Adopt(owner.pid);
        } catch (const SetupError&) {
            continue;  // ended meanwhile
        }
        // The handle now pins the process; it must still be this program.
        bool same = false;
        for (const auto& again : Processes(engine).ProcessesRunning(executable)) same = same || again.pid == owner.pid;
        if (same && process.Running()) held.push_back(std::move(process));
    }
    return held;
}

// The transaction folder holds journal.json, "staging" (the new files) and "backup" (the old files
// moved aside).
fs::path TransactionFolder(const fs::path& destination) { return destination / kKorvaneTransactionName; }
fs::path StagingFolder(const fs::path& destination) { return TransactionFolder(destination) / "staging"; }

// The lock file goes through ResolvePackagePath, so the link and path rules apply to it too. The
// folder is created first so the lock can be taken even on a first install. The lock lasts as long
// as the caller keeps the returned object.
platform::FileLock TakeFolderLock(const fs::path& destination, std::string_view name) {
    const fs::path lockFile = ResolvePackagePath(destination, kKorvaneLockName);
    platform::CreateDirectoriesNoLinks(destination);
    std::optional<platform::FileLock> lock = platform::FileLock::TryTake(lockFile);
    if (!lock) {
        const std::string program = name.empty() ? destination.filename().string() : std::string(name);
        throw SetupError("Trwa inna instalacja programu " + program + " w folderze " + destination.string() +
                         ". Zaczekaj na jej zakonczenie i ponow probe.");
    }
    return std::move(*lock);
}

// Gives nothing without a receipt, and a null Json for one that is unreadable, too large or not an
// object.
std::optional<Json> ReadPackageReceipt(const fs::path& destination) {
    return ReadPackageJson(ResolvePackagePath(destination, kKorvaneReceiptName));
}

// True only for an object whose "owner" is a string equal to kOwner and whose "component" is a
// string equal to component.
bool IsOwnedReceipt(const Json& receipt, std::string_view component) {
    return receipt.is_object() && JsonString(receipt, "owner") == kOwner &&
           receipt.contains("owner") && receipt["owner"].is_string() && receipt.contains("component") &&
           receipt["component"].is_string() && receipt["component"].get_ref<const std::string&>() == component;
}

// Gives nothing when "files" is missing, is not an array, or holds any non-string. An empty array
// gives an empty list.
std::optional<std::vector<std::string>> ReceiptFiles(const Json& receipt) {
    const auto files = receipt.find("files");
    if (files == receipt.end() || !files->is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (const Json& file : *files) {
        if (!file.is_string()) return std::nullopt;
        result.push_back(file.get<std::string>());
    }
    return result;
}

void WritePackageJson(const fs::path& path, const Json& value) { platform::WriteFileAtomic(path, WriteJson(value), ".new"); }

// Hashes the given paths on a background thread while the caller goes on with other work. Each
// path is resolved on its own, a failure only skips that path, and results are keyed by resolved
// path. The stop flag is shared with the task, which checks it before each file.
PackageHashesAhead PackageHashesAhead::Start(const fs::path& destination, std::vector<std::string> paths) {
    PackageHashesAhead hashes;
    hashes.stop_ = std::make_shared<std::atomic<bool>>(false);
    hashes.ahead_ = std::async(std::launch::async, [destination, paths = std::move(paths), stop = hashes.stop_] {
        std::map<fs::path, platform::HashedFile> hashed;
        for (const std::string& path : paths) {
            if (stop->load()) break;
            try {
                const fs::path target = ResolvePackagePath(destination, path);
                if (std::optional<platform::HashedFile> file = platform::HashFileNoLink(target)) {
                    hashed.emplace(target, *file);
                }
            } catch (const std::exception&) {
                // Hashed again when it is needed; that is where a failure counts.
            }
        }
        return hashed;
    });
    return hashes;
}

// Setting the flag makes the task stop at its next file. The future from std::async then waits for
// the task when it is destroyed, so this wait stays short.
PackageHashesAhead::~PackageHashesAhead() {
    if (stop_) stop_->store(true);
}

// The first call waits for the background task and keeps its map, and later calls reuse it. A
// hashed entry counts only while the file's identity is unchanged. A default-constructed object
// has no task and hashes directly. Three failed attempts, each giving nothing, throw.
std::string PackageHashesAhead::Of(const fs::path& target) {
    if (ahead_.valid()) hashed_ = ahead_.get();
    if (const auto found = hashed_.find(target);
        found != hashed_.end() && platform::IdentityOfFile(target) == found->second.identity) {
        return HexOf(found->second);
    }
    // Not hashed ahead, or changed since: hashed now, and again should it
    // change while it is read.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (std::optional<platform::HashedFile> file = platform::HashFileNoLink(target)) return HexOf(*file);
    }
    throw SetupError("Plik " + target.string() + " zmienia sie w trakcie aktualizacji. Zamknij program, ktory go "
                     "zmienia, i ponow probe.");
}

void RestorePackageTransaction(const fs::path& destination) {
    const fs::path transaction = TransactionFolder(destination);
    std::error_code ec;
    // No transaction folder means there is nothing to recover.
    if (!fs::exists(fs::symlink_status(transaction, ec))) return;
    if (fs::is_symlink(fs::symlink_status(transaction, ec))) throw SetupError("Dowiazanie w transakcji.");
    const fs::path journalPath = transaction / kJournalName;
    std::optional<Json> journal = ReadPackageJson(journalPath);
    // The journal is written before the first file moves. Without one, only staging needs to go.
    if (!journal) {
        RemoveTransactionFolder(destination, transaction);  // nothing of the program changed yet
        return;
    }
    // A null journal (foreign, oversized or unparseable), another owner, or another destination
    // string stops recovery before any file is touched. The destination must be spelled exactly as
    // JournalJson wrote it.
    if (journal->is_null() || JsonString(*journal, "owner") != kOwner ||
        JsonString(*journal, "destination") != destination.string()) {
        UnknownTransaction();
    }
    const std::string state = JsonString(*journal, "state");
    // "committed" means every new file is in place. Only the clean-up at the end of
    // SetPackageStagedFiles was cut short.
    if (state == "committed") {
        RemoveTransactionFolder(destination, transaction);
        return;
    }
    if (state != "prepared") throw SetupError("Nieznany stan aktualizacji.");

    // Every entry is checked before the first file is touched. A file that
    // existed is either still in place (it never moved aside) or in the
    // backup; whichever it is must be the content the journal names.
    struct Step {
        fs::path target;
        std::optional<fs::path> backup;  // to move back
        bool existed = false;
    };
    std::vector<Step> steps;
    for (const JournalEntry& entry : JournalEntries(*journal)) {
        Step step{ResolvePackagePath(destination, entry.path), std::nullopt, entry.existed};
        if (entry.existed) {
            const fs::path backup = ResolvePackagePath(transaction / "backup", entry.path);
            // An existing file is in the backup if it was already moved aside, otherwise still at
            // its target. Whichever place holds it must hash to the journal's value, or nothing is
            // restored.
            const fs::path& holder = platform::IdentityOfFile(backup) ? backup : step.target;
            std::optional<platform::HashedFile> actual;
            try {
                actual = platform::HashFileNoLink(holder);
            } catch (const SetupError&) {
                throw SetupError("Uszkodzona kopia do przywrocenia.");
            }
            if (!actual || HexOf(*actual) != entry.sha256) throw SetupError("Uszkodzona kopia do przywrocenia.");
            if (holder == backup) step.backup = backup;
        }
        steps.push_back(std::move(step));
    }
    // The second pass starts only after every entry passed, so a failed check leaves the folder
    // untouched.
    for (const Step& step : steps) {
        if (step.backup) {
            // A recovery cut short finds this file back in place next time.
            MoveFile(*step.backup, step.target);
        } else if (!step.existed && fs::exists(fs::symlink_status(step.target, ec))) {
            DeleteFile(step.target);
            RemoveEmptyParents(destination, step.target.parent_path());
        }
    }
    // Synced before the journal goes, so the restored files are on disk once the evidence is
    // deleted.
    platform::SyncFileSystem(destination);
    RemoveTransactionFolder(destination, transaction);
}

void AwaitPackageFilesFree(KorvaneEngine& engine, const std::vector<fs::path>& files) {
    const auto started = engine.clock.Ticks();
    for (;;) {
        // Only files that exist are passed, since a missing file cannot be held.
        std::vector<platform::FileInUse> busy = Processes(engine).FilesInUse(files);
        if (busy.empty()) return;
        if (engine.clock.Ticks() - started >= kFileWait) {
            const platform::FileInUse& first = busy.front();
            std::vector<std::string> owners;
            // Only the first busy file is reported, and owners without a name are left out of the
            // message.
            for (const auto& owner : first.owners) {
                if (!owner.name.empty()) owners.push_back(DescribeOwner(owner));
            }
            std::string message = "Plik " + first.file.filename().string() + " jest zajety. ";
            if (!owners.empty()) {
                std::string joined;
                for (const auto& owner : owners) joined += (joined.empty() ? "" : ", ") + owner;
                message += "Windows wskazuje: " + joined + ". Zapisz prace i zamknij wskazany program. ";
            } else {
                message += "Windows nie wskazal procesu blokujacego. Blokada utrzymuje sie mimo ponowien; nie "
                           "potwierdzono, ze program jest uruchomiony. ";
            }
            message += "Nastepnie kliknij \"Ponow instalacje\". Nie usuwaj programu, danych ani klucza szkoly.";
            // The error data "setup_retry" = "files_in_use" marks this as a failure the user can
            // retry.
            throw SetupError(message).With("setup_retry", "files_in_use");
        }
        engine.clock.Pause(kFileWaitStep);
    }
}

void SetPackageStagedFiles(KorvaneEngine& engine, const fs::path& destination, const std::vector<std::string>& files,
                           const std::optional<Json>& previousReceipt, const Json& receipt, PackageHashesAhead* ahead) {
    const fs::path transaction = TransactionFolder(destination);
    const fs::path staging = StagingFolder(destination);
    const std::string component = JsonString(receipt, "component");

    // 1. Obsolete files: the previous list must be sound before anything changes.
    std::vector<std::string> obsolete;
    // Without a previous receipt nothing is obsolete, and only the new files and the receipt are
    // touched.
    if (previousReceipt) {
        const std::set<std::string> current(files.begin(), files.end());
        std::optional<std::vector<std::string>> previous = ReceiptFiles(*previousReceipt);
        if (!previous) throw SetupError("Nieprawidlowy poprzedni spis plikow; dane zachowano.");
        std::set<std::string> seen;
        for (const std::string& path : *previous) {
            // Every old path is checked again before use. A receipt listing a path outside the
            // folder, through a link, or protected stops the update before anything changes.
            ResolvePackagePath(destination, path);
            if (TestProtectedPackagePath(component, path)) {
                throw SetupError("Nieprawidlowy poprzedni spis plikow; dane zachowano.");
            }
            // Duplicates count once. E.g. previous ["a", "b", "b"] with current ["a"] gives
            // obsolete ["b"].
            if (!current.contains(path) && seen.insert(path).second) obsolete.push_back(path);
        }
    }

    // 2. What will change, once no process uses it. The hash of every file
    //    that exists goes into the journal before anything moves, so that a
    //    rollback can prove each file it puts back.
    std::vector<std::string> touched = files;
    touched.insert(touched.end(), obsolete.begin(), obsolete.end());
    touched.emplace_back(kKorvaneReceiptName);
    std::vector<fs::path> targets;
    std::vector<fs::path> existing;
    std::error_code ec;
    for (const std::string& path : touched) {
        targets.push_back(ResolvePackagePath(destination, path));
        if (fs::exists(fs::symlink_status(targets.back(), ec))) existing.push_back(targets.back());
    }
    AwaitPackageFilesFree(engine, existing);
    std::vector<JournalEntry> entries;
    for (std::size_t i = 0; i < touched.size(); ++i) {
        // Existence is checked again after the wait, since a file could appear or vanish
        // meanwhile.
        JournalEntry entry{touched[i], fs::exists(fs::symlink_status(targets[i], ec)), {}};
        // Without a PackageHashesAhead, a temporary one hashes the file directly.
        if (entry.existed) entry.sha256 = ahead ? ahead->Of(targets[i]) : PackageHashesAhead().Of(targets[i]);
        entries.push_back(std::move(entry));
        Probe(engine, "backup");
    }

    // 3. From here on a crash is recoverable.
    WritePackageJson(transaction / kJournalName, JournalJson(destination, "prepared", entries));
    Probe(engine, "prepared");

    // 4. Each old file moves aside into the backup, then the staged one into
    //    its place: two renames, no copy of either.
    const fs::path backups = transaction / "backup";
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The old file goes aside first so the staged file can take its place. If the staged move
        // then fails, the journal still covers the old file.
        if (entries[i].existed) MoveFile(targets[i], ResolvePackagePath(backups, files[i]));
        MoveInto(ResolvePackagePath(staging, files[i]), targets[i]);
        Probe(engine, "moved");
    }
    // 5. Obsolete files go aside as well.
    for (std::size_t i = files.size(); i < files.size() + obsolete.size(); ++i) {
        // An obsolete file that has already vanished needs no backup. Recovery finds it neither in
        // the backup nor in place and leaves it at that.
        if (fs::exists(fs::symlink_status(targets[i], ec))) MoveFile(targets[i], ResolvePackagePath(backups, touched[i]));
        Probe(engine, "deleted");
    }
    // The old receipt is moved aside like any file, so a rollback puts it back.
    if (entries.back().existed) MoveFile(targets.back(), ResolvePackagePath(backups, touched.back()));
    // 6. The new receipt.
    WritePackageJson(targets.back(), receipt);
    Probe(engine, "receipt");
    // 7. Committed once every new file is on the disk.
    platform::SyncFileSystem(destination);
    WritePackageJson(transaction / kJournalName, JournalJson(destination, "committed", entries));
    Probe(engine, "committed");
    // 8. Clean-up.
    RemoveTransactionFolder(destination, transaction);
    Probe(engine, "cleaned");
}

}  // namespace korvane::packages
