#pragma once
// Services in place of the Service Control Manager. The Linux implementation
// keeps one record folder per service under ProgramData (owned by the
// process's user, 0700), starts the service detached in its own session with
// its output appended to its log, and knows the running service only by the
// pid record it wrote: pid, start time and boot id, checked against /proc,
// so a reused pid is never taken for the service. A service process that
// forks into the background and exits counts as stopped; its offspring is
// never recorded.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform {

enum class ServiceStartType { Automatic, Manual };

// What the service manager does when the service fails: restart after each
// delay in turn (the last repeats), count failures afresh after
// resetSeconds, and whether an end with an error that is no crash counts.
struct ServiceFailureActions {
    std::vector<unsigned> restartDelaysMs;
    unsigned resetSeconds = 0;
    bool onNonCrashFailures = false;
    bool operator==(const ServiceFailureActions&) const = default;
};

struct ServiceConfig {
    std::string name;
    std::string binaryPath;   // a Windows-style command line: program first
    std::string displayName;
    ServiceStartType startType = ServiceStartType::Manual;
    std::string account = "LocalSystem";
    std::vector<std::string> dependencies;  // started first
    // Restart after this many milliseconds when the service fails (kept with
    // the record; this implementation does not supervise restarts).
    std::optional<unsigned> failureRestartMs;
    // Kept with the record as well; this implementation does not act on it.
    std::optional<ServiceFailureActions> failureActions;
    std::vector<std::pair<std::string, std::string>> environment;
};

enum class ServiceState { Stopped, Running };

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    int pid = 0;  // 0 when stopped
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Nothing when no service of that name is registered.
    virtual std::optional<ServiceConfig> Query(std::string_view name) = 0;
    // Registers a new service; a registered name is refused.
    virtual void Create(const ServiceConfig& config) = 0;
    // Changes only the start type of a registered service.
    virtual void SetStartType(std::string_view name, ServiceStartType startType) = 0;
    // The restart delays and reset period of a registered service (the
    // non-crash flag stays as it was).
    virtual void SetFailureActions(std::string_view name, const std::vector<unsigned>& restartDelaysMs,
                                   unsigned resetSeconds) = 0;
    // Whether an end with an error that is no crash counts as a failure.
    virtual void SetFailureActionsOnNonCrash(std::string_view name, bool enabled) = 0;
    // Starts the service after its dependencies; a running service stays as it is.
    virtual void Start(std::string_view name) = 0;
    // SIGTERM, up to wait for the end, then SIGKILL. A stopped service is fine.
    virtual void Stop(std::string_view name, std::chrono::milliseconds wait) = 0;
    virtual ServiceStatus Status(std::string_view name) = 0;
    // Removes a stopped service's registration; a running one is refused.
    virtual void Delete(std::string_view name) = 0;
    virtual std::vector<std::string> List() = 0;
    // The file that receives the service's output.
    virtual std::filesystem::path LogPath(std::string_view name) = 0;
};

// The records lie in folder (created 0700 when missing).
std::unique_ptr<ServiceManager> NewLinuxServiceManager(const std::filesystem::path& folder);
// The records in the known ProgramData folder.
std::unique_ptr<ServiceManager> NewSystemServiceManager();
std::filesystem::path SystemServiceRecordFolder();

// Splits a command line the way Windows programs do (CommandLineToArgvW):
// the program name ends at the first blank outside double quotes and keeps
// backslashes as they are; in later arguments 2n backslashes before a quote
// give n and the quote toggles quoting, 2n+1 give n and a literal quote, and
// "" inside quotes is a literal quote.
std::vector<std::string> SplitWindowsCommandLine(std::string_view commandLine);

}  // namespace korvane::platform
