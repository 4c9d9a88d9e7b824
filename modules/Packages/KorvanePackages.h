#pragma once
// The package engine: puts one verified program package into one program
// folder as a journaled transaction that survives a crash, writes the receipt
// that proves ownership of the folder, never touches configuration, logs or
// data, restores program files from a verified snapshot and holds back a
// correction the person rolled back.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::string_view kKorvaneReceiptName = ".korvane-installation.json";
inline constexpr std::string_view kKorvaneLockName = ".korvane-setup.lock";
inline constexpr std::string_view kKorvaneTransactionName = ".korvane-transaction";
inline constexpr std::string_view kKorvaneInventoryName = "runtime-files.json";

// The display name of a package id; an unknown id is shown as itself.
std::string GetKorvaneProgramName(std::string_view id);

// KorvaneSRV, ADM, TCR, Office, DIR, LIB, BRD, TMS and SAL.
bool IsKorvaneWindowsProgram(std::string_view id);
// The same without KorvaneSRV: the programs the engine may close.
bool IsKorvaneClosableProgram(std::string_view id);

// The bounds of one unpacking, counted in bytes actually written.
struct KorvaneExpandLimits {
    std::uint64_t bytes = 8ull << 30;
    std::size_t files = 30'000;
};

// Expand-KorvanePackage: checks the archive against the manifest, unpacks it
// into staging (which must not exist) and returns the package's relative
// file paths (the inventory plus runtime-files.json), in archive order.
std::vector<std::string> ExpandKorvanePackage(const Json& manifest, std::string_view component,
                                              const std::filesystem::path& archive,
                                              const std::filesystem::path& staging,
                                              const KorvaneExpandLimits& limits = {});

// Runs after the package is unpacked and checked, before the first file is
// replaced; may throw to abandon the installation.
using KorvaneBeforeReplace = std::function<void()>;

// Install-KorvanePackage: {component, version, status "installed", destination}.
Json InstallKorvanePackage(KorvaneEngine& engine, const Json& manifest, std::string_view component,
                           const std::filesystem::path& archive, const std::filesystem::path& destination,
                           const KorvaneBeforeReplace& beforeReplace = {});

// Repair-KorvanePackage: finishes or rolls back an interrupted transaction
// under the folder lock.
void RepairKorvanePackage(KorvaneEngine& engine, const std::filesystem::path& destination);

struct KorvaneSnapshotFile {
    std::string path;
    std::string sha256;  // either letter case
};

// Restore-KorvanePackageFiles: replaces the installed program by a verified
// snapshot copy; a rolled-back correction is held.
void RestoreKorvanePackageFiles(KorvaneEngine& engine, const std::filesystem::path& source,
                                const std::filesystem::path& destination, std::string_view component,
                                const std::vector<KorvaneSnapshotFile>& inventory);

// Test-KorvaneUpdateHeld: true when the receipt holds back exactly that hash.
bool TestKorvaneUpdateHeld(const Json& receipt, std::string_view candidateHash);

// Assert-KorvaneProgramFilesAvailable: passes when no installed file of the
// program is in use (waiting 5 s at most).
void AssertKorvaneProgramFilesAvailable(KorvaneEngine& engine, const std::filesystem::path& destination,
                                        std::string_view component);

// Stop-KorvanePrograms: closes running owned programs below root after the
// person agreed through the close question.
void StopKorvanePrograms(KorvaneEngine& engine, const std::filesystem::path& root,
                         const std::vector<std::string>& components);

// The version texts.
std::string GetKorvaneBinaryVersionText(const std::filesystem::path& executable);
std::string GetKorvaneManifestVersionText(const Json* manifest, std::string_view app);
std::string GetKorvaneProgramVersionSummary(const std::filesystem::path& executable, const Json* manifest,
                                            std::string_view app, std::string_view source = "VPS");

}  // namespace korvane
