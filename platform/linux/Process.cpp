/*
 * Starts, adopts, watches and ends processes on Linux, and finds which processes use a folder.
 * Start launches with posix_spawn, using pipes or a memfd for standard streams. StartAs forks,
 * drops to another account and execs, and the child reports failures over a close-on-exec status
 * pipe. Both pass the kept pipe ends to Started, which opens a pidfd that Wait, Running, Terminate
 * and RequestClose use; Wait caches the exit code. ReadOutput, WriteStdin, CapturedStderr and
 * ReadStdoutWithin move data through the kept descriptors. ProcessesUsing scans /proc for
 * executables, open descriptors and mappings under a folder.
 */
#include "platform/Process.h"

#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/PipeRead.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotStarted = "Nie uruchomiono programu ";
constexpr std::string_view kCannotWait = "Nie można czekać na proces ";

// Only builds the error; callers throw it.
SetupError StartFailure(const fs::path& program, int error) {
    return SetupError(std::string(kNotStarted) + program.string() + ": " + SystemErrorText(error));
}

// Milliseconds for poll() until the deadline; -1 without one.
int PollTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // Adding 1 rounds the truncated count up. With 1.6 ms left the cast gives 1; polling 2 ms
    // instead of 1 makes the deadline surely passed on wake, saving an extra zero-wait pass.
    return static_cast<int>(std::min<long long>(left + 1, INT_MAX));
}

std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds timeout) {
    // A negative timeout means no deadline, so polls wait without limit.
    if (timeout.count() < 0) return std::nullopt;
    return Clock::now() + timeout;
}

// One end of a pipe for the child; both ends close on exec and lie above the
// standard descriptors, so the dup2 actions cannot clobber each other.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Takes ownership of fd in both branches. If pipe2 returned 0, 1 or 2 because a standard
// descriptor was closed, that end is duplicated to 3 or above with close-on-exec and the low one
// is closed. errno from fcntl is restored after close, so MakePipe reports the duplication
// failure.
UniqueFd AboveStandard(int fd) {
    if (fd > 2) return UniqueFd(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    errno = error;
    return UniqueFd(moved);
}

Pipe MakePipe(const fs::path& program) {
    int fds[2];
    // Close-on-exec keeps these ends out of any other child spawned meanwhile; dup2 in the child
    // gives the target descriptor without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw StartFailure(program, errno);
    Pipe pipe{AboveStandard(fds[0]), AboveStandard(fds[1])};
    if (!pipe.read.Valid() || !pipe.write.Valid()) throw StartFailure(program, errno);
    return pipe;
}

// Copies the current environment minus every variable named in setEnv, then appends the setEnv
// pairs in order, so a given name overrides the inherited one. A name listed twice in setEnv
// appears twice.
std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& setEnv) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool replaced = std::any_of(setEnv.begin(), setEnv.end(), [&](const auto& item) { return item.first == name; });
        if (!replaced) result.emplace_back(text);
    }
    for (const auto& [name, value] : setEnv) result.push_back(name + "=" + value);
    return result;
}

// The pointers point into strings, so strings must stay alive and unresized while argv or envp is
// used; the trailing null ends the array as exec requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The spawn attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // A copy would destroy the same actions and attributes twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Matches root itself or a path below it at a component boundary. For root "/srv/a", "/srv/a" and
// "/srv/a/x" match but "/srv/ab" does not; root "/" matches any absolute path.
bool IsUnder(std::string_view target, const std::string& root) {
    if (root == "/") return !target.empty() && target.front() == '/';
    return target == root || (target.starts_with(root) && target.size() > root.size() && target[root.size()] == '/');
}

// nullopt when the link cannot be read, for example when the process has ended or belongs to
// another user.
std::optional<std::string> LinkTarget(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    return target.string();
}

// A mapped file's path starts at the line's first '/'; anonymous mappings have none and are
// skipped. A deleted file still matches, since " (deleted)" follows its path.
bool MapsUnder(const fs::path& mapsFile, const std::string& root) {
    std::ifstream maps(mapsFile);
    std::string line;
    while (std::getline(maps, line)) {
        auto slash = line.find('/');
        if (slash != std::string::npos && IsUnder(std::string_view(line).substr(slash), root)) return true;
    }
    return false;
}

// Checks the executable, then each open descriptor, then the mappings, stopping at the first
// match. Entries that cannot be read count as not using the folder, and an error while listing fd
// ends that scan.
bool UsesFolder(const fs::path& proc, const std::string& root) {
    if (auto exe = LinkTarget(proc / "exe"); exe && IsUnder(*exe, root)) return true;
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        if (auto target = LinkTarget(it->path()); target && IsUnder(*target, root)) return true;
    }
    return MapsUnder(proc / "maps", root);
}

}  // namespace

Process Process::Start(const ProcessStart& start) {
    auto failed = [&](int error) { return StartFailure(start.program, error); };
    std::optional<fs::path> program = FindProgram(start.program);
    if (!program) throw failed(ENOENT);
    // The working directory changes before exec, so a relative path must not.
    std::error_code ec;
    fs::path absolute = fs::absolute(*program, ec);
    if (ec) throw failed(ec.value());

    std::vector<std::string> argStrings;
    // argv[0] is the name as the caller gave it, not the resolved path.
    argStrings.push_back(start.program.string());
    argStrings.insert(argStrings.end(), start.args.begin(), start.args.end());
    std::vector<std::string> envStrings = Environment(start.setEnv);
    std::vector<char*> argv = Pointers(argStrings);
    std::vector<char*> envp = Pointers(envStrings);

    std::optional<Pipe> in, out, err;
    if (start.pipeStdin) in = MakePipe(start.program);
    if (start.pipeStdout) out = MakePipe(start.program);
    if (start.pipeStderr) err = MakePipe(start.program);
    // Pipes already made are closed by their UniqueFd members as this throw unwinds.
    if (start.pipeStderr && start.captureStderr) throw failed(EINVAL);
    UniqueFd captured;
    if (start.captureStderr) {
        // stderr goes to an in-memory file through the child's descriptor 2; CapturedStderr reads
        // it later by offset.
        captured = UniqueFd(::memfd_create("korvane-stderr", MFD_CLOEXEC));
        if (!captured.Valid()) throw failed(errno);
    }

    SpawnSetup setup;
    int rc = 0;
    // Setup continues past a failure, but only the first nonzero code is kept and thrown below.
    auto check = [&](int result) {
        if (result != 0 && rc == 0) rc = result;
    };
    // A stream that is not piped goes to /dev/null, so the child never shares our own standard
    // streams.
    if (in) check(posix_spawn_file_actions_adddup2(&setup.actions, in->read.Get(), 0));
    else check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
    if (out) check(posix_spawn_file_actions_adddup2(&setup.actions, out->write.Get(), 1));
    else check(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0));
    if (err) check(posix_spawn_file_actions_adddup2(&setup.actions, err->write.Get(), 2));
    else if (captured.Valid()) check(posix_spawn_file_actions_adddup2(&setup.actions, captured.Get(), 2));
    else check(posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0));
    if (!start.directory.empty()) check(posix_spawn_file_actions_addchdir_np(&setup.actions, start.directory.c_str()));
    // Closes every descriptor from 3 up in the child after the dup2 actions, including any of ours
    // that lack close-on-exec.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

    // A new session (no terminal), no blocked signals, and every signal at
    // its default: an ignored SIGPIPE of ours must not reach the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the
    // default set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    check(posix_spawnattr_setsigmask(&setup.attr, &none));
    check(posix_spawnattr_setsigdefault(&setup.attr, &all));
    if (rc != 0) throw failed(rc);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    rc = posix_spawn(&pid, absolute.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) throw failed(rc);

    // The parent keeps the write end of stdin and the read ends of stdout and stderr; the child's
    // ends close when the Pipe optionals go out of scope.
    Process started = Started(pid, start.program, in ? in->write.Release() : -1, out ? out->read.Release() : -1,
                              err ? err->read.Release() : -1);
    // Set after Started: if that throws, captured still owns the memfd and closes it.
    started.captured_ = captured.Release();
    return started;
}

namespace {

// Where the child of StartAs failed: reported through the status pipe.
enum class AsStep : int { Descriptors = 1, Groups, Group, User, Check, Privileges, Directory, Exec };

// errno is read into the report before write can change it. Both ints go out in one write of 8
// bytes, below PIPE_BUF, so the parent reads them together. _exit skips atexit handlers and the
// flushing of stdio buffers copied from the parent.
[[noreturn]] void FailChild(int statusFd, AsStep step) {
    const int report[2] = {static_cast<int>(step), errno};
    [[maybe_unused]] ssize_t written = ::write(statusFd, report, sizeof report);
    ::_exit(127);
}

// The final return covers values outside the enum, such as a report cut short.
std::string AsStepText(AsStep step) {
    switch (step) {
        case AsStep::Descriptors: return "przygotowanie deskryptorow";
        case AsStep::Groups: return "grupy uzytkownika";
        case AsStep::Group: return "grupa uzytkownika";
        case AsStep::User: return "konto uzytkownika";
        case AsStep::Check: return "utrata uprawnien administratora";
        case AsStep::Privileges: return "blokada nowych uprawnien";
        case AsStep::Directory: return "katalog roboczy";
        case AsStep::Exec: return "uruchomienie";
    }
    return "uruchomienie";
}

}  // namespace

// The getpwuid_r buffer starts at 16 KiB and doubles on ERANGE: 16K, 32K, and so on to 1 MiB. An
// ERANGE at 1 MiB returns nullopt.
std::optional<UserAccount> LookUpAccount(unsigned uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
        break;
    }
    UserAccount account;
    account.uid = uid;
    account.gid = static_cast<unsigned>(found->pw_gid);
    account.name = found->pw_name;
    account.home = found->pw_dir != nullptr ? found->pw_dir : "";
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        // getgrouplist returns -1 when the array is too small and sets count to the number needed;
        // the list includes the primary group.
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // A count that is not larger than the array, or that is above 65536, would not lead to
        // success on retry, so the lookup fails.
        if (count <= static_cast<int>(groups.size()) || count > 65536) return std::nullopt;
        groups.resize(static_cast<std::size_t>(count));
    }
    for (gid_t group : groups) account.groups.push_back(static_cast<unsigned>(group));
    return account;
}

// Requires root and refuses uid 0, a missing name or a relative home. The program must be an
// absolute path because no PATH search is done: execve uses argv[0] as given.
Process Process::StartAs(const ProcessStart& start, const UserAccount& account) {
    auto failed = [&](int error) { return StartFailure(start.program, error); };
    if (::geteuid() != 0) throw failed(EPERM);
    if (account.uid == 0 || account.name.empty() || account.home.empty() || !account.home.is_absolute()) {
        throw SetupError(std::string(kNotStarted) + start.program.string() + ": nieprawidlowe konto uzytkownika " +
                         account.name + ".");
    }
    if (start.program.native().find('/') == std::string::npos || !start.program.is_absolute()) throw failed(EINVAL);
    if (start.captureStderr) throw failed(EINVAL);

    std::vector<std::string> argStrings;
    argStrings.push_back(start.program.string());
    argStrings.insert(argStrings.end(), start.args.begin(), start.args.end());
    // The environment is built fresh instead of inherited. Each setEnv pair replaces any entry of
    // the same name, so setting PATH drops the fixed one.
    std::vector<std::string> envStrings = {"HOME=" + account.home.string(), "USER=" + account.name,
                                           "LOGNAME=" + account.name, "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const auto& [name, value] : start.setEnv) {
        auto same = [&](const std::string& entry) { return entry.starts_with(name + "="); };
        std::erase_if(envStrings, same);
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> argv = Pointers(argStrings);
    std::vector<char*> envp = Pointers(envStrings);
    std::vector<gid_t> groups(account.groups.begin(), account.groups.end());
    const uid_t uid = static_cast<uid_t>(account.uid);
    const gid_t gid = static_cast<gid_t>(account.gid);
    // Everything the child needs is prepared before fork, so the child only reads ready buffers;
    // the user's home is used when no directory is given.
    const std::string directory = (start.directory.empty() ? account.home : start.directory).string();

    std::optional<Pipe> in, out, err;
    if (start.pipeStdin) in = MakePipe(start.program);
    if (start.pipeStdout) out = MakePipe(start.program);
    if (start.pipeStderr) err = MakePipe(start.program);
    // The status pipe's write end closes on a successful execve, so the parent's read sees end of
    // input with nothing read; a failing child writes its report first.
    Pipe status = MakePipe(start.program);

    const pid_t pid = ::fork();
    if (pid < 0) throw failed(errno);
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        const int statusFd = status.write.Get();
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction standard{};
        standard.sa_handler = SIG_DFL;
        // Dispositions of ignored signals survive exec, so each catchable one is reset to default,
        // as Start does through its spawn attributes.
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
        }
        // The pipe ends lie above 2 and cannot be clobbered by an earlier dup2; a /dev/null
        // descriptor opened here is marked close-on-exec by the close_range call below.
        auto attach = [&](const std::optional<Pipe>& pipe, bool childReads, int target) {
            int fd = pipe ? (childReads ? pipe->read.Get() : pipe->write.Get())
                          : ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0 || ::dup2(fd, target) < 0) FailChild(statusFd, AsStep::Descriptors);
        };
        attach(in, true, 0);
        attach(out, false, 1);
        attach(err, false, 2);
        // Everything else of ours closes on exec; the status pipe already does.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) FailChild(statusFd, AsStep::Descriptors);
        // Groups and the group id must change before the user id; once the uid is dropped, the
        // process may no longer change them.
        if (::setgroups(groups.size(), groups.data()) != 0) FailChild(statusFd, AsStep::Groups);
        if (::setresgid(gid, gid, gid) != 0) FailChild(statusFd, AsStep::Group);
        if (::setresuid(uid, uid, uid) != 0) FailChild(statusFd, AsStep::User);
        uid_t ruid, euid, suid;
        gid_t rgid, egid, sgid;
        // Confirms that real, effective and saved ids all changed, not only the effective ones.
        if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != uid || euid != uid || suid != uid ||
            ::getresgid(&rgid, &egid, &sgid) != 0 || rgid != gid || egid != gid || sgid != gid) {
            FailChild(statusFd, AsStep::Check);
        }
        // If setuid(0) succeeds, root can still be regained, so this is treated as a failure and
        // reported as EPERM.
        if (::setuid(0) == 0) {
            errno = EPERM;
            FailChild(statusFd, AsStep::Check);
        }
        // After this, exec of a set-user-ID program grants no extra privileges.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) FailChild(statusFd, AsStep::Privileges);
        // As the user: a folder the user may not enter is not entered.
        if (::chdir(directory.c_str()) != 0) FailChild(statusFd, AsStep::Directory);
        ::execve(argv[0], argv.data(), envp.data());
        FailChild(statusFd, AsStep::Exec);
    }

    // Without closing our copy of the write end, the read below would never see end of input after
    // a successful exec.
    status.write.Close();
    for (std::optional<Pipe>* pipe : {&in, &out, &err}) {
        if (!*pipe) continue;
        // The parent keeps the other end only.
        if (pipe == &in) (*pipe)->read.Close();
        else (*pipe)->write.Close();
    }
    int report[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(status.read.Get(), reinterpret_cast<char*>(report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Any bytes mean the child failed before exec; waitpid reaps it after its _exit(127). A short
    // report is read with zeros in the missing part.
    if (got != 0) {
        ::waitpid(pid, nullptr, 0);
        throw SetupError(std::string(kNotStarted) + start.program.string() + " jako " + account.name + " (" +
                         AsStepText(static_cast<AsStep>(report[0])) + "): " + SystemErrorText(report[1]));
    }

    return Started(pid, start.program, in ? in->write.Release() : -1, out ? out->read.Release() : -1,
                   err ? err->read.Release() : -1);
}

Process Process::Started(int pid, const fs::path& program, int in, int out, int err) {
    Process process;
    process.pid_ = pid;
    // Ours from here: the destructor closes them on a failure below.
    process.stdin_ = in;
    process.stdout_ = out;
    process.stderr_ = err;
    // If the pidfd cannot be opened, the child is killed and reaped so none is left running; the
    // destructor of process closes the stream descriptors already stored.
    process.pidfd_ = pidfd_open(pid, 0);  // close-on-exec by definition
    if (process.pidfd_ < 0) {
        int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw StartFailure(program, error);
    }
    return process;
}

// Watches a process not started here, without pipes. Wait on a process that is not our child gets
// ECHILD and reports -1 unless Terminate set a code.
Process Process::Adopt(int pid) {
    int pidfd = pidfd_open(static_cast<pid_t>(pid), 0);
    if (pidfd < 0) throw SetupError("Nie otwarto procesu " + std::to_string(pid) + ": " + SystemErrorText(errno));
    Process process;
    process.pid_ = pid;
    process.pidfd_ = pidfd;
    return process;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

// Reset closes this object's descriptors first; other is left holding -1 and no cached codes.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Reset();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        stderr_ = std::exchange(other.stderr_, -1);
        captured_ = std::exchange(other.captured_, -1);
        exitCode_ = std::exchange(other.exitCode_, std::nullopt);
        forcedExit_ = std::exchange(other.forcedExit_, std::nullopt);
    }
    return *this;
}

Process::~Process() { Reset(); }

// Closes the descriptors only; the process is neither signalled nor reaped.
void Process::Reset() noexcept {
    for (int* fd : {&pidfd_, &stdin_, &stdout_, &stderr_, &captured_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    pid_ = -1;
    exitCode_.reset();
    forcedExit_.reset();
}

// The pidfd becomes readable once the process ends, and waitid with WNOHANG then reaps it. The
// cached code makes later calls return at once.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
    if (exitCode_) return exitCode_;
    if (pidfd_ < 0) throw SetupError("Nie można czekać na proces, który nie został uruchomiony.");
    const auto deadline = DeadlineAfter(timeout);
    for (;;) {
        pollfd entry{pidfd_, POLLIN, 0};
        int ready = ::poll(&entry, 1, PollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw SetupError(std::string(kCannotWait) + std::to_string(pid_) + ": " + SystemErrorText(errno));
        }
        if (ready > 0) {
            siginfo_t info{};
            if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
                if (errno == EINTR) continue;
                if (errno != ECHILD) {
                    throw SetupError(std::string(kCannotWait) + std::to_string(pid_) + ": " + SystemErrorText(errno));
                }
                exitCode_ = forcedExit_.value_or(-1);  // not our child: its code is not visible
                return exitCode_;
            }
            // si_pid 0 means the process is not yet waitable, so the loop polls again.
            if (info.si_pid != 0) {
                // A normal exit gives its status; death by a signal gives 128 plus the signal, so
                // SIGKILL (9) gives 137. A code set by Terminate replaces either.
                int code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
                exitCode_ = forcedExit_.value_or(code);
                return exitCode_;
            }
        }
        // With a zero timeout PollTimeout returns 0, so one pass runs before returning nullopt.
        if (deadline && Clock::now() >= *deadline) return std::nullopt;
    }
}

// Reaps the process if it has ended.
bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void Process::Terminate(int exitCode) {
    if (Wait(std::chrono::milliseconds(0))) return;  // ended on its own first: keep its code
    // ESRCH means the process is already gone, which is accepted.
    if (pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
        throw SetupError("Nie zakończono procesu " + std::to_string(pid_) + ": " + SystemErrorText(errno));
    }
    forcedExit_ = exitCode;
    // SIGKILL ends it at once unless it is stuck in the kernel; then a later
    // Wait collects it.
    Wait(std::chrono::milliseconds(5000));
}

// Sends SIGTERM without waiting. Returns false when the process has ended or no longer exists, and
// true when the signal was sent.
bool Process::RequestClose() {
    if (Wait(std::chrono::milliseconds(0))) return false;
    if (pidfd_send_signal(pidfd_, SIGTERM, nullptr, 0) != 0) {
        if (errno == ESRCH) return false;
        throw SetupError("Nie poproszono procesu " + std::to_string(pid_) + " o zamknięcie: " + SystemErrorText(errno));
    }
    return true;
}

// Closing our write end gives the child end of input.
void Process::CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

bool Process::WriteStdin(std::string_view data) {
    if (stdin_ < 0) return false;
    // SIGPIPE is blocked for this thread during the write; one raised by it is
    // taken off the pending set before the mask is restored.
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    int error = WriteAll(stdin_, data);
    // A SIGPIPE already pending before the write is not caused by it, so it is left in place.
    if (error == EPIPE && !pendingBefore) {
        timespec zero{};
        // A zero timeout takes the pending SIGPIPE without waiting.
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // EPIPE means the child closed its end, which is reported as false instead of an error.
    if (error == EPIPE) return false;
    if (error != 0) {
        throw SetupError("Nie przekazano danych do procesu " + std::to_string(pid_) + ": " + SystemErrorText(error));
    }
    return true;
}

// pread at offset text.size() reads from the start of the memfd whatever offset the child's writes
// left behind. The reads take up to 64 KiB each: maxBytes 100000 reads 65536, then 34464.
std::string Process::CapturedStderr(std::size_t maxBytes) const {
    std::string text;
    if (captured_ < 0) return text;
    char buffer[65536];
    while (text.size() < maxBytes) {
        const ssize_t got = ::pread(captured_, buffer, std::min(sizeof buffer, maxBytes - text.size()),
                                    static_cast<off_t>(text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Polls both kept pipes and closes each one at end of input or on error. complete is set only when
// both are closed; a timeout returns what was read so far. Bytes beyond maxBytesEach are still
// read and dropped, which keeps the pipes draining.
ProcessOutput Process::ReadOutput(std::size_t maxBytesEach, std::chrono::milliseconds timeout) {
    ProcessOutput output;
    const auto deadline = DeadlineAfter(timeout);
    struct Stream {
        int* fd;
        std::string* text;
    };
    Stream streams[] = {{&stdout_, &output.out}, {&stderr_, &output.err}};
    char buffer[65536];
    for (;;) {
        pollfd entries[2];
        Stream* owners[2];
        nfds_t count = 0;
        for (auto& stream : streams) {
            if (*stream.fd < 0) continue;
            entries[count] = {*stream.fd, POLLIN, 0};
            owners[count++] = &stream;
        }
        if (count == 0) {
            output.complete = true;
            return output;
        }
        int ready = ::poll(entries, count, PollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw SetupError("Nie odczytano wyjścia procesu " + std::to_string(pid_) + ": " + SystemErrorText(errno));
        }
        if (ready == 0) return output;
        for (nfds_t i = 0; i < count; ++i) {
            // POLLHUP also sets revents; the read then returns 0 and the stream closes.
            if (entries[i].revents == 0) continue;
            ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                ::close(*owners[i]->fd);
                *owners[i]->fd = -1;
                continue;
            }
            std::string& text = *owners[i]->text;
            // With maxBytesEach 10, text of 8 and 5 bytes read, 2 are kept and truncated is set.
            std::size_t keep = std::min(static_cast<std::size_t>(got), maxBytesEach - std::min(maxBytesEach, text.size()));
            text.append(buffer, keep);
            if (keep < static_cast<std::size_t>(got)) output.truncated = true;
        }
        if (deadline && Clock::now() >= *deadline) return output;
    }
}

fs::path SelfExecutable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw SetupError("Nie ustalono ścieżki własnego programu: " + SystemErrorText(ec.value()));
    return self;
}

// A name containing '/' is checked as given, relative to the working folder. Otherwise the PATH
// folders are searched in order, or a default list if PATH is unset. A match must be a regular
// file that access() finds executable.
std::optional<fs::path> FindProgram(const fs::path& name) {
    auto executable = [](const fs::path& candidate) {
        struct stat info{};
        return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.native().find('/') != std::string::npos) {
        if (executable(name)) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        auto colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;  // never the working folder
        fs::path candidate = fs::path(folder) / name;
        if (executable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::size_t> Process::ReadStdoutWithin(std::span<std::uint8_t> out,
                                                     std::chrono::milliseconds timeout) {
    return ReadPipeWithin(stdout_, out, timeout);
}

// Applies to the whole process; Start and StartAs reset SIGPIPE to default in their children.
void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

int ParentProcessId() { return static_cast<int>(::getppid()); }

std::vector<int> ProcessesUsing(const fs::path& folder) {
    std::error_code ec;
    // A canonical root compares equal to the resolved targets in /proc; on error the folder is
    // used as given.
    fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) canonical = folder;
    std::string root = canonical.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    std::vector<int> pids;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only numeric entries of /proc are processes. The calling process is not excluded.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (UsesFolder(it->path(), root)) pids.push_back(std::atoi(name.c_str()));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace korvane::platform
