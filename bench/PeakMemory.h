#pragma once
// Peak memory of running processes, read from /proc while they run: the
// kernel's high-water mark (VmHWM) of each process and the largest sum of
// resident sizes (VmRSS) seen at one moment across a process and its
// children. Sampling misses nothing of a high-water mark that a process
// reached before its last sample; the sum is a sampled figure.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace korvane::bench {

struct ProcessMemory {
    std::uint64_t rssKib = 0;   // VmRSS
    std::uint64_t peakKib = 0;  // VmHWM
    std::uint64_t anonKib = 0;  // RssAnon: private memory, without mapped program and library files
};

// Nothing once the process has ended. pid 0: this process.
std::optional<ProcessMemory> ReadProcessMemory(int pid);

struct MemoryPeaks {
    std::uint64_t processKib = 0;   // VmHWM of the watched process
    std::uint64_t childrenKib = 0;  // the largest VmHWM among its children
    std::uint64_t treeKib = 0;      // the largest sampled sum of VmRSS of all of them
    std::uint64_t processAnonKib = 0;   // the largest sampled RssAnon of the watched process
    std::uint64_t childrenAnonKib = 0;  // the same for its children
};

// Samples one process (pid 0: this process), with its children when asked,
// on a thread of its own until Stop.
class MemoryWatch {
public:
    MemoryWatch(int pid, bool withChildren, std::chrono::milliseconds every = std::chrono::milliseconds(5));
    ~MemoryWatch();
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;

    // Takes a last sample, ends the thread and returns the peaks.
    MemoryPeaks Stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvane::bench
