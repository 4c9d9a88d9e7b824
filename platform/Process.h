#pragma once
// Child processes: started with no terminal and no inherited descriptors,
// tracked through a pidfd so a reused pid is never confused. The process must
// not ignore SIGCHLD (children would be reaped behind our back).
#include <cstddef>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform {

struct ProcessStart {
    std::filesystem::path program;  // a bare name is looked up in PATH
    std::vector<std::string> args;  // without the program itself
    std::filesystem::path directory;  // empty: inherit
    std::vector<std::pair<std::string, std::string>> setEnv;  // added or replaced
    bool pipeStdin = false;   // else /dev/null
    bool pipeStdout = false;  // else /dev/null
    bool pipeStderr = false;  // else /dev/null
    // Standard error into an in-memory file read by CapturedStderr (not with
    // pipeStderr; Start only): a process left running keeps writing there and
    // never meets a closed pipe.
    bool captureStderr = false;
};

// An account of this computer as a process started for it runs.
struct UserAccount {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;  // supplementary, the primary group among them
    std::string name;
    std::filesystem::path home;
};
// From the user database; nothing for an unknown uid.
std::optional<UserAccount> LookUpAccount(unsigned uid);

// What ReadOutput collected from the piped standard streams.
struct ProcessOutput {
    std::string out;
    std::string err;
    bool complete = false;   // both piped streams reached their end
    bool truncated = false;  // more than the limit arrived; the rest was discarded
};

class Process {
public:
    // Throws SetupError with the system's error text when the start fails.
    static Process Start(const ProcessStart& start);
    // Root only: the program runs as the account (its supplementary groups,
    // gid and uid set and checked before exec, no way back to root, no new
    // privileges), in the account's home unless start.directory names
    // another, with an environment of exactly HOME, USER, LOGNAME, PATH and
    // start.setEnv: nothing of ours reaches it.
    static Process StartAs(const ProcessStart& start, const UserAccount& account);
    // Adopts an existing child (pidfd taken at once).
    static Process Adopt(int pid);

    Process() = default;
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();  // closes descriptors; does not kill

    bool Valid() const { return pidfd_ >= 0; }
    int Pid() const { return pid_; }
    // The exit code once ended, nothing on time-out. A negative timeout waits
    // without limit. A signal-terminated child reports 128 + signal; an
    // adopted process that is not our child reports -1 (its code is not visible).
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running();
    // Ends the process (SIGKILL) and records exitCode as its result.
    void Terminate(int exitCode);
    // Asks the process to end (SIGTERM, the stand-in for closing its main
    // window). False when it had already ended.
    bool RequestClose();
    std::optional<int> ExitCode() const { return exitCode_; }

    int StdinFd() const { return stdin_; }
    int StdoutFd() const { return stdout_; }
    int StderrFd() const { return stderr_; }
    void CloseStdin();
    // Writes all of data to the piped stdin. False when the child closed its
    // end: the write never raises SIGPIPE in our process. Throws SetupError
    // on other failures. Descriptors used directly with write() are the
    // caller's business (SIGPIPE ends a process by default).
    bool WriteStdin(std::string_view data);
    // Reads what the piped stdout has, waiting at most timeout (negative:
    // without limit): the count, 0 at its end, nothing when no byte came in
    // time. Throws SetupError when reading fails.
    std::optional<std::size_t> ReadStdoutWithin(std::span<std::uint8_t> out, std::chrono::milliseconds timeout);
    // Reads the piped stdout and stderr together (no deadlock when the child
    // fills one while we wait on the other) until both end or the timeout
    // (negative: without limit) passes, keeping at most maxBytesEach of each.
    // A stream that reached its end is closed (its Fd() becomes -1).
    ProcessOutput ReadOutput(std::size_t maxBytesEach, std::chrono::milliseconds timeout);
    // What the process wrote to its captured standard error so far, at most
    // maxBytes (empty without captureStderr).
    std::string CapturedStderr(std::size_t maxBytes) const;

private:
    // A child just started, with our ends of its pipes (-1: none).
    static Process Started(int pid, const std::filesystem::path& program, int in, int out, int err);
    void Reset() noexcept;
    int pid_ = -1;
    int pidfd_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1, captured_ = -1;
    std::optional<int> exitCode_;
    std::optional<int> forcedExit_;
};

std::filesystem::path SelfExecutable();  // /proc/self/exe
// The program a bare name starts (PATH search; a name with a slash is taken
// as it is); nothing when there is no such executable file.
std::optional<std::filesystem::path> FindProgram(const std::filesystem::path& name);
int CurrentProcessId();
// The process that started this one (after it ended: whoever adopted us).
int ParentProcessId();

// A reader that goes away makes writes fail (EPIPE) instead of ending the
// process with SIGPIPE.
void IgnoreBrokenPipe();
// Pids whose executable, open files or mapped files lie under the folder
// (Restart Manager stand-in). Processes we may not inspect are skipped.
std::vector<int> ProcessesUsing(const std::filesystem::path& folder);

}  // namespace korvane::platform
