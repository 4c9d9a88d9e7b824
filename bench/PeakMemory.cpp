/*
 * Reads per-process memory figures from the Linux /proc status files and, on a background thread,
 * keeps running maxima for one process and, if asked, for every process whose stat file names it
 * as parent. The constructor fills a heap State and starts Run, which rescans /proc for children
 * every tenth sample, samples while holding the state's mutex and sleeps on a condition variable
 * between samples. Stop sets the stopping flag, wakes the thread and joins it; the destructor
 * calls Stop if the thread is still joinable. A child once found stays in the list, and after it
 * ends its read gives nothing and it is skipped.
 */
#include "bench/PeakMemory.h"

#include "platform/Process.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::bench {

namespace {

namespace fs = std::filesystem;

// Scanning all of /proc for new children costs far more than reading two
// status files, so it runs only every few samples; a child found late has
// lost nothing of its high-water mark.
constexpr int kSamplesPerChildScan = 10;

std::string ProcDir(int pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

// "VmHWM:\t    1234 kB" -> 1234
std::uint64_t KibValue(const std::string& line) {
    const auto digits = line.find_first_of("0123456789");
    // Parsing starts at the first digit, and stoull stops at the space before "kB"; a line with no
    // digit gives 0.
    return digits == std::string::npos ? 0 : std::stoull(line.substr(digits));
}

// The parent pid from /proc/<pid>/stat ("pid (comm) state ppid ..."); the
// command name may hold spaces and parentheses, so parsing starts after the last ')'.
std::optional<int> ParentOf(const fs::path& statFile) {
    std::ifstream in(statFile);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    const auto close = text.rfind(')');
    // After ')' come a space, the state character, a space and then the ppid, so the ppid's first
    // character sits at close + 4; e.g. "12 (a b) S 7 ..." has ')' at 7 and the ppid at 11.
    if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
    // Searching from close + 2, the state character, finds the space that precedes the ppid.
    const auto ppidStart = text.find(' ', close + 2);
    if (ppidStart == std::string::npos) return std::nullopt;
    try {
        // stoi stops at the space after the ppid; a field that is not a number throws and gives
        // nothing.
        return std::stoi(text.substr(ppidStart + 1));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<int> ChildrenOf(int parent) {
    std::vector<int> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only directories named by digits alone are processes; entries such as "self" or "sys"
        // are skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // A process that ends between the listing and the read gives nullopt, which never compares
        // equal to parent.
        if (ParentOf(entry.path() / "stat") == parent) children.push_back(std::stoi(name));
    }
    return children;
}

}  // namespace

std::optional<ProcessMemory> ReadProcessMemory(int pid) {
    std::ifstream in(ProcDir(pid) + "/status");
    if (!in) return std::nullopt;
    ProcessMemory memory;
    bool seen = false;  // an ended process (a zombie) has no Vm lines
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            memory.rssKib = KibValue(line);
            seen = true;
        } else if (line.starts_with("VmHWM:")) {
            memory.peakKib = KibValue(line);
            seen = true;
        } else if (line.starts_with("RssAnon:")) {
            memory.anonKib = KibValue(line);
        }
    }
    if (!seen) return std::nullopt;
    return memory;
}

struct MemoryWatch::State {
    int pid = 0;
    int parentPid = 0;  // the pid that children name as their parent
    bool withChildren = false;
    std::chrono::milliseconds every{5};

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    MemoryPeaks peaks;
    // Per-child high-water marks keyed by pid.
    std::map<int, std::uint64_t> childPeaks;
    std::thread thread;

    void Sample(std::vector<int>& children) {
        // tree adds up the current VmRSS of this one sample, so treeKib is the largest sum seen at
        // a single moment, while the per-process peaks take the kernel's VmHWM.
        std::uint64_t tree = 0;
        if (auto own = ReadProcessMemory(pid)) {
            tree += own->rssKib;
            peaks.processKib = std::max(peaks.processKib, own->peakKib);
            peaks.processAnonKib = std::max(peaks.processAnonKib, own->anonKib);
        }
        for (int child : children) {
            if (auto memory = ReadProcessMemory(child)) {
                tree += memory->rssKib;
                auto& peak = childPeaks[child];
                peak = std::max(peak, memory->peakKib);
                peaks.childrenKib = std::max(peaks.childrenKib, peak);
                peaks.childrenAnonKib = std::max(peaks.childrenAnonKib, memory->anonKib);
            }
        }
        peaks.treeKib = std::max(peaks.treeKib, tree);
    }

    void Run() {
        std::vector<int> children;
        std::unique_lock lock(mutex);
        for (int tick = 0;; ++tick) {
            // Tick 0 scans, so children started before the watch are found at the first sample;
            // with the default 5 ms interval a later child is found within about ten samples, some
            // 50 ms.
            if (withChildren && tick % kSamplesPerChildScan == 0) {
                for (int child : ChildrenOf(parentPid)) {
                    if (std::find(children.begin(), children.end(), child) == children.end()) children.push_back(child);
                }
            }
            Sample(children);
            // The flag is checked after Sample, so the wake-up from Stop still takes one last
            // sample before the thread ends.
            if (stopping) return;
            // wait_for releases the mutex while it sleeps; the predicate returns at once when Stop
            // has already set the flag, even when its notify came before this wait began.
            wake.wait_for(lock, every, [this] { return stopping; });
        }
    }
};

MemoryWatch::MemoryWatch(int pid, bool withChildren, std::chrono::milliseconds every)
    : state_(std::make_unique<State>()) {
    state_->pid = pid;
    // Children name the real pid as their parent, not 0, so pid 0 is turned into this process's id
    // for the child scan.
    state_->parentPid = pid == 0 ? platform::CurrentProcessId() : pid;
    state_->withChildren = withChildren;
    state_->every = every;
    // The thread gets the raw State pointer; State outlives it because Stop, called by the
    // destructor at the latest, joins the thread before state_ is freed.
    state_->thread = std::thread([state = state_.get()] { state->Run(); });
}

MemoryWatch::~MemoryWatch() {
    if (state_->thread.joinable()) Stop();
}

MemoryPeaks MemoryWatch::Stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // The joinable check lets a second Stop return the peaks without joining again.
    if (state_->thread.joinable()) state_->thread.join();
    // Read after the join, when no other thread touches the peaks, so no lock is taken.
    return state_->peaks;
}

}  // namespace korvane::bench
