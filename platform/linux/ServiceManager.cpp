#include "platform/ServiceManager.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Regex.h"
#include "platform/Fd.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::uintmax_t kMaxRecordBytes = 65536;

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

void CheckName(std::string_view name) {
    static const Regex pattern("^[A-Za-z0-9][A-Za-z0-9_.$-]{0,127}$");
    if (!pattern.Matches(std::string(name))) throw SetupError("Nieprawidłowa nazwa usługi " + Quoted(name) + ".");
}

std::string StartTypeText(ServiceStartType type) { return type == ServiceStartType::Automatic ? "auto" : "demand"; }

Json ConfigToJson(const ServiceConfig& c) {
    Json env = Json::array();
    for (const auto& [key, value] : c.environment) env.push_back(Json::array({key, value}));
    Json j = Json::object();
    j["name"] = c.name;
    j["binary_path"] = c.binaryPath;
    j["display_name"] = c.displayName;
    j["start_type"] = StartTypeText(c.startType);
    j["account"] = c.account;
    j["dependencies"] = c.dependencies;
    j["failure_restart_ms"] = c.failureRestartMs ? Json(*c.failureRestartMs) : Json(nullptr);
    j["environment"] = env;
    if (c.failureActions) {
        j["failure_actions"] = Json{{"restart_delays_ms", c.failureActions->restartDelaysMs},
                                    {"reset_seconds", c.failureActions->resetSeconds},
                                    {"non_crash_failures", c.failureActions->onNonCrashFailures}};
    }
    return j;
}

std::optional<ServiceConfig> ConfigFromJson(const Json& j) {
    try {
        ServiceConfig c;
        c.name = j.at("name").get<std::string>();
        c.binaryPath = j.at("binary_path").get<std::string>();
        c.displayName = j.at("display_name").get<std::string>();
        c.startType = j.at("start_type").get<std::string>() == "auto" ? ServiceStartType::Automatic
                                                                       : ServiceStartType::Manual;
        c.account = j.at("account").get<std::string>();
        c.dependencies = j.at("dependencies").get<std::vector<std::string>>();
        if (!j.at("failure_restart_ms").is_null()) c.failureRestartMs = j.at("failure_restart_ms").get<unsigned>();
        for (const auto& pair : j.at("environment")) {
            c.environment.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
        }
        if (const auto actions = j.find("failure_actions"); actions != j.end()) {
            c.failureActions = ServiceFailureActions{actions->at("restart_delays_ms").get<std::vector<unsigned>>(),
                                                     actions->at("reset_seconds").get<unsigned>(),
                                                     actions->at("non_crash_failures").get<bool>()};
        }
        return c;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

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

// Start time and state of a live pid; nothing when it is gone or a zombie.
std::optional<std::uint64_t> LiveStartTime(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::string field;
    for (char ch : stat.substr(close + 2)) {
        if (ch == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += ch;
        }
    }
    fields.push_back(field);
    // fields[0] is field 3 (state); start time is field 22.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    try {
        return std::stoull(fields[19]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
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

class LinuxServiceManager final : public ServiceManager {
public:
    explicit LinuxServiceManager(fs::path folder) : folder_(std::move(folder)) {}

    std::optional<ServiceConfig> Query(std::string_view name) override {
        CheckName(name);
        auto text = ReadRecord(ServiceFolder(name) / "service.json");
        if (!text) return std::nullopt;
        auto parsed = TryParseJson(*text);
        std::optional<ServiceConfig> config = parsed ? ConfigFromJson(*parsed) : std::nullopt;
        if (!config || config->name != name) {
            throw SetupError("Uszkodzony zapis usługi " + Quoted(name) + ".");
        }
        return config;
    }

    void Create(const ServiceConfig& config) override {
        CheckName(config.name);
        auto args = SplitWindowsCommandLine(config.binaryPath);
        if (args.empty() || !fs::path(args[0]).is_absolute()) {
            throw SetupError("Usługa " + Quoted(config.name) + " wymaga pełnej ścieżki programu.");
        }
        if (config.account != "LocalSystem") {
            throw SetupError("Usługa " + Quoted(config.name) + " może działać tylko na koncie LocalSystem.");
        }
        for (const auto& dependency : config.dependencies) CheckName(dependency);
        EnsureFolder();
        fs::path folder = ServiceFolder(config.name);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            if (errno == EEXIST) throw SetupError("Usługa " + Quoted(config.name) + " już istnieje.");
            throw SetupError("Nie utworzono zapisu usługi " + Quoted(config.name) + ": " + std::strerror(errno));
        }
        WriteFileAtomic(folder / "service.json", WriteJson(ConfigToJson(config)));
    }

    void SetStartType(std::string_view name, ServiceStartType startType) override {
        Change(name, [&](ServiceConfig& config) { config.startType = startType; });
    }

    void SetFailureActions(std::string_view name, const std::vector<unsigned>& restartDelaysMs,
                           unsigned resetSeconds) override {
        Change(name, [&](ServiceConfig& config) {
            ServiceFailureActions actions = config.failureActions.value_or(ServiceFailureActions{});
            actions.restartDelaysMs = restartDelaysMs;
            actions.resetSeconds = resetSeconds;
            config.failureActions = actions;
        });
    }

    void SetFailureActionsOnNonCrash(std::string_view name, bool enabled) override {
        Change(name, [&](ServiceConfig& config) {
            ServiceFailureActions actions = config.failureActions.value_or(ServiceFailureActions{});
            actions.onNonCrashFailures = enabled;
            config.failureActions = actions;
        });
    }

    void Start(std::string_view name) override { StartWithDependencies(name, 0); }

    void Stop(std::string_view name, milliseconds wait) override {
        CheckName(name);
        if (!Query(name)) throw Missing(name);
        auto id = ReadPid(name);
        if (!id) return;
        UniqueFd pidfd(PidfdOpen(id->pid));
        // Checked after the pidfd is open, so the pid cannot be reused in between.
        if (!pidfd.Valid() || !SameProcess(*id)) {
            RemovePid(name);
            return;
        }
        PidfdSignal(pidfd.Get(), SIGTERM);
        if (!WaitExit(pidfd.Get(), wait)) {
            PidfdSignal(pidfd.Get(), SIGKILL);
            if (!WaitExit(pidfd.Get(), milliseconds(5000))) {
                throw SetupError("Nie zatrzymano usługi " + Quoted(name) + ".");
            }
        }
        RemovePid(name);
    }

    ServiceStatus Status(std::string_view name) override {
        CheckName(name);
        if (!Query(name)) throw Missing(name);
        auto id = ReadPid(name);
        if (!id || !SameProcess(*id)) return {};
        return {ServiceState::Running, id->pid};
    }

    void Delete(std::string_view name) override {
        if (Status(name).state == ServiceState::Running) {
            throw SetupError("Nie usunięto uruchomionej usługi " + Quoted(name) + ".");
        }
        std::error_code ec;
        fs::remove_all(ServiceFolder(name), ec);
        if (ec) throw SetupError("Nie usunięto usługi " + Quoted(name) + ": " + ec.message());
    }

    std::vector<std::string> List() override {
        std::vector<std::string> names;
        std::error_code ec;
        if (!fs::is_directory(folder_, ec)) return names;
        CheckFolderOwner();
        for (const auto& entry : fs::directory_iterator(folder_, ec)) {
            if (entry.is_directory() && !entry.is_symlink()) names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path LogPath(std::string_view name) override {
        CheckName(name);
        return ServiceFolder(name) / "service.log";
    }

private:
    static SetupError Missing(std::string_view name) {
        return SetupError("Usługa " + Quoted(name) + " nie istnieje.");
    }

    fs::path ServiceFolder(std::string_view name) const { return folder_ / std::string(name); }

    void EnsureFolder() {
        CreateDirectoriesNoLinks(folder_, 0700);
        CheckFolderOwner();
    }

    // Records that someone else could write would let them choose what runs.
    void CheckFolderOwner() {
        struct stat st{};
        if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 022) != 0) {
            throw SetupError("Zapisy usług w " + Quoted(folder_.string()) + " nie należą wyłącznie do instalatora.");
        }
    }

    template <class Edit>
    void Change(std::string_view name, const Edit& edit) {
        auto config = Query(name);
        if (!config) throw Missing(name);
        edit(*config);
        WriteFileAtomic(ServiceFolder(name) / "service.json", WriteJson(ConfigToJson(*config)));
    }

    std::optional<std::string> ReadRecord(const fs::path& file) {
        std::error_code ec;
        if (!fs::is_directory(folder_, ec)) return std::nullopt;
        CheckFolderOwner();
        return ReadFileLimited(file, kMaxRecordBytes);
    }

    std::optional<ProcessIdentity> ReadPid(std::string_view name) {
        auto text = ReadRecord(ServiceFolder(name) / "pid.json");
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

    void RemovePid(std::string_view name) {
        std::error_code ec;
        fs::remove(ServiceFolder(name) / "pid.json", ec);
    }

    void StartWithDependencies(std::string_view name, int depth) {
        if (depth > 16) throw SetupError("Zależności usługi " + Quoted(name) + " tworzą cykl.");
        auto config = Query(name);
        if (!config) throw Missing(name);
        for (const auto& dependency : config->dependencies) StartWithDependencies(dependency, depth + 1);
        if (Status(name).state == ServiceState::Running) return;
        Launch(*config);
    }

    void Launch(const ServiceConfig& config) {
        auto args = SplitWindowsCommandLine(config.binaryPath);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const auto& [key, value] : config.environment) env.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        fs::path log = LogPath(config.name);
        UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        UniqueFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        int pidPipe[2], execPipe[2];
        if (!logFd.Valid() || !nullFd.Valid() || ::pipe2(pidPipe, O_CLOEXEC) != 0) {
            throw StartFailure(config.name, errno);
        }
        UniqueFd pidRead(pidPipe[0]), pidWrite(pidPipe[1]);
        if (::pipe2(execPipe, O_CLOEXEC) != 0) throw StartFailure(config.name, errno);
        UniqueFd execRead(execPipe[0]), execWrite(execPipe[1]);

        // Double fork: the service is never our child, so it outlives the
        // worker and is never reaped by us; its own session keeps it off any terminal.
        pid_t middle = ::fork();
        if (middle < 0) throw StartFailure(config.name, errno);
        if (middle == 0) {
            pid_t service = ::fork();
            if (service == 0) {
                ::setsid();
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
                if (::dup2(nullFd.Get(), 0) < 0 || ::dup2(logFd.Get(), 1) < 0 || ::dup2(logFd.Get(), 2) < 0 ||
                    ::chdir("/") != 0) {
                    int error = errno;
                    [[maybe_unused]] auto w = ::write(execWrite.Get(), &error, sizeof error);
                    ::_exit(127);
                }
                ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
                ::execve(argv[0], argv.data(), envp.data());
                int error = errno;
                [[maybe_unused]] auto w = ::write(execWrite.Get(), &error, sizeof error);
                ::_exit(127);
            }
            int sent = service;
            [[maybe_unused]] auto w = ::write(pidWrite.Get(), &sent, sizeof sent);
            ::_exit(service < 0 ? 1 : 0);
        }
        pidWrite.Close();
        execWrite.Close();
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        int pid = -1;
        if (::read(pidRead.Get(), &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid) || pid <= 0) {
            throw StartFailure(config.name, EAGAIN);
        }
        int execError = 0;
        ssize_t got;
        while ((got = ::read(execRead.Get(), &execError, sizeof execError)) < 0 && errno == EINTR) {
        }
        if (got == static_cast<ssize_t>(sizeof execError)) throw StartFailure(config.name, execError);

        // The record names the process we started; when it has already
        // ended (or forked away and exited) the service is simply stopped.
        auto start = LiveStartTime(pid);
        if (!start) return;
        Json record = Json::object();
        record["pid"] = pid;
        record["start_time"] = *start;
        record["boot_id"] = BootId();
        record["exe"] = ExeOf(pid);
        WriteFileAtomic(ServiceFolder(config.name) / "pid.json", WriteJson(record));
    }

    static SetupError StartFailure(std::string_view name, int error) {
        return SetupError("Nie uruchomiono usługi " + Quoted(name) + ": " + std::strerror(error));
    }

    fs::path folder_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewLinuxServiceManager(const fs::path& folder) {
    return std::make_unique<LinuxServiceManager>(folder);
}

fs::path SystemServiceRecordFolder() { return GetKnownFolders().programData / "KorvaneServices"; }

std::unique_ptr<ServiceManager> NewSystemServiceManager() {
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
