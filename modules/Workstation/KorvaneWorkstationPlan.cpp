/*
 * Decides which programs of a school's release a workstation installation or a sync puts in place.
 * CompareSetupInstalledProgram ranks a receipt against the release by version, then build and
 * hash. IsUsableInstalled adds disk checks: no transaction folder, an owned receipt, an inventory
 * matching the receipt's file list, every listed file present, and an executable version block
 * that agrees with the receipt. TestSetupInstalledDependency turns any exception from those checks
 * into false. GetSetupWorkstationPlan sorts each program into install or retained through the
 * replaceable KorvaneInstalledPrograms callbacks, while DecideSetupProgramSync picks skip, defer
 * or install for one program of a sync.
 */
#include "modules/Workstation/KorvaneWorkstationPlan.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "common/WindowsPath.h"
#include "modules/Downloads/KorvaneVersion.h"
#include "modules/Packages/KorvanePackagePaths.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "platform/Files.h"
#include "platform/Resources.h"

#include <algorithm>
#include <set>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The read limit handed to ReadFileLimited for the inventory file: 16 << 20 = 16,777,216 bytes.
constexpr std::uintmax_t kMaxInventoryBytes = 16ull << 20;

// Gives components[app] only when both it and components are objects, else null.
// GetSetupWorkstationPlan tests the pointer for an id before it later dereferences it for the same
// id.
const Json* PackageOf(const Json& manifest, std::string_view app) {
    const auto components = manifest.find("components");
    if (components == manifest.end() || !components->is_object()) return nullptr;
    const auto entry = components->find(app);
    return entry != components->end() && entry->is_object() ? &*entry : nullptr;
}

// Only an integer "build" counts. A string such as "12" or a float gives nullopt, which callers
// treat as unknown, not as zero.
std::optional<std::int64_t> BuildOf(const Json& object) {
    const auto build = object.find("build");
    if (build == object.end() || !build->is_number_integer()) return std::nullopt;
    return build->get<std::int64_t>();
}

bool Contains(const KorvaneProgramList& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// Collapses the paths into a set of WindowsPathKey values, so order is lost and entries with the
// same key count once.
std::set<std::string> PathKeys(const std::vector<std::string>& files) {
    std::set<std::string> keys;
    for (const std::string& file : files) keys.insert(WindowsPathKey(file));
    return keys;
}

// Returns false at the first mismatch. Exceptions from the filesystem or parsing calls escape to
// TestSetupInstalledDependency.
bool IsUsableInstalled(const Json& manifest, std::string_view app, const fs::path& root) {
    const fs::path folder = ResolvePackagePath(root, app);
    // A leftover transaction folder means the package may be in the middle of a change, so its
    // files are not compared with the receipt.
    if (fs::exists(packages::TransactionFolder(folder))) return false;
    const std::optional<Json> receipt = packages::ReadPackageReceipt(folder);
    if (!receipt || !packages::IsOwnedReceipt(*receipt, app)) return false;
    // An Older package is replaced anyway, so only Exact or Newer ones go on to the disk checks.
    if (CompareSetupInstalledProgram(*receipt, manifest, app) == KorvaneInstalledStanding::Older) return false;
    const std::string version = JsonString(*receipt, "version");
    const std::optional<std::int64_t> build = BuildOf(*receipt);
    const std::optional<std::vector<std::string>> files = packages::ReceiptFiles(*receipt);
    if (!build || !files) return false;

    const std::optional<std::string> text =
        platform::ReadFileLimited(ResolvePackagePath(folder, kKorvaneInventoryName), kMaxInventoryBytes);
    const std::optional<Json> inventory = text ? TryParseJson(*text) : std::nullopt;
    // The inventory must repeat the receipt's version and build. Build is known here, so an
    // inventory without an integer build fails.
    if (!inventory || !inventory->is_object() || JsonString(*inventory, "version") != version ||
        BuildOf(*inventory) != build) {
        return false;
    }
    const auto listed = inventory->find("files");
    if (listed == inventory->end() || !listed->is_array()) return false;
    // The inventory's own "files" list does not name it, so it is seeded here. The receipt's list
    // must therefore name the inventory too for the key sets to match.
    std::vector<std::string> inventoryFiles{std::string(kKorvaneInventoryName)};
    for (const Json& name : *listed) {
        if (!name.is_string()) return false;
        inventoryFiles.push_back(name.get<std::string>());
    }
    const std::string executable = std::string(app) + ".exe";
    const std::set<std::string> inventoryKeys = PathKeys(inventoryFiles);
    // For example, app "KorvaneTCR" needs the key of "KorvaneTCR.exe" among the inventory keys.
    // The inventory's keys must also equal the receipt's exactly, so one extra or missing file on
    // either side rejects the package.
    if (!inventoryKeys.contains(WindowsPathKey(executable)) || inventoryKeys != PathKeys(*files)) return false;
    for (const std::string& file : *files) {
        // A directory or missing entry in place of a listed file fails.
        if (!fs::is_regular_file(ResolvePackagePath(folder, file))) return false;
    }
    const std::optional<platform::VersionBlock> block = platform::ReadVersionBlock(ResolvePackagePath(folder, executable));
    if (!block) return false;
    // For example, a block of 0.9.8 with build 412 matches a receipt with version "0.9.8" and
    // build 412. A receipt version of "0.9.08" fails, because the comparison is on text.
    const std::string fileVersion =
        std::to_string(block->Major()) + "." + std::to_string(block->Minor()) + "." + std::to_string(block->Release());
    return fileVersion == version && static_cast<std::int64_t>(block->Build()) == *build;
}

}  // namespace

// Versions decide first, and builds and hashes only when the versions are equal. A missing
// manifest entry or an unparsable version on either side reads as Older, so the release's package
// is installed. With equal versions, receipt build 5 against entry build 3 gives Newer. Equal
// builds, or both missing, with the same non-empty sha256 (ASCII case ignored) give Exact. A build
// that is missing on one side only gives Older.
KorvaneInstalledStanding CompareSetupInstalledProgram(const Json& receipt, const Json& manifest, std::string_view app) {
    const Json* entry = PackageOf(manifest, app);
    const std::optional<KorvaneVersion> installed = KorvaneVersion::Parse(JsonString(receipt, "version"));
    // The offered version is the release's top-level version. The build and hash come from the
    // program's component entry.
    const std::optional<KorvaneVersion> offered = KorvaneVersion::Parse(JsonString(manifest, "version"));
    if (!entry || !installed || !offered) return KorvaneInstalledStanding::Older;
    if (*installed > *offered) return KorvaneInstalledStanding::Newer;
    if (*installed < *offered) return KorvaneInstalledStanding::Older;
    const std::optional<std::int64_t> installedBuild = BuildOf(receipt);
    const std::optional<std::int64_t> offeredBuild = BuildOf(*entry);
    if (installedBuild && offeredBuild && *installedBuild > *offeredBuild) return KorvaneInstalledStanding::Newer;
    if (installedBuild == offeredBuild &&
        EqualsIgnoreAsciiCase(JsonString(receipt, "sha256"), JsonString(*entry, "sha256")) &&
        !JsonString(*entry, "sha256").empty()) {
        return KorvaneInstalledStanding::Exact;
    }
    return KorvaneInstalledStanding::Older;
}

bool TestSetupInstalledDependency(const Json& manifest, std::string_view app, const fs::path& root) {
    try {
        return IsUsableInstalled(manifest, app, root);
    } catch (...) {
        // A link, an unreadable file or a malformed record: not usable.
        return false;
    }
}

KorvaneInstalledPrograms ReadSetupInstalledPrograms(const Json& manifest, const fs::path& root) {
    KorvaneInstalledPrograms installed;
    // The manifest is captured by reference, so the returned callbacks must not outlive it. The
    // root is captured by copy.
    installed.usable = [&manifest, root](std::string_view app) {
        return TestSetupInstalledDependency(manifest, app, root);
    };
    // Reads the receipt under root/app without any usability checks. Any exception becomes
    // nullopt, which the plan treats as no receipt.
    installed.receipt = [root](std::string_view app) -> std::optional<Json> {
        try {
            return packages::ReadPackageReceipt(ResolvePackagePath(root, app));
        } catch (...) {
            return std::nullopt;
        }
    };
    return installed;
}

KorvaneWorkstationPlan GetSetupWorkstationPlan(const Json& manifest, const KorvaneProgramList& available,
                                               const KorvaneProgramList& selected,
                                               const KorvaneInstalledPrograms& installed) {
    KorvaneWorkstationPlan plan;
    for (const std::string& id : ResolveKorvaneProgramSelection(manifest, selected)) {
        // One resolved program that is not available to the school, or not in the manifest, makes
        // the whole plan throw.
        if (!Contains(available, id) || !PackageOf(manifest, id)) {
            throw SetupError("Wydanie szkoly nie zawiera programu " + GetKorvaneProgramName(id) +
                             ". Nie zainstalowano programow.");
        }
        // An explicitly selected program is installed even when a usable copy exists or its update
        // is held. Selecting it is therefore the only way past the held-update refusal below.
        if (Contains(selected, id)) {
            plan.install.push_back(id);
            continue;
        }
        if (installed.usable(id)) {
            plan.retained.push_back(id);
            continue;
        }
        // An unusable, unselected dependency whose receipt holds back the release's exact package
        // hash stops the plan instead of being reinstalled. Any other such dependency is
        // installed.
        const std::optional<Json> receipt = installed.receipt(id);
        if (receipt && receipt->is_object() &&
            TestKorvaneUpdateHeld(*receipt, JsonString(*PackageOf(manifest, id), "sha256"))) {
            throw SetupError("Zachowano przywrocona wersje " + id +
                             ". Wymagana aktualizacja zostala wczesniej wycofana. Aby ponowic ja swiadomie, zaznacz "
                             "rowniez ten program.");
        }
        plan.install.push_back(id);
    }
    return plan;
}

KorvaneWorkstationPlan GetSetupWorkstationPlan(const Json& manifest, const KorvaneProgramList& available,
                                               const KorvaneProgramList& selected, const fs::path& root) {
    // Reads the installed programs under root through the real filesystem callbacks.
    return GetSetupWorkstationPlan(manifest, available, selected, ReadSetupInstalledPrograms(manifest, root));
}

// Checks run in order. No receipt means Skip, and a receipt of another owner throws. A program
// absent from the release, a held update, the same version and hash, or a Newer install each mean
// Skip. Only after all that does running (or, for KorvaneSAL, its station service) mean Defer;
// otherwise the result is Install.
KorvaneSyncDecision DecideSetupProgramSync(const Json& manifest, std::string_view app, const KorvaneSyncFacts& facts) {
    if (!facts.receipt) return {};
    if (!packages::IsOwnedReceipt(*facts.receipt, app)) {
        throw SetupError("Nie potwierdzono instalacji " + std::string(app));
    }
    const Json* entry = PackageOf(manifest, app);
    if (!entry) return {};
    if (TestKorvaneUpdateHeld(*facts.receipt, JsonString(*entry, "sha256"))) return {};
    const std::string version = JsonString(*facts.receipt, "version");
    // Compares the top-level version text and the hash but not the build. A match skips before the
    // full comparison is consulted.
    if (version == JsonString(manifest, "version") &&
        EqualsIgnoreAsciiCase(JsonString(*facts.receipt, "sha256"), JsonString(*entry, "sha256"))) {
        return {};
    }
    if (CompareSetupInstalledProgram(*facts.receipt, manifest, app) == KorvaneInstalledStanding::Newer) return {};
    // KorvaneSAL defers with the fixed kKorvaneSalDeferred sentence, even when only its station
    // service is up. Other running programs defer with an empty reason.
    if (app == "KorvaneSAL" && (facts.running || facts.stationService)) {
        return {KorvaneSyncAction::Defer, std::string(kKorvaneSalDeferred)};
    }
    if (facts.running) return {KorvaneSyncAction::Defer, {}};
    return {KorvaneSyncAction::Install, {}};
}

}  // namespace korvane
