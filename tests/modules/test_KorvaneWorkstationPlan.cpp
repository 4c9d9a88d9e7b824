/*
 * Table-driven tests of four checks against one test release. CompareSetupInstalledProgram ranks a
 * receipt's version, build and hash against the release's package. GetSetupWorkstationPlan turns a
 * selection into programs to install and dependencies to retain, asking installed-program
 * callbacks about each dependency. DecideSetupProgramSync picks skip, install or defer for one
 * program from its receipt and its run-time facts. TestSetupInstalledDependency inspects a real
 * program folder. Every row builds its release through Release() and its receipts through
 * Receipt(), so all rows compare against the same 0.9.8 build 17 packages.
 */
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "PackagesTestSupport.h"
#include "common/Errors.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Workstation/KorvaneWorkstationPlan.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using List = KorvaneProgramList;

// Builds the test release for channel "stable"; currentOnly makes it a current set instead of a
// snapshot, the two forms Standing checks each receipt against.
Json Release(bool currentOnly = false) {
    return TestKorvaneManifest(test::MakeManifest({.currentOnly = currentOnly}), "stable");
}

// The package hash the release names for app; rows that need a receipt matching the release byte
// for byte copy it from here instead of spelling out a digest.
std::string Sha(const Json& manifest, const std::string& app) { return manifest["components"][app]["sha256"]; }

// A receipt as the setup engine writes it: owner "KorvaneSETUP", the component, its version and
// hash, and the files it put down.
Json Receipt(const std::string& app, const std::string& version, std::optional<int> build, const std::string& sha) {
    Json receipt{{"owner", "KorvaneSETUP"}, {"component", app}, {"version", version}, {"sha256", sha},
                 {"files", Json::array({app + ".exe", "runtime-files.json"})}};
    // The build key is written only when build has a value, so a nullopt row yields a receipt with
    // no build at all.
    if (build) receipt["build"] = *build;
    return receipt;
}

// The release's packages carry version 0.9.8 build 17.
struct StandingCase {
    // Becomes the test name, and the test body also reads it: a name containing "UpperCase" makes
    // the hash upper case.
    const char* name;
    std::string version;
    std::optional<int> build;
    // True: the receipt carries the release's own hash; false: a digest of 64 'a' characters,
    // which differs from it.
    bool sameHash;
    KorvaneInstalledStanding expected;
};

// Against 0.9.8 build 17, Exact needs the version, the build and the hash to match, with the
// hash's letter case ignored. At the same version a higher build is Newer, while a lower build,
// another hash at the same build or no build at all is Older. Versions compare by number, so
// 0.9.10 ranks above 0.9.8 though it sorts lower as text, and a higher version wins whatever the
// builds. 0.9.08 ranks Older even with the release's hash.
const StandingCase kStandings[] = {
    {"ThisPackage", "0.9.8", 17, true, KorvaneInstalledStanding::Exact},
    {"ThisPackageHashInUpperCase", "0.9.8", 17, true, KorvaneInstalledStanding::Exact},
    {"SameVersionHigherBuild", "0.9.8", 18, false, KorvaneInstalledStanding::Newer},
    {"SameVersionLowerBuild", "0.9.8", 16, false, KorvaneInstalledStanding::Older},
    {"SameBuildOtherBytes", "0.9.8", 17, false, KorvaneInstalledStanding::Older},
    {"SameVersionWithoutBuild", "0.9.8", std::nullopt, false, KorvaneInstalledStanding::Older},
    {"HigherVersion", "0.9.9", 1, false, KorvaneInstalledStanding::Newer},
    {"HigherVersionByNumberNotText", "0.9.10", 1, false, KorvaneInstalledStanding::Newer},
    {"LowerVersionHigherBuild", "0.9.7", 99, false, KorvaneInstalledStanding::Older},
    {"UnreadableVersion", "0.9.08", 17, true, KorvaneInstalledStanding::Older},
};

class Standing : public ::testing::TestWithParam<StandingCase> {};

// A higher build of the same version stands above the school's set whether
// the manifest is a snapshot or a current set.
TEST_P(Standing, AgainstSnapshotAndCurrentSet) {
    // Each row runs twice, once against the snapshot and once against the current set, and the
    // streamed label names the form that failed.
    const StandingCase& c = GetParam();
    for (const bool currentOnly : {false, true}) {
        const Json release = Release(currentOnly);
        // A row with sameHash copies the release's digest; any other row gets a digest of 64 'a'
        // characters.
        std::string sha = c.sameHash ? Sha(release, "KorvaneTCR") : std::string(64, 'a');
        // This is the only difference between the upper-case row and ThisPackage: the same hex
        // digest in capitals must still rank Exact, so the hash comparison cannot be byte-exact.
        if (std::string_view(c.name).find("UpperCase") != std::string_view::npos) {
            // Casting to unsigned char first keeps std::toupper defined for every char value.
            for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(CompareSetupInstalledProgram(Receipt("KorvaneTCR", c.version, c.build, sha), release, "KorvaneTCR"),
                  c.expected)
            << (currentOnly ? "current set" : "snapshot");
    }
}

// Names each instance after its row; gtest rejects test names with anything but letters, digits
// and underscores, so row names must stay in that form and be unique.
INSTANTIATE_TEST_SUITE_P(Table, Standing, ::testing::ValuesIn(kStandings),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlanCase {
    const char* name;
    // Programs the caller asked for, in order; repeats are allowed.
    List selected;
    // Programs the usable callback reports as installed and fit to keep.
    std::set<std::string> usable;
    std::set<std::string> held;  // receipts that hold back the release's package
    // Expected install list: the selection in order first, then the dependencies it brings along.
    List install;
    // Expected dependencies kept as they are instead of being installed.
    List retained;
    // When set, the plan must throw SetupError with exactly this text, and install and retained
    // are not checked.
    const char* error = nullptr;
};

// Selecting KorvaneBRD alone brings KorvaneTCR in after it, unless KorvaneTCR is usable, in which
// case it is retained. A selected program is installed even when usable, and repeats collapse to
// one entry. A held receipt stops the plan from pulling in that dependency. The exceptions are a
// usable dependency, which is retained, and one selected explicitly, which is installed.
// KorvaneDIR is absent from the available list, so selecting it fails before anything is planned.
const PlanCase kPlans[] = {
    {"BrdWithCurrentTeacherProgramRetainsIt", {"KorvaneBRD"}, {"KorvaneTCR"}, {}, {"KorvaneBRD"}, {"KorvaneTCR"}},
    {"BrdWithoutTeacherProgramInstallsBoth", {"KorvaneBRD"}, {}, {}, {"KorvaneBRD", "KorvaneTCR"}, {}},
    {"SelectedProgramIsInstalledEvenWhenUsable", {"KorvaneTCR", "KorvaneBRD"}, {"KorvaneTCR"}, {},
     {"KorvaneTCR", "KorvaneBRD"}, {}},
    {"DuplicatesCollapse", {"KorvaneLIB", "KorvaneLIB"}, {}, {}, {"KorvaneLIB"}, {}},
    {"HeldDependencyStops", {"KorvaneBRD"}, {}, {"KorvaneTCR"}, {}, {},
     "Zachowano przywrocona wersje KorvaneTCR. Wymagana aktualizacja zostala wczesniej wycofana. Aby ponowic ja "
     "swiadomie, zaznacz rowniez ten program."},
    {"HeldProgramSelectedExplicitlyIsInstalled", {"KorvaneBRD", "KorvaneTCR"}, {}, {"KorvaneTCR"},
     {"KorvaneBRD", "KorvaneTCR"}, {}},
    {"HeldButUsableDependencyIsRetained", {"KorvaneBRD"}, {"KorvaneTCR"}, {"KorvaneTCR"}, {"KorvaneBRD"},
     {"KorvaneTCR"}},
    {"ProgramTheSchoolDoesNotOfferStops", {"KorvaneDIR"}, {}, {}, {}, {},
     "Wydanie szkoly nie zawiera programu KORVANE DIR. Nie zainstalowano programow."},
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, DependenciesRetainedAndHeld) {
    const PlanCase& c = GetParam();
    const Json release = Release();
    // KorvaneDIR is absent here, and the last row's refusal rests on that.
    const List available{"KorvaneTCR", "KorvaneBRD", "KorvaneLIB", "KorvaneADM", "KorvaneSAL"};
    KorvaneInstalledPrograms installed;
    // Both callbacks capture the row by reference; they run only inside the
    // GetSetupWorkstationPlan calls below, while the row is alive.
    installed.usable = [&](std::string_view app) { return c.usable.contains(std::string(app)); };
    // Every program gets a receipt of 0.9.7 build 3 with a foreign hash, so no receipt is current
    // by itself; the rows vary usability through the usable set instead.
    installed.receipt = [&](std::string_view app) -> std::optional<Json> {
        const std::string id(app);
        Json receipt = Receipt(id, "0.9.7", 3, std::string(64, 'b'));
        // The hold names the very hash the release offers for this program, which marks the
        // release's package as held back.
        if (c.held.contains(id)) receipt["update_hold_sha256"] = Sha(release, id);
        return receipt;
    };
    // Error rows expect a throw. ADD_FAILURE records a missing throw without stopping the test,
    // and the return skips the plan comparison.
    if (c.error) {
        try {
            GetSetupWorkstationPlan(release, available, c.selected, installed);
            ADD_FAILURE() << "no failure";
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        return;
    }
    const KorvaneWorkstationPlan plan = GetSetupWorkstationPlan(release, available, c.selected, installed);
    EXPECT_EQ(plan.install, c.install);
    EXPECT_EQ(plan.retained, c.retained);
}

INSTANTIATE_TEST_SUITE_P(Table, Plan, ::testing::ValuesIn(kPlans),
                         [](const auto& info) { return std::string(info.param.name); });

struct SyncCase {
    const char* name;
    std::string app;
    // An empty version leaves the receipt out of the facts entirely.
    std::optional<std::string> version;  // nothing: not installed
    // Used only when version is set.
    int build;
    bool sameHash;
    // The program is running when the decision is made.
    bool running;
    // The station's watchdog service is present; only a KorvaneSAL row sets it.
    bool stationService;
    // The receipt holds back the release's package.
    bool held;
    KorvaneSyncAction expected;
    // True when the decision's reason must equal kKorvaneSalDeferred; false requires any other
    // reason.
    bool salSentence = false;
};

const SyncCase kSyncs[] = {
    {"NotInstalled", "KorvaneTCR", std::nullopt, 0, false, false, false, false, KorvaneSyncAction::Skip},
    {"Current", "KorvaneTCR", "0.9.8", 17, true, false, false, false, KorvaneSyncAction::Skip},
    {"Outdated", "KorvaneTCR", "0.9.7", 5, false, false, false, false, KorvaneSyncAction::Install},
    {"SameVersionLowerBuild", "KorvaneTCR", "0.9.8", 16, false, false, false, false, KorvaneSyncAction::Install},
    {"SameVersionHigherBuildIsNeverTakenDown", "KorvaneTCR", "0.9.8", 18, false, false, false, false,
     KorvaneSyncAction::Skip},
    {"NewerVersion", "KorvaneTCR", "0.9.9", 1, false, false, false, false, KorvaneSyncAction::Skip},
    {"HeldBack", "KorvaneTCR", "0.9.7", 5, false, false, false, true, KorvaneSyncAction::Skip},
    {"RunningIsDeferred", "KorvaneTCR", "0.9.7", 5, false, true, false, false, KorvaneSyncAction::Defer},
    {"RunningButCurrentIsSkipped", "KorvaneTCR", "0.9.8", 17, true, true, false, false, KorvaneSyncAction::Skip},
    {"ProgramOutsideTheRelease", "KorvaneDIR", "0.9.7", 5, false, false, false, false, KorvaneSyncAction::Skip},
    {"StationWithWatchdogIsDeferred", "KorvaneSAL", "0.9.7", 5, false, false, true, false, KorvaneSyncAction::Defer,
     true},
    {"RunningStationIsDeferred", "KorvaneSAL", "0.9.7", 5, false, true, false, false, KorvaneSyncAction::Defer, true},
    {"IdleStationWithoutServiceIsUpdated", "KorvaneSAL", "0.9.7", 5, false, false, false, false,
     KorvaneSyncAction::Install},
};

class Sync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(Sync, DecisionForOneProgram) {
    const SyncCase& c = GetParam();
    // The current set is used, and KorvaneDIR is erased from it so that program lies outside the
    // release for ProgramOutsideTheRelease.
    Json release = Release(true);
    release["components"].erase("KorvaneDIR");
    KorvaneSyncFacts facts{.running = c.running, .stationService = c.stationService};
    if (c.version) {
        // The release's digest is read only for programs the release contains; KorvaneDIR, erased
        // above, always gets 64 'c' characters.
        const std::string sha = release["components"].contains(c.app) && c.sameHash ? Sha(release, c.app)
                                                                                    : std::string(64, 'c');
        facts.receipt = Receipt(c.app, *c.version, c.build, sha);
        // The hold names the release's own digest for that program, the same mark the Plan rows
        // use.
        if (c.held) (*facts.receipt)["update_hold_sha256"] = Sha(release, c.app);
    }
    const KorvaneSyncDecision decision = DecideSetupProgramSync(release, c.app, facts);
    EXPECT_EQ(decision.action, c.expected);
    // Checked both ways: the KorvaneSAL sentence must appear in exactly the rows that set
    // salSentence.
    EXPECT_EQ(decision.reason == kKorvaneSalDeferred, c.salSentence);
}

INSTANTIATE_TEST_SUITE_P(Table, Sync, ::testing::ValuesIn(kSyncs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SyncReceipt, OfAnotherOwnerOrProgramStops) {
    const Json release = Release();
    // Two receipts fail: one written by another owner, and one whose component is KorvaneLIB while
    // KorvaneTCR is asked about. Neither proves the installation, so DecideSetupProgramSync must
    // throw instead of deciding.
    for (const auto& [owner, component] : {std::pair{"Inny", "KorvaneTCR"}, std::pair{"KorvaneSETUP", "KorvaneLIB"}}) {
        Json receipt = Receipt("KorvaneTCR", "0.9.7", 5, std::string(64, 'd'));
        receipt["owner"] = owner;
        receipt["component"] = component;
        try {
            // Only the receipt is given; the running and station facts keep their defaults.
            DecideSetupProgramSync(release, "KorvaneTCR", {.receipt = receipt});
            ADD_FAILURE() << owner << " " << component;
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), "Nie potwierdzono instalacji KorvaneTCR");
        }
    }
}

// A program folder as the package engine leaves it: receipt, inventory and
// a real executable with its version block; each case spoils one thing.
class InstalledDependency : public test::TempFolderTest {
protected:
    // Lays out <root>/KORVANE/KorvaneTCR as the folder under test and <root>/programs as the
    // working folder handed to VersionedProgram.
    void SetUp() override {
        TempFolderTest::SetUp();
        release = Release();
        installRoot = root_ / "KORVANE";
        folder = installRoot / "KorvaneTCR";
        fs::create_directories(folder);
        fs::create_directories(root_ / "programs");
    }

    // Writes a complete program folder: an executable whose version block carries exe's four
    // numbers, a help file, the inventory listing both with version and build, and the receipt.
    // Calling it again overwrites each file in place, so one test can step through several
    // installs.
    void Install(std::array<unsigned, 4> exe, const std::string& version, int build, const std::string& sha) {
        test::WriteAll(folder / "KorvaneTCR.exe", test::VersionedProgram(root_ / "programs", exe));
        test::WriteAll(folder / "pomoc.txt", "pomoc");
        test::WriteAll(folder / "runtime-files.json",
                       WriteJson(Json{{"files", Json::array({"KorvaneTCR.exe", "pomoc.txt"})},
                                      {"version", version},
                                      {"build", build}}));
        Json receipt = Receipt("KorvaneTCR", version, build, sha);
        // Replaces Receipt()'s default file list, so the receipt names exactly what sits in the
        // folder, inventory included.
        receipt["files"] = Json::array({"KorvaneTCR.exe", "pomoc.txt", "runtime-files.json"});
        test::WriteAll(folder / ".korvane-installation.json", WriteJson(receipt));
    }

    // The release's own package: 0.9.8 build 17 throughout, with the release's digest.
    void InstallCurrent() { Install({0, 9, 8, 17}, "0.9.8", 17, Sha(release, "KorvaneTCR")); }

    // Checks the folder under installRoot against the release's KorvaneTCR entry.
    bool Usable() { return TestSetupInstalledDependency(release, "KorvaneTCR", installRoot); }

    Json release;
    fs::path installRoot;
    fs::path folder;
};

TEST_F(InstalledDependency, ThisPackageOrANewerOneIsUsable) {
    // A newer build or version is accepted even with a digest unlike the release's; a lower
    // version is rejected whatever its build.
    InstallCurrent();
    EXPECT_TRUE(Usable());
    Install({0, 9, 8, 18}, "0.9.8", 18, std::string(64, 'e'));
    EXPECT_TRUE(Usable());
    Install({0, 9, 9, 2}, "0.9.9", 2, std::string(64, 'e'));
    EXPECT_TRUE(Usable());
    Install({0, 9, 7, 17}, "0.9.7", 17, std::string(64, 'e'));
    EXPECT_FALSE(Usable());
}

TEST_F(InstalledDependency, AnythingSpoiltIsNotUsable) {
    // Each spoil breaks one thing in an otherwise usable install: a transaction folder left
    // behind, or a receipt that is gone or belongs to another owner. The others are a listed file
    // gone, an inventory whose build or file list disagrees, an executable whose version block is
    // wrong or absent, and an inventory or whole folder reached through a symlink.
    const std::vector<std::pair<const char*, std::function<void()>>> spoils = {
        {"transaction", [this] { fs::create_directories(folder / ".korvane-transaction"); }},
        {"no receipt", [this] { fs::remove(folder / ".korvane-installation.json"); }},
        {"foreign receipt",
         [this] {
             // Reads back the receipt InstallCurrent wrote, changes only its owner and writes it
             // again.
             Json receipt = *TryParseJson(test::ReadAll(folder / ".korvane-installation.json"));
             receipt["owner"] = "Ktos";
             test::WriteAll(folder / ".korvane-installation.json", WriteJson(receipt));
         }},
        {"file missing", [this] { fs::remove(folder / "pomoc.txt"); }},
        {"inventory build",
         [this] {
             test::WriteAll(folder / "runtime-files.json",
                            WriteJson(Json{{"files", Json::array({"KorvaneTCR.exe", "pomoc.txt"})},
                                           {"version", "0.9.8"},
                                           {"build", 16}}));
         }},
        {"inventory lists more",
         [this] {
             // Lists x.dll as well, which is not in the folder.
             test::WriteAll(folder / "runtime-files.json",
                            WriteJson(Json{{"files", Json::array({"KorvaneTCR.exe", "pomoc.txt", "x.dll"})},
                                           {"version", "0.9.8"},
                                           {"build", 17}}));
         }},
        {"executable of another build",
         [this] {
             test::WriteAll(folder / "KorvaneTCR.exe", test::VersionedProgram(root_ / "programs", {0, 9, 8, 16}));
         }},
        {"executable without version", [this] { test::WriteAll(folder / "KorvaneTCR.exe", "MZ"); }},
        {"inventory is a link",
         [this] {
             // The real inventory moves out of the folder and a symlink to it takes its place, so
             // its content still matches and only the link differs.
             fs::rename(folder / "runtime-files.json", root_ / "planted.json");
             fs::create_symlink(root_ / "planted.json", folder / "runtime-files.json");
         }},
        {"program folder is a link",
         [this] {
             // The whole folder moves and a directory symlink replaces it, so every file still
             // reads correctly through the link.
             fs::rename(folder, root_ / "planted");
             fs::create_directory_symlink(root_ / "planted", folder);
         }},
    };
    // Every spoil starts from scratch. The folder is rebuilt and the leftovers of the two link
    // spoils are removed, because the folder path may still be a symlink and planted files would
    // otherwise linger.
    for (const auto& [name, spoil] : spoils) {
        SCOPED_TRACE(name);
        // On a symlink, remove_all removes the link itself, not the folder it points to; that
        // folder is removed next.
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::remove_all(root_ / "planted");
        fs::remove(root_ / "planted.json");
        InstallCurrent();
        // Confirms the fresh install is usable, so the false result below comes from the spoil
        // alone.
        ASSERT_TRUE(Usable());
        spoil();
        EXPECT_FALSE(Usable());
    }
}

}  // namespace
}  // namespace korvane
