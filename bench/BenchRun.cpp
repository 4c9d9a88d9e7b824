/*
 * Helpers shared by the benchmark drivers: argument parsing, small statistics, formatting, and
 * RunProcess, which times a child to completion and measures its peak memory. When a PeakProbe
 * names a time tool, the program is launched under that tool with its report sent to a file. The
 * reported figure is combined with the MemoryWatch sample. Without a time tool only sampling is
 * used, and a null probe takes no memory figure.
 */
#include "bench/BenchRun.h"

#include "bench/PeakMemory.h"
#include "common/Errors.h"
#include "platform/Files.h"

#include <algorithm>
#include <cstdio>

namespace korvane::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputLimit = 1 << 20;

}  // namespace

Args ParseArgs(int argc, char** argv, int first) {
    Args args;
    for (int i = first; i < argc; ++i) {
        const std::string name = argv[i];
        // Each flag needs a following value. A trailing "--name" or a bare word throws, and a
        // repeated name keeps its last value.
        if (!name.starts_with("--") || i + 1 >= argc) throw SetupError("Unknown argument: " + name);
        args[name.substr(2)] = argv[++i];
    }
    return args;
}

std::string Required(const Args& args, const std::string& name) {
    auto it = args.find(name);
    if (it == args.end()) throw SetupError("Missing --" + name);
    return it->second;
}

int IntArg(const Args& args, const std::string& name, int fallback) {
    auto it = args.find(name);
    // std::stoi throws on a non-numeric value and reads a leading number such as "5x" as 5.
    return it == args.end() ? fallback : std::stoi(it->second);
}

double Seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }
double Mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // {3,1,2} gives 2; {4,1,3,2} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// snprintf cuts output longer than 63 characters.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double Largest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

Finished RunProcess(const platform::ProcessStart& start, const PeakProbe* probe) {
    platform::ProcessStart run = start;
    const bool accounted = probe != nullptr && probe->timeTool;
    if (accounted) {
        std::error_code ec;
        fs::remove(probe->report, ec);  // never a figure of an earlier run
        run.program = *probe->timeTool;
        // The command becomes "time -f %M -o <report> <program> <args...>"; GNU time's %M is the
        // maximum resident set size in KiB.
        run.args = {"-f", "%M", "-o", probe->report.string(), start.program.string()};
        run.args.insert(run.args.end(), start.args.begin(), start.args.end());
    }
    Finished finished;
    const auto started = Clock::now();
    platform::Process process = platform::Process::Start(run);
    // With the time tool in between, the watched process is the tool, whose
    // child is the program itself.
    std::optional<MemoryWatch> watch;
    // MemoryWatch is told whether it watches the tool, so that the children's figure counts, or
    // the program itself.
    if (probe != nullptr) watch.emplace(process.Pid(), accounted);
    // The output is read to its end, capped at 1 << 20, before Wait, so a child never blocks on a
    // full pipe.
    if (run.pipeStdout || run.pipeStderr) {
        platform::ProcessOutput output = process.ReadOutput(kOutputLimit, kNoLimit);
        finished.out = std::move(output.out);
        finished.err = std::move(output.err);
    }
    // A run without an exit code records -1, which Expect treats as failure.
    finished.exitCode = process.Wait(kNoLimit).value_or(-1);
    finished.seconds = Seconds(Clock::now() - started);
    if (watch) {
        const MemoryPeaks peaks = watch->Stop();
        finished.peakKib = accounted ? peaks.childrenKib : peaks.processKib;
    }
    if (accounted) {
        const auto text = platform::ReadFileLimited(probe->report, 4096);
        // Only a report that starts with a digit is parsed, so an empty or unwritten report leaves
        // the sampled figure. The larger of the two figures is kept.
        if (text && !text->empty() && (*text)[0] >= '0' && (*text)[0] <= '9') {
            finished.peakKib = std::max<std::uint64_t>(finished.peakKib, std::stoull(*text));
        }
    }
    return finished;
}

void Expect(const Finished& finished, const std::string& what) {
    // Any non-zero code fails, including the -1 recorded when no exit code was available.
    if (finished.exitCode != 0) {
        throw SetupError(what + " failed with exit code " + std::to_string(finished.exitCode) + ": " + finished.err);
    }
}

fs::path Program(const char* name) {
    auto found = platform::FindProgram(name);
    if (!found) throw SetupError(std::string("Program not found: ") + name);
    return *found;
}

}  // namespace korvane::bench
