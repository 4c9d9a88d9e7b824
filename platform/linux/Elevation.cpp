#include "platform/Elevation.h"

#include "common/Errors.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// pkexec ends with 126 (dialog dismissed) or 127 (not authorised); either way
// the person sees this one sentence.
constexpr const char* kNoConsent = "Nie uzyskano zgody administratora.";
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr std::size_t kCommLength = 15;  // TASK_COMM_LEN - 1

struct TaskState {
    char state = '?';
    std::string comm;
};

// /proc/<pid>/stat: "pid (comm) state ..."; comm may itself hold ')' so the
// last one closes it. Readable for a zombie too, which keeps its last comm.
// A task reaped between open and read fails the read with ESRCH; getline
// turns that into a failed stream (an istreambuf_iterator would throw).
std::optional<TaskState> ReadTaskState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size()) {
        return std::nullopt;
    }
    return TaskState{text[close + 2], text.substr(open + 1, close - open - 1)};
}

std::string CommOf(const fs::path& program) { return program.filename().string().substr(0, kCommLength); }

bool SameFile(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

class PlainElevator final : public Elevator {
public:
    Process StartElevated(const ProcessStart& start) override { return Process::Start(start); }
};

class PkexecElevator final : public Elevator {
public:
    explicit PkexecElevator(fs::path command) : command_(std::move(command)) {}

    Process StartElevated(const ProcessStart& start) override {
        std::optional<fs::path> target = FindProgram(start.program);
        if (!target) {
            throw SetupError("Nie uruchomiono programu " + start.program.string() + ": " + SystemErrorText(ENOENT));
        }
        const fs::path absoluteTarget = fs::absolute(*target);
        // pkexec opens the file only after the consent: a file its user can
        // change could be swapped meanwhile, and root would run the swap.
        if (::geteuid() != 0 && !OnlyRootCanChange(absoluteTarget)) {
            throw SetupError("Plik " + absoluteTarget.string() +
                             " może zmienić zwykły użytkownik, więc nie zostanie uruchomiony z uprawnieniami "
                             "administratora. Skopiuj instalator do folderu, który może zmieniać tylko "
                             "administrator, i uruchom go stamtąd.");
        }
        ProcessStart elevated = start;
        elevated.program = command_;
        elevated.args.clear();
        elevated.args.push_back(absoluteTarget.string());
        elevated.args.insert(elevated.args.end(), start.args.begin(), start.args.end());

        const std::string elevatorComm = CommOf(FindProgram(command_).value_or(command_));
        const std::string targetComm = CommOf(absoluteTarget);
        Process process = Process::Start(elevated);
        const fs::path exe = "/proc/" + std::to_string(process.Pid()) + "/exe";
        // The program runs once the elevator has executed it: the task's name
        // changed to the program's, or its executable is the program's file.
        // The name also covers a script target (its executable is the
        // interpreter) and a program that ended before we looked; the file
        // alone is not enough while the name is still the elevator's, since
        // a script elevator runs on the same interpreter a target may use.
        auto turnedInto = [&](const TaskState& task, bool alive) {
            if (targetComm == elevatorComm) return alive && SameFile(exe, absoluteTarget);
            if (task.comm == elevatorComm) return false;
            return task.comm == targetComm || (alive && SameFile(exe, absoluteTarget));
        };
        for (;;) {
            // The child is not reaped before we decide, so its pid stays ours.
            std::optional<TaskState> task = ReadTaskState(process.Pid());
            const bool alive = task && task->state != 'Z' && task->state != 'X';
            if (task && turnedInto(*task, alive)) return process;
            if (!alive) {
                process.Wait(std::chrono::milliseconds(-1));
                throw SetupError(kNoConsent);
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }

private:
    fs::path command_;
};

}  // namespace

bool IsAdministrator() { return ::geteuid() == 0; }

bool IsLocalSystem() { return ::geteuid() == 0; }

void StopActingForInvokingUser() {
    // The invoking user is known only from these (KnownFolders.cpp).
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) ::unsetenv(name);
}

std::unique_ptr<Elevator> DefaultElevator() {
    // A configured elevator is used even by root, so that the consent step
    // (accepted or declined) can be exercised on any machine; root takes it
    // only when nobody else can change it.
    if (auto configured = TrustedSeam(kElevatorSeam)) return CommandElevator(*configured);
    if (::geteuid() == 0) return std::make_unique<PlainElevator>();
    return CommandElevator(kPkexec);
}

std::optional<std::string> TrustedSeam(std::string_view name) {
    std::optional<std::string> value = NonEmptyEnvironmentValue(name);
    if (!value || ::geteuid() != 0) return value;
    const fs::path path = name == kElevatorSeam ? FindProgram(*value).value_or(fs::path(*value)) : fs::path(*value);
    if (!OnlyRootCanChange(path)) {
        throw SetupError("Proces administratora nie użyje ustawienia " + std::string(name) + "=" + *value +
                         ", bo może je zmienić zwykły użytkownik.");
    }
    return value;
}

void RefuseUntrustedSeams() {
    for (std::string_view name : {kSystemRootSeam, kNetConfigSeam, kElevatorSeam}) TrustedSeam(name);
}

std::unique_ptr<Elevator> CommandElevator(fs::path command) {
    return std::make_unique<PkexecElevator>(std::move(command));
}

}  // namespace korvane::platform
