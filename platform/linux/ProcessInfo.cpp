#include "platform/ProcessInfo.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// The parent pid from /proc/<pid>/stat (after the command in parentheses).
std::optional<int> ParentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
    try {
        // ") S 1234 ..."
        return std::stoi(line.substr(close + 4));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SignalThroughPidfd(int pid, int parent, int signal) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    // Still the same process: its parent is the one we found it under.
    if (ParentOf(pid) == parent) ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    ::close(pidfd);
}

}  // namespace

std::optional<fs::path> ProcessImage(int pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return image;
}

std::vector<int> ProcessIds() {
    std::vector<int> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        pids.push_back(std::atoi(name.c_str()));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<unsigned> ProcessUser(int pid) {
    struct stat info{};
    if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

void LeaveSession() {
    // A process group leader cannot start a session: then it already leads
    // its own group and only the session stays shared, which setsid refuses
    // harmlessly.
    ::setsid();
}

void TerminateProcessTree(Process& process, int exitCode) {
    if (!process.Running()) return;
    // Not yet collected: its pid names it alone while we signal.
    ::kill(process.Pid(), SIGSTOP);
    std::map<int, std::vector<int>> children;
    for (int pid : ProcessIds()) {
        if (const auto parent = ParentOf(pid)) children[*parent].push_back(pid);
    }
    // Breadth first from the child; ended leaves first, so that no one is
    // handed to init (and out of our sight) before it is signalled.
    std::vector<std::pair<int, int>> tree;  // pid, parent
    std::vector<int> queue{process.Pid()};
    std::set<int> seen{process.Pid()};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        for (int child : children[queue[i]]) {
            if (!seen.insert(child).second) continue;
            tree.emplace_back(child, queue[i]);
            queue.push_back(child);
        }
    }
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) SignalThroughPidfd(it->first, it->second, SIGKILL);
    process.Terminate(exitCode);
}

}  // namespace korvane::platform
