#pragma once
// The records of our services, shared by the supervisor and the systemd
// implementation: one folder per service (0700, the process's user) with the
// service's configuration as the caller gave it, and one lock file per
// service beside them, held by every operation that changes the service.
#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/ServiceManager.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform::service_records {

std::string Quoted(std::string_view name);
// Refuses a name that could leave the record folder or a unit name.
void CheckName(std::string_view name);
// What Create checks on every implementation: name, absolute program,
// dependency names, the number of restart delays.
void CheckNewConfig(const ServiceConfig& config);
void CheckDelays(std::string_view name, const std::vector<unsigned>& delays);

// The edits of SetFailureActions and SetFailureActionsOnNonCrash, the same
// for every implementation: each leaves the other's part as it was.
void SetRestartDelays(ServiceConfig& config, const std::vector<unsigned>& delaysMs, unsigned resetSeconds);
void SetNonCrashFailures(ServiceConfig& config, bool enabled);

SetupError Missing(std::string_view name);
SetupError Disabled(std::string_view name);
// The start type as the Windows service control tool names it.
std::string StartTypeText(ServiceStartType type);

// Holds a service's lock until it ends.
class ServiceLock {
public:
    explicit ServiceLock(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;
};

class ServiceRecordFolder {
public:
    explicit ServiceRecordFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& Path() const { return folder_; }
    std::filesystem::path Folder(std::string_view name) const { return folder_ / std::string(name); }

    // Nothing when no record of that name exists.
    std::optional<ServiceConfig> Read(std::string_view name);
    // Creates the service's folder and record; a registered name is refused.
    void Create(const ServiceConfig& config);
    void Replace(const ServiceConfig& config);
    void Remove(std::string_view name);
    std::vector<std::string> Names();
    // A record file of the service (size-bounded); nothing when absent.
    std::optional<std::string> ReadFile(std::string_view name, const char* file);

    // Waits for the service's lock (the folder is created when missing).
    ServiceLock Lock(std::string_view name);

private:
    void EnsureFolder();
    // Records that someone else could write would let them choose what runs.
    void CheckFolderOwner();

    std::filesystem::path folder_;
};

}  // namespace korvane::platform::service_records
