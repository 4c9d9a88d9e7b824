#pragma once
// Services in place of the Service Control Manager. Where PID 1 is systemd
// each service is a unit of the system unit folder (SystemdServiceManager.h);
// elsewhere (containers, test sandboxes) our own supervisor below runs them
// and nothing starts them at boot.
//
// The supervisor implementation keeps one record folder per service under
// ProgramData (owned by the process's user, 0700), starts the service
// detached in its own session with
// its output appended to its log, and knows the running service only by the
// pid record it wrote: pid, start time and boot id, checked against /proc,
// so a reused pid is never taken for the service. A service process that
// forks into the background and exits counts as stopped; its offspring is
// never recorded.
//
// Each started service has a supervisor: a process forked from the starter
// with all it needs prepared beforehand, in its own session, that outlives
// the starter, reads none of the JSON records (only /proc and the fixed-size
// restart policy file), and starts the service program again after a failure
// with the failure actions as they are at that failure. Stop ends the
// supervisor first, so no restart can follow it. Every operation on one
// service holds that service's lock, so two starts never launch two
// supervisors and a stop never meets a supervisor that is not recorded yet.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform {

// Disabled: nothing starts the service, neither a start nor a service that
// depends on it, until its start type changes again.
enum class ServiceStartType { Automatic, Manual, Disabled };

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
    // Restart after this many milliseconds when the service crashes (used
    // when failureActions names no delay).
    std::optional<unsigned> failureRestartMs;
    // Failure actions take effect at the next failure, also of a running service.
    std::optional<ServiceFailureActions> failureActions;
    std::vector<std::pair<std::string, std::string>> environment;
};

// When a supervised service is started again: which ends are failures, the
// failure count and the delay before each restart. Fixed storage, since the
// supervisor uses it in a forked process where nothing may allocate.
class ServiceRestartPolicy {
public:
    static constexpr std::size_t kMaxDelays = 32;
    // The failure actions when they name a delay, else failureRestartMs
    // (crashes only), else no restart at all.
    static ServiceRestartPolicy Of(const ServiceConfig& config);
    // Takes the delays, reset period and non-crash flag of newer, keeping the
    // failures counted so far (a running service's actions changed).
    void TakeActionsOf(const ServiceRestartPolicy& newer);
    bool Restarts() const { return delayCount_ > 0; }
    // Killed by a signal is a crash; an exit code other than 0 counts only
    // with onNonCrashFailures. A clean exit never does.
    bool IsFailure(bool killedBySignal, int exitCode) const;
    // Counts a failure at nowMs (a clock that never goes back) and returns
    // the delay before the restart: the delays in turn, the last repeating,
    // the count afresh once resetSeconds passed since the previous failure.
    unsigned NextDelayMs(std::uint64_t nowMs);

private:
    std::array<unsigned, kMaxDelays> delays_{};
    std::size_t delayCount_ = 0;
    std::uint64_t resetMs_ = 0;
    bool nonCrashFailures_ = false;
    std::size_t failures_ = 0;
    std::uint64_t lastFailureMs_ = 0;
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
    // Changes only the start type of a registered service (a running
    // service goes on running when disabled).
    virtual void SetStartType(std::string_view name, ServiceStartType startType) = 0;
    // The restart delays and reset period of a registered service (the
    // non-crash flag stays as it was).
    virtual void SetFailureActions(std::string_view name, const std::vector<unsigned>& restartDelaysMs,
                                   unsigned resetSeconds) = 0;
    // Whether an end with an error that is no crash counts as a failure.
    virtual void SetFailureActionsOnNonCrash(std::string_view name, bool enabled) = 0;
    // Starts the service after its dependencies; a running service stays as
    // it is. A pending restart is replaced by this start. A disabled service,
    // or one with a disabled dependency, is refused.
    virtual void Start(std::string_view name) = 0;
    // SIGTERM, up to wait for the end, then SIGKILL; a pending restart is
    // cancelled. A stopped service is fine.
    virtual void Stop(std::string_view name, std::chrono::milliseconds wait) = 0;
    // The service program itself (never its supervisor); a service waiting
    // for its restart is stopped.
    virtual ServiceStatus Status(std::string_view name) = 0;
    // Removes a stopped service's registration, cancelling a pending
    // restart; a running one is refused.
    virtual void Delete(std::string_view name) = 0;
    virtual std::vector<std::string> List() = 0;
    // The file that receives the service's output (empty where the system
    // journal receives it).
    virtual std::filesystem::path LogPath(std::string_view name) = 0;
    // Where a person finds the service's output: the log file, or the
    // journal command.
    virtual std::string LogHint(std::string_view name) { return LogPath(name).string(); }
    // Whether automatic services are started when the computer starts.
    virtual bool StartsAtBoot() { return false; }
};

// Said at the end of an installation where nothing starts the services at boot.
inline constexpr const char* kServicesNotStartedAtBoot =
    "Na tym komputerze menedzer systemu nie uruchamia uslug przy starcie (brak systemd); po ponownym uruchomieniu "
    "komputera uruchom instalator ponownie, aby wznowic uslugi.";

// Where a test steps into the supervisor implementation.
struct SupervisorTestHooks {
    // When a start decided to launch the service, before the supervisor exists.
    std::function<void()> beforeLaunch;
    // After the supervisor reported the first start, before it is recorded.
    std::function<void()> afterReport;
};

// The supervisor implementation; the records lie in folder (created 0700
// when missing).
std::unique_ptr<ServiceManager> NewLinuxServiceManager(const std::filesystem::path& folder,
                                                       SupervisorTestHooks hooks = {});
// The services of this computer: systemd units where PID 1 is systemd and no
// test root is set, else the supervisor with the records in the known
// ProgramData folder.
std::unique_ptr<ServiceManager> NewSystemServiceManager();
std::filesystem::path SystemServiceRecordFolder();
// PID 1 is systemd (its runtime folder exists, as sd_booted() tests).
bool SystemdRunsThisComputer();

// The systemd implementation: one unit per service in the unit folder,
// enabled for boot when automatic, masked when disabled (so that no
// dependency starts it either), output to the journal; our own record of
// each service keeps its Windows-style command line and failure actions.
struct SystemdServicePaths {
    std::filesystem::path unitFolder = "/etc/systemd/system";
    std::filesystem::path recordFolder;  // empty: SystemServiceRecordFolder()
    std::filesystem::path systemctl = "/usr/bin/systemctl";
};
std::unique_ptr<ServiceManager> NewSystemdServiceManager(const SystemdServicePaths& paths);
// "KorvaneSRV.service"; a '$' (not allowed in unit names) becomes '-'.
std::string SystemdUnitName(std::string_view serviceName);
// The unit file of a service. Failure actions map to what systemd 252 can
// do: Restart= on-abnormal (crashes) or on-failure (with the non-crash
// flag), where every signal counts as abnormal as on Windows; RestartSec= is
// the first delay (systemd has one delay, not a series), and the reset
// period has no counterpart: the restarts never give up
// (StartLimitIntervalSec=0), as the last delay repeats on Windows.
std::string SystemdUnitText(const ServiceConfig& config);

// Splits a command line the way Windows programs do (CommandLineToArgvW):
// the program name ends at the first blank outside double quotes and keeps
// backslashes as they are; in later arguments 2n backslashes before a quote
// give n and the quote toggles quoting, 2n+1 give n and a literal quote, and
// "" inside quotes is a literal quote.
std::vector<std::string> SplitWindowsCommandLine(std::string_view commandLine);

}  // namespace korvane::platform
