// The window's side of a school server installation, run inside the school's
// network namespace: one installation run through the worker host exactly as
// the setup window starts it, the answer printed as one JSON line.
//
//   school_install_driver INSTALLER [KILLED_STAGES_FILE]
//
// Standard input carries {"code": ..., "auth": {...}} (secrets never ride on
// a command line), and optionally "components" (the operation selector,
// "@upgrade") and "kill_at" (the only stages the worker is killed at). With KILLED_STAGES_FILE the worker is killed (SIGKILL) as
// soon as its progress file names a stage that has started and is not yet in
// that file; the stage is appended and {"killed": stage} printed. The file is
// watched every few milliseconds (the window's 250 ms would miss the short
// stages, the registration among them).
#include "backend/uSetupOperations.h"
#include "common/Encoding.h"
#include "common/Json.h"
#include "common/SecretText.h"
#include "worker/uSetupInstallRun.h"
#include "worker/uSetupProcess.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace korvane;

namespace {

namespace fs = std::filesystem;

// Reads /proc entries of processes that may end meanwhile (the read then
// fails with ESRCH): the stream's own read turns that into "nothing".
std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

struct Worker {
    int pid = -1;
    fs::path folder;  // its work folder
};

// The worker host of this run: our descendant that runs the installation
// script (the elevation broker between us runs another script).
Worker FindWorker() {
    std::map<int, int> parents;
    std::map<int, std::string> commands;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        const std::string stat = ReadAll(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        parents[pid] = parent;
        commands[pid] = ReadAll(entry.path() / "cmdline");
    }
    const int self = getpid();
    for (const auto& [pid, command] : commands) {
        // The arguments are NUL-separated; the script is the last one.
        std::string script;
        for (std::size_t at = 0; at < command.size();) {
            const auto end = command.find('\0', at);
            script = command.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? command.size() : end + 1;
        }
        if (fs::path(script).filename() != "install.json") continue;
        for (int up = parents[pid], hops = 0; up > 1 && hops < 8; up = parents[up], ++hops) {
            if (up == self) return {pid, fs::path(script).parent_path()};
        }
    }
    return {};
}

// Kills the worker at the first started stage not in `killed`; returns the stage.
class StageKiller {
public:
    StageKiller(fs::path killedFile, std::set<std::string> only) : file_(std::move(killedFile)), only_(std::move(only)) {
        std::istringstream lines(ReadAll(file_));
        for (std::string line; std::getline(lines, line);) killed_.insert(line);
        thread_ = std::thread([this] { Watch(); });
    }
    ~StageKiller() { Stop(); }
    // The watch ends first: a worker it killed may have ended before the
    // stage was recorded here.
    std::string Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return killedAt_;
    }

private:
    void Watch() {
        using namespace std::chrono_literals;
        Worker worker;
        while (!done_) {
            if (worker.pid <= 0) {
                worker = FindWorker();
                std::this_thread::sleep_for(worker.pid > 0 ? 0ms : 20ms);
                continue;
            }
            const auto progress = TryParseJson(ReadAll(worker.folder / "progress.json"));
            if (const std::string stage = StageToKill(progress); !stage.empty()) {
                kill(worker.pid, SIGKILL);
                std::ofstream(file_, std::ios::app) << stage << "\n";
                std::lock_guard lock(mutex_);
                killedAt_ = stage;
                return;
            }
            std::this_thread::sleep_for(3ms);
        }
    }

    bool Wanted(const std::string& stage) const {
        return !stage.empty() && !killed_.count(stage) && (only_.empty() || only_.count(stage));
    }
    // The stage that has just started; else the first stage of the run's
    // steps not yet killed: a stage of a few milliseconds (or one that ran
    // beside another) may have ended between two looks, and is then killed
    // just after it rather than never.
    std::string StageToKill(const std::optional<Json>& progress) const {
        if (!progress) return {};
        if (JsonString(*progress, "status") == "START" && Wanted(JsonString(*progress, "stage"))) {
            return JsonString(*progress, "stage");
        }
        if (const auto steps = progress->find("steps"); steps != progress->end() && steps->is_object()) {
            for (const auto& [name, status] : steps->items()) {
                if (Wanted(name)) return name;
            }
        }
        return {};
    }

    fs::path file_;
    std::set<std::string> only_;
    std::set<std::string> killed_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::string killedAt_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: school_install_driver INSTALLER [KILLED_STAGES_FILE]\n";
        return 2;
    }
    SetWorkerExecutable(argv[1]);
    const fs::path killedFile = argc == 3 ? fs::path(argv[2]) : fs::path();

    std::string input((std::istreambuf_iterator<char>(std::cin)), {});
    Json secrets = Json::parse(input);
    Cleanse(input);
    InstallationRequest request;
    request.code = SecretText::Copy(JsonString(secrets, "code"));
    request.channel = "stable";
    request.components = JsonString(secrets, "components");
    request.auth = SecretText(WriteJson(secrets["auth"]));
    std::set<std::string> only;
    if (const auto stages = secrets.find("kill_at"); stages != secrets.end() && stages->is_array()) {
        for (const auto& stage : *stages) only.insert(stage.get<std::string>());
    }
    CleanseJson(secrets);

    std::optional<StageKiller> killer;
    if (!killedFile.empty()) killer.emplace(killedFile, only);

    Json out = Json::object();
    try {
        InstallAnswer answer = RunInstallationWorker(request, {});
        if (answer.result.Ok()) {
            out["ok"] = true;
            out["result"] = answer.result.Value();
        } else {
            const auto& failure = answer.result.Error();
            out["ok"] = false;
            out["error"] = failure.message;
            out["retry_state"] = failure.retryState;
            out["api_code"] = failure.apiCode;
        }
        out["log_path"] = answer.logPath;
    } catch (const std::exception& error) {
        out["ok"] = false;
        out["error"] = error.what();
    }
    if (killer) {
        const std::string killedAt = killer->Stop();
        if (!killedAt.empty()) out["killed"] = killedAt;
    }
    std::cout << WriteJson(out) << std::endl;
    return 0;
}
