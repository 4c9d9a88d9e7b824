#include "platform/ServiceManager.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Regex.h"
#include "platform/Fd.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/SystemAccounts.h"
#include "platform/linux/ServiceManagerSystemdUnit.h"
#include "platform/linux/ServiceRecords.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <type_traits>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using service_records::CheckName;
using service_records::Missing;
using service_records::Quoted;

constexpr const char* kServiceRecord = "pid.json";
constexpr const char* kSupervisorRecord = "supervisor.json";
// The failure actions in the form the supervisor reads at each failure.
constexpr const char* kPolicyRecord = "restart-policy";
// How long Delete and Start give a service that a cancelled restart had
// just brought up.
constexpr milliseconds kCancelWait{5000};

static_assert(std::is_trivially_copyable_v<ServiceRestartPolicy>, "the supervisor reads the policy as bytes");

// The identity of a running process: pid plus its start time since boot
// (field 22 of /proc/<pid>/stat) and the boot it belongs to.
struct ProcessIdentity {
    int pid = 0;
    std::uint64_t startTime = 0;
    std::string bootId;
    std::string exe;
};

std::string BootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// Text built in a fixed buffer (nothing allocated, so the supervisor can use
// it after fork); too long marks it bad instead of cutting it.
class FixedText {
public:
    void Add(const char* text, std::size_t size) {
        if (size > sizeof data_ - size_) {
            bad_ = true;
            return;
        }
        std::memcpy(data_ + size_, text, size);
        size_ += size;
    }
    void Add(const char* text) { Add(text, std::strlen(text)); }
    void Add(std::uint64_t number) {
        char digits[24];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (n > 0) Add(&digits[--n], 1);
    }
    // A JSON string: the record reader parses what this writes.
    void AddJsonString(const char* text, std::size_t size) {
        static constexpr char kHex[] = "0123456789abcdef";
        Add("\"", 1);
        for (std::size_t i = 0; i < size; ++i) {
            const auto ch = static_cast<unsigned char>(text[i]);
            if (ch == '"' || ch == '\\') {
                const char escaped[2] = {'\\', static_cast<char>(ch)};
                Add(escaped, 2);
            } else if (ch < 0x20) {
                const char escaped[6] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 15]};
                Add(escaped, 6);
            } else {
                Add(text + i, 1);
            }
        }
        Add("\"", 1);
    }
    bool Bad() const { return bad_; }
    std::string_view View() const { return {data_, size_}; }
    const char* CString() {
        Add("", 1);
        return bad_ ? "" : data_;
    }

private:
    char data_[PATH_MAX + 512];
    std::size_t size_ = 0;
    bool bad_ = false;
};

// Start time (field 22 of /proc/<pid>/stat: ticks since boot) of a live
// process; 0 when it is gone or a zombie. Async-signal-safe, since the
// supervisor needs it after fork.
std::uint64_t StartTimeOf(pid_t pid) {
    FixedText path;
    path.Add("/proc/");
    path.Add(static_cast<std::uint64_t>(pid));
    path.Add("/stat");
    UniqueFd fd(::open(path.CString(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return 0;
    char stat[4096];
    std::size_t size = 0;
    for (;;) {
        const ssize_t got = ::read(fd.Get(), stat + size, sizeof stat - 1 - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += static_cast<std::size_t>(got);
        if (size == sizeof stat - 1) break;
    }
    // Fields start after the last ')': the command name may hold anything.
    std::size_t at = size;
    while (at > 0 && stat[at - 1] != ')') --at;
    if (at == 0 || at + 1 >= size) return 0;
    ++at;  // the blank after ')'
    const char state = stat[at];
    if (state == 'Z' || state == 'X') return 0;
    // From field 3 (state) on to field 22.
    for (int field = 3; field < 22; ++field) {
        while (at < size && stat[at] != ' ') ++at;
        if (at >= size) return 0;
        ++at;
    }
    std::uint64_t value = 0;
    bool any = false;
    for (; at < size && stat[at] >= '0' && stat[at] <= '9'; ++at, any = true) {
        value = value * 10 + static_cast<std::uint64_t>(stat[at] - '0');
    }
    return any ? value : 0;
}

std::optional<std::uint64_t> LiveStartTime(int pid) {
    const std::uint64_t start = StartTimeOf(pid);
    return start != 0 ? std::optional(start) : std::nullopt;
}

std::string ExeOf(int pid) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

bool SameProcess(const ProcessIdentity& id) {
    if (id.pid <= 1 || id.bootId != BootId()) return false;
    auto start = LiveStartTime(id.pid);
    return start && *start == id.startTime;
}

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// True when the process behind pidfd ended within timeout.
bool WaitExit(int pidfd, milliseconds timeout) {
    pollfd p{pidfd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = milliseconds(0);
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The supervisor. It is forked from a process that may run other threads, so
// from the fork on it uses only async-signal-safe calls on data prepared
// before: no allocation, no locks, no C++ library beyond plain memory.

// Everything the supervisor needs, made before the fork.
struct SupervisorPlan {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string name;
    std::string folder;
    std::string record;         // the service's pid record
    std::string recordSibling;  // written first, then renamed over it
    std::string bootIdJson;     // the boot id as a JSON string
    std::string policyRecord;   // the failure actions as they are now
    ServiceRestartPolicy policy;
    // The service's own account (a system account), else root's.
    bool ownAccount = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int logFd = -1;
    int nullFd = -1;
    int reportFd = -1;
};

// What the supervisor tells the starter once the first start is decided.
struct SupervisorReport {
    int supervisor = 0;
    int service = 0;
    int execError = 0;
};

std::uint64_t BootClockMs() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

void LogAfterFork(const FixedText& line) {
    if (!line.Bad()) {
        [[maybe_unused]] const int ignored = WriteAll(STDOUT_FILENO, line.View());
    }
}

// Writes the pid record of the service process pid the way WriteFileAtomic
// would: a fresh sibling, synced, renamed over the record, folder synced.
void RecordServiceAfterFork(const SupervisorPlan& plan, pid_t pid) {
    const std::uint64_t start = StartTimeOf(pid);
    if (start == 0) return;  // already ended: simply stopped
    FixedText exeLink;
    exeLink.Add("/proc/");
    exeLink.Add(static_cast<std::uint64_t>(pid));
    exeLink.Add("/exe");
    char exe[PATH_MAX];
    ssize_t exeSize = ::readlink(exeLink.CString(), exe, sizeof exe);
    if (exeSize < 0) exeSize = 0;

    FixedText record;
    record.Add("{\"boot_id\":");
    record.Add(plan.bootIdJson.data(), plan.bootIdJson.size());
    record.Add(",\"exe\":");
    record.AddJsonString(exe, static_cast<std::size_t>(exeSize));
    record.Add(",\"pid\":");
    record.Add(static_cast<std::uint64_t>(pid));
    record.Add(",\"start_time\":");
    record.Add(start);
    record.Add("}");
    if (record.Bad()) return;

    const char* sibling = plan.recordSibling.c_str();
    if (::unlink(sibling) != 0 && errno != ENOENT) return;
    UniqueFd fd(::open(sibling, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid()) return;
    const bool written = WriteAll(fd.Get(), record.View()) == 0 && ::fsync(fd.Get()) == 0 && fd.Close() == 0;
    if (!written || ::rename(sibling, plan.record.c_str()) != 0) {
        ::unlink(sibling);
        return;
    }
    SyncFolder(plan.folder.c_str());
}

// Forks and executes the service program; its pid, or -1. execError gets
// the errno of a failed start.
pid_t StartServiceAfterFork(const SupervisorPlan& plan, int& execError) {
    execError = 0;
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        execError = errno;
        return -1;
    }
    UniqueFd execRead(execPipe[0]), execWrite(execPipe[1]);
    const pid_t service = ::fork();
    if (service < 0) {
        execError = errno;
        return -1;
    }
    if (service == 0) {
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (plan.ownAccount) {
            const gid_t groups[] = {plan.gid};
            uid_t ruid = 0, euid = 0, suid = 0;
            if (::setgroups(1, groups) != 0 || ::setresgid(plan.gid, plan.gid, plan.gid) != 0 ||
                ::setresuid(plan.uid, plan.uid, plan.uid) != 0 || ::getresuid(&ruid, &euid, &suid) != 0 ||
                ruid != plan.uid || euid != plan.uid || suid != plan.uid) {
                const int error = errno != 0 ? errno : EPERM;
                [[maybe_unused]] auto w = ::write(execWrite.Get(), &error, sizeof error);
                ::_exit(127);
            }
        }
        ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
        const int error = errno;
        [[maybe_unused]] auto w = ::write(execWrite.Get(), &error, sizeof error);
        ::_exit(127);
    }
    execWrite.Close();
    int error = 0;
    ssize_t got;
    while ((got = ::read(execRead.Get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        execError = error;
        while (::waitpid(service, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return service;
}

// Signals that reach the supervisor only through sigwaitinfo: SIGTERM and
// SIGINT stop for good, SIGUSR1 during a stop kills the service.
sigset_t SupervisorSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGCHLD);
    return set;
}

// Waits for the service to end; true when it ended because of a stop.
bool AwaitServiceEnd(const sigset_t& signals, pid_t service, int& status) {
    bool stopping = false;
    for (;;) {
        // Checked before each wait: its SIGCHLD may have come and gone already.
        const pid_t ended = ::waitpid(service, &status, WNOHANG);
        if (ended == service) return stopping;
        if (ended < 0 && errno == ECHILD) {
            status = 0;
            return stopping;
        }
        siginfo_t info;
        const int sig = ::sigwaitinfo(&signals, &info);
        if ((sig == SIGTERM || sig == SIGINT) && !stopping) {
            stopping = true;
            ::kill(service, SIGTERM);
        } else if (sig == SIGUSR1 && stopping) {
            ::kill(service, SIGKILL);
        }
    }
}

// Waits out a restart delay; false when a stop came first.
bool AwaitRestart(const sigset_t& signals, unsigned delayMs) {
    const std::uint64_t deadline = BootClockMs() + delayMs;
    for (;;) {
        const std::uint64_t now = BootClockMs();
        if (now >= deadline) return true;
        const std::uint64_t left = deadline - now;
        timespec timeout{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1'000'000};
        siginfo_t info;
        const int sig = ::sigtimedwait(&signals, &info, &timeout);
        if (sig == SIGTERM || sig == SIGINT) return false;
    }
}

// Takes the failure actions as the record has them now: they may have
// changed since the start (a station provisioned again).
void ReloadPolicyAfterFork(const SupervisorPlan& plan, ServiceRestartPolicy& policy) {
    UniqueFd fd(::open(plan.policyRecord.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return;
    ServiceRestartPolicy newer;
    std::uint8_t bytes[sizeof newer];
    if (ReadExactAt(fd.Get(), bytes, 0) != 0) return;
    std::memcpy(&newer, bytes, sizeof newer);
    policy.TakeActionsOf(newer);
}

// A fixed start for every service, whatever the starter had: no inherited
// umask or limits (a user's tiny open-file limit or unlimited core files).
void FixedProcessSettingsAfterFork() {
    ::umask(022);
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // As systemd gives its services: 1024 soft; the hard limit at least
        // 524288 where the process may raise it.
        files.rlim_cur = 1024;
        const rlimit raised{1024, std::max<rlim_t>(files.rlim_max, 524288)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Moves fd to 3 or above, so that setting up 0-2 cannot overwrite it.
int AboveStandard(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

[[noreturn]] void RunSupervisor(const SupervisorPlan& plan) {
    ::setsid();
    const sigset_t signals = SupervisorSignals();
    ::sigprocmask(SIG_SETMASK, &signals, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);  // a starter that is gone must not end the supervisor
    ::signal(SIGHUP, SIG_IGN);
    FixedProcessSettingsAfterFork();

    // Only the service's standard descriptors and the report pipe stay open:
    // whatever else the starter held (locks, sockets) is not kept alive.
    const int report = AboveStandard(plan.reportFd);
    const int log = AboveStandard(plan.logFd);
    const int null = AboveStandard(plan.nullFd);
    SupervisorReport first{static_cast<int>(::getpid()), 0, 0};
    if (report < 0 || log < 0 || null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 ||
        ::dup2(log, STDERR_FILENO) < 0 || ::chdir("/") != 0) {
        first.execError = errno != 0 ? errno : EIO;
        if (report >= 0) {
            [[maybe_unused]] auto w = ::write(report, &first, sizeof first);
        }
        ::_exit(1);
    }
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);

    ServiceRestartPolicy policy = plan.policy;
    bool reported = false;
    for (;;) {
        int execError = 0;
        const pid_t service = StartServiceAfterFork(plan, execError);
        if (service > 0) RecordServiceAfterFork(plan, service);
        if (!reported) {
            // The starter waits for the first start; later ones only reach the log.
            first.service = service;
            first.execError = execError;
            [[maybe_unused]] auto w = ::write(report, &first, sizeof first);
            ::close(report);
            reported = true;
            if (service < 0) ::_exit(0);
        } else if (service < 0) {
            FixedText line;
            line.Add("Nie uruchomiono ponownie usługi \"");
            line.Add(plan.name.c_str());
            line.Add("\": błąd systemu ");
            line.Add(static_cast<std::uint64_t>(execError));
            line.Add(". Usługa pozostaje zatrzymana.\n");
            LogAfterFork(line);
            ::_exit(0);
        }

        int status = 0;
        const bool stopped = AwaitServiceEnd(signals, service, status);
        ::unlink(plan.record.c_str());
        const bool killed = WIFSIGNALED(status);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        ReloadPolicyAfterFork(plan, policy);
        if (stopped || !policy.Restarts() || !policy.IsFailure(killed, code)) ::_exit(0);

        const unsigned delay = policy.NextDelayMs(BootClockMs());
        FixedText line;
        line.Add("Usługa \"");
        line.Add(plan.name.c_str());
        line.Add(killed ? "\" przerwała pracę (sygnał " : "\" zakończyła pracę z błędem (kod ");
        line.Add(static_cast<std::uint64_t>(killed ? WTERMSIG(status) : code));
        line.Add("); ponowne uruchomienie za ");
        line.Add(static_cast<std::uint64_t>(delay));
        line.Add(" ms.\n");
        LogAfterFork(line);
        if (!AwaitRestart(signals, delay)) ::_exit(0);
    }
}

class LinuxServiceManager final : public ServiceManager {
public:
    explicit LinuxServiceManager(fs::path folder) : records_(std::move(folder)) {}

    std::optional<ServiceConfig> Query(std::string_view name) override { return records_.Read(name); }

    void Create(const ServiceConfig& config) override {
        service_records::CheckNewConfig(config);
        if (config.account != "LocalSystem" &&
            (!IsSystemAccountName(config.account) || !FindSystemAccount(config.account))) {
            throw SetupError("Usługa " + Quoted(config.name) + " może działać tylko na koncie LocalSystem lub na "
                             "istniejącym koncie systemowym.");
        }
        const auto lock = records_.Lock(config.name);
        records_.Create(config);
        WritePolicy(config);
    }

    void SetStartType(std::string_view name, ServiceStartType startType) override {
        Change(name, [&](ServiceConfig& config) { config.startType = startType; });
    }

    void SetFailureActions(std::string_view name, const std::vector<unsigned>& restartDelaysMs,
                           unsigned resetSeconds) override {
        service_records::CheckDelays(name, restartDelaysMs);
        Change(name, [&](ServiceConfig& config) {
            service_records::SetRestartDelays(config, restartDelaysMs, resetSeconds);
        });
    }

    void SetFailureActionsOnNonCrash(std::string_view name, bool enabled) override {
        Change(name, [&](ServiceConfig& config) { service_records::SetNonCrashFailures(config, enabled); });
    }

    void Start(std::string_view name) override { StartWithDependencies(name, 0); }

    void Stop(std::string_view name, milliseconds wait) override {
        CheckName(name);
        if (!Query(name)) throw Missing(name);
        const auto lock = records_.Lock(name);
        StopLocked(name, wait);
    }

    ServiceStatus Status(std::string_view name) override {
        CheckName(name);
        if (!Query(name)) throw Missing(name);
        auto id = ReadIdentity(name, kServiceRecord);
        if (!id || !SameProcess(*id)) return {};
        return {ServiceState::Running, id->pid};
    }

    void Delete(std::string_view name) override {
        CheckName(name);
        const auto lock = records_.Lock(name);
        if (Status(name).state == ServiceState::Running) {
            throw SetupError("Nie usunięto uruchomionej usługi " + Quoted(name) + ".");
        }
        // A pending restart would bring up a service nobody knows any more.
        EndSupervisor(name, kCancelWait);
        records_.Remove(name);
    }

    std::vector<std::string> List() override { return records_.Names(); }

    fs::path LogPath(std::string_view name) override {
        CheckName(name);
        return records_.Folder(name) / "service.log";
    }

private:
    static SetupError NotStopped(std::string_view name) {
        return SetupError("Nie zatrzymano usługi " + Quoted(name) + ".");
    }

    void StopLocked(std::string_view name, milliseconds wait) {
        EndSupervisor(name, wait);
        // A service without a supervisor (one that was killed) is stopped directly.
        auto id = ReadIdentity(name, kServiceRecord);
        if (!id) return;
        UniqueFd pidfd(PidfdOpen(id->pid));
        // Checked after the pidfd is open, so the pid cannot be reused in between.
        if (!pidfd.Valid() || !SameProcess(*id)) {
            RemoveRecord(name, kServiceRecord);
            return;
        }
        PidfdSignal(pidfd.Get(), SIGTERM);
        if (!WaitExit(pidfd.Get(), wait)) {
            PidfdSignal(pidfd.Get(), SIGKILL);
            if (!WaitExit(pidfd.Get(), milliseconds(5000))) throw NotStopped(name);
        }
        RemoveRecord(name, kServiceRecord);
    }

    // Ends the supervisor for good: it passes SIGTERM on to the service and
    // ends after it; when wait passes, SIGUSR1 makes it kill the service. A
    // restart it was waiting for never happens.
    void EndSupervisor(std::string_view name, milliseconds wait) {
        auto id = ReadIdentity(name, kSupervisorRecord);
        if (!id) return;
        UniqueFd pidfd(PidfdOpen(id->pid));
        if (pidfd.Valid() && SameProcess(*id)) {
            PidfdSignal(pidfd.Get(), SIGTERM);
            if (!WaitExit(pidfd.Get(), wait)) {
                PidfdSignal(pidfd.Get(), SIGUSR1);
                if (!WaitExit(pidfd.Get(), milliseconds(5000))) {
                    // A supervisor that does not end cannot restart anything
                    // once killed; the service is then stopped directly.
                    PidfdSignal(pidfd.Get(), SIGKILL);
                    if (!WaitExit(pidfd.Get(), milliseconds(5000))) throw NotStopped(name);
                }
            }
        }
        RemoveRecord(name, kSupervisorRecord);
    }

    template <class Edit>
    void Change(std::string_view name, const Edit& edit) {
        CheckName(name);
        if (!Query(name)) throw Missing(name);
        const auto lock = records_.Lock(name);
        auto config = Query(name);
        if (!config) throw Missing(name);
        edit(*config);
        records_.Replace(*config);
        WritePolicy(*config);
    }

    // The supervisor of a running service reads this at its next failure.
    void WritePolicy(const ServiceConfig& config) {
        const ServiceRestartPolicy policy = ServiceRestartPolicy::Of(config);
        std::string bytes(sizeof policy, '\0');
        std::memcpy(bytes.data(), &policy, sizeof policy);
        WriteFileAtomic(records_.Folder(config.name) / kPolicyRecord, bytes);
    }

    std::optional<ProcessIdentity> ReadIdentity(std::string_view name, const char* record) {
        auto text = records_.ReadFile(name, record);
        if (!text) return std::nullopt;
        auto j = TryParseJson(*text);
        try {
            if (!j) throw std::runtime_error("pid");
            return ProcessIdentity{j->at("pid").get<int>(), j->at("start_time").get<std::uint64_t>(),
                                   j->at("boot_id").get<std::string>(), j->at("exe").get<std::string>()};
        } catch (const std::exception&) {
            throw SetupError("Uszkodzony zapis procesu usługi " + Quoted(name) + ".");
        }
    }

    void RemoveRecord(std::string_view name, const char* record) {
        std::error_code ec;
        fs::remove(records_.Folder(name) / record, ec);
    }

    // The dependencies first, each under its own lock; this service's lock is
    // taken only after them, so no two locks are ever held together.
    void StartWithDependencies(std::string_view name, int depth) {
        if (depth > 16) throw SetupError("Zależności usługi " + Quoted(name) + " tworzą cykl.");
        auto config = Query(name);
        if (!config) throw Missing(name);
        if (config->startType == ServiceStartType::Disabled) throw service_records::Disabled(name);
        for (const auto& dependency : config->dependencies) StartWithDependencies(dependency, depth + 1);
        const auto lock = records_.Lock(name);
        config = Query(name);
        if (!config) throw Missing(name);
        if (config->startType == ServiceStartType::Disabled) throw service_records::Disabled(name);
        if (Status(name).state == ServiceState::Running) return;
        // A restart still pending gives way to this start.
        EndSupervisor(name, kCancelWait);
        if (testHooks_.beforeLaunch) testHooks_.beforeLaunch();
        Launch(*config);
    }

    void Launch(const ServiceConfig& config) {
        const std::string bootId = BootId();
        WritePolicy(config);
        SupervisorPlan plan;
        plan.args = SplitWindowsCommandLine(config.binaryPath);
        for (auto& a : plan.args) plan.argv.push_back(a.data());
        plan.argv.push_back(nullptr);
        plan.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const auto& [key, value] : config.environment) plan.env.push_back(key + "=" + value);
        for (auto& e : plan.env) plan.envp.push_back(e.data());
        plan.envp.push_back(nullptr);
        plan.name = config.name;
        plan.folder = records_.Folder(config.name).string();
        plan.record = (records_.Folder(config.name) / kServiceRecord).string();
        plan.recordSibling = plan.record + ".tmp";
        plan.policyRecord = (records_.Folder(config.name) / kPolicyRecord).string();
        plan.bootIdJson = WriteJson(Json(bootId));
        plan.policy = ServiceRestartPolicy::Of(config);
        if (config.account != "LocalSystem") {
            // Looked up at every start: the account's number is the one of now.
            const auto account = FindSystemAccount(config.account);
            if (!account) throw SetupError("Konto " + config.account + " uslugi " + Quoted(config.name) + " nie istnieje.");
            plan.ownAccount = true;
            plan.uid = static_cast<uid_t>(account->uid);
            plan.gid = static_cast<gid_t>(account->gid);
        }

        fs::path log = LogPath(config.name);
        UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        UniqueFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        int reportPipe[2];
        if (!logFd.Valid() || !nullFd.Valid() || ::pipe2(reportPipe, O_CLOEXEC) != 0) {
            throw StartFailure(config.name, errno);
        }
        UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);
        plan.logFd = logFd.Get();
        plan.nullFd = nullFd.Get();
        plan.reportFd = reportWrite.Get();

        // Double fork: the supervisor is never our child, so it outlives the
        // starter and is never reaped by it.
        pid_t middle = ::fork();
        if (middle < 0) throw StartFailure(config.name, errno);
        if (middle == 0) {
            const pid_t supervisor = ::fork();
            if (supervisor == 0) RunSupervisor(plan);
            ::_exit(supervisor < 0 ? 1 : 0);
        }
        reportWrite.Close();
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        SupervisorReport report;
        ssize_t got;
        while ((got = ::read(reportRead.Get(), &report, sizeof report)) < 0 && errno == EINTR) {
        }
        if (got != static_cast<ssize_t>(sizeof report) || report.supervisor <= 0) {
            throw StartFailure(config.name, EAGAIN);
        }
        if (report.execError != 0) throw StartFailure(config.name, report.execError);
        if (report.service <= 0) throw StartFailure(config.name, EAGAIN);
        if (testHooks_.afterReport) testHooks_.afterReport();

        // The supervisor has recorded the service (unless it already ended);
        // its own record lets Stop find it. One that has ended needs none.
        auto start = LiveStartTime(report.supervisor);
        if (!start) return;
        Json record = Json::object();
        record["pid"] = report.supervisor;
        record["start_time"] = *start;
        record["boot_id"] = bootId;
        record["exe"] = ExeOf(report.supervisor);
        try {
            WriteFileAtomic(records_.Folder(config.name) / kSupervisorRecord, WriteJson(record));
        } catch (const SetupError&) {
            // Unrecorded, it could restart a service that Stop had ended.
            UniqueFd pidfd(PidfdOpen(report.supervisor));
            if (pidfd.Valid() && LiveStartTime(report.supervisor) == start) {
                PidfdSignal(pidfd.Get(), SIGTERM);
                if (!WaitExit(pidfd.Get(), kCancelWait)) PidfdSignal(pidfd.Get(), SIGKILL);
            }
            throw;
        }
    }

    static SetupError StartFailure(std::string_view name, int error) {
        return SetupError("Nie uruchomiono usługi " + Quoted(name) + ": " + std::strerror(error));
    }

public:
    SupervisorTestHooks testHooks_;

private:
    service_records::ServiceRecordFolder records_;
};

}  // namespace

ServiceRestartPolicy ServiceRestartPolicy::Of(const ServiceConfig& config) {
    ServiceRestartPolicy policy;
    if (config.failureActions) {
        const auto& actions = *config.failureActions;
        policy.delayCount_ = std::min(actions.restartDelaysMs.size(), kMaxDelays);
        std::copy_n(actions.restartDelaysMs.begin(), policy.delayCount_, policy.delays_.begin());
        policy.resetMs_ = std::uint64_t{actions.resetSeconds} * 1000;
        policy.nonCrashFailures_ = actions.onNonCrashFailures;
    }
    if (policy.delayCount_ == 0 && config.failureRestartMs) {
        policy.delays_[0] = *config.failureRestartMs;
        policy.delayCount_ = 1;
    }
    return policy;
}

void ServiceRestartPolicy::TakeActionsOf(const ServiceRestartPolicy& newer) {
    delays_ = newer.delays_;
    delayCount_ = std::min(newer.delayCount_, kMaxDelays);
    resetMs_ = newer.resetMs_;
    nonCrashFailures_ = newer.nonCrashFailures_;
}

bool ServiceRestartPolicy::IsFailure(bool killedBySignal, int exitCode) const {
    return killedBySignal || (nonCrashFailures_ && exitCode != 0);
}

unsigned ServiceRestartPolicy::NextDelayMs(std::uint64_t nowMs) {
    if (delayCount_ == 0) return 0;
    if (failures_ > 0 && nowMs - lastFailureMs_ >= resetMs_) failures_ = 0;
    const unsigned delay = delays_[std::min(failures_, delayCount_ - 1)];
    if (failures_ < delayCount_) ++failures_;
    lastFailureMs_ = nowMs;
    return delay;
}

std::unique_ptr<ServiceManager> NewLinuxServiceManager(const fs::path& folder, SupervisorTestHooks hooks) {
    auto manager = std::make_unique<LinuxServiceManager>(folder);
    manager->testHooks_ = std::move(hooks);
    return manager;
}

fs::path SystemServiceRecordFolder() { return GetKnownFolders().programData / "KorvaneServices"; }

bool SystemdRunsThisComputer() {
    struct stat st{};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<ServiceManager> NewSystemServiceManager() {
    // A test root never reaches the computer's own service manager.
    if (GetKnownFolders().systemRoot.empty() && SystemdRunsThisComputer()) {
        return NewSystemdServiceManager(SystemdServicePaths{});
    }
    return NewLinuxServiceManager(SystemServiceRecordFolder());
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The program name: quotes toggle, backslashes are plain.
    if (i < line.size()) {
        std::string program;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') quoted = !quoted;
            else if (blank(c) && !quoted) break;
            else program += c;
        }
        args.push_back(program);
    }
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (blank(c) && !quoted) break;
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace korvane::platform
