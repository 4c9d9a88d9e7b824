/*
 * Unpacks, checks and installs a program package into its folder, recovers an interrupted folder,
 * and puts a program back from a snapshot; it also builds version texts for display. Installation
 * and restore share one order: the absolute folder is locked, any interrupted transaction is
 * recovered, the folder's receipt must belong to this component, the new files are staged under
 * the transaction folder, and SetPackageStagedFiles replaces them. Any exception after that point
 * runs RestorePackageTransaction before it propagates. File names are compared through
 * WindowsPathKey, so names differing only in case count as one file.
 */
#include "modules/Packages/KorvanePackages.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "common/WindowsPath.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"
#include "modules/Packages/KorvanePackagePaths.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvaneZip.h"
#include "platform/Files.h"
#include "platform/Resources.h"

#include <map>
#include <set>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using packages::IsOwnedReceipt;
using packages::ReadPackageReceipt;

constexpr std::string_view kOwner = "KorvaneSETUP";
constexpr std::string_view kExpandLimit = "Przekroczony limit rozpakowania.";
constexpr std::string_view kIncomplete = "Niekompletna paczka programu.";
constexpr std::string_view kSnapshotListIncomplete = "Niepelny spis plikow kopii programu.";
// 16 << 20 is 16,777,216 bytes; an inventory that ReadFileLimited does not return within this size
// fails ReadInventory with the caller's sentence.
constexpr std::uintmax_t kMaxInventoryBytes = 16ull << 20;

std::string Release(const Json& manifest) { return JsonString(manifest, "version"); }

// The entry of a component in a validated manifest.
const Json& ComponentEntry(const Json& release, std::string_view component) {
    // A component that is missing or is not an object throws, so callers may read its fields
    // without checking.
    const Json& components = release["components"];
    auto found = components.find(component);
    if (found == components.end() || !found->is_object()) throw SetupError("Nieznany skladnik.");
    return *found;
}

// Only an integer counts: a build given as text or a fraction is treated as absent, which drops it
// from the receipt and fails the version check for releases from 0.9.5.
std::optional<std::int64_t> EntryBuild(const Json& entry) {
    auto build = entry.find("build");
    if (build == entry.end() || !build->is_number_integer()) return std::nullopt;
    return build->get<std::int64_t>();
}

// The permission bits of an extracted file: readable by all, writable by the
// owner, executable when the archive says so; never set-uid or set-gid.
unsigned ExtractedMode(const KorvaneZipEntry& entry) {
    // The upper 16 bits of the external attributes hold the Unix mode only when the entry says so.
    // Example: mode 0100755 has execute bits, giving 0755; an entry from a non-Unix host gets 0644
    // whatever its bits.
    const unsigned mode = entry.externalAttributes >> 16;
    return entry.unixAttributes && (mode & 0111) != 0 ? 0755 : 0644;
}

// The file-type bits equal to the symbolic-link type mark a link entry, which ExpandKorvanePackage
// refuses.
bool IsLinkEntry(const KorvaneZipEntry& entry) { return ((entry.externalAttributes >> 16) & 0xF000) == 0xA000; }

// A name Windows would take for one already in the archive: the same file,
// or a folder spelled in another case, or a file where a folder is.
class NameRegister {
public:
    // Each folder prefix is claimed before the file: "a/b/c.txt" claims "a" and "a/b" as folders,
    // then "a/b/c.txt" as a file. It stops at the first conflict, leaving earlier claims in place;
    // the caller throws then.
    bool Add(const std::string& name) {
        std::size_t slash = 0;
        while ((slash = name.find('/', slash)) != std::string::npos) {
            if (!Claim(name.substr(0, slash), true)) return false;
            ++slash;
        }
        return Claim(name, false);
    }

private:
    // A new key is accepted; a known one only when both claims are folders spelled identically. So
    // "a/x" then "a/y" passes, "A/x" then "a/y" fails, and a file "a" before or after "a/x" fails.
    bool Claim(const std::string& spelling, bool folder) {
        auto [it, added] = names_.emplace(WindowsPathKey(spelling), std::make_pair(spelling, folder));
        if (added) return true;
        return folder && it->second.second && it->second.first == spelling;
    }
    // Keyed by WindowsPathKey; the value holds the first spelling and whether it was a folder.
    std::map<std::string, std::pair<std::string, bool>> names_;
};

// keys hold WindowsPathKey forms; version and build are set only when the list has them with the
// right JSON type.
struct Inventory {
    std::set<std::string> keys;
    std::optional<std::string> version;
    std::optional<std::int64_t> build;
};

// `failure`: the sentence for a missing or unreadable list (a package's
// own, or a snapshot's).
Inventory ReadInventory(const fs::path& file, std::string_view failure) {
    // A missing or oversized file, text that is not a JSON object, a missing "files" array or any
    // non-string name throws failure; duplicate names simply merge in the set.
    std::optional<std::string> text = platform::ReadFileLimited(file, kMaxInventoryBytes);
    std::optional<Json> parsed = text ? TryParseJson(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) throw SetupError(std::string(failure));
    auto files = parsed->find("files");
    if (files == parsed->end() || !files->is_array()) throw SetupError(std::string(failure));
    Inventory inventory;
    for (const Json& name : *files) {
        if (!name.is_string()) throw SetupError(std::string(failure));
        inventory.keys.insert(WindowsPathKey(name.get<std::string>()));
    }
    if (auto version = parsed->find("version"); version != parsed->end() && version->is_string()) {
        inventory.version = version->get<std::string>();
    }
    if (auto build = parsed->find("build"); build != parsed->end() && build->is_number_integer()) {
        inventory.build = build->get<std::int64_t>();
    }
    return inventory;
}

}  // namespace

// A plain table lookup; an id not in the table comes back unchanged as its own name.
std::string GetKorvaneProgramName(std::string_view id) {
    struct Row { std::string_view id, name; };
    static constexpr Row kNames[] = {
        {"KorvaneOffice", "KORVANE ADM"}, {"KorvaneADM", "KORVANE TCR (starsza wersja)"},
        {"KorvaneTCR", "KORVANE TCR"},     {"KorvaneDIR", "KORVANE DIR"},
        {"KorvaneLIB", "KORVANE LIB"},     {"KorvaneBRD", "KORVANE BRD"},
        {"KorvaneTMS", "KORVANE TMS"},     {"KorvaneSAL", "KORVANE SAL"},
        {"KorvaneSRV", "KORVANE SRV"},     {"KorvaneONX", "KORVANE ONX"},
        {"KorvaneSETUP", "KORVANE SETUP"},
    };
    for (const auto& row : kNames) {
        if (row.id == id) return std::string(row.name);
    }
    return std::string(id);
}

// The eight ids whose running processes are handled as closable; SRV is left out here.
bool IsKorvaneClosableProgram(std::string_view id) {
    return id == kKorvaneADM || id == kKorvaneTCR || id == kKorvaneOffice || id == kKorvaneDIR ||
           id == kKorvaneLIB || id == kKorvaneBRD || id == kKorvaneTMS || id == kKorvaneSAL;
}

// SRV counts as a Windows program without being closable; SETUP and ONX are neither, so
// ExpandKorvanePackage refuses them.
bool IsKorvaneWindowsProgram(std::string_view id) { return id == kKorvaneSRV || IsKorvaneClosableProgram(id); }

std::vector<std::string> ExpandKorvanePackage(const Json& manifest, std::string_view component,
                                              const fs::path& archive, const fs::path& staging,
                                              const KorvaneExpandLimits& limits) {
    // 1. The manifest, the component and the archive's bytes.
    const Json release = TestKorvaneManifest(manifest, JsonString(manifest, "channel"));
    if (!IsKorvaneWindowsProgram(component)) throw SetupError("Ten skladnik nie jest paczka programu Windows.");
    const Json& entry = ComponentEntry(release, component);
    // Hashed and unpacked through one descriptor: a file swapped in under
    // the name after the check is never what is unpacked.
    const std::optional<platform::HeldFile> held = platform::HeldFile::Open(archive);
    // A missing or unopenable archive gets the same error as a digest or size mismatch.
    if (!held || !TestKorvaneArtifactDigest(held->Digest(), entry)) {
        throw SetupError("Niezgodny SHA-256 lub rozmiar paczki.");
    }

    // 2. A fresh staging folder.
    std::error_code ec;
    // symlink_status makes a link at the staging path count as existing, so even a dangling link
    // stops the unpacking.
    if (fs::exists(fs::symlink_status(staging, ec))) throw SetupError("Katalog przygotowania juz istnieje.");

    // 3. Every entry is judged before the first byte is written.
    KorvaneZipReader zip(*held);
    std::vector<const KorvaneZipEntry*> files;
    NameRegister names;
    std::uint64_t declared = 0;
    for (const KorvaneZipEntry& item : zip.Entries()) {
        if (item.directory) continue;
        // The result is discarded: the call is made so each name is checked against the staging
        // folder before anything is written.
        ResolvePackagePath(staging, item.name);
        if (!names.Add(item.name)) throw SetupError("Powtorzona nazwa w ZIP.");
        // Each claimed size is capped at limits.bytes + 1, so the sum cannot wrap. Example:
        // limits.bytes = 100 and a header claiming 2^64-1 adds 101, and 101 > 100 throws. With
        // limits.files = 3, the fourth file throws.
        declared += std::min<std::uint64_t>(item.size, limits.bytes + 1);
        if (declared > limits.bytes || files.size() + 1 > limits.files) throw SetupError(std::string(kExpandLimit));
        if (IsLinkEntry(item)) throw SetupError("Dowiazanie w ZIP.");
        // Paths the component keeps as configuration or data may never come from a package.
        if (TestProtectedPackagePath(component, item.name)) {
            throw SetupError("Paczka probuje zastapic konfiguracje lub dane.");
        }
        files.push_back(&item);
    }

    // The bounds hold for what is written, not for what the headers claim.
    platform::CreateDirectoriesNoLinks(staging);
    std::vector<std::string> extracted;
    std::uint64_t written = 0;
    for (const KorvaneZipEntry* item : files) {
        const fs::path target = ResolvePackagePath(staging, item->name);
        platform::CreateDirectoriesNoLinks(target.parent_path());
        // Exclusive creation fails on an existing file, a second guard against two entries landing
        // on one name.
        std::optional<platform::StreamFile> out = platform::StreamFile::CreateExclusive(target, ExtractedMode(*item));
        if (!out) throw SetupError("Powtorzona nazwa w ZIP.");
        // written never exceeds the declared total, which stayed within limits.bytes, so the
        // subtraction cannot underflow; Extract gets at most the declared size.
        const std::uint64_t room = std::min(item->size, limits.bytes - written);
        std::optional<std::uint64_t> bytes = zip.Extract(*item, *out, room);
        if (!bytes) throw SetupError(std::string(kExpandLimit));
        // A file shorter than its header claims is treated as a damaged archive.
        if (*bytes != item->size) throw SetupError("Uszkodzone archiwum paczki.");
        written += *bytes;
        extracted.push_back(item->name);
    }

    // 4. The inventory names exactly the extracted files.
    const std::string exeName = std::string(component) + ".exe";
    std::set<std::string> extractedKeys;
    std::optional<std::string> exe;
    for (const std::string& name : extracted) {
        extractedKeys.insert(WindowsPathKey(name));
        // exe keeps the archive's own spelling of "<component>.exe", matched without regard to
        // case.
        if (WindowsPathKey(name) == WindowsPathKey(exeName)) exe = name;
    }
    if (!extractedKeys.contains(WindowsPathKey(kKorvaneInventoryName))) throw SetupError(std::string(kIncomplete));
    Inventory inventory = ReadInventory(ResolvePackagePath(staging, kKorvaneInventoryName), kIncomplete);
    inventory.keys.insert(WindowsPathKey(kKorvaneInventoryName));
    // The inventory plus its own name must equal the extracted names exactly: a file extracted but
    // not listed, or listed but absent, fails like a missing executable.
    if (inventory.keys != extractedKeys || !exe) throw SetupError(std::string(kIncomplete));

    // 5. From 0.9.5 the program itself carries the release's version and build.
    const KorvaneVersion version = KorvaneManifestVersion(release);
    // Older releases skip the check. From 0.9.5, the executable's major.minor.release must equal
    // the release version, its build must equal the manifest entry's, and the inventory's version
    // and build must match too; a missing build in the entry or in the inventory fails.
    if (version >= KorvaneVersion::Of(0, 9, 5)) {
        const std::optional<std::int64_t> build = EntryBuild(entry);
        const std::optional<platform::VersionBlock> block =
            platform::ReadVersionBlock(ResolvePackagePath(staging, *exe));
        const bool matches = block && build &&
                             KorvaneVersion::Of(block->Major(), block->Minor(), block->Release()) == version &&
                             static_cast<std::int64_t>(block->Build()) == *build && inventory.build == build &&
                             inventory.version == version.Text();
        if (!matches) throw SetupError("Wersja lub build programu nie zgadza sie z paczka wydania.");
    }
    return extracted;
}

Json InstallKorvanePackage(KorvaneEngine& engine, const Json& manifest, std::string_view component,
                           const fs::path& archive, const fs::path& destination,
                           const KorvaneBeforeReplace& beforeReplace) {
    // 1. The live compatibility check, every time.
    AssertKorvaneVpsCompatibility(engine.network, manifest, component);

    // 2-3. The folder, its lock, and any interrupted transaction first.
    const fs::path folder = fs::absolute(destination).lexically_normal();
    platform::FileLock lock = packages::TakeFolderLock(folder, GetKorvaneProgramName(component));
    // Recovery runs before the receipt is read, so a half-replaced folder is judged in its
    // recovered state.
    packages::RestorePackageTransaction(folder);

    // 4. Only our own program, or an empty folder.
    std::optional<Json> previous = ReadPackageReceipt(folder);
    if (previous) {
        if (!IsOwnedReceipt(*previous, component)) throw SetupError("Nieznana instalacja programu.");
    } else {
        // TakeFolderLock created the folder, so iterating is valid; without a receipt, any entry
        // besides the lock file stops the install and leaves the files untouched.
        for (const auto& item : fs::directory_iterator(folder)) {
            if (item.path().filename() != kKorvaneLockName) {
                throw SetupError("Istniejacy program bez potwierdzonej instalacji; pliki zachowano.");
            }
        }
    }

    // 5. Unpack, check, replace; 6. any failure rolls the folder back. The
    //    files the receipt lists are hashed while the package unpacks.
    packages::PackageHashesAhead ahead;
    if (previous) {
        // A receipt whose file list is unreadable hashes only the receipt itself; hashing begins
        // before unpacking so both run together.
        std::vector<std::string> listed = packages::ReceiptFiles(*previous).value_or(std::vector<std::string>{});
        listed.emplace_back(kKorvaneReceiptName);
        ahead = packages::PackageHashesAhead::Start(folder, std::move(listed));
    }
    try {
        // The staging folder lives inside the transaction folder, which must exist first.
        platform::CreateDirectoriesNoLinks(packages::TransactionFolder(folder));
        const std::vector<std::string> files =
            ExpandKorvanePackage(manifest, component, archive, packages::StagingFolder(folder));
        // The hook runs only once the package has been fully checked, and before any installed
        // file moves.
        if (beforeReplace) beforeReplace();
        // The release is validated again here because ExpandKorvanePackage returns only the file
        // names.
        const Json release = TestKorvaneManifest(manifest, JsonString(manifest, "channel"));
        const Json& entry = ComponentEntry(release, component);
        Json receipt = Json::object();
        receipt["owner"] = kOwner;
        receipt["component"] = component;
        receipt["version"] = Release(release);
        receipt["sha256"] = JsonString(entry, "sha256");
        receipt["files"] = files;
        if (auto build = EntryBuild(entry)) receipt["build"] = *build;
        // ahead is passed even when nothing was started; it is then default-constructed.
        packages::SetPackageStagedFiles(engine, folder, files, previous, receipt, &ahead);
    } catch (...) {
        // The rollback is logged as its own step and its failure swallowed, so the rethrow reports
        // the first error.
        try {
            InvokeKorvaneSetupStep(engine.log, "rollback-" + std::string(component),
                                   [&] { packages::RestorePackageTransaction(folder); });
        } catch (const std::exception&) {
            // The step logged it; the first failure is the one to report.
        }
        throw;
    }
    Json result = Json::object();
    result["component"] = component;
    // Taken from the raw manifest's "version", the same field the receipt took from the validated
    // release.
    result["version"] = Release(manifest);
    result["status"] = "installed";
    result["destination"] = folder.string();
    return result;
}

// Repair only locks, without a display name, and recovers; no receipt is read and the engine is
// unused.
void RepairKorvanePackage(KorvaneEngine& /*engine*/, const fs::path& destination) {
    const fs::path folder = fs::absolute(destination).lexically_normal();
    platform::FileLock lock = packages::TakeFolderLock(folder, {});
    packages::RestorePackageTransaction(folder);
}

void RestoreKorvanePackageFiles(KorvaneEngine& engine, const fs::path& source, const fs::path& destination,
                                std::string_view component, const std::vector<KorvaneSnapshotFile>& inventory) {
    // 1. The snapshot's inventory and its receipt.
    std::map<std::string, std::string> hashes;
    for (const KorvaneSnapshotFile& file : inventory) {
        // A path listed twice in the snapshot throws; hashes are stored lower-case for the
        // comparisons below.
        if (!hashes.emplace(file.path, AsciiLower(file.sha256)).second) {
            throw SetupError("Powtorzony plik w kopii programu.");
        }
    }
    // A path passes only when the snapshot lists it, it is a regular file rather than a link, and
    // its content hashes to the listed value.
    auto verified = [&](std::string_view path) {
        auto found = hashes.find(std::string(path));
        if (found == hashes.end()) return false;
        const fs::path file = ResolvePackagePath(source, path);
        std::error_code ec;
        return fs::is_regular_file(fs::symlink_status(file, ec)) && Sha256FileHex(file) == found->second;
    };
    // The receipt is verified before it is read, since it decides which files are restored.
    if (!verified(kKorvaneReceiptName)) throw SetupError("Niepotwierdzony zapis kopii programu.");

    // 2. The snapshot's receipt proves which files belong to the program.
    std::optional<Json> snapshot = ReadPackageReceipt(source);
    if (!snapshot || !IsOwnedReceipt(*snapshot, component) || !IsKorvaneWindowsProgram(component)) {
        throw SetupError("Nieznany program do przywrocenia.");
    }
    std::optional<std::vector<std::string>> files = packages::ReceiptFiles(*snapshot);
    if (!files) throw SetupError("Nieznany program do przywrocenia.");
    for (const std::string& path : *files) {
        if (TestProtectedPackagePath(component, path)) {
            throw SetupError("Kopia programu probuje cofnac dane lub konfiguracje.");
        }
        if (!verified(path)) throw SetupError("Niekompletna lub zmieniona kopia programu.");
    }
    // The inventory plus its own name must equal the receipt's file set, so the receipt must list
    // the inventory as an installed package's does.
    Inventory listed = ReadInventory(ResolvePackagePath(source, kKorvaneInventoryName), kSnapshotListIncomplete);
    listed.keys.insert(WindowsPathKey(kKorvaneInventoryName));
    std::set<std::string> receiptKeys;
    for (const std::string& path : *files) receiptKeys.insert(WindowsPathKey(path));
    if (listed.keys != receiptKeys) throw SetupError(std::string(kSnapshotListIncomplete));

    // 3. The installed program, locked and recovered.
    const fs::path folder = fs::absolute(destination).lexically_normal();
    platform::FileLock lock = packages::TakeFolderLock(folder, GetKorvaneProgramName(component));
    packages::RestorePackageTransaction(folder);
    std::optional<Json> current = ReadPackageReceipt(folder);
    // Restoring onto a folder that no receipt of this component owns is refused.
    if (!current || !IsOwnedReceipt(*current, component)) {
        throw SetupError("Nie potwierdzono biezacej instalacji programu.");
    }

    try {
        // 4. Staged copies, checked again after copying.
        const fs::path staging = packages::StagingFolder(folder);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(staging, ec))) throw SetupError("Katalog przygotowania juz istnieje.");
        for (const std::string& path : *files) {
            const fs::path target = ResolvePackagePath(staging, path);
            platform::CreateDirectoriesNoLinks(target.parent_path());
            // hashes[path] exists because every path passed verified; a mismatch means the source
            // changed between check and copy.
            if (HexLower(platform::CopyFileHashed(ResolvePackagePath(source, path), target)) != hashes[path]) {
                throw SetupError("Kopia zmienila sie podczas przygotowania przywrocenia.");
            }
        }
        // 5. A rolled-back correction is held.
        Json restored = *snapshot;
        restored.erase("update_hold_sha256");
        const std::string currentSha = JsonString(*current, "sha256");
        if (currentSha != JsonString(*snapshot, "sha256")) {
            restored["update_hold_sha256"] = currentSha;
        } else if (auto held = current->find("update_hold_sha256"); held != current->end() && held->is_string()) {
            restored["update_hold_sha256"] = *held;
        }
        // 6. The replacement.
        packages::SetPackageStagedFiles(engine, folder, *files, current, restored);
    } catch (...) {
        try {
            // Unlike installation, the rollback is not logged; its failure is swallowed so the
            // original error propagates.
            packages::RestorePackageTransaction(folder);
        } catch (const std::exception&) {
        }
        throw;
    }
}

bool TestKorvaneUpdateHeld(const Json& receipt, std::string_view candidateHash) {
    // A non-object receipt or an empty candidate is never held; the comparison ignores ASCII case.
    if (!receipt.is_object() || candidateHash.empty()) return false;
    auto held = receipt.find("update_hold_sha256");
    return held != receipt.end() && held->is_string() &&
           EqualsIgnoreAsciiCase(held->get_ref<const std::string&>(), candidateHash);
}

std::string GetKorvaneBinaryVersionText(const fs::path& executable) {
    std::error_code ec;
    if (!fs::is_regular_file(executable, ec)) return "brak pliku programu";
    const std::optional<platform::VersionBlock> block = platform::ReadVersionBlock(executable);
    // A block that cannot be read or whose signature does not match the expected value gives a
    // placeholder text instead of numbers.
    if (!block || block->signature != 0xFEEF04BD) return "nie odczytano wersji";
    return std::to_string(block->Major()) + "." + std::to_string(block->Minor()) + "." +
           std::to_string(block->Release()) + " build " + std::to_string(block->Build());
}

std::string GetKorvaneManifestVersionText(const Json* manifest, std::string_view app) {
    // Any missing or mistyped level of the manifest gives the same placeholder.
    if (manifest == nullptr || !manifest->is_object()) return "brak w wykazie";
    auto components = manifest->find("components");
    if (components == manifest->end() || !components->is_object()) return "brak w wykazie";
    auto entry = components->find(app);
    if (entry == components->end() || !entry->is_object()) return "brak w wykazie";
    const std::optional<std::int64_t> build = EntryBuild(*entry);
    // The version comes from the manifest's top level, the build from the component's entry, with
    // a placeholder when the build is not an integer.
    return JsonString(*manifest, "version") + " build " + (build ? std::to_string(*build) : std::string("nie podano"));
}

std::string GetKorvaneProgramVersionSummary(const fs::path& executable, const Json* manifest, std::string_view app,
                                            std::string_view source) {
    // Joins the installed and the listed versions into one sentence; source names where the listed
    // version came from.
    return "Zainstalowano: " + GetKorvaneBinaryVersionText(executable) + "; " + std::string(source) + ": " +
           GetKorvaneManifestVersionText(manifest, app) + ".";
}

}  // namespace korvane
