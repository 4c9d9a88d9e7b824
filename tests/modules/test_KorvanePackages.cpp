/*
 * Exercises the package engine end to end on real temporary folders. A fixture builds ZIP archives
 * holding a versioned executable, extra files and a runtime-files.json inventory, then publishes
 * each with a manifest entry carrying its hash, size and build. Installs go into
 * ProgramFiles/KORVANE/KorvaneTMS. The tests cover receipts and file modes, hostile archives
 * refused without change (checked by snapshots of modes and hashes), expansion limits, an archive
 * swapped under its name, ownership checks, and crash recovery by killing a forked child at each
 * transaction step. They also cover files in use, closing running programs, and restoring
 * snapshots. Fake timing and transport make pauses and compatibility calls observable, and the
 * real process finder is used unless a test replaces it.
 */
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "PackagesTestSupport.h"
#include "backend/uSetupExchange.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "platform/Services.h"
#include "tests/support/Facility.h"

#include <atomic>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawZipEntry;

// Component name under test. The destination folder, the executable name and the expected receipt
// entries all derive from it.
constexpr std::string_view kApp = "KorvaneTMS";

// What a folder holds: every path with its permission bits and the SHA-256
// of its content, so a failed comparison prints the paths that differ with
// their hashes, never whole files.
using Snapshot = std::map<std::string, std::string>;

// Uses lstat, so a link is recorded with its own mode rather than its target's. Folders get only
// their mode, while regular files get "mode:hash". Keys are paths relative to the folder, so
// snapshots of one folder taken at different times compare directly.
Snapshot TakeSnapshot(const fs::path& folder) {
    Snapshot snapshot;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(item.path(), folder).string();
        struct stat info{};
        ::lstat(item.path().c_str(), &info);
        std::string value = std::to_string(info.st_mode);
        if (item.is_regular_file()) value += ":" + Sha256FileHex(item.path());
        snapshot[relative] = value;
    }
    return snapshot;
}

// The files of one program version, beside the inventory.
struct Version {
    // Four-part version stamped into the executable. The last number is the build, and Entries
    // also writes it as the inventory build, while the inventory version text is fixed at 0.9.8,
    // so only 0.9.8.x stays consistent.
    std::array<unsigned, 4> exe{0, 9, 8, 17};
    std::vector<std::pair<std::string, std::string>> files;
    // Program whose bytes VersionedProgram stamps with the version. A test that needs the
    // installed executable to really run sets it to /bin/sleep.
    std::string exeSource = "/bin/true";
};

class PackageEngine : public test::TempFolderTest {
protected:
    // Requests go through the fake transport to the fake central, which counts compatibility
    // calls. The engine runs on fake timing, so waits show up in timing.Pauses().
    void SetUp() override {
        TempFolderTest::SetUp();
        transport.handler = [this](const HttpRequest& request) { return central.Answer(request); };
        engine = MakeEngine(timing);
        programs = root_ / "programs";
        fs::create_directories(programs);
        installRoot = root_ / "ProgramFiles" / "KORVANE";
        destination = installRoot / std::string(kApp);
    }

    // Order matters to the tests: the executable is always entry 0, the listed files follow in
    // order (so entries[1] is a.txt for v1 and v2), and the inventory comes last. Modes 0100755
    // and 0100644 mark regular files with the usual permission bits. When no inventory is given,
    // it lists the executable and every file, with the build taken from exe[3].
    std::vector<RawZipEntry> Entries(const Version& version, std::optional<Json> inventory = std::nullopt) {
        std::vector<RawZipEntry> entries;
        entries.push_back({std::string(kApp) + ".exe", test::VersionedProgram(programs, version.exe, version.exeSource),
                           0100755});
        Json names = Json::array({std::string(kApp) + ".exe"});
        for (const auto& [name, content] : version.files) {
            entries.push_back({name, content, 0100644, true});
            names.push_back(name);
        }
        if (!inventory) inventory = Json{{"files", names}, {"version", "0.9.8"}, {"build", version.exe[3]}};
        entries.push_back({"runtime-files.json", WriteJson(*inventory)});
        return entries;
    }

    // Writes the archive and a manifest whose entry names exactly it.
    std::pair<Json, fs::path> Publish(const std::vector<RawZipEntry>& entries, int build = 17) {
        const fs::path zip = root_ / ("package-" + std::to_string(++published) + ".zip");
        const std::string bytes = test::BuildRawZip(entries);
        test::WriteAll(zip, bytes);
        Json manifest = test::MakeManifest();
        Json& entry = manifest["components"][std::string(kApp)];
        entry["sha256"] = Sha256Hex(bytes);
        entry["size"] = bytes.size();
        entry["build"] = build;
        return {manifest, zip};
    }

    // The optional callback is passed through as the hook run before installed files are replaced.
    // By default it is empty.
    Json Install(const std::pair<Json, fs::path>& package, const KorvaneBeforeReplace& before = {}) {
        return InstallKorvanePackage(*engine, package.first, kApp, package.second, destination, before);
    }

    // The message must match exactly. A non-SetupError exception escapes and fails the test.
    void ExpectRefused(const std::function<void()>& action, std::string_view message) {
        try {
            action();
            ADD_FAILURE() << "accepted, expected: " << message;
        } catch (const SetupError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }

    // From v1 to v2, a.txt and lib/shared.dll change, old.txt is dropped, new/n.txt is added, and
    // the build goes from 17 to 18.
    Version v1{{0, 9, 8, 17}, {{"a.txt", "v1-a"}, {"old.txt", "v1-old"}, {"lib/shared.dll", "v1-shared"}}};
    Version v2{{0, 9, 8, 18}, {{"a.txt", "v2-a"}, {"lib/shared.dll", "v2-shared"}, {"new/n.txt", "v2-n"}}};

    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    test::FakeCentral central;
    std::unique_ptr<KorvaneEngine> engine;

    // Uses the system process finder. workFolder stays empty unless a test needs the close
    // question served from a real folder.
    std::unique_ptr<KorvaneEngine> MakeEngine(platform::Clock& clock, fs::path workFolder = {}) {
        platform::Services services;
        services.processes = platform::NewSystemProcessFinder();
        return std::make_unique<KorvaneEngine>(clock, transport, platform::GetKnownFolders(),
                                               KorvaneEnginePaths{{}, std::move(workFolder)}, std::move(services));
    }
    fs::path programs, installRoot, destination;
    int published = 0;
};

// Reads the receipt the engine keeps at the root of an installed folder.
Json ReadReceipt(const fs::path& folder) { return *TryParseJson(test::ReadAll(folder / ".korvane-installation.json")); }

// The receipt lists the executable, the files in archive order and the inventory, but not itself.
// No transaction folder remains after success.
TEST_F(PackageEngine, InstallsAndUpdatesWithReceiptAndModes) {
    const Json result = Install(Publish(Entries(v1)));
    EXPECT_EQ(result, (Json{{"component", kApp}, {"version", "0.9.8"}, {"status", "installed"},
                            {"destination", destination.string()}}));
    Json receipt = ReadReceipt(destination);
    EXPECT_EQ(receipt["owner"], "KorvaneSETUP");
    EXPECT_EQ(receipt["build"], 17);
    EXPECT_EQ(receipt["files"], (Json{"KorvaneTMS.exe", "a.txt", "old.txt", "lib/shared.dll", "runtime-files.json"}));
    EXPECT_EQ(fs::status(destination / "KorvaneTMS.exe").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(destination / "a.txt").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_FALSE(fs::exists(destination / ".korvane-transaction"));

    // Configuration and data beside the program are never touched.
    test::WriteAll(destination / "settings.ini", "mine");
    fs::create_directories(destination / "data");
    test::WriteAll(destination / "data" / "school.db", "school");
    auto v2Package = Publish(Entries(v2), 18);
    Install(v2Package);
    EXPECT_EQ(test::ReadAll(destination / "a.txt"), "v2-a");
    EXPECT_EQ(test::ReadAll(destination / "new/n.txt"), "v2-n");
    // old.txt was listed in the v1 receipt and is absent from v2, so the update removes it.
    EXPECT_FALSE(fs::exists(destination / "old.txt"));
    EXPECT_EQ(test::ReadAll(destination / "settings.ini"), "mine");
    EXPECT_EQ(test::ReadAll(destination / "data" / "school.db"), "school");
    receipt = ReadReceipt(destination);
    EXPECT_EQ(receipt["build"], 18);
    EXPECT_EQ(receipt["sha256"], v2Package.first["components"][std::string(kApp)]["sha256"]);
    // One compatibility call is made per install, so two in total.
    EXPECT_EQ(central.compatibilityCalls, 2);
}

// The archive modes carry setuid (0106777) and setgid (0102666) with write bits for everyone. They
// are installed as 0755 and 0644, so the archive's special and group/other write bits are not
// applied. perms::mask includes the special bits in the comparison.
TEST_F(PackageEngine, SetUidAndSetGidBitsAreNeverKept) {
    std::vector<RawZipEntry> entries = Entries(v1);
    entries[0].mode = 0106777;
    entries[1].mode = 0102666;
    Install(Publish(entries));
    EXPECT_EQ(fs::status(destination / "KorvaneTMS.exe").permissions() & (fs::perms::all | fs::perms::mask),
              fs::perms(0755));
    EXPECT_EQ(fs::status(destination / "a.txt").permissions() & (fs::perms::all | fs::perms::mask), fs::perms(0644));
}

// Each hostile package is refused with its message and leaves the installed
// program exactly as it was.
TEST_F(PackageEngine, HostilePackagesAreRefusedAndChangeNothing) {
    Install(Publish(Entries(v1)));
    const Snapshot before = TakeSnapshot(destination);

    struct Case {
        const char* what;
        std::function<std::vector<RawZipEntry>()> entries;
        std::string message;
    };
    // Builds the v2 package with one extra entry at index 1, right after the executable. A case
    // twin such as A.TXT is therefore met before the genuine a.txt.
    auto with = [this](RawZipEntry extra) {
        return [this, extra] {
            Version v = v2;
            std::vector<RawZipEntry> entries = Entries(v);
            entries.insert(entries.begin() + 1, extra);
            return entries;
        };
    };
    const std::string invalid = "Nieprawidlowa sciezka w paczce.";
    const std::string name = "Niedozwolona nazwa pliku.";
    const std::string protectedPath = "Paczka probuje zastapic konfiguracje lub dane.";
    const std::string incomplete = "Niekompletna paczka programu.";
    const std::string version = "Wersja lub build programu nie zgadza sie z paczka wydania.";
    // Link entries use mode 0120777 (symbolic link), and the duplicate cases use names that
    // collide with existing ones only when case is ignored. A plain file named lib collides with
    // the folder lib of lib/shared.dll.
    std::vector<Case> cases = {
        {"parent segment", with({"../escape.txt", "x"}), invalid},
        {"parent inside", with({"lib/../../escape.txt", "x"}), invalid},
        {"dot segment", with({"./a.txt", "x"}), invalid},
        {"backslash", with({"..\\escape.txt", "x"}), invalid},
        {"drive colon", with({"C:/escape.txt", "x"}), invalid},
        {"stream colon", with({"a.txt:evil", "x"}), invalid},
        {"absolute", with({"/tmp/escape.txt", "x"}), invalid},
        {"double slash", with({"lib//x", "x"}), invalid},
        {"percent", with({"%2e%2e/escape.txt", "x"}), invalid},
        {"device", with({"con.txt", "x"}), name},
        {"device upper case in folder", with({"lib/LPT1/x.txt", "x"}), name},
        {"device mixed case", with({"Aux", "x"}), name},
        {"trailing dot", with({"name.", "x"}), name},
        {"link", with({"link.txt", "/etc/passwd", 0120777}), "Dowiazanie w ZIP."},
        {"case twin", with({"A.TXT", "x"}), "Powtorzona nazwa w ZIP."},
        {"folder case twin", with({"LIB/other.dll", "x"}), "Powtorzona nazwa w ZIP."},
        {"file where a folder is", with({"lib", "x"}), "Powtorzona nazwa w ZIP."},
        {"data", with({"data/school.db", "x"}), protectedPath},
        {"ini", with({"settings.INI", "x"}), protectedPath},
        {"private", with({"cfg/Private/key", "x"}), protectedPath},
        {"logs", with({"logs/a.txt", "x"}), protectedPath},
        {"dot file", with({".korvane-installation.json", "{}"}), protectedPath},
        {"dpapi", with({"token.dpapi", "x"}), protectedPath},
        {"lying size",
         [this] {
             // The header claims a.txt holds 4 bytes while 4 MiB follow, so the size limit is
             // triggered by the actual data, not by the header.
             std::vector<RawZipEntry> entries = Entries(v2);
             entries[1].data = std::string(4 << 20, 'z');
             entries[1].declaredSize = 4;
             return entries;
         },
         "Przekroczony limit rozpakowania."},
        {"file missing from the inventory", with({"extra.txt", "x"}), incomplete},
        {"inventory names a missing file",
         [this] {
             // The inventory lists gone.txt, which the archive lacks, and the build still matches,
             // so the only fault is the missing file.
             return Entries(v2, Json{{"files", {"KorvaneTMS.exe", "a.txt", "lib/shared.dll", "new/n.txt", "gone.txt"}},
                                     {"version", "0.9.8"},
                                     {"build", 18}});
         },
         incomplete},
        {"no program executable",
         [this] {
             // The executable is removed and the inventory rewritten to match the remaining files
             // exactly, so the only fault left is the missing program.
             std::vector<RawZipEntry> entries = Entries(v2);
             entries.erase(entries.begin());
             entries.back().data = WriteJson(
                 Json{{"files", {"a.txt", "lib/shared.dll", "new/n.txt"}}, {"version", "0.9.8"}, {"build", 18}});
             return entries;
         },
         incomplete},
        {"program of another version",
         [this] {
             // The executable says 0.9.7 while the inventory says 0.9.8, and the build still
             // matches.
             Version v = v2;
             v.exe = {0, 9, 7, 18};
             return Entries(v);
         },
         version},
        {"program of another build",
         [this] {
             // The executable's build is 19 while the inventory and the manifest say 18.
             Version v = v2;
             v.exe = {0, 9, 8, 19};
             return Entries(v, Json{{"files", {"KorvaneTMS.exe", "a.txt", "lib/shared.dll", "new/n.txt"}},
                                    {"version", "0.9.8"},
                                    {"build", 18}});
         },
         version},
        {"inventory of another build",
         [this] {
             // Here the inventory is the odd one out: it says build 17 while the executable and
             // the manifest say 18.
             return Entries(v2, Json{{"files", {"KorvaneTMS.exe", "a.txt", "lib/shared.dll", "new/n.txt"}},
                                     {"version", "0.9.8"},
                                     {"build", 17}});
         },
         version},
        {"inventory without version",
         [this] {
             // The inventory has no version field, so the version cannot be matched at all.
             return Entries(v2, Json{{"files", {"KorvaneTMS.exe", "a.txt", "lib/shared.dll", "new/n.txt"}},
                                     {"build", 18}});
         },
         version},
    };
    // A fresh package is built per case, so cases cannot affect each other through a shared
    // archive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto package = Publish(c.entries(), 18);
        ExpectRefused([&] { Install(package); }, c.message);
        EXPECT_EQ(TakeSnapshot(destination), before);
    }

    // An archive that is not the one the manifest names.
    auto package = Publish(Entries(v2), 18);
    // Appending one byte changes both the hash and the size named in the manifest.
    test::WriteAll(package.second, test::ReadAll(package.second) + "x");
    ExpectRefused([&] { Install(package); }, "Niezgodny SHA-256 lub rozmiar paczki.");
    EXPECT_EQ(TakeSnapshot(destination), before);
}

// KorvaneExpandLimits holds a byte limit and a file limit, and both are inclusive. v2 has five
// entries: the executable, three files and the inventory. Exactly goodBytes and 5 files pass,
// while goodBytes - 1 or 4 files are refused.
TEST_F(PackageEngine, BoundsCountWrittenBytesAndFiles) {
    auto expand = [&](const std::vector<RawZipEntry>& entries, KorvaneExpandLimits limits) {
        auto package = Publish(entries, 18);
        const fs::path staging = root_ / ("staging-" + std::to_string(published));
        ExpandKorvanePackage(package.first, kApp, package.second, staging, limits);
    };
    const std::string limit = "Przekroczony limit rozpakowania.";
    // Sums the data of every entry, including the executable and the inventory, because every
    // written byte counts.
    const std::uint64_t goodBytes = [&] {
        std::uint64_t total = 0;
        for (const auto& entry : Entries(v2)) total += entry.data.size();
        return total;
    }();
    EXPECT_NO_THROW(expand(Entries(v2), {goodBytes, 5}));
    ExpectRefused([&] { expand(Entries(v2), {goodBytes - 1, 5}); }, limit);
    ExpectRefused([&] { expand(Entries(v2), {goodBytes, 4}); }, limit);

    // A header that understates the data: reading stops one byte past the
    // declared size, whatever the total allows.
    std::vector<RawZipEntry> lying = Entries(v2);
    lying[1].data = std::string(64 << 20, 'z');
    lying[1].declaredSize = 100;
    auto package = Publish(lying, 18);
    const fs::path staging = root_ / "staging-lying";
    ExpectRefused([&] { ExpandKorvanePackage(package.first, kApp, package.second, staging); }, limit);
    // The refused expansion leaves staging behind, but its a.txt holds no more than the declared
    // 100 bytes.
    EXPECT_LE(fs::file_size(staging / "a.txt"), 100u);

    // The staging folder left by the previous call makes a second expansion into it refuse
    // immediately.
    ExpectRefused([&] { ExpandKorvanePackage(package.first, kApp, package.second, staging); },
                  "Katalog przygotowania juz istnieje.");
    Json manifest = package.first;
    // KorvaneONX is refused as not being a Windows program package, so the component must be one
    // the engine installs this way.
    ExpectRefused([&] { ExpandKorvanePackage(manifest, "KorvaneONX", package.second, root_ / "s2"); },
                  "Ten skladnik nie jest paczka programu Windows.");
}

// A name that flips between the genuine package and another one for the
// whole run: what is hashed is what is unpacked, so every expansion either
// holds the genuine program or is refused, never the other package's.
TEST_F(PackageEngine, APackageSwappedUnderItsNameIsNeverUnpacked) {
    // Two packages with the same manifest build but different contents. Only the genuine one's
    // manifest entry is ever used.
    const auto genuine = Publish(Entries(v2), 18);
    Version other = v2;
    other.files = {{"a.txt", "swapped-a"}, {"lib/shared.dll", "swapped"}, {"new/n.txt", "swapped-n"}};
    const auto swapped = Publish(Entries(other), 18);
    const fs::path name = root_ / "flipping.zip";
    const fs::path genuineCopy = root_ / "genuine.zip";
    const fs::path swappedCopy = root_ / "swapped.zip";
    std::atomic<bool> stop = false;
    // Copying to a side file and then renaming it over the name means the name always holds one
    // complete archive, never a partly written one.
    std::thread flipper([&] {
        for (bool flip = false; !stop; flip = !flip) {
            const fs::path& from = flip ? swapped.second : genuine.second;
            const fs::path& copy = flip ? swappedCopy : genuineCopy;
            std::error_code ec;
            fs::copy_file(from, copy, fs::copy_options::overwrite_existing, ec);
            fs::rename(copy, name, ec);
        }
    });
    while (!fs::exists(name)) std::this_thread::yield();
    int unpacked = 0, refused = 0;
    // Runs until each outcome has been seen 20 times, capped at 20000 runs, so a slow flipper
    // still ends the test.
    for (int run = 0; run < 20'000 && (unpacked < 20 || refused < 20); ++run) {
        const fs::path staging = root_ / ("staging-flip-" + std::to_string(run));
        try {
            ExpandKorvanePackage(genuine.first, kApp, name, staging);
            ++unpacked;
            EXPECT_EQ(test::ReadAll(staging / "a.txt"), "v2-a");
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), "Niezgodny SHA-256 lub rozmiar paczki.");
            std::error_code ec;
            // A refused expansion must not leave its staging folder behind.
            EXPECT_FALSE(fs::exists(staging, ec));
            ++refused;
        }
    }
    stop = true;
    flipper.join();
    EXPECT_GT(unpacked, 0) << "the genuine package was never there";
    EXPECT_GT(refused, 0) << "the other package was never there";
}

// An executable without a receipt is not taken over: the install is refused and the file is kept.
TEST_F(PackageEngine, ForeignOrUnconfirmedFoldersAreLeftAlone) {
    fs::create_directories(destination);
    test::WriteAll(destination / "KorvaneTMS.exe", "someone else's");
    ExpectRefused([&] { Install(Publish(Entries(v1))); },
                  "Istniejacy program bez potwierdzonej instalacji; pliki zachowano.");
    EXPECT_EQ(test::ReadAll(destination / "KorvaneTMS.exe"), "someone else's");

    // A receipt with another owner, or one for another component, is refused as an unknown
    // installation.
    test::WriteAll(destination / ".korvane-installation.json",
                   WriteJson(Json{{"owner", "Other"}, {"component", kApp}, {"files", Json::array()}}));
    ExpectRefused([&] { Install(Publish(Entries(v1))); }, "Nieznana instalacja programu.");
    test::WriteAll(destination / ".korvane-installation.json",
                   WriteJson(Json{{"owner", "KorvaneSETUP"}, {"component", "KorvaneTCR"}, {"files", Json::array()}}));
    ExpectRefused([&] { Install(Publish(Entries(v1))); }, "Nieznana instalacja programu.");
}

// A receipt edited to list a data file must be refused before anything is removed.
TEST_F(PackageEngine, PreviousListsThatReachDataOrThroughLinksChangeNothing) {
    Install(Publish(Entries(v1)));
    fs::create_directories(destination / "data");
    test::WriteAll(destination / "data" / "school.db", "school");
    Json receipt = ReadReceipt(destination);
    receipt["files"].push_back("data/school.db");
    test::WriteAll(destination / ".korvane-installation.json", WriteJson(receipt));
    Snapshot before = TakeSnapshot(destination);
    ExpectRefused([&] { Install(Publish(Entries(v2), 18)); }, "Nieprawidlowy poprzedni spis plikow; dane zachowano.");
    EXPECT_EQ(TakeSnapshot(destination), before);

    // A receipt path that leads through a link is refused like one in an archive.
    fs::create_directories(root_ / "elsewhere");
    test::WriteAll(root_ / "elsewhere" / "victim.txt", "not ours");
    // The link sits inside the destination and points outside it, so following it would touch a
    // file that is not part of the install.
    fs::create_symlink(root_ / "elsewhere", destination / "linked");
    receipt["files"].back() = "linked/victim.txt";
    test::WriteAll(destination / ".korvane-installation.json", WriteJson(receipt));
    before = TakeSnapshot(destination);
    ExpectRefused([&] { Install(Publish(Entries(v2), 18)); }, "Dowiazanie w katalogu instalacji.");
    EXPECT_EQ(TakeSnapshot(destination), before);
    EXPECT_EQ(test::ReadAll(root_ / "elsewhere" / "victim.txt"), "not ours");
}

// The hook runs once staging is complete inside .korvane-transaction and before any installed file
// changes. An exception it throws abandons the install with its own message and leaves the folder
// as it was.
TEST_F(PackageEngine, BeforeReplaceRunsLastAndMayAbandon) {
    Install(Publish(Entries(v1)));
    const Snapshot before = TakeSnapshot(destination);
    test::FakeLogClock clock;
    bool ran = false;
    ExpectRefused(
        [&] {
            Install(Publish(Entries(v2), 18), [&] {
                ran = true;
                EXPECT_TRUE(fs::exists(destination / ".korvane-transaction" / "staging" / "new" / "n.txt"));
                EXPECT_EQ(test::ReadAll(destination / "a.txt"), "v1-a");
                throw SetupError("SAL nie zostal zatrzymany.");
            });
        },
        "SAL nie zostal zatrzymany.");
    EXPECT_TRUE(ran);
    EXPECT_EQ(TakeSnapshot(destination), before);
}

TEST_F(PackageEngine, ASecondInstallerOnTheFolderFailsAtOnce) {
    Install(Publish(Entries(v1)));
    // Holds the folder's setup lock from the test itself, as a second installer would.
    std::optional<platform::FileLock> held = platform::FileLock::TryTake(destination / ".korvane-setup.lock");
    ASSERT_TRUE(held);
    const Snapshot before = TakeSnapshot(destination);
    const std::string message = "Trwa inna instalacja programu KORVANE TMS w folderze " + destination.string() +
                                ". Zaczekaj na jej zakonczenie i ponow probe.";
    ExpectRefused([&] { Install(Publish(Entries(v2), 18)); }, message);
    EXPECT_EQ(TakeSnapshot(destination), before);
    // The refusal comes without any recorded pause, so the installer does not wait for the lock.
    EXPECT_TRUE(timing.Pauses().empty());  // no waiting
    held.reset();
    // Once the lock is released, the same update installs normally.
    EXPECT_NO_THROW(Install(Publish(Entries(v2), 18)));
}

// The transaction is ended at every durable step; the next repair brings the
// folder to the old or the new program, never a mix, and the receipt always
// names exactly the files that are there.
TEST_F(PackageEngine, KilledAtEveryStepIsRepairedToOldOrNew) {
    KORVANE_OPTIMISED_BUILD_ONLY();
    Install(Publish(Entries(v1)));
    const fs::path pristine = root_ / "pristine";
    // The pristine v1 copy is restored before every run, so each kill starts from the same state.
    fs::copy(destination, pristine, fs::copy_options::recursive);
    const auto update = Publish(Entries(v2), 18);
    const auto expected = [&](int build) {
        std::map<std::string, std::string> files;
        const Version& v = build == 17 ? v1 : v2;
        for (const auto& [name, content] : v.files) files[name] = content;
        return files;
    };

    bool finished = false;
    int survivedOld = 0, survivedNew = 0;
    for (int kill = 1; kill <= 64 && !finished; ++kill) {
        SCOPED_TRACE("killed at step " + std::to_string(kill));
        fs::remove_all(destination);
        fs::copy(pristine, destination, fs::copy_options::recursive);
        // The child exits with 0 when killed at the probe, 3 when the install completes, and 4
        // when it throws. _exit skips atexit handlers and static destructors, so the child runs no
        // gtest teardown of its own.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int steps = 0;
            engine->transactionProbe = [&](std::string_view) {
                if (++steps == kill) ::_exit(0);
            };
            try {
                Install(update);
                ::_exit(3);
            } catch (...) {
                ::_exit(4);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Exit code 4 means the install failed on its own rather than being cut short, which is an
        // error here.
        ASSERT_NE(WEXITSTATUS(status), 4);
        finished = WEXITSTATUS(status) == 3;

        // Repair runs in the parent on the half-finished folder, the way a later setup run would
        // find it.
        RepairKorvanePackage(*engine, destination);
        EXPECT_FALSE(fs::exists(destination / ".korvane-transaction"));
        const Json receipt = ReadReceipt(destination);
        const int build = receipt["build"].get<int>();
        ASSERT_TRUE(build == 17 || build == 18);
        (build == 17 ? survivedOld : survivedNew)++;
        std::set<std::string> present;
        for (const auto& item : fs::recursive_directory_iterator(destination)) {
            if (item.is_regular_file()) present.insert(fs::relative(item.path(), destination).string());
        }
        std::set<std::string> listed(receipt["files"].begin(), receipt["files"].end());
        // The receipt and the lock file are present on disk but never listed in the receipt, so
        // they are added before comparing.
        listed.insert(".korvane-installation.json");
        listed.insert(".korvane-setup.lock");
        EXPECT_EQ(present, listed);
        for (const auto& [name, content] : expected(build)) EXPECT_EQ(test::ReadAll(destination / name), content) << name;
        // The executable's own build must agree with the receipt, so the program and its metadata
        // were not mixed.
        EXPECT_EQ(platform::ReadVersionBlock(destination / "KorvaneTMS.exe")->Build(), static_cast<unsigned>(build));
    }
    EXPECT_TRUE(finished);
    // Kills at more than three steps must end on the old build and at more than one step on the
    // new, so both recovery directions are exercised.
    EXPECT_GT(survivedOld, 3);
    EXPECT_GT(survivedNew, 1);
}

// Hashes taken ahead, while a package unpacks, stand only for the content
// they read: a file changed since is hashed again, a missing one refused.
TEST_F(PackageEngine, HashesTakenAheadFollowTheFileAsItIsNow) {
    const fs::path folder = root_ / "ahead";
    fs::create_directories(folder);
    test::WriteAll(folder / "a.txt", "one");
    test::WriteAll(folder / "b.txt", "two");
    packages::PackageHashesAhead ahead =
        packages::PackageHashesAhead::Start(folder, {"a.txt", "b.txt", "missing.txt", "../outside.txt"});
    EXPECT_EQ(ahead.Of(folder / "a.txt"), AsciiUpper(Sha256Hex("one")));
    test::WriteAll(folder / "b.txt", "changed");
    EXPECT_EQ(ahead.Of(folder / "b.txt"), AsciiUpper(Sha256Hex("changed")));
    EXPECT_THROW(ahead.Of(folder / "missing.txt"), SetupError);
    fs::create_symlink(folder / "a.txt", folder / "link.txt");
    EXPECT_THROW(ahead.Of(folder / "link.txt"), SetupError);
}

// The child stops at the "moved" step, leaving a transaction folder with a backup that is then
// altered.
TEST_F(PackageEngine, DamagedBackupStopsRecoveryBeforeAnythingIsRestored) {
    Install(Publish(Entries(v1)));
    const auto update = Publish(Entries(v2), 18);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        engine->transactionProbe = [](std::string_view step) {
            if (step == "moved") ::_exit(0);
        };
        Install(update);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The backup's old.txt no longer matches what recovery expects, so repair must refuse before
    // restoring anything.
    test::WriteAll(destination / ".korvane-transaction" / "backup" / "old.txt", "tampered");
    const Snapshot before = TakeSnapshot(destination);
    ExpectRefused([&] { RepairKorvanePackage(*engine, destination); }, "Uszkodzona kopia do przywrocenia.");
    EXPECT_EQ(TakeSnapshot(destination), before);

    // A journal for another folder is not ours to replay.
    const fs::path journal = destination / ".korvane-transaction" / "journal.json";
    Json foreign = *TryParseJson(test::ReadAll(journal));
    foreign["destination"] = (root_ / "other").string();
    test::WriteAll(journal, WriteJson(foreign));
    ExpectRefused([&] { RepairKorvanePackage(*engine, destination); }, "Nieznana transakcja aktualizacji.");
    foreign["destination"] = destination.string();
    foreign["state"] = "half";
    test::WriteAll(journal, WriteJson(foreign));
    ExpectRefused([&] { RepairKorvanePackage(*engine, destination); }, "Nieznany stan aktualizacji.");
}

// A stand-in for the process finder: the named file stays in use.
class BusyFinder : public platform::ProcessFinder {
public:
    // The one path reported as in use. Any other path is free.
    fs::path busy;
    std::string ownerName = "KorvaneTMS.exe";
    std::vector<platform::FileInUse> FilesInUse(const std::vector<fs::path>& files) override {
        for (const auto& file : files) {
            // Reports the busy file with PID 4242 and the current owner name. An empty owner name
            // stands for a lock whose process is not named.
            if (file == busy) return {{file, {{4242, ownerName}}}};
        }
        return {};
    }
    std::vector<platform::ProcessOwner> ProcessesRunning(const fs::path&) override { return {}; }
};

// Twenty pauses of 250 ms make five seconds of retrying before the refusal. The message names only
// the file name and each owner with its PID, and carries setup_retry "files_in_use" for the
// caller.
TEST_F(PackageEngine, FilesInUseWaitFiveSecondsThenNameTheirOwners) {
    Install(Publish(Entries(v1)));
    const Snapshot before = TakeSnapshot(destination);
    auto owned = std::make_unique<BusyFinder>();
    BusyFinder& finder = *owned;
    finder.busy = destination / "lib" / "shared.dll";
    engine->services.processes = std::move(owned);
    const std::string tail = "Nastepnie kliknij \"Ponow instalacje\". Nie usuwaj programu, danych ani klucza szkoly.";
    try {
        Install(Publish(Entries(v2), 18));
        ADD_FAILURE();
    } catch (const SetupError& error) {
        EXPECT_EQ(error.what(), "Plik shared.dll jest zajety. Windows wskazuje: KorvaneTMS.exe (PID 4242). Zapisz "
                                "prace i zamknij wskazany program. " + tail);
        EXPECT_EQ(error.Data()["setup_retry"], "files_in_use");
    }
    EXPECT_EQ(timing.Pauses(), std::vector<std::chrono::milliseconds>(20, 250ms));
    EXPECT_EQ(TakeSnapshot(destination), before);

    // Without an owner name, the message changes and says no running program was confirmed.
    finder.ownerName.clear();
    ExpectRefused([&] { AssertKorvaneProgramFilesAvailable(*engine, destination, kApp); },
                  "Plik shared.dll jest zajety. Windows nie wskazal procesu blokujacego. Blokada utrzymuje sie mimo "
                  "ponowien; nie potwierdzono, ze program jest uruchomiony. " + tail);
    // With nothing busy, the check passes.
    finder.busy.clear();
    EXPECT_NO_THROW(AssertKorvaneProgramFilesAvailable(*engine, destination, kApp));
}

TEST_F(PackageEngine, TheSystemFinderSeesAFileHeldOpen) {
    Install(Publish(Entries(v1)));
    const fs::path held = destination / "a.txt";
    platform::ProcessStart start;
    start.program = "/bin/sh";
    // The shell opens the file on descriptor 3 and then becomes sleep, which keeps the descriptor
    // open for up to 60 seconds.
    start.args = {"-c", "exec 3<\"$0\"; exec sleep 60", held.string()};
    platform::Process holder = platform::Process::Start(start);
    // Readiness, not timing: the shell opens the file a moment after it starts.
    for (int i = 0; i < 500 && platform::NewSystemProcessFinder()->FilesInUse({held}).empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    try {
        AssertKorvaneProgramFilesAvailable(*engine, destination, kApp);
        ADD_FAILURE();
    } catch (const SetupError& error) {
        // The holder must be reported as sleep.exe with the PID of the started process.
        EXPECT_NE(std::string(error.what()).find("Windows wskazuje: sleep.exe (PID " + std::to_string(holder.Pid()) +
                                                 ")"),
                  std::string::npos)
            << error.what();
    }
    holder.Terminate(1);
}

// A clock whose pauses let the window answer the close question.
class AnsweringTiming : public test::FakeTiming {
public:
    // Folder through which the close question is exchanged, the same one given to the engine.
    fs::path workFolder;
    // Answer given to the close question. When unset, no question is served.
    std::optional<bool> answer;
    // Text of the last question asked, kept for comparison.
    std::string asked;
    void Pause(std::chrono::milliseconds duration) override {
        FakeTiming::Pause(duration);
        // A moment of real time, so a program that honours the request
        // really gets to end within the (fake) grace period.
        std::this_thread::sleep_for(5ms);
        if (answer) {
            // Each pause serves at most one pending question, records its text and returns the set
            // answer.
            ServeCloseQuestion(workFolder, [this](const std::string& message) {
                asked = message;
                return *answer;
            });
        }
    }
};

// The installed executable is /bin/sleep, so it can really run from the install folder and be
// found there.
TEST_F(PackageEngine, RunningProgramsAreAskedThenClosed) {
    Version sleeper = v1;
    sleeper.exeSource = "/bin/sleep";
    Install(Publish(Entries(sleeper)));
    AnsweringTiming answering;
    answering.workFolder = root_ / "work";
    fs::create_directories(answering.workFolder);
    fs::permissions(answering.workFolder, fs::perms::owner_all);  // as the window makes it
    engine = MakeEngine(answering, answering.workFolder);
    // Starts the setup log under root_/logs, which the test later reads for forced-end lines.
    StartKorvaneSetupLog(engine->log, root_ / "logs");

    // The shell runs the installed program as $0 with the argument 60. ignoreTerm makes it ignore
    // SIGTERM, so only a forced end stops it.
    auto startProgram = [&](bool ignoreTerm) {
        platform::ProcessStart start;
        start.program = "/bin/sh";
        start.args = {"-c", std::string(ignoreTerm ? "trap '' TERM; " : "") + "exec \"$0\" 60",
                      (destination / "KorvaneTMS.exe").string()};
        platform::Process process = platform::Process::Start(start);
        // Readiness of this very process: the shell must have become the program.
        auto finder = platform::NewSystemProcessFinder();
        auto runsProgram = [&] {
            for (const auto& owner : finder->ProcessesRunning(destination / "KorvaneTMS.exe")) {
                if (owner.pid == process.Pid()) return true;
            }
            return false;
        };
        // Polls for up to five seconds until the finder lists this exact PID as running the
        // program.
        for (int i = 0; i < 500 && !runsProgram(); ++i) std::this_thread::sleep_for(10ms);
        return process;
    };

    // Declined: nothing is closed.
    platform::Process first = startProgram(false);
    answering.answer = false;
    try {
        // The list repeats KorvaneTMS and names KorvaneSRV, which is not installed, yet the
        // question lists the one running process once.
        StopKorvanePrograms(*engine, installRoot, {"KorvaneTMS", "KorvaneSRV", "KorvaneTMS"});
        ADD_FAILURE();
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Nie zamknieto programow. Zapisz prace i ponow instalacje; SETUP ponownie zapyta o "
                                   "ich zamkniecie.");
        EXPECT_EQ(error.Data()["setup_retry"], "files_in_use");
    }
    EXPECT_TRUE(first.Running());
    const std::string description = "KorvaneTMS (PID " + std::to_string(first.Pid()) + ", bez rozpoznanego okna glownego)";
    EXPECT_EQ(answering.asked, "SETUP musi zamknac programy na tym komputerze:\r\n\r\n" + description +
                                   "\r\n\r\nZapisz prace przed kontynuowaniem. SETUP poprosi programy o zamkniecie. "
                                   "Jezeli nie zakoncza pracy, wymusi ich zakonczenie; niezapisane zmiany moga "
                                   "zostac utracone.\r\n\r\nZamknac te programy i kontynuowac instalacje?");
    // The exchange folder is empty after each question, so no request files are left behind.
    EXPECT_TRUE(fs::is_empty(answering.workFolder));

    // Approved: asked to close, and the two that ignore it are ended for
    // good after one grace period they share (not one each).
    platform::Process stubborn = startProgram(true);
    platform::Process alsoStubborn = startProgram(true);
    answering.answer = true;
    const std::size_t pausedBefore = answering.Pauses().size();
    StopKorvanePrograms(*engine, installRoot, {"KorvaneTMS"});
    EXPECT_FALSE(first.Running());
    EXPECT_FALSE(stubborn.Running());
    EXPECT_FALSE(alsoStubborn.Running());
    const std::string log = test::ReadAll(root_ / "logs" / "KorvaneSETUP-install.log");
    // The first process ended on request, so no forced-end line is logged for its PID.
    EXPECT_EQ(log.find("Wymuszone zakonczenie potwierdzonego procesu PID " + std::to_string(first.Pid())),
              std::string::npos);
    for (const platform::Process* ended : {&stubborn, &alsoStubborn}) {
        EXPECT_NE(log.find("Wymuszone zakonczenie potwierdzonego procesu PID " + std::to_string(ended->Pid()) + "."),
                  std::string::npos);
    }
    std::chrono::milliseconds waited{0};
    const auto pauses = answering.Pauses();
    for (std::size_t i = pausedBefore; i < pauses.size(); ++i) waited += pauses[i];
    // The total stays under 21 s, which one shared grace period fits and one period per stubborn
    // process would not.
    EXPECT_LT(waited, 10'000ms + 10'000ms + 1'000ms);
    EXPECT_TRUE(fs::is_empty(answering.workFolder));

    // Nothing running: no question.
    answering.asked.clear();
    // With no program running, no question is asked at all.
    StopKorvanePrograms(*engine, installRoot, {"KorvaneTMS"});
    EXPECT_TRUE(answering.asked.empty());
}

// Restoring the v1 snapshot over the v2 install sets the receipt hash back to v1's and records
// v2's hash as held. TestKorvaneUpdateHeld is then true for v2's hash only.
TEST_F(PackageEngine, RestoringASnapshotHoldsTheRolledBackCorrection) {
    Install(Publish(Entries(v1)));
    const std::string hashA = ReadReceipt(destination)["sha256"];
    const fs::path snapshot = root_ / "snapshot";
    fs::copy(destination, snapshot, fs::copy_options::recursive);
    // The lock file is dropped from the snapshot, so it is not part of the inventory.
    fs::remove(snapshot / ".korvane-setup.lock");
    auto correction = Publish(Entries(v2), 18);
    Install(correction);
    const std::string hashB = ReadReceipt(destination)["sha256"];

    // The inventory names every regular file in the snapshot, the receipt included, with its hash.
    std::vector<KorvaneSnapshotFile> inventory;
    for (const auto& item : fs::recursive_directory_iterator(snapshot)) {
        if (item.is_regular_file()) {
            inventory.push_back({fs::relative(item.path(), snapshot).string(), Sha256FileHex(item.path())});
        }
    }
    RestoreKorvanePackageFiles(*engine, snapshot, destination, kApp, inventory);
    const Json receipt = ReadReceipt(destination);
    EXPECT_EQ(receipt["sha256"], hashA);
    EXPECT_EQ(receipt["update_hold_sha256"], hashB);
    EXPECT_TRUE(TestKorvaneUpdateHeld(receipt, hashB));
    EXPECT_FALSE(TestKorvaneUpdateHeld(receipt, hashA));
    EXPECT_EQ(test::ReadAll(destination / "old.txt"), "v1-old");
    EXPECT_FALSE(fs::exists(destination / "new" / "n.txt"));

}

// Every refusal of a snapshot comes before the installed program changes.
TEST_F(PackageEngine, RestoreRefusalsChangeNothing) {
    Install(Publish(Entries(v1)));
    const fs::path original = root_ / "snapshot";
    fs::copy(destination, original, fs::copy_options::recursive);
    fs::remove(original / ".korvane-setup.lock");
    Install(Publish(Entries(v2), 18));
    const Snapshot before = TakeSnapshot(destination);

    using Inventory = std::vector<KorvaneSnapshotFile>;
    const fs::path copy = root_ / "snapshot-copy";
    // Rewrites a snapshot file and its inventory hash, as a consistent copy would.
    const auto rewrite = [&](Inventory& inventory, const std::string& path, const std::string& content) {
        test::WriteAll(copy / path, content);
        for (KorvaneSnapshotFile& file : inventory) {
            if (file.path == path) file.sha256 = Sha256FileHex(copy / path);
        }
    };
    // Edits the copy's receipt and refreshes its inventory hash, so the receipt alone carries the
    // fault.
    const auto receiptWith = [&](Inventory& inventory, const std::function<void(Json&)>& change) {
        Json receipt = ReadReceipt(copy);
        change(receipt);
        rewrite(inventory, ".korvane-installation.json", WriteJson(receipt));
    };
    struct Case {
        const char* name;
        std::function<void(Inventory&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"a path listed twice", [](Inventory& i) { i.push_back(i.front()); }, "Powtorzony plik w kopii programu."},
        {"the receipt is not in the inventory",
         [](Inventory& i) { std::erase_if(i, [](const auto& f) { return f.path == ".korvane-installation.json"; }); },
         "Niepotwierdzony zapis kopii programu."},
        {"the receipt names another program",
         [&](Inventory& i) { receiptWith(i, [](Json& r) { r["component"] = "KorvaneBRD"; }); },
         "Nieznany program do przywrocenia."},
        {"the receipt reaches the program's data",
         [&](Inventory& i) {
             // The data file is added to the copy, the inventory and the receipt consistently, so
             // only its protected path is at fault.
             fs::create_directories(copy / "data");
             test::WriteAll(copy / "data" / "school.db", "x");
             i.push_back({"data/school.db", Sha256FileHex(copy / "data" / "school.db")});
             receiptWith(i, [](Json& r) { r["files"].push_back("data/school.db"); });
         },
         "Kopia programu probuje cofnac dane lub konfiguracje."},
        {"a file changed after the inventory", [&](Inventory&) { test::WriteAll(copy / "a.txt", "changed"); },
         "Niekompletna lub zmieniona kopia programu."},
        {"the file list is unreadable", [&](Inventory& i) { rewrite(i, "runtime-files.json", "{"); },
         "Niepelny spis plikow kopii programu."},
        {"the file list names another file",
         [&](Inventory& i) {
             // The new list names only two of the snapshot's files.
             rewrite(i, "runtime-files.json",
                     WriteJson(Json{{"files", Json::array({"KorvaneTMS.exe", "a.txt"})}, {"version", "0.9.8"}}));
         },
         "Niepelny spis plikow kopii programu."},
        {"the installed program is not confirmed",
         [&](Inventory&) {
             // Changes the installed receipt rather than the snapshot, so the fault lies on the
             // target side.
             const fs::path receipt = destination / ".korvane-installation.json";
             Json foreign = ReadReceipt(destination);
             foreign["owner"] = "Obcy";
             test::WriteAll(receipt, WriteJson(foreign));
         },
         "Nie potwierdzono biezacej instalacji programu."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(copy);
        fs::copy(original, copy, fs::copy_options::recursive);
        // The last case alters the installed receipt, so the receipt is saved here and written
        // back before the snapshot comparison.
        const std::string installedReceipt = test::ReadAll(destination / ".korvane-installation.json");
        Inventory inventory;
        for (const auto& item : fs::recursive_directory_iterator(copy)) {
            if (item.is_regular_file()) {
                inventory.push_back({fs::relative(item.path(), copy).string(), Sha256FileHex(item.path())});
            }
        }
        c.change(inventory);
        ExpectRefused([&] { RestoreKorvanePackageFiles(*engine, copy, destination, kApp, inventory); }, c.message);
        test::WriteAll(destination / ".korvane-installation.json", installedReceipt);
        EXPECT_EQ(TakeSnapshot(destination), before);
    }
}

// Covers the version texts for a missing file, an unreadable file and a stamped program, a
// manifest entry without a build, an absent component and a null manifest. It also covers the
// summary with the default and a custom label, and the program name mapping, which returns an
// unknown name unchanged.
TEST_F(PackageEngine, VersionTexts) {
    const fs::path exe = programs / "KorvaneTMS.exe";
    EXPECT_EQ(GetKorvaneBinaryVersionText(exe), "brak pliku programu");
    test::WriteAll(exe, "not a program");
    EXPECT_EQ(GetKorvaneBinaryVersionText(exe), "nie odczytano wersji");
    test::WriteAll(exe, test::VersionedProgram(programs, {0, 9, 8, 17}));
    EXPECT_EQ(GetKorvaneBinaryVersionText(exe), "0.9.8 build 17");

    Json manifest = test::MakeManifest();
    EXPECT_EQ(GetKorvaneManifestVersionText(&manifest, "KorvaneTMS"), "0.9.8 build 17");
    manifest["components"]["KorvaneTMS"].erase("build");
    EXPECT_EQ(GetKorvaneManifestVersionText(&manifest, "KorvaneTMS"), "0.9.8 build nie podano");
    EXPECT_EQ(GetKorvaneManifestVersionText(&manifest, "KorvaneXYZ"), "brak w wykazie");
    EXPECT_EQ(GetKorvaneManifestVersionText(nullptr, "KorvaneTMS"), "brak w wykazie");
    EXPECT_EQ(GetKorvaneProgramVersionSummary(exe, &manifest, "KorvaneTMS"),
              "Zainstalowano: 0.9.8 build 17; VPS: 0.9.8 build nie podano.");
    EXPECT_EQ(GetKorvaneProgramVersionSummary(root_ / "none.exe", nullptr, "KorvaneTMS", "Serwer szkoly"),
              "Zainstalowano: brak pliku programu; Serwer szkoly: brak w wykazie.");
    EXPECT_EQ(GetKorvaneProgramName("KorvaneOffice"), "KORVANE ADM");
    EXPECT_EQ(GetKorvaneProgramName("Other"), "Other");
}

}  // namespace
}  // namespace korvane
