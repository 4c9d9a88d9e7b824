// bench_packages: the package engine's installation against unzip.
//
//   bench_packages make --work DIR [--size-mib 256] [--small 4000]
//       Writes two versions of one program package (a few thousand small
//       files and one large file, deflated) with their manifests.
//   bench_packages install --work DIR --version 1|2 --dest DIR [--expand-only 1]
//       One installation through the engine in this process (or only the
//       unpacking and checks); prints a JSON line with its time and this
//       process's peak memory.
//   bench_packages run --work DIR [--size-mib 256] [--small 4000]
//       Makes the packages when missing, then in one run: unzip -o into an
//       empty folder, the engine's unpacking alone, the first installation
//       into an empty folder and the installation over the previous version.
//       Prints a table; every step starts after a sync, so no step pays for
//       the writes of the one before.
#include "DownloadsTestSupport.h"
#include "bench/BenchRun.h"
#include "bench/PeakMemory.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "common/Sha256.h"
#include "modules/KorvaneEngine.h"
#include "modules/Packages/KorvanePackages.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/ProcessFinder.h"
#include "platform/Resources.h"

#include <zip.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace {

using namespace korvane;
using namespace korvane::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The component name, used as the manifest key, as the program's file name and as the install
// folder's name.
constexpr std::string_view kApp = "KorvaneTMS";

// Bytes that deflate to about half their size, as program files do.
std::string Content(std::uint64_t seed, std::size_t size) {
    // Only the low four bits of the state pick the letter, 'a' to 'p'. Each byte therefore carries
    // four bits of variety, which is why the output deflates to about half. The same seed always
    // gives the same bytes.
    std::string bytes(size, '\0');
    // The seed is spread into the state before the shift-and-xor steps. The added 1 keeps seed 0
    // from giving an all-zero state that would never change.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>('a' + (state & 0x0F));
    }
    return bytes;
}

fs::path Archive(const fs::path& work, int version) { return work / ("package-v" + std::to_string(version) + ".zip"); }
fs::path Manifest(const fs::path& work, int version) {
    return work / ("manifest-v" + std::to_string(version) + ".json");
}

// The program itself: an ELF carrying the release's version and build.
std::string VersionedProgram(const fs::path& work, unsigned build) {
    // The copy is a small ELF that runs and exits at once. Its name carries the build, so each
    // version gets its own file.
    const fs::path exe = work / ("program-" + std::to_string(build));
    fs::copy_file("/bin/true", exe, fs::copy_options::overwrite_existing);
    platform::ResourceTable resources;
    resources.Add("RT_VERSION", "1", platform::BuildVersionBlock({0, 9, 8, build}, {}));
    const Bytes table = resources.Serialize();
    const fs::path section = exe.string() + ".rsrc";
    platform::WriteFileAtomic(section, std::string_view(reinterpret_cast<const char*>(table.data()), table.size()));
    platform::ProcessStart objcopy;
    objcopy.program = bench::Program("objcopy");
    // The resource table goes into an extra section flagged noload and readonly, so the program
    // still loads and runs while the version block can be read back from the file.
    objcopy.args = {"--add-section", ".korvane.rsrc=" + section.string(), "--set-section-flags",
                    ".korvane.rsrc=noload,readonly", exe.string()};
    Expect(RunProcess(objcopy, nullptr), "objcopy");
    // The finished program is read back whole, up to 64 MiB, to become the archive entry's bytes.
    std::optional<std::string> bytes = platform::ReadFileLimited(exe, 64 << 20);
    if (!bytes) throw SetupError("The program copy cannot be read.");
    return *bytes;
}

void MakePackage(const fs::path& work, int version, std::uint64_t sizeMib, int smallFiles) {
    // Version 1 gets build 17 and version 2 build 18, so the two packages differ in the program's
    // version block as well as in content.
    const unsigned build = 16 + static_cast<unsigned>(version);
    const fs::path archive = Archive(work, version);
    // Removing the old archive first lets ZIP_EXCL create a fresh one instead of failing on an
    // existing file.
    fs::remove(archive);
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!zip) throw SetupError("zip_open failed: " + std::to_string(error));
    // Each buffer lives behind a unique_ptr, so its address stays fixed while the vector grows.
    std::vector<std::unique_ptr<std::string>> keep;  // libzip reads the buffers at zip_close
    Json names = Json::array();
    const auto add = [&](const std::string& name, std::string data, zip_uint32_t mode) {
        keep.push_back(std::make_unique<std::string>(std::move(data)));
        zip_source_t* source = zip_source_buffer(zip, keep.back()->data(), keep.back()->size(), 0);
        const zip_int64_t index = source ? zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        // 0100000 is the POSIX regular-file type bit. OR-ed with the permission mode and shifted
        // into the high 16 bits, it gives the external attributes that Unix unzip tools read.
        if (index < 0 || zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0 ||
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             (mode | 0100000u) << 16) != 0) {
            throw SetupError("zip_file_add failed: " + std::string(zip_strerror(zip)));
        }
        // The inventory lists every other entry but not itself. It is added last, once names is
        // complete.
        if (name != "runtime-files.json") names.push_back(name);
    };
    add(std::string(kApp) + ".exe", VersionedProgram(work, build), 0755);
    std::uint64_t smallBytes = 0;
    for (int i = 0; i < smallFiles; ++i) {
        // Sizes run from 1024 to 31743 bytes. For example, i = 1 gives 8943 and i = 4 gives 1980.
        // Averaging about 16 KiB, 4000 files come to roughly 62 MiB.
        const std::size_t size = 1024 + static_cast<std::size_t>((i * 7919) % 30720);
        smallBytes += size;
        add("lib/part" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".dat",
            Content(static_cast<std::uint64_t>(version) * 100000 + static_cast<std::uint64_t>(i), size), 0644);
    }
    const std::uint64_t total = sizeMib << 20;
    // The large file fills the package to the requested size, for example about 256 - 62 = 194 MiB
    // by default. When the small files already reach the target, it falls back to 1 MiB.
    const std::uint64_t large = total > smallBytes ? total - smallBytes : (1u << 20);
    add("res/large.pak", Content(static_cast<std::uint64_t>(version) * 7, large), 0644);
    Json inventory{{"files", names}, {"version", "0.9.8"}, {"build", build}};
    add("runtime-files.json", WriteJson(inventory), 0644);
    if (zip_close(zip) != 0) throw SetupError("zip_close failed: " + std::string(zip_strerror(zip)));

    // The manifest records the finished archive's SHA-256, size and build, so it must be written
    // after zip_close.
    Json manifest = test::MakeManifest();
    Json& entry = manifest["components"][std::string(kApp)];
    entry["sha256"] = Sha256FileHex(archive);
    entry["size"] = fs::file_size(archive);
    entry["build"] = build;
    platform::WriteFileAtomic(Manifest(work, version), WriteJson(manifest));
}

// Both versions are rebuilt with the same size and file count.
int Make(const Args& args) {
    const fs::path work = fs::absolute(Required(args, "work"));
    fs::create_directories(work);
    for (int version : {1, 2}) {
        MakePackage(work, version, static_cast<std::uint64_t>(IntArg(args, "size-mib", 256)),
                    IntArg(args, "small", 4000));
    }
    return 0;
}

int Install(const Args& args) {
    const fs::path work = fs::absolute(Required(args, "work"));
    const int version = IntArg(args, "version", 1);
    std::optional<std::string> text = platform::ReadFileLimited(Manifest(work, version), 1 << 20);
    if (!text) throw SetupError("No manifest; run make first.");
    const Json manifest = Json::parse(*text);
    // The live compatibility question is answered in memory: the figure is
    // the engine's own work, not a network round trip.
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    test::FakeCentral central;
    transport.handler = [&](const HttpRequest& request) { return central.Answer(request); };
    platform::Services services;
    services.processes = platform::NewSystemProcessFinder();
    KorvaneEngine engine(platform::SystemClock(), transport, platform::GetKnownFolders(), KorvaneEnginePaths{},
                         std::move(services));
    const fs::path dest = fs::absolute(Required(args, "dest"));
    // The clock starts after the manifest is parsed and the engine is built, so the figure covers
    // only the unpacking or installation call.
    const auto started = Clock::now();
    if (IntArg(args, "expand-only", 0) != 0) {
        ExpandKorvanePackage(manifest, kApp, Archive(work, version), dest);
    } else {
        InstallKorvanePackage(engine, manifest, kApp, Archive(work, version), dest);
    }
    const double seconds = Seconds(Clock::now() - started);
    const std::optional<ProcessMemory> memory = ReadProcessMemory(0);
    // A failed memory read reports 0 rather than failing the run.
    std::cout << WriteJson(Json{{"seconds", seconds}, {"peak_kib", memory ? memory->peakKib : 0}}) << std::endl;
    return 0;
}

class Comparison {
public:
    explicit Comparison(const Args& args) : work_(fs::absolute(Required(args, "work"))) {
        probe_.timeTool = platform::FindProgram("/usr/bin/time");
        probe_.report = work_ / "maxrss.txt";
    }

    struct Step {
        // For unzip, inside equals seconds, since it has no separate call to time.
        double seconds = 0;      // the whole process
        double inside = 0;       // the engine call alone
        double syncSeconds = 0;  // the sync right after it
        std::uint64_t peakKib = 0;
    };

    // When step is null, the sync only flushes earlier writes and its time is not recorded.
    void Sync(Step* step) {
        platform::ProcessStart sync;
        sync.program = bench::Program("sync");
        const Finished finished = RunProcess(sync, nullptr);
        Expect(finished, "sync");
        if (step) step->syncSeconds = finished.seconds;
    }

    Step Unzip(int version, const fs::path& into) {
        Sync(nullptr);
        platform::ProcessStart unzip;
        unzip.program = bench::Program("unzip");
        unzip.args = {"-o", "-q", Archive(work_, version).string(), "-d", into.string()};
        unzip.pipeStderr = true;
        const Finished finished = RunProcess(unzip, &probe_);
        Expect(finished, "unzip");
        Step step{finished.seconds, finished.seconds, 0, finished.peakKib};
        Sync(&step);
        return step;
    }

    // The engine runs as a fresh child of this same executable, using the install command, so each
    // step's peak memory is its own and not this process's.
    Step Engine(int version, const fs::path& dest, bool expandOnly) {
        Sync(nullptr);
        platform::ProcessStart start;
        start.program = platform::SelfExecutable();
        start.args = {"install", "--work", work_.string(), "--version", std::to_string(version),
                      "--dest", dest.string(), "--expand-only", expandOnly ? "1" : "0"};
        start.pipeStdout = true;
        start.pipeStderr = true;
        const Finished finished = RunProcess(start, &probe_);
        Expect(finished, "The engine installation");
        const auto line = TryParseJson(finished.out);
        if (!line || !line->is_object()) throw SetupError("The engine printed no result: " + finished.out);
        // The peak is the larger of what /usr/bin/time saw and what the child reported itself.
        Step step{finished.seconds, (*line)["seconds"].get<double>(), 0,
                  std::max(finished.peakKib, (*line)["peak_kib"].get<std::uint64_t>())};
        Sync(&step);
        return step;
    }

    const fs::path& Work() const { return work_; }

private:
    fs::path work_;
    PeakProbe probe_;
};

void Row(const std::string& what, const Comparison::Step& step, double base) {
    // The ratio is against unzip's whole-process time. It prints 0 when the base is not positive.
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.1f |\n", what.c_str(), step.seconds, step.inside,
                step.syncSeconds, base > 0 ? step.seconds / base : 0.0, Mib(step.peakKib));
}

int Run(const Args& args) {
    Comparison comparison(args);
    const fs::path work = comparison.Work();
    // Only version 2's files are checked. Make writes version 1 first, so their presence implies a
    // finished make.
    if (!fs::exists(Archive(work, 2)) || !fs::exists(Manifest(work, 2))) {
        std::fprintf(stderr, "Making the packages...\n");
        Make(args);
    }
    for (int version : {1, 2}) {
        std::fprintf(stderr, "package v%d: %.1f MiB\n", version,
                     static_cast<double>(fs::file_size(Archive(work, version))) / (1 << 20));
    }
    // The archives are read once beforehand, so every step finds them cached.
    for (int version : {1, 2}) (void)Sha256FileHex(Archive(work, version));

    const fs::path unzipped = work / "unzip-target";
    const fs::path staged = work / "expand-target";
    const fs::path installRoot = work / "ProgramFiles" / "KORVANE";
    const fs::path dest = installRoot / std::string(kApp);
    // Clearing installRoot makes the first installation start from an empty folder. It is
    // recreated but kept afterwards, unlike the two scratch folders.
    for (const fs::path& folder : {unzipped, staged, installRoot}) fs::remove_all(folder);
    fs::create_directories(installRoot);

    // The order matters: the first installation fills dest with version 1, and the next step
    // installs version 2 over it. Likewise, the last unzip overwrites the folder the first unzip
    // filled.
    const Comparison::Step unzip = comparison.Unzip(1, unzipped);
    const Comparison::Step expand = comparison.Engine(1, staged, true);
    const Comparison::Step first = comparison.Engine(1, dest, false);
    const Comparison::Step over = comparison.Engine(2, dest, false);
    const Comparison::Step unzipOver = comparison.Unzip(2, unzipped);

    std::printf("| step | whole process s | call alone s | sync after s | ratio to unzip | peak RSS MiB |\n");
    std::printf("|---|---|---|---|---|---|\n");
    Row("unzip -o into an empty folder", unzip, unzip.seconds);
    Row("engine: unpack and check only", expand, unzip.seconds);
    Row("engine: first installation", first, unzip.seconds);
    Row("engine: over the previous version", over, unzip.seconds);
    Row("unzip -o over the previous version", unzipOver, unzip.seconds);
    // This adds unzip's own sync to its time, because the engine steps already include their
    // writes. For example, unzip at 2.0 s plus a 0.5 s sync against a 5.0 s installation prints
    // 2.00.
    std::printf("\nunzip with its sync: %.2f s; first installation against it: %.2f\n",
                unzip.seconds + unzip.syncSeconds, first.seconds / (unzip.seconds + unzip.syncSeconds));
    for (const fs::path& folder : {unzipped, staged}) fs::remove_all(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        // Options are parsed from the third argument on; the first argument is the command.
        const Args args = ParseArgs(argc, argv, 2);
        if (command == "make") return Make(args);
        if (command == "install") return Install(args);
        if (command == "run") return Run(args);
        std::fprintf(stderr, "usage: bench_packages make|install|run --work DIR ...\n");
        // An unknown or missing command exits with 2, and any exception exits with 1 after
        // printing its message.
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
