#pragma once
// What the benchmark drivers share: their arguments, medians, and timed
// child processes with the peak memory the kernel accounted to them.
#include "platform/Process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

using Args = std::map<std::string, std::string>;

// "--name value" pairs from argv[first] on.
Args ParseArgs(int argc, char** argv, int first);
std::string Required(const Args& args, const std::string& name);
int IntArg(const Args& args, const std::string& name, int fallback);

double Seconds(std::chrono::steady_clock::duration duration);
double Mib(std::uint64_t kib);
double Median(std::vector<double> values);
double Largest(const std::vector<double>& values);
std::string Format(const char* format, double value);

inline constexpr std::chrono::milliseconds kNoLimit{-1};

struct Finished {
    int exitCode = -1;
    double seconds = 0;
    std::string out;
    std::string err;
    std::uint64_t peakKib = 0;  // the process and the children it waited for
};

// The exact peak of a process and of the children it waited for comes from
// the kernel's accounting, as GNU time reports it; sampling /proc misses
// what a process touches while it exits (library finalisers), so both are
// taken and the larger counts.
struct PeakProbe {
    std::optional<std::filesystem::path> timeTool;  // nothing: sampling only
    std::filesystem::path report;                   // where the time tool writes
};

// Runs the process to its end; probe null: no memory figures.
Finished RunProcess(const platform::ProcessStart& start, const PeakProbe* probe);
// Throws when the run failed, naming what ran and its error output.
void Expect(const Finished& finished, const std::string& what);
// The program's path on the PATH; throws when there is none.
std::filesystem::path Program(const char* name);

}  // namespace korvane::bench
