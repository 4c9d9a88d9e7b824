// bench_downloads: whole-process timings of the engine's download path
// against the standard tools, on the reference central platform.
//
//   bench_downloads save --file REL --size N --sha256 HEX --cache DIR
//       One verified save through the engine in this process; prints a JSON
//       line with its time, the body bytes that arrived, the peak memory of
//       this process and of the HTTP worker it started, and the failure of a
//       save that broke off (exit code 1).
//   bench_downloads run --file REL --size N --sha256 HEX --small REL --work DIR
//                       [--reps 3] [--gets 100] [--get-rounds 3] [--json FILE]
//                       [--alt-worker EXE]
//       Both comparisons: the save (a "save" child) against curl -o followed
//       by sha256sum, and --gets small downloads through the HTTP worker
//       against as many curl processes, the two sides taking turns request
//       by request. Prints a table of medians.
//       --alt-worker times the small downloads through another executable
//       with the HTTP worker run mode as well (diagnosis).
//
// KORVANE_SETUP_HTTP_EXE names the installer executable that carries the
// requests; KORVANE_NET_CONFIG routes the central host names to the platform
// and names the trusted authority, for the worker and for curl alike.
#include "bench/BenchRun.h"
#include "bench/EngineRuns.h"
#include "bench/PeakMemory.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "net/uCentralConfig.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// stoull throws on a size that is not a number, which main turns into exit code 1.
PackageRef PackageArgs(const Args& args) {
    return {Required(args, "file"), std::stoull(Required(args, "size")), Required(args, "sha256")};
}

// ---- save ----------------------------------------------------------------

int Save(const Args& args) {
    const PackageRef package = PackageArgs(args);
    // Watches this process and each child it starts, the HTTP worker among them, from before the
    // save, so the worker's high-water mark is caught however short it lives.
    MemoryWatch watch(0, true);
    const auto started = Clock::now();
    std::uint64_t received = 0;
    fs::path saved;
    std::string failure;
    try {
        // Exceptions other than SetupError pass to main, which prints them and exits 1 without a
        // JSON line.
        saved = SaveThroughEngine(package, Required(args, "cache"), &received);
    } catch (const SetupError& error) {
        // A save that breaks off (the resume comparison cuts it) still
        // reports what arrived.
        failure = error.what();
    }
    // The time is taken before Stop, so the watcher's last sample and join stay outside it.
    const double seconds = Seconds(Clock::now() - started);
    const MemoryPeaks peaks = watch.Stop();
    const Json line{{"seconds", seconds},
                    {"received_bytes", received},
                    {"error", failure},
                    {"engine_peak_kib", peaks.processKib},
                    {"worker_peak_kib", peaks.childrenKib},
                    {"tree_peak_kib", peaks.treeKib},
                    {"engine_anon_kib", peaks.processAnonKib},
                    {"worker_anon_kib", peaks.childrenAnonKib},
                    {"path", saved.string()}};
    std::cout << WriteJson(line) << std::endl;
    // A save that broke off still prints its line but exits 1.
    return failure.empty() ? 0 : 1;
}

// ---- run -----------------------------------------------------------------

class Comparison {
public:
    explicit Comparison(const Args& args)
        : package_(PackageArgs(args)), small_(Required(args, "small")), work_(fs::absolute(Required(args, "work"))),
          curl_(Program("curl")), sha256sum_(Program("sha256sum")) {
        // probe_ holds /usr/bin/time and a report file in the work folder; RunProcess takes it to
        // fill in each child's peakKib.
        probe_.timeTool = platform::FindProgram("/usr/bin/time");
        probe_.report = work_ / "maxrss.txt";
        const net::NetConfig config = net::LoadNetConfig();
        // Each connectTo entry becomes a --connect-to pair and the CA file a --cacert pair, so
        // curl reaches the same hosts with the same authority as the worker.
        for (const std::string& entry : config.connectTo) curlRouting_.insert(curlRouting_.end(), {"--connect-to", entry});
        if (!config.caFile.empty()) curlRouting_.insert(curlRouting_.end(), {"--cacert", config.caFile});
        fs::create_directories(work_);
    }

    // One round of each side of the save comparison; memory figures are in KiB.
    struct SaveRound {
        double engineSeconds = 0;   // the whole "save" process
        double engineInside = 0;    // the save call alone
        std::uint64_t enginePeakKib = 0;
        std::uint64_t workerPeakKib = 0;
        std::uint64_t treePeakKib = 0;
        std::uint64_t engineAnonKib = 0;
        std::uint64_t workerAnonKib = 0;
        double curlSeconds = 0;
        double sha256sumSeconds = 0;
        double toolsSeconds = 0;    // curl start to sha256sum end
        std::uint64_t curlPeakKib = 0;
        std::uint64_t sha256sumPeakKib = 0;
    };

    // The save runs as a child of this same executable, so its time includes process start and the
    // worker; the cache is emptied before and after, so each round downloads the whole package.
    void SaveByEngine(SaveRound& round) {
        const fs::path cache = work_ / "cache";
        fs::remove_all(cache);
        platform::ProcessStart start;
        start.program = platform::SelfExecutable();
        start.args = {"save",   "--file",   package_.file,   "--size", std::to_string(package_.size),
                      "--sha256", package_.sha256, "--cache", cache.string()};
        start.pipeStdout = true;
        start.pipeStderr = true;
        const Finished finished = RunProcess(start, &probe_);
        Expect(finished, "The engine save");
        const auto line = TryParseJson(finished.out);
        // The child's whole stdout must be one JSON object; anything else, such as extra output,
        // stops the run.
        if (!line || !line->is_object()) throw SetupError("The engine save printed no result: " + finished.out);
        round.engineSeconds = finished.seconds;
        round.engineInside = (*line)["seconds"].get<double>();
        round.enginePeakKib = (*line)["engine_peak_kib"].get<std::uint64_t>();
        round.workerPeakKib = (*line)["worker_peak_kib"].get<std::uint64_t>();
        // The accounted peak of the save and its worker together is the
        // larger of the two; the engine's own is far below the worker's.
        if (finished.peakKib > round.enginePeakKib) round.workerPeakKib = std::max(round.workerPeakKib, finished.peakKib);
        round.treePeakKib = (*line)["tree_peak_kib"].get<std::uint64_t>();
        round.engineAnonKib = (*line)["engine_anon_kib"].get<std::uint64_t>();
        round.workerAnonKib = (*line)["worker_anon_kib"].get<std::uint64_t>();
        fs::remove_all(cache);
    }

    void SaveByTools(SaveRound& round) {
        // curl writes into a folder of its own, under the package's file name, cleared before and
        // after the round.
        const fs::path target = work_ / "curl" / fs::path(package_.file).filename();
        fs::remove_all(target.parent_path());
        fs::create_directories(target.parent_path());

        platform::ProcessStart curl;
        curl.program = curl_;
        // --fail turns an HTTP error status into a nonzero exit, which Expect rejects.
        curl.args = {"-sS", "--fail", "-o", target.string()};
        curl.args.insert(curl.args.end(), curlRouting_.begin(), curlRouting_.end());
        curl.args.push_back(PackageUrl(package_.file));
        curl.pipeStderr = true;
        const Finished fetched = RunProcess(curl, &probe_);
        Expect(fetched, "curl");

        platform::ProcessStart hash;
        hash.program = sha256sum_;
        hash.args = {target.string()};
        hash.pipeStdout = true;
        hash.pipeStderr = true;
        const Finished hashed = RunProcess(hash, &probe_);
        Expect(hashed, "sha256sum");
        // sha256sum prints the hex digest first, so a prefix match compares it with the expected
        // hash, letter case included.
        if (!hashed.out.starts_with(package_.sha256)) throw SetupError("sha256sum disagrees: " + hashed.out);

        round.curlSeconds = fetched.seconds;
        round.sha256sumSeconds = hashed.seconds;
        // The two process times are added, so the moment between curl's end and sha256sum's start
        // is not counted.
        round.toolsSeconds = fetched.seconds + hashed.seconds;
        round.curlPeakKib = fetched.peakKib;
        round.sha256sumPeakKib = hashed.peakKib;
        fs::remove_all(target.parent_path());
    }

    // Alternating which side goes first keeps a slow phase of the shared
    // machine from landing on one side only.
    std::vector<SaveRound> Saves(int warmups, int reps) {
        // The warm-up rounds run both sides and discard the results, so first-run caching does not
        // fall on a timed round.
        for (int i = 0; i < warmups; ++i) {
            SaveRound ignored;
            SaveByEngine(ignored);
            SaveByTools(ignored);
        }
        std::vector<SaveRound> rounds(static_cast<std::size_t>(reps));
        for (int i = 0; i < reps; ++i) {
            auto& round = rounds[static_cast<std::size_t>(i)];
            // Even rounds start with the engine, odd rounds with the tools.
            if (i % 2 == 0) {
                SaveByEngine(round);
                SaveByTools(round);
            } else {
                SaveByTools(round);
                SaveByEngine(round);
            }
            std::fprintf(stderr, "  save round %d: engine %.2f s (inside %.2f s), curl %.2f s + sha256sum %.2f s\n",
                         i + 1, round.engineSeconds, round.engineInside, round.curlSeconds, round.sha256sumSeconds);
        }
        return rounds;
    }

    platform::ProcessStart CurlGet() const {
        platform::ProcessStart curl;
        curl.program = curl_;
        // The small file goes to /dev/null; only the time counts.
        curl.args = {"-sS", "--fail", "-o", "/dev/null"};
        curl.args.insert(curl.args.end(), curlRouting_.begin(), curlRouting_.end());
        curl.args.push_back(PackageUrl(small_));
        curl.pipeStderr = true;
        return curl;
    }

    struct GetRound {
        double engineSeconds = 0;
        double curlSeconds = 0;
        double altSeconds = 0;  // through the other worker, when one is given
    };

    // One round: count requests on each side, taken in turns (worker, curl,
    // then curl, worker, ...), each side's times summed. A busy moment of the
    // shared machine then falls on both sides alike instead of on one
    // side's whole block.
    GetRound GetsInTurns(int count, EngineGets& engine, EngineGets* alt) {
        const platform::ProcessStart curl = CurlGet();
        GetRound round;
        auto timeEngine = [](EngineGets& gets) {
            const auto started = Clock::now();
            // A download with no bytes throws, so a broken worker cannot pass for a fast one.
            if (gets.Once() == 0) throw SetupError("The small download brought no bytes.");
            return Seconds(Clock::now() - started);
        };
        auto timeCurl = [&] {
            const auto started = Clock::now();
            // With no probe, curl is timed from here, its process start included.
            Expect(RunProcess(curl, nullptr), "curl");
            return Seconds(Clock::now() - started);
        };
        for (int i = 0; i < count; ++i) {
            if (i % 2 == 0) {
                round.engineSeconds += timeEngine(engine);
                round.curlSeconds += timeCurl();
                if (alt != nullptr) round.altSeconds += timeEngine(*alt);
            } else {
                // The alternate worker takes the last turn of even requests and the first of odd
                // ones, so its position alternates as well.
                if (alt != nullptr) round.altSeconds += timeEngine(*alt);
                round.curlSeconds += timeCurl();
                round.engineSeconds += timeEngine(engine);
            }
        }
        return round;
    }

    std::vector<GetRound> Gets(int count, int rounds, const fs::path& altWorker) {
        // Both EngineGets are built once, before the warm-up, so setting up their transports falls
        // outside every timed request.
        EngineGets engine(small_);
        std::optional<EngineGets> alt;
        if (!altWorker.empty()) alt.emplace(small_, altWorker);
        // Five requests per side warm up both transports and curl; their times are dropped.
        GetsInTurns(5, engine, alt ? &*alt : nullptr);  // warm-up
        std::vector<GetRound> results;
        for (int i = 0; i < rounds; ++i) {
            const GetRound round = GetsInTurns(count, engine, alt ? &*alt : nullptr);
            results.push_back(round);
            std::fprintf(stderr, "  %d GETs round %d: http worker %.2f s, curl %.2f s (%.2f)%s\n", count, i + 1,
                         round.engineSeconds, round.curlSeconds, round.engineSeconds / round.curlSeconds,
                         altWorker.empty() ? "" : (", alt worker " + Format("%.2f", round.altSeconds) + " s").c_str());
        }
        return results;
    }

private:
    PackageRef package_;
    std::string small_;
    fs::path work_;
    fs::path curl_;
    fs::path sha256sum_;
    std::vector<std::string> curlRouting_;
    PeakProbe probe_;
};

// Reads one member of each round through a pointer to member and converts it to double, so second
// counts and KiB figures go through the same Median and Largest.
template <typename Round, typename Field>
std::vector<double> Column(const std::vector<Round>& rounds, Field field) {
    std::vector<double> values;
    for (const auto& round : rounds) values.push_back(static_cast<double>(round.*field));
    return values;
}

void Row(const char* label, const std::string& engine, const std::string& tools, const std::string& ratio,
         const std::string& aim) {
    // Fixed column widths line up the label, both sides, the ratio and the aim.
    std::printf("%-34s %14s %20s %8s  %s\n", label, engine.c_str(), tools.c_str(), ratio.c_str(), aim.c_str());
}

int Run(const Args& args) {
    Comparison comparison(args);
    const int reps = IntArg(args, "reps", 3);
    const int gets = IntArg(args, "gets", 100);
    const int getRounds = IntArg(args, "get-rounds", 3);
    const fs::path altWorker = args.contains("alt-worker") ? fs::path(args.at("alt-worker")) : fs::path();
    // The size is parsed again here for the header and the summary; PackageArgs already rejected a
    // bad value.
    const std::uint64_t size = std::stoull(Required(args, "size"));
    const double sizeMib = static_cast<double>(size) / (1024.0 * 1024.0);

    std::vector<Comparison::SaveRound> saves;
    // reps 0 skips the saves, and gets or get-rounds 0 skip the small downloads; only the parts
    // that ran are printed and written.
    if (reps > 0) {
        std::fprintf(stderr, "Saving a %.0f MiB package, %d rounds after a warm-up...\n", sizeMib, reps);
        saves = comparison.Saves(1, reps);
    }
    std::vector<Comparison::GetRound> getRuns;
    if (gets > 0 && getRounds > 0) {
        std::fprintf(stderr, "%d small GETs, %d rounds after a warm-up...\n", gets, getRounds);
        getRuns = comparison.Gets(gets, getRounds, altWorker);
    }

    Json summary = Json::object();
    std::printf("\n");
    Row("", "engine", "standard tools", "ratio", "aim");
    if (!saves.empty()) {
        using S = Comparison::SaveRound;
        const double engine = Median(Column(saves, &S::engineSeconds));
        const double inside = Median(Column(saves, &S::engineInside));
        const double tools = Median(Column(saves, &S::toolsSeconds));
        const double curl = Median(Column(saves, &S::curlSeconds));
        const double sha = Median(Column(saves, &S::sha256sumSeconds));
        // Times take the median of the rounds while memory takes the largest, so one heavy round
        // sets the reported peak.
        const double enginePeak = Largest(Column(saves, &S::enginePeakKib));
        const double workerPeak = Largest(Column(saves, &S::workerPeakKib));
        const double treePeak = Largest(Column(saves, &S::treePeakKib));
        const double engineAnon = Largest(Column(saves, &S::engineAnonKib));
        const double workerAnon = Largest(Column(saves, &S::workerAnonKib));
        const double curlPeak = Largest(Column(saves, &S::curlPeakKib));
        const double shaPeak = Largest(Column(saves, &S::sha256sumPeakKib));
        Row(("save " + Format("%.0f", sizeMib) + " MiB, median s").c_str(), Format("%.2f", engine),
            Format("%.2f", tools) + " (" + Format("%.2f", curl) + "+" + Format("%.2f", sha) + ")",
            Format("%.2f", engine / tools), "<= 1.00");
        Row("  save call alone, median s", Format("%.2f", inside), "", Format("%.2f", inside / tools), "");
        Row("  peak RSS engine process, MiB", Format("%.1f", Mib(enginePeak)), "curl " + Format("%.1f", Mib(curlPeak)),
            "", "< 32");
        Row("  peak RSS http worker, MiB", Format("%.1f", Mib(workerPeak)),
            "sha256sum " + Format("%.1f", Mib(shaPeak)), "", "< 32");
        // Sampled at one moment, and the sum of the two peaks (an upper bound).
        Row("  peak RSS both: at once / sum, MiB",
            Format("%.1f", Mib(treePeak)) + " / " + Format("%.1f", Mib(enginePeak + workerPeak)), "", "", "< 32");
        Row("  of it private: engine, worker", Format("%.1f", Mib(engineAnon)) + ", " + Format("%.1f", Mib(workerAnon)),
            "", "", "");
        summary["save"] = {{"size_bytes", size},
                           {"rounds", reps},
                           {"engine_seconds", engine},
                           {"engine_save_call_seconds", inside},
                           {"curl_seconds", curl},
                           {"sha256sum_seconds", sha},
                           {"tools_seconds", tools},
                           {"ratio", engine / tools},
                           {"engine_peak_kib", enginePeak},
                           {"worker_peak_kib", workerPeak},
                           {"tree_peak_kib", treePeak},
                           {"sum_of_peaks_kib", enginePeak + workerPeak},
                           {"engine_anon_kib", engineAnon},
                           {"worker_anon_kib", workerAnon},
                           {"curl_peak_kib", curlPeak},
                           {"sha256sum_peak_kib", shaPeak}};
    }
    if (!getRuns.empty()) {
        using G = Comparison::GetRound;
        const double engine = Median(Column(getRuns, &G::engineSeconds));
        const double curl = Median(Column(getRuns, &G::curlSeconds));
        std::vector<double> ratios;
        // Each round's ratio is taken before the median, which differs from the ratio of medians
        // when rounds vary; e.g. rounds (2,1), (3,3), (4,2) give 3/2 = 1.5 by medians but a median
        // ratio of 2.
        for (const G& round : getRuns) ratios.push_back(round.engineSeconds / round.curlSeconds);
        const double roundRatio = Median(ratios);
        Row((std::to_string(gets) + " small GETs, median s").c_str(), Format("%.2f", engine), Format("%.2f", curl),
            Format("%.2f", engine / curl), "<= 1.00");
        Row("  median of the rounds' ratios", "", "", Format("%.2f", roundRatio), "<= 1.00");
        // Median seconds of a round divided by its request count, in milliseconds.
        Row("  per request, ms", Format("%.1f", engine * 1000 / gets), Format("%.1f", curl * 1000 / gets), "", "");
        summary["gets"] = {{"count", gets},
                           {"rounds", getRounds},
                           {"http_worker_seconds", engine},
                           {"curl_seconds", curl},
                           {"ratio", engine / curl},
                           {"round_ratios", ratios},
                           {"median_round_ratio", roundRatio}};
        if (!altWorker.empty()) {
            const double alt = Median(Column(getRuns, &G::altSeconds));
            Row("  through --alt-worker, median s", Format("%.2f", alt), Format("%.2f", curl),
                Format("%.2f", alt / curl), "");
            summary["gets"]["alt_worker"] = altWorker.string();
            summary["gets"]["alt_worker_seconds"] = alt;
            summary["gets"]["alt_ratio"] = alt / curl;
        }
    }
    if (auto json = args.find("json"); json != args.end()) {
        // The summary file is written only when --json is given, in one atomic write.
        platform::WriteFileAtomic(json->second, WriteJson(summary) + "\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The first argument picks the mode, and option parsing starts at argv[2].
        const std::string command = argc > 1 ? argv[1] : "";
        const Args args = ParseArgs(argc, argv, 2);
        if (command == "save") return Save(args);
        if (command == "run") return Run(args);
        std::cerr << "usage: bench_downloads save|run --file REL --size N --sha256 HEX ...\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "bench_downloads: " << error.what() << "\n";
        return 1;
    }
}
