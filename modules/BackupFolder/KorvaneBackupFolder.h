#pragma once
// Hands a verified update snapshot to the school server program's backup
// worker ("backup/KorvaneBackup.exe"), which keeps copies in the backup
// folder the school chose, instead of making another dump.
#include <chrono>
#include <filesystem>
#include <string>

namespace korvane {

// action is "export-update" (with snapshot and record) or "retain-updates"
// (with keep, the id of the return point that stays, when not empty). A
// missing worker means the release has no backup folder: nothing happens.
void InvokeKorvaneBackupFolder(const std::filesystem::path& worker, const std::filesystem::path& srvIni,
                               const std::string& action, const std::filesystem::path& snapshot = {},
                               const std::filesystem::path& record = {}, const std::string& keep = {},
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(3'600'000));

}  // namespace korvane
