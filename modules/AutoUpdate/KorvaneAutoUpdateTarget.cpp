/*
 * Decides whether an executable path is one of the updatable programs at its fixed place in a
 * known root, and collects its receipt and repair state. GetAutoUpdateRoots builds the candidate
 * roots. AssertAutoUpdateTarget matches the given path against root/{id}/{id}.exe, refuses links
 * along it and, when asked, repairs an open package transaction. It then requires an owned receipt
 * with a SHA-256 and a positive build, and compares the file's version block with that receipt.
 */
#include "modules/AutoUpdate/KorvaneAutoUpdateTarget.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "platform/Files.h"
#include "platform/Resources.h"


#include <algorithm>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The only program stems accepted; matching ignores ASCII case and returns the spelling listed
// here.
constexpr const char* kUpdatablePrograms[] = {"KorvaneBRD", "KorvaneTCR", "KorvaneADM", "KorvaneOffice",
                                              "KorvaneDIR", "KorvaneLIB", "KorvaneTMS", "KorvaneSAL"};

// For example, "korvanetcr" gives "KorvaneTCR", and an unlisted stem gives nothing.
std::optional<std::string> UpdatableId(std::string_view stem) {
    for (const char* id : kUpdatablePrograms) {
        if (EqualsIgnoreAsciiCase(stem, id)) return std::string(id);
    }
    return std::nullopt;
}

// The same file by device and inode; an absent path is no file.
bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // An error from equivalent, such as one path missing, yields false.
    return fs::equivalent(a, b, ec) && !ec;
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Every element from the program up to "/" that exists must not be a link.
void RefuseLinks(const fs::path& executable) {
    // Walks from the program itself up through every parent; the loop stops at the filesystem
    // root, where parent_path() equals the element, or at an empty path.
    for (fs::path element = executable;; element = element.parent_path()) {
        if (platform::IsSymlink(element)) throw SetupError(kAutoUpdateLink);
        if (element == element.parent_path() || element.empty()) break;
    }
}

// The build must be a JSON integer; a string such as "5" gives nothing, and the caller treats that
// as no confirmed installation.
std::optional<std::int64_t> ReceiptBuild(const Json& receipt) {
    const auto build = receipt.find("build");
    if (build == receipt.end() || !build->is_number_integer()) return std::nullopt;
    return build->get<std::int64_t>();
}

}  // namespace

// Empty folders are skipped and duplicates are dropped after normalization, so when the 64-bit and
// plain Program Files folders coincide, one root results.
std::vector<fs::path> GetAutoUpdateRoots(const platform::KnownFolders& folders, bool actsForAnotherUser) {
    std::vector<fs::path> roots;
    auto add = [&roots](const fs::path& base) {
        if (base.empty()) return;
        const fs::path root = (base / "KORVANE").lexically_normal();
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    };
    if (!actsForAnotherUser) add(folders.localAppData);
    add(folders.programW6432);
    add(folders.programFiles);
    return roots;
}

KorvaneAutoUpdateTarget AssertAutoUpdateTarget(KorvaneEngine& engine, const fs::path& executable,
                                               const std::vector<fs::path>& roots, bool repair) {
    // Absolute and normalized, so ".." segments and relative paths are compared in their final
    // form.
    const fs::path given = fs::absolute(executable).lexically_normal();
    if (!EqualsIgnoreAsciiCase(given.extension().string(), ".exe")) throw SetupError(kAutoUpdateUnknownProgram);
    const std::optional<std::string> id = UpdatableId(given.stem().string());
    if (!id) throw SetupError(kAutoUpdateUnknownProgram);

    KorvaneAutoUpdateTarget target;
    target.app = *id;
    for (const fs::path& root : roots) {
        const fs::path candidate = root / *id / (*id + ".exe");
        // The whole path string is compared without ASCII case, and the first matching root is
        // taken.
        if (EqualsIgnoreAsciiCase(given.string(), candidate.string())) {
            target.root = root;
            target.folder = root / *id;
            target.path = candidate;
            break;
        }
    }
    if (target.path.empty()) throw SetupError(kAutoUpdateOutsideRoot);
    // Letter case names different files here: a look-alike beside the
    // program is not the program.
    if (given != target.path && Exists(given) && !SameFile(given, target.path)) throw SetupError(kAutoUpdateOutsideRoot);

    // Recorded before any repair, so needsRepair stays true even when RepairKorvanePackage
    // completes below.
    target.transactionOpen = Exists(packages::TransactionFolder(target.folder));
    RefuseLinks(target.path);
    // Without repair, an open transaction is only recorded, and the receipt check below still
    // applies.
    if (repair && target.transactionOpen) RepairKorvanePackage(engine, target.folder);

    const std::optional<Json> receipt = packages::ReadPackageReceipt(target.folder);
    const std::optional<std::int64_t> receiptBuild = receipt ? ReceiptBuild(*receipt) : std::nullopt;
    if (!receipt || !packages::IsOwnedReceipt(*receipt, *id) || !IsKorvaneSha256(JsonString(*receipt, "sha256")) ||
        !receiptBuild || *receiptBuild < 1) {
        throw SetupError("Brak potwierdzonej instalacji programu.");
    }
    target.receipt = *receipt;
    target.needsRepair = target.transactionOpen;
    // With an open transaction, the file's version block is not compared, because the file may be
    // mid-change.
    if (!target.transactionOpen) {
        const std::optional<platform::VersionBlock> block = platform::ReadVersionBlock(target.path);
        const std::string fileVersion = block ? std::to_string(block->Major()) + "." + std::to_string(block->Minor()) +
                                                    "." + std::to_string(block->Release())
                                              : std::string();
        if (!block || fileVersion != JsonString(*receipt, "version")) {
            throw SetupError("Wersja pliku nie odpowiada zapisowi instalacji.");
        }
        // For example, with a receipt build of 5, a file build of 7 throws, 3 sets needsRepair,
        // and 5 clears it.
        if (block->Build() > *receiptBuild) {
            throw SetupError("Plik programu jest nowszy od zapisu instalacji. Nie cofnieto go automatycznie.");
        }
        target.needsRepair = block->Build() != *receiptBuild;
    }
    return target;
}

}  // namespace korvane
