#pragma once
// The package engine's transaction on one program folder: the folder lock,
// the journal, the replacement of files and the recovery of an interrupted
// replacement. Shared by installation, repair and restore.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::packages {

// Takes ".korvane-setup.lock" without waiting, creating the folder first; a
// second installer on the folder fails at once. name: the program's display
// name, empty when unknown.
platform::FileLock TakeFolderLock(const std::filesystem::path& destination, std::string_view name);

// Restore-PackageTransaction: brings an interrupted folder back to its
// previous files (prepared) or finishes the clean-up (committed).
void RestorePackageTransaction(const std::filesystem::path& destination);

// The receipt, nothing when the folder has none. A receipt that cannot be
// read as a JSON object comes back as null (not owned).
std::optional<Json> ReadPackageReceipt(const std::filesystem::path& destination);
// Owner "KorvaneSETUP" and this component.
bool IsOwnedReceipt(const Json& receipt, std::string_view component);
// The receipt's file list; nothing when it is not an array of strings.
std::optional<std::vector<std::string>> ReceiptFiles(const Json& receipt);

// Write-PackageJson: path + ".new" written through, then moved into place.
void WritePackageJson(const std::filesystem::path& path, const Json& value);

// The SHA-256 of files already in a program folder, taken on a thread of
// their own while the new package is unpacked beside them. A file changed
// since it was hashed is hashed again when it is asked for.
class PackageHashesAhead {
public:
    PackageHashesAhead() = default;
    PackageHashesAhead(PackageHashesAhead&&) = default;
    PackageHashesAhead& operator=(PackageHashesAhead&&) = default;
    ~PackageHashesAhead();  // stops early; waits for the file being read
    // Starts on the files named (paths inside destination; any that does
    // not exist or cannot be read is simply left to Of).
    static PackageHashesAhead Start(const std::filesystem::path& destination, std::vector<std::string> paths);
    // The upper-case SHA-256 of target as it is now. Throws SetupError when
    // it cannot be read.
    std::string Of(const std::filesystem::path& target);

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::future<std::map<std::filesystem::path, platform::HashedFile>> ahead_;
    std::map<std::filesystem::path, platform::HashedFile> hashed_;
};

// Set-PackageStagedFiles: replaces the program's files by the staged ones
// (".korvane-transaction/staging"), deleting what the previous receipt had
// and the new list lacks, and writes the new receipt. The files replaced
// move aside into the transaction's backup (renames); their hashes, taken
// ahead when `ahead` holds them, are journaled before the first one moves.
void SetPackageStagedFiles(KorvaneEngine& engine, const std::filesystem::path& destination,
                           const std::vector<std::string>& files, const std::optional<Json>& previousReceipt,
                           const Json& receipt, PackageHashesAhead* ahead = nullptr);

// Assert-PackageFileAvailable for several files at once: waits up to 5 s in
// 250 ms steps while a process uses one of them, then names the owners.
void AwaitPackageFilesFree(KorvaneEngine& engine, const std::vector<std::filesystem::path>& files);

// The engine's process finder.
platform::ProcessFinder& Processes(KorvaneEngine& engine);

// The running processes of exactly this executable, each held by a handle
// taken before it was confirmed to be that program still, so a pid reused
// meanwhile is never ended.
std::vector<platform::Process> HoldRunningProgram(KorvaneEngine& engine, const std::filesystem::path& executable);

std::filesystem::path TransactionFolder(const std::filesystem::path& destination);
std::filesystem::path StagingFolder(const std::filesystem::path& destination);

}  // namespace korvane::packages
