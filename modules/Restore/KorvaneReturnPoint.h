#pragma once
// The school's one verified known-good state, saved only when the owner
// approved it before an upgrade, and the clean-up of the update folders that
// no operation and no return point needs any more. Nothing is deleted by its
// name or age alone: a folder goes only with its own record of a completed
// operation of this installation, after a walk that finds no link.
#include "common/Json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace korvane {

inline constexpr const char* kKorvaneReturnPointRecord = "return-point.dpapi";
inline constexpr const char* kKorvaneUpgradeRecord = "upgrade.dpapi";
inline constexpr const char* kKorvaneRestoreRecord = "restore.dpapi";
inline constexpr const char* kKorvaneBeforeRestoreRecord = "before-database-restore.dpapi";
inline constexpr const char* kKorvaneCompletedRecord = "completed.dpapi";

// 32 lower-case hex digits: an operation id and the name of its folder.
bool IsSetupOperationId(const std::string& id);

// The folder updates/{id} of the state folder (id checked).
std::filesystem::path SetupUpdateFolder(const std::filesystem::path& state, const std::string& id);

// Read-SetupReturnPoint: nothing without the record; a point of another
// owner, kind, root or installation is refused. verify: both snapshots are
// checked file by file.
std::optional<Json> ReadSetupReturnPoint(const std::filesystem::path& state, const std::filesystem::path& root,
                                         const std::string& installationId, bool verify);

// Save-SetupReturnPoint from an upgrade journal whose snapshot was checked:
// nothing unless the owner answered yes; the pointer is replaced only after
// every byte of the new point was checked.
void SaveSetupReturnPoint(const std::filesystem::path& state, const std::filesystem::path& root,
                          const Json& journal);

// Clear-SetupCompletedUpdates. preservePoint: the point is kept without
// rereading its archive.
void ClearSetupCompletedUpdates(const std::filesystem::path& state, const std::filesystem::path& root,
                                const std::string& installationId, bool preservePoint);

// Remove-SetupOwnedUpdateDirectory: updates/{id}, or its "cache" or "backup".
void RemoveSetupOwnedUpdateDirectory(const std::filesystem::path& state, const std::string& id,
                                     const std::string& child = {});

}  // namespace korvane
