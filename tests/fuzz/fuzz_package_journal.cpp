// The journal of an interrupted replacement, read when the next run recovers
// the program folder. The journal lies in the program folder, so it is
// outside input; "@DEST@" in the input stands for the folder's own path.
//
// Oracle: recovery either refuses before it touches a file, or ends with no
// transaction and with each changed file of the folder accounted for by an
// entry of the journal (a file that did not exist is deleted, one that did
// is its verified backup); nothing outside the program folder changes.
// korvane-fuzz-libs: korvane_modules
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Sha256.h"
#include "modules/Packages/KorvanePackagePaths.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/fuzz/PackageScratch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using korvane::Json;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_package_journal: %s\n", what);
        std::abort();
    }
}

const korvane::fuzz::PackageScratch& Scratch() {
    static const korvane::fuzz::PackageScratch scratch("journal");
    return scratch;
}
using korvane::fuzz::PackageScratch;

// A replacement interrupted after the new files moved in: the backups of
// the old ones wait in the transaction.
void Fixture(std::string_view journal) {
    Scratch().Clear();
    const fs::path backup = korvane::packages::TransactionFolder(Scratch().Program()) / "backup";
    PackageScratch::Put(Scratch().Program() / "KorvaneTCR.exe", "new exe");
    PackageScratch::Put(Scratch().Program() / "lib" / "a.dll", "new dll");
    PackageScratch::Put(Scratch().Program() / "data" / "uczniowie.db", "the school's data");
    PackageScratch::Put(backup / "KorvaneTCR.exe", "old exe");
    PackageScratch::Put(backup / "lib" / "old.dll", "old dll");
    PackageScratch::Put(Scratch().Root() / "KORVANE" / "KorvaneADM" / "KorvaneADM.exe", "another program");
    PackageScratch::Put(Scratch().Root() / "outside.txt", "not the program's");
    PackageScratch::Put(korvane::packages::TransactionFolder(Scratch().Program()) / "journal.json", journal);
}

// Whether some entry of the journal that resolves to a folder path says the
// file existed (restore) or did not (delete).
struct Named {
    bool existed = false, created = false;
};

Named EntriesFor(const Json& journal, const fs::path& file) {
    Named named;
    const auto files = journal.is_object() ? journal.find("files") : journal.end();
    if (files == journal.end() || !files->is_array()) return named;
    for (const Json& row : *files) {
        if (!row.is_object() || !row.contains("path") || !row["path"].is_string() || !row.contains("existed") ||
            !row["existed"].is_boolean()) {
            continue;
        }
        try {
            if (korvane::ResolvePackagePath(Scratch().Program(), row["path"].get<std::string>()) == file) {
                (row["existed"].get<bool>() ? named.existed : named.created) = true;
            }
        } catch (const korvane::SetupError&) {
        }
    }
    return named;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)Scratch().Root();  // built before the handler is registered, so still there when it runs
    std::atexit([] { Scratch().Clear(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string journal(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = journal.find("@DEST@"); at != std::string::npos; at = journal.find("@DEST@", at)) {
        journal.replace(at, 6, Scratch().Program().string());
        at += Scratch().Program().string().size();
    }
    Fixture(journal);
    const std::map<std::string, std::string> before = Scratch().Snapshot();
    bool recovered = true;
    try {
        korvane::packages::RestorePackageTransaction(Scratch().Program());
    } catch (const korvane::SetupError&) {
        recovered = false;
    }
    std::map<std::string, std::string> after = Scratch().Snapshot();
    const std::string prefix = "KORVANE/KorvaneTCR/";
    const std::string transaction = prefix + ".korvane-transaction/";
    for (const auto& [path, content] : before) {
        if (!path.starts_with(prefix)) {
            Require(after.contains(path) && after[path] == content, "a file outside the program folder changed");
        } else if (!recovered) {
            Require(after.contains(path) && after[path] == content, "a refused recovery changed the folder");
        }
    }
    if (!recovered) return 0;

    const std::optional<Json> parsed = korvane::TryParseJsonUnique(journal);
    const Json entries = parsed ? *parsed : Json();
    for (const auto& [path, content] : after) {
        Require(!path.starts_with(transaction), "a transaction left behind");
        if (!path.starts_with(prefix)) continue;
        const auto old = before.find(path);
        if (old != before.end() && old->second == content) continue;
        Require(EntriesFor(entries, Scratch().Root() / path).existed, "a file changed that the journal does not restore");
        const auto saved = before.find(transaction + "backup/" + path.substr(prefix.size()));
        Require(saved != before.end() && saved->second == content, "a file restored to other bytes than its backup");
    }
    for (const auto& [path, content] : before) {
        if (!path.starts_with(prefix) || path.starts_with(transaction) || after.contains(path)) continue;
        Require(EntriesFor(entries, Scratch().Root() / path).created, "a file deleted that the journal does not name as new");
    }
    return 0;
}
