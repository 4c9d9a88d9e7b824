// The program update plan and update of one installed program: which
// executable may be updated, which school and release select its package,
// and that every refusal leaves the program as it was.
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "PackagesTestSupport.h"
#include "ProfilesTestSupport.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "modules/AutoUpdate/KorvaneAutoUpdate.h"
#include "modules/AutoUpdate/KorvaneAutoUpdateSchools.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "net/uCentralConfig.h"
#include "platform/Files.h"
#include "platform/Resources.h"
#include "modules/AutoUpdate/KorvaneInstalledMaintenance.h"
#include "modules/AutoUpdate/KorvaneSalAutoUpdate.h"
#include "modules/AutoUpdate/KorvaneSalGate.h"
#include "modules/AutoUpdate/KorvaneSchoolDiscovery.h"
#include "modules/Profiles/KorvaneSalStation.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"
#include "platform/MaintenanceGate.h"
#include "platform/ProcessFinder.h"
#include "platform/ServiceManager.h"
#include "../support/ServiceSweep.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The school server's LAN endpoint. It is written into every profile, and Answer serves its
// identity requests only while lanUp is true.
constexpr const char* kLan = "https://192.168.50.10:8788";
constexpr const char* kTcr = "KorvaneTCR";

std::string Relay(const std::string& serverId) {
    return "https://" + std::string(net::CentralPlatformHost()) + "/native/" + serverId + "/api/v1/installer/identity";
}

// TCR installed in the user's root for school 7, whose server answers on the
// LAN or through the central gateway with its release.
class AutoUpdate : public test::ProfilesTest {
public:
    // Resets every field a case may change, because table tests call TearDown and SetUp between
    // cases. It routes all HTTP to Answer and installs build 17 of TCR in the user's root as the
    // published current set. It makes the school report 0.9.8 with that set's SRV hash, and writes
    // a profile for server 7 pinned to the school certificate.
    void SetUp() override {
        ProfilesTest::SetUp();
        central = test::FakeCentral{};
        zips.clear();
        answeredServer = "7";
        lanUp = relayUp = true;
        relayCalls = 0;
        transport_.handler = [this](const HttpRequest& request) { return Answer(request); };
        installed = Release(17);
        PublishCurrent(installed);
        // The school's release names 0.9.8 with the KorvaneSRV hash of the installed manifest. A
        // current set whose SRV hash differs no longer matches it.
        schoolRelease = {"0.9.8", Srv(installed)};
        Install(installed);
        WriteProfile(Program().parent_path() / "KorvaneTCR.ini", "7", School().fingerprint);
    }

    static std::string Srv(const Json& manifest) { return manifest["components"]["KorvaneSRV"]["sha256"]; }

    // Every engine sees the real processes: a program in use is never replaced.
    KorvaneEngine& Engine() {
        // A process finder is set only when the test has not queued one already.
        if (!services_.processes) services_.processes = platform::NewSystemProcessFinder();
        return ProfilesTest::Engine();
    }

    // Release 0.9.8 with a real package of the program at that build.
    Json Release(unsigned build, const std::string& id = kTcr, std::vector<test::RawZipEntry> extra = {},
                 const fs::path& source = "/bin/true") {
        // Builds a package zip from the versioned program, any extra entries, and a
        // runtime-files.json that lists every file with version and build. The zip is set as the
        // manifest's package for id, and its bytes are kept in zips.
        Json raw = test::MakeManifest();
        const fs::path folder = System() / "programs" / (id + "-" + std::to_string(build));
        fs::create_directories(folder);
        const std::string exe = id + ".exe";
        Json files = Json::array({exe});
        for (const auto& entry : extra) files.push_back(entry.name);
        // The executable carries version block 0.9.8.build and is stored with mode 0100755.
        std::vector<test::RawZipEntry> entries{{exe, test::VersionedProgram(folder, {0, 9, 8, build}, source), 0100755}};
        entries.insert(entries.end(), extra.begin(), extra.end());
        entries.push_back(
            {"runtime-files.json", WriteJson(Json{{"files", files}, {"version", "0.9.8"}, {"build", build}})});
        const std::string zip = test::BuildRawZip(entries);
        // ++packages gives every package its own name, even for the same build. SetUp's build 17
        // is KorvaneTCR-0.9.8-17-1-win32.zip, and a following build 18 is
        // KorvaneTCR-0.9.8-18-2-win32.zip. Entries in zips are therefore never overwritten.
        const std::string file =
            "releases/0.9.8/" + id + "/" + id + "-0.9.8-" + std::to_string(build) + "-" + std::to_string(++packages) +
            "-win32.zip";
        test::SetManifestPackage(raw, id, file, zip, build);
        zips[file] = zip;
        return raw;
    }

    void PublishCurrent(const Json& raw) {
        Json current = raw;
        current["current_only"] = true;
        // The set is published under the path of the 0.9.8 current-set URL, taken relative to
        // origin, with current_only set.
        central.Publish(KorvaneCurrentSetUrl(origin, "0.9.8").substr(origin.size()), current);
        KeepPackages();
    }
    // Publishing writes stand-in bytes for every package named; the real
    // packages are put back.
    void KeepPackages() {
        for (const auto& [file, zip] : zips) central.files[file] = zip;
    }
    void PublishSnapshot(const Json& raw) {
        // The snapshot is published under the URL keyed by raw's KorvaneSRV hash, next to the
        // current set.
        central.Publish(KorvaneSnapshotUrl(origin, "0.9.8", Srv(raw)).substr(origin.size()), raw);
        KeepPackages();
    }

    void Install(const Json& raw, const std::string& id = kTcr, const fs::path& folder = {}) {
        // Installs the way production does. The manifest is tested for the stable channel and the
        // package is saved into System()/cache. It is then installed into folder, or into the
        // program's own folder when folder is empty. KeepPackages first restores the real zip
        // bytes that a Publish may have replaced.
        const Json manifest = TestKorvaneManifest(raw, "stable");
        KeepPackages();
        const fs::path archive = SaveKorvaneArtifact(Engine().network, manifest, id, System() / "cache");
        // Each Engine() call builds a new engine, so saving and installing use separate engine
        // instances.
        InstallKorvanePackage(Engine(), manifest, id, archive, folder.empty() ? Program().parent_path() : folder);
    }

    static void WriteProfile(const fs::path& file, const std::string& serverId, const std::string& fingerprint) {
        fs::create_directories(file.parent_path());
        // The url has a trailing slash, and tls_public_key is fixed. An empty fingerprint produces
        // a profile with an empty pin.
        platform::WriteFileAtomic(file, "[srv]\nurl=" + std::string(kLan) + "/\nserver_id=" + serverId +
                                            "\ntls_cert_sha256=" + fingerprint + "\ntls_public_key=AB\n");
    }

    fs::path UserRoot() { return platform::GetKnownFolders().localAppData / "KORVANE"; }
    fs::path Program() { return UserRoot() / kTcr / "KorvaneTCR.exe"; }
    // false is this user's own scope. The root-acting-for-a-user scope is true.
    KorvaneAutoUpdateScope Scope() { return GetAutoUpdateScope(Engine(), false); }

    test::FakeReply Identity(const std::string& serverId) {
        // Server "9" reports otherRelease and every other id reports schoolRelease. The reply
        // always presents the school certificate.
        const KorvaneSchoolRelease& release = serverId == "9" ? otherRelease : schoolRelease;
        const Json body{{"server_id", std::stoll(serverId)},
                        {"rspo", "123456"},
                        {"release", {{"version", release.version}, {"srv_sha256", release.srvSha256}}}};
        return {.status = 200, .body = WriteJson(body), .certificate = School().certificate};
    }

    test::FakeReply Answer(const HttpRequest& request) {
        // The LAN identity fails to send when lanUp is false or when the request's pin differs
        // from the school fingerprint. Otherwise it answers as answeredServer.
        if (request.url == std::string(kLan) + "/api/v1/installer/identity") {
            if (!lanUp) return {.sendFailure = std::string("Nie polaczono (Windows 12029)")};
            if (request.pin != School().fingerprint) return {.sendFailure = std::string("Pin (Windows 12175)")};
            return Identity(answeredServer);
        }
        // When relayUp is false the gateway returns 502 and is not counted. Otherwise relayCalls
        // counts it, and Relay("9") answers as server 9.
        if (request.url == Relay("7") || request.url == Relay("9")) {
            if (!relayUp) return {.status = 502, .body = "{}"};
            ++relayCalls;
            return Identity(request.url == Relay("9") ? "9" : answeredServer);
        }
        return central.Answer(request);
    }

    std::string BuildOf(const fs::path& executable) {
        const auto block = platform::ReadVersionBlock(executable);
        // Returns an empty string when the file has no version block.
        return block ? std::to_string(block->Build()) : "";
    }

    const std::string origin = DefaultKorvaneOrigin();
    test::FakeCentral central;
    Json installed;
    KorvaneSchoolRelease schoolRelease, otherRelease;
    std::string answeredServer = "7";
    bool lanUp = true;
    bool relayUp = true;
    int relayCalls = 0;
    // SetUp never resets packages, so package names stay unique across the repeated SetUp calls of
    // table tests.
    int packages = 0;
    std::map<std::string, std::string> zips;
};

// Returns a SetupError's message, or "(no failure)" when run completes. Any other exception
// propagates to the test.
std::string Message(const std::function<void()>& run) {
    try {
        run();
    } catch (const SetupError& error) {
        return error.what();
    }
    return "(no failure)";
}

// Each case starts from a fresh SetUp. The expected message is built from the installed build and
// the build the VPS names. relayCalls shows when the plan went through the gateway instead of the
// LAN.
TEST_F(AutoUpdate, TheSchoolsReleaseDecides) {
    const std::string summary = "Zainstalowano: 0.9.8 build 17; VPS: 0.9.8 build ";
    struct Case {
        const char* name;
        std::function<void(AutoUpdate&)> arrange;
        std::string action;
        std::string message;
        int relayCalls = 0;
    };
    const Case cases[] = {
        {"the installed package is the school's", [](AutoUpdate&) {}, "current", summary + "17. Program jest aktualny."},
        {"a newer build for the very server build", [](AutoUpdate& t) { t.PublishCurrent(t.Release(18)); }, "update",
         summary + "18. Dostepna jest zgodna aktualizacja 0.9.8 build 18."},
        {"the LAN is down, the gateway answers",
         [](AutoUpdate& t) {
             t.lanUp = false;
             t.PublishCurrent(t.Release(18));
         },
         "update", summary + "18. Dostepna jest zgodna aktualizacja 0.9.8 build 18.", 1},
        {"a stale pin falls back to the gateway",
         [](AutoUpdate& t) {
             // A pin of 64 'e' differs from the school fingerprint, so Answer refuses the LAN
             // call. The plan then reaches the gateway once and still finds 17 current.
             AutoUpdate::WriteProfile(t.Program().parent_path() / "KorvaneTCR.ini", "7", std::string(64, 'e'));
         },
         "current", summary + "17. Program jest aktualny.", 1},
        {"never down from a newer build",
         [](AutoUpdate& t) {
             // Build 19 is installed while the school's set holds 17. The plan reports current and
             // keeps the newer build rather than going down.
             const Json newer = t.Release(19);
             t.Install(newer);
         },
         "current", "Zainstalowano: 0.9.8 build 19; VPS: 0.9.8 build 17. Zachowano nowsza zainstalowana wersje programu."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown followed by SetUp gives each case a new root, engine and fake central. The last
        // TearDown is left to gtest.
        TearDown();
        SetUp();
        c.arrange(*this);
        const KorvaneProgramUpdatePlan plan = GetKorvaneProgramUpdatePlan(Engine(), Program(), Scope());
        EXPECT_EQ(plan.action, c.action);
        EXPECT_EQ(plan.message, c.message);
        EXPECT_EQ(relayCalls, c.relayCalls);
    }
}

// Writes the build 18 package hash into the receipt as update_hold_sha256. The plan must then keep
// build 17, even though build 18 is the published current set.
TEST_F(AutoUpdate, AHeldCorrectionIsNotTakenAgain) {
    const Json next = Release(18);
    PublishCurrent(next);
    // Install wrote the receipt, so dereferencing here relies on SetUp having installed the
    // program.
    Json receipt = *packages::ReadPackageReceipt(Program().parent_path());
    receipt["update_hold_sha256"] = TestKorvaneManifest(next, "stable")["components"][kTcr]["sha256"];
    packages::WritePackageJson(Program().parent_path() / ".korvane-installation.json", receipt);
    const KorvaneProgramUpdatePlan plan = GetKorvaneProgramUpdatePlan(Engine(), Program(), Scope());
    EXPECT_EQ(plan.action, "current");
    EXPECT_EQ(plan.message, "Zainstalowano: 0.9.8 build 17; VPS: 0.9.8 build 18. Zachowano sprawdzona wersje. Ta "
                            "poprawka zostala wycofana przez SETUP.");
}

// The server runs an older build than the published current set: its own
// snapshot holds another TCR, so only the server's update brings it further.
TEST_F(AutoUpdate, AServerOnAnOlderBuildKeepsTheProgram) {
    Json current = Release(18);
    // Setting the current set's SRV hash to 64 'b' makes it stop matching the school's release.
    // The snapshot published under the school's SRV hash still holds build 17.
    current["components"]["KorvaneSRV"]["sha256"] = std::string(64, 'b');
    PublishCurrent(current);
    PublishSnapshot(installed);
    const KorvaneProgramUpdatePlan plan = GetKorvaneProgramUpdatePlan(Engine(), Program(), Scope());
    EXPECT_EQ(plan.action, "server-update");
    // server-update carries no manifest, and its notice is part of the message.
    EXPECT_TRUE(plan.manifest.is_null());
    EXPECT_NE(plan.notice.find("Dostepna jest nowsza aktualizacja KORVANE 0.9.8."), std::string::npos) << plan.notice;
    EXPECT_NE(plan.message.find(plan.notice), std::string::npos);
}

// Each case arranges one way the school cannot be proven. The plan must throw SetupError with the
// expected message and update_stage, and the program's bytes must stay exactly as they were.
TEST_F(AutoUpdate, SchoolsThatCannotBeProvenChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(AutoUpdate&)> arrange;
        std::string message;
        std::string stage;
    };
    const Case cases[] = {
        {"another school answers",
         [](AutoUpdate& t) { t.answeredServer = "8"; },
         "SRV nie potwierdzil tozsamosci lub wydania szkoly. Nie podmieniono programu.", "school-identity"},
        {"nobody answers",
         [](AutoUpdate& t) {
             // With neither LAN nor gateway answering, the stage is the one for going through the
             // VPS.
             t.lanUp = false;
             t.relayUp = false;
         },
         "Nie potwierdzono wydania szkolnego SRV ani lokalnie, ani przez korvane.pl. Sprawdz dostep do Internetu i "
         "polaczenie szkoly z centrala. Nie podmieniono programu.",
         "school-identity-via-vps"},
        {"another release",
         [](AutoUpdate& t) { t.schoolRelease.version = "0.9.x"; }, "SRV nie potwierdzil wersji szkoly.", ""},
        {"no profile",
         [](AutoUpdate& t) { fs::remove(t.Program().parent_path() / "KorvaneTCR.ini"); },
         "Brak zweryfikowanego profilu szkoly. Nie pobrano przypadkowego wydania.", ""},
        {"a profile without a pin",
         [](AutoUpdate& t) { AutoUpdate::WriteProfile(t.Program().parent_path() / "KorvaneTCR.ini", "7", ""); },
         "Profil nie potwierdza tozsamosci szkolnego SRV.", ""},
        {"the same school with two pins",
         [](AutoUpdate& t) {
             // A second profile for the same server 7, carrying a different pin of 64 'c'.
             AutoUpdate::WriteProfile(t.UserRoot() / "schools" / "a.ini", "7", std::string(64, 'c'));
         },
         "Sprzeczne tozsamosci tej samej szkoly. Zachowano program.", ""},
        {"two schools on different releases",
         [](AutoUpdate& t) {
             // Adds a profile for server 9. With the LAN down, both schools answer through the
             // gateway, and server 9 reports 0.9.9 with its own published current set. The two
             // schools then disagree on the release.
             AutoUpdate::WriteProfile(t.UserRoot() / "schools" / "b.ini", "9", std::string(64, 'd'));
             t.lanUp = false;  // both reached through the gateway
             Json other = test::MakeManifest({.version = "0.9.9"});
             other["current_only"] = true;
             t.central.Publish(KorvaneCurrentSetUrl(t.origin, "0.9.9").substr(t.origin.size()), other);
             t.KeepPackages();
             t.otherRelease = {"0.9.9", AutoUpdate::Srv(other)};
         },
         "Szkoly korzystaja z roznych wydan. Wspolny program pozostawiono bez zmian; najpierw uzgodnij aktualizacje "
         "ich SRV i baz.",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        const std::string before = test::ReadAll(Program());
        try {
            GetKorvaneProgramUpdatePlan(Engine(), Program(), Scope());
            // The plan must not succeed in any of these cases.
            ADD_FAILURE() << "planned";
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
            EXPECT_EQ(JsonString(error.Data(), "update_stage"), c.stage);
        }
        // The program's bytes are read again and compared even when the expected exception was
        // caught.
        EXPECT_EQ(test::ReadAll(Program()), before);
    }
}

TEST_F(AutoUpdate, OnlyTheProgramInItsOwnFolderOfARoot) {
    // An identical program copied under a KORVANE folder that is outside every root.
    const fs::path outside = System() / "elsewhere" / "KORVANE" / kTcr / "KorvaneTCR.exe";
    fs::create_directories(outside.parent_path());
    fs::copy_file(Program(), outside);
    const fs::path lookalike = UserRoot() / "korvanetcr" / "KorvaneTCR.exe";
    struct Case {
        const char* name;
        fs::path executable;
        std::string message;
    };
    // The real program's path written in upper case. No other file has that name, so the target
    // resolves to Program() with no failure.
    const std::string wrongCase = UserRoot().string() + "/KORVANETCR/KORVANETCR.EXE";
    const Case cases[] = {
        {"outside every root", outside, kAutoUpdateOutsideRoot},
        {"an unknown program", UserRoot() / "KorvaneXYZ" / "KorvaneXYZ.exe", kAutoUpdateUnknownProgram},
        {"another folder of the root", UserRoot() / "KorvaneBRD" / "KorvaneTCR.exe", kAutoUpdateOutsideRoot},
        {"letter case of a name that is no other file", wrongCase, ""},
        {"letter case of a look-alike file", lookalike, kAutoUpdateOutsideRoot},
    };
    // The lower-case look-alike is created only now, after the cases are listed. Its copy exists
    // on disk, so that path is refused as outside the root.
    fs::create_directories(lookalike.parent_path());
    fs::copy_file(Program(), lookalike);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = Message([&] {
            // target.path is checked only when the assertion does not throw.
            const KorvaneAutoUpdateTarget target = AssertAutoUpdateTarget(Engine(), c.executable, Scope().roots, false);
            EXPECT_EQ(target.path, Program());
        });
        EXPECT_EQ(message, c.message.empty() ? "(no failure)" : c.message);
    }
    // Root acting for a user never takes a program of the user's root.
    EXPECT_EQ(Message([&] { AssertAutoUpdateTarget(Engine(), Program(), GetAutoUpdateScope(Engine(), true).roots, false); }),
              kAutoUpdateOutsideRoot);
}

TEST_F(AutoUpdate, ALinkOnTheWayOrAReceiptThatDisagreesIsRefused) {
    // The program's folder moved and linked back.
    const fs::path moved = System() / "moved";
    // The folder is moved and a directory symlink is put in its place, so the program path passes
    // through a link. Afterwards the symlink is removed and the folder is renamed back.
    fs::rename(Program().parent_path(), moved);
    fs::create_directory_symlink(moved, Program().parent_path());
    EXPECT_EQ(Message([&] { AssertAutoUpdateTarget(Engine(), Program(), Scope().roots, false); }), kAutoUpdateLink);
    fs::remove(Program().parent_path());
    fs::rename(moved, Program().parent_path());

    // A newer file than its receipt is never taken back automatically.
    fs::create_directories(System() / "newer");
    // Overwrites the program with build 30 while the receipt still records build 17.
    platform::WriteFileAtomic(Program(), test::VersionedProgram(System() / "newer", {0, 9, 8, 30}));
    EXPECT_EQ(Message([&] { AssertAutoUpdateTarget(Engine(), Program(), Scope().roots, false); }),
              "Plik programu jest nowszy od zapisu instalacji. Nie cofnieto go automatycznie.");
    // Without the receipt the same file is refused as an installation that is not confirmed.
    fs::remove(Program().parent_path() / ".korvane-installation.json");
    EXPECT_EQ(Message([&] { AssertAutoUpdateTarget(Engine(), Program(), Scope().roots, false); }),
              "Brak potwierdzonej instalacji programu.");
}

TEST_F(AutoUpdate, TheUpdateReplacesTheProgramAndSalIsLeftToItsStation) {
    // The first call updates to build 18. The second finds that build current.
    PublishCurrent(Release(18));
    const std::string result = InvokeKorvaneProgramUpdate(Engine(), Program(), Scope());
    EXPECT_EQ(result, "Zainstalowano: 0.9.8 build 18; VPS: 0.9.8 build 18. Aktualizacja zakonczona.");
    EXPECT_EQ(BuildOf(Program()), "18");
    EXPECT_EQ(InvokeKorvaneProgramUpdate(Engine(), Program(), Scope()),
              "Zainstalowano: 0.9.8 build 18; VPS: 0.9.8 build 18. Program jest aktualny.");
    // Nothing of the download is left in the temporary folder.
    for (const auto& entry : fs::directory_iterator(Engine().folders.temp)) {
        // Engine() builds a new engine here, and its temp folder must hold nothing named with the
        // download's prefix.
        EXPECT_FALSE(entry.path().filename().string().starts_with("KorvaneProgramUpdate-")) << entry.path();
    }
    // The SAL program in the machine root is refused here; SAL updates belong to SETUP.
    EXPECT_EQ(Message([&] { InvokeKorvaneProgramUpdate(Engine(), Root() / "KorvaneSAL" / "KorvaneSAL.exe", Scope()); }),
              "Aktualizacje SAL prowadzi SETUP.");
}

// Start-up maintenance of a workstation: every program with a receipt is
// brought to the school's release; one that fails says why and the next
// goes on.
TEST_F(AutoUpdate, MaintenanceKeepsEveryInstalledProgramCurrent) {
    PublishCurrent(Release(18));
    // A BRD whose file no longer agrees with its receipt.
    const fs::path brd = UserRoot() / "KorvaneBRD";
    fs::create_directories(brd);
    // A BRD folder holding a copy of TCR's build 17 file, with a receipt naming component
    // KorvaneBRD at version 0.9.7. The file no longer agrees with the receipt, so BRD gets its own
    // message while TCR is still updated.
    fs::copy_file(Program(), brd / "KorvaneBRD.exe");
    Json receipt = *packages::ReadPackageReceipt(Program().parent_path());
    receipt["component"] = "KorvaneBRD";
    receipt["version"] = "0.9.7";
    packages::WritePackageJson(brd / ".korvane-installation.json", receipt);

    KorvaneMaintenanceSeams seams;
    // The seams make the run a plain user who is not acting for another user, with its state under
    // the system root.
    seams.steps.isAdministrator = [] { return false; };
    seams.steps.actsForAnotherUser = [] { return false; };
    seams.steps.state = System() / "state";
    // The empty request runs the default mode, writing the log into System()/logs.
    const Json result = InvokeSetupInstalledMaintenance(Engine(), Json(), System() / "logs", seams);
    EXPECT_EQ(result["messages"],
              Json::array({"KORVANE TCR: Zainstalowano: 0.9.8 build 18; VPS: 0.9.8 build 18. Aktualizacja zakonczona.",
                           "KORVANE BRD: Zainstalowano: 0.9.8 build 17. Wersja pliku nie odpowiada zapisowi "
                           "instalacji."}));
    EXPECT_EQ(BuildOf(Program()), "18");
    // No SAL is installed, so there is no SAL school. No school server on this computer means no
    // ONYX update.
    EXPECT_EQ(result["sal_school"], "");
    EXPECT_TRUE(result["onyx_update"].is_null()) << "no school server on this computer";
    const std::string log = test::ReadAll(System() / "logs" / "KorvaneSETUP-install.log");
    EXPECT_NE(log.find("update-KorvaneTCR"), std::string::npos);

    // An unknown mode is refused before anything runs.
    EXPECT_EQ(Message([&] { InvokeSetupInstalledMaintenance(Engine(), Json{{"mode", "teacher"}}, {}, seams); }),
              "Nieprawidlowy tryb aktualizacji zainstalowanych programow.");
    // The tablets' updates are approved on the school server only.
    KorvaneMaintenanceSeams onyx = seams;
    // On a workstation the check reports nothing available, and approve is refused.
    EXPECT_EQ(InvokeSetupOnyxUpdate(Engine(), Json{{"action", "check"}}, onyx),
              (Json{{"available", false}, {"items", Json::array()}}));
    EXPECT_EQ(Message([&] { InvokeSetupOnyxUpdate(Engine(), Json{{"action", "approve"}}, onyx); }),
              "Aktualizacje ONYX zatwierdz na komputerze serwera szkoly.");
}

// The LAN search for the SAL offer, its datagrams given: only a responder the
// central platform names, answering from that server's LAN address on our
// subnet, with the pinned identity of that server, becomes the candidate.
TEST_F(AutoUpdate, TheLanSearchTrustsOnlyAProvenServer) {
    struct Responder {
        // The defaults form a valid answer: server 7 as a number, sent from its LAN address,
        // echoing the request's nonce, using our protocol, with no padding.
        std::string sender = "192.168.50.10";
        Json serverId = 7;
        std::string nonce;  // empty: the request's
        std::string protocol = std::string(kKorvaneDiscoveryProtocol);
        std::size_t padding = 0;
    };
    struct Case {
        const char* name;
        std::vector<Responder> responders;
        std::string found;  // the server id, or the failure
    };
    const std::string none =
        "Nie znaleziono dzialajacego, potwierdzonego SRV szkoly. Nie utworzono nowego serwera ani bazy.";
    const Case cases[] = {
        {"the school's server", {Responder{}}, "7"},
        {"the same server twice", {Responder{}, Responder{}}, "7"},
        {"another nonce", {Responder{.nonce = std::string(32, 'f')}}, none},
        {"another protocol", {Responder{.protocol = "other"}}, none},
        {"a server id that is no number", {Responder{.serverId = "7"}}, none},
        {"an oversized answer", {Responder{.padding = 2100}}, none},
        {"from outside our subnets", {Responder{.sender = "192.168.51.10"}}, none},
        {"from another address than the server's", {Responder{.sender = "192.168.50.11"}}, none},
        {"a server the platform does not name", {Responder{.serverId = 8}}, none},
        {"two schools", {Responder{}, Responder{.sender = "192.168.50.12", .serverId = 9}},
         "W sieci sa serwery kilku szkol. Wymagany jawny wybor szkoly; nie wybrano pierwszego hosta."},
    };
    // The central platform names servers 7 and 9 with their LAN addresses;
    // each answers its pinned identity there.
    transport_.handler = [this](const HttpRequest& request) -> test::FakeReply {
        // server_id is compared by its JSON dump. A number 7 dumps to 7 and gets an answer, while
        // a string "7" dumps with quotes and gets a 404.
        if (request.method == "POST" && request.url == KorvaneInstallerApiUrl(origin)) {
            const Json question = *TryParseJson(request.body);
            const std::string id = question.value("server_id", Json(0)).dump();
            if (JsonString(question, "action") != "identity" || (id != "7" && id != "9")) {
                return {.status = 404, .body = R"({"ok":false})"};
            }
            const std::string lan = id == "7" ? kLan : "https://192.168.50.12:8788";
            return {.status = 200,
                    .body = WriteJson(Json{{"ok", true},
                                           {"server_id", std::stoi(id)},
                                           {"rspo", "123456"},
                                           {"school_name", "SP " + id},
                                           {"lan_endpoint", lan},
                                           {"fingerprint", School().fingerprint}})};
        }
        // Each server's LAN identity answers as the server the platform lists at that address.
        for (const char* lan : {kLan, "https://192.168.50.12:8788"}) {
            if (request.url == std::string(lan) + "/api/v1/installer/identity") {
                return Identity(std::string(lan) == kLan ? "7" : "9");
            }
        }
        return {.status = 404, .body = "{}"};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KorvaneDiscoveryNetwork network;
        network.addresses = [] { return std::vector<platform::LocalIpv4>{{"192.168.50.20", 24}}; };
        // Checks the outgoing discover request, then returns each responder's canned datagram as
        // if it came from its sender.
        network.broadcast = [&](std::string_view request) {
            const Json asked = *TryParseJson(request);
            EXPECT_EQ(asked["protocol"], kKorvaneDiscoveryProtocol);
            EXPECT_EQ(asked["cmd"], "discover");
            std::vector<platform::LanDatagram> answers;
            for (const Responder& r : c.responders) {
                Json answer{{"protocol", r.protocol},
                            {"cmd", "candidate"},
                            {"nonce", r.nonce.empty() ? asked["nonce"].get<std::string>() : r.nonce},
                            {"server_id", r.serverId}};
                if (r.padding) answer["padding"] = std::string(r.padding, 'x');
                answers.push_back({r.sender, WriteJson(answer)});
            }
            return answers;
        };
        std::string found;
        try {
            // The found server id and the failure message share one string, so each case expects
            // one or the other.
            found = FindSetupSchool(Engine(), network).serverId;
        } catch (const SetupError& error) {
            found = error.what();
        }
        EXPECT_EQ(found, c.found);
    }
}

// Covers parsing of profiles. A BOM, CRLF line ends and spaces around key and value are accepted.
// [SRV] in upper case and other sections are not profiles at all. A URL with a path, plain http,
// an id with a leading zero, or an upper-case pin is refused.
TEST(AutoUpdateProfile, OnlyTheIdentityKeysOfTheSrvSection) {
    const std::string pin(64, 'a');
    struct Case {
        std::string text;
        std::optional<std::string> url;  // nothing: not a profile
        bool refused = false;
    };
    const Case cases[] = {
        {"[srv]\nurl=https://h:1/\nserver_id=3\ntls_cert_sha256=" + pin + "\n", "https://h:1"},
        {"\xEF\xBB\xBF[srv]\r\n url = https://h \r\nserver_id=3\r\ntls_cert_sha256=" + pin + "\r\n", "https://h"},
        {"[SRV]\nurl=https://h\nserver_id=3\ntls_cert_sha256=" + pin + "\n", std::nullopt},
        {"[other]\nserver_id=3\n", std::nullopt},
        {"[srv]\nurl=https://h/x\nserver_id=3\ntls_cert_sha256=" + pin + "\n", std::nullopt, true},
        {"[srv]\nurl=http://h\nserver_id=3\ntls_cert_sha256=" + pin + "\n", std::nullopt, true},
        {"[srv]\nurl=https://h\nserver_id=03\ntls_cert_sha256=" + pin + "\n", std::nullopt, true},
        {"[srv]\nurl=https://h\nserver_id=3\ntls_cert_sha256=" + std::string(64, 'A') + "\n", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            const auto profile = ParseAutoUpdateSchool(c.text);
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(profile ? std::optional<std::string>(profile->url) : std::nullopt, c.url);
        } catch (const SetupError& error) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(std::string(error.what()), kAutoUpdateBadProfile);
        }
    }
}

// A classroom station updating its SAL from its watchdog: only with the
// desktop program's consent, inside the gate, and the watchdog runs again.
class AutomaticSal : public AutoUpdate {
public:
    void SetUp() override {
        // Only root may run a station. When the test is skipped, records stays empty and TearDown
        // does not sweep.
        if (::geteuid() != 0) GTEST_SKIP() << "a station is root's";
        AutoUpdate::SetUp();
        records = System() / "services";
        // Services are recorded under System()/services, and ServiceSweep watches that folder.
        // TearDown sweeps it so no service outlives the case.
        test::ServiceSweep::Watch(records);
        const Json first = Release(17, "KorvaneSAL", {Capabilities(true)}, StandInSal());
        PublishCurrent(first);
        Install(first, "KorvaneSAL", Sal().parent_path());
        WriteProfile(Sal().parent_path() / "KorvaneSAL.ini", "7", School().fingerprint);
        SetSetupSalService(StationEngine(), Root());
    }
    void TearDown() override {
        if (!records.empty()) test::ServiceSweep::Sweep(records);
        AutoUpdate::TearDown();
    }

    static fs::path StandInSal() { return fs::path(KORVANE_TEST_BUILD_DIR) / "tools" / "programs" / "KorvaneSAL.exe"; }
    static test::RawZipEntry Capabilities(bool automatic) {
        return {"sal-capabilities.json", WriteJson(Json{{"schema", 1},
                                                        {"machine_identity", true},
                                                        {"windows_watchdog", true},
                                                        {"automatic_updates", automatic}})};
    }
    fs::path Sal() { return Root() / "KorvaneSAL" / "KorvaneSAL.exe"; }
    // The station uses a Linux service manager over the records folder and the real process
    // finder.
    KorvaneEngine& StationEngine() {
        services_.serviceManager = platform::NewLinuxServiceManager(records);
        services_.processes = platform::NewSystemProcessFinder();
        return Engine();
    }
    bool WatchdogRuns() {
        return platform::NewLinuxServiceManager(records)->Status(kSalWatchdogName).state ==
               platform::ServiceState::Running;
    }
    bool GateExists() {
        return platform::MaintenanceGate::Exists(KorvaneSalGateFolder(platform::GetKnownFolders()), kKorvaneSalGateName);
    }

    fs::path records;
};

// closeCode is what the desktop close returns: 0 agrees, 3 is an alarm. A package without
// automatic updates is refused before the desktop is asked. After every case there is no
// transaction folder and no gate, and the watchdog is running again.
TEST_F(AutomaticSal, TheDesktopDecides) {
    struct Case {
        const char* name;
        bool automaticPackage;
        int closeCode;  // of --sal-update-close
        std::string result;  // empty: the failure below
        std::string failure;
        bool replaced, asked;
    };
    const std::string summary17 = "Zainstalowano: 0.9.8 build 17; VPS: 0.9.8 build 18.";
    const Case cases[] = {
        {"the desktop agrees", true, 0, "Zainstalowano: 0.9.8 build 18; VPS: 0.9.8 build 18. Aktualizacja zakonczona.",
         "", true, true},
        {"an alarm sounds", true, 3,
         summary17 + " Aktualizacja SAL odlozona: alarm, praca uzytkownika lub niepotwierdzone polaczenie. Kolejna "
                     "proba automatycznie.",
         "", false, true},
        {"an old-format package", false, 0, "", "Pakiet nie obsluguje automatycznych aktualizacji SAL.", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The build 18 package is published with or without the automatic_updates capability,
        // depending on the case.
        PublishCurrent(Release(18, "KorvaneSAL", {Capabilities(c.automaticPackage)}, StandInSal()));
        const std::string before = test::ReadAll(Sal());
        bool asked = false;
        KorvaneSalUpdateSeams seams;
        // Runs in place of the desktop close. It checks that it runs inside the gate, with the
        // watchdog already stopped.
        seams.closeDesktops = [&](const fs::path& executable) {
            asked = true;
            EXPECT_EQ(executable, Sal());
            EXPECT_TRUE(GateExists()) << "the close runs inside the gate";
            EXPECT_FALSE(WatchdogRuns()) << "the watchdog is stopped first";
            return c.closeCode;
        };
        std::string result, failure;
        try {
            result = InvokeSetupAutomaticSalUpdate(StationEngine(), Sal(), seams);
        } catch (const SetupError& error) {
            failure = error.what();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(asked, c.asked);
        // The file changes only when the desktop agreed.
        EXPECT_EQ(test::ReadAll(Sal()) != before, c.replaced);
        EXPECT_FALSE(fs::exists(Sal().parent_path() / ".korvane-transaction"));
        EXPECT_FALSE(GateExists());
        EXPECT_TRUE(WatchdogRuns());
    }
}

// A person installing SAL from the window on a running classroom station:
// the same cooperative replacement inside the gate; when the desktop
// program refuses (an alarm), the station keeps its files and its watchdog.
TEST_F(AutomaticSal, AWorkstationInstallationReplacesARunningStationOnlyWithItsConsent) {
    // Exit code 3 runs first, so the refusal is checked on an untouched station; code 0 then
    // checks the replacement.
    for (const int closeCode : {3, 0}) {
        SCOPED_TRACE(closeCode == 0 ? "the desktop agrees" : "an alarm sounds");
        TearDown();
        SetUp();
        const Json raw = Release(18, "KorvaneSAL", {Capabilities(true)}, StandInSal());
        PublishCurrent(raw);
        const fs::path archive = System() / "KorvaneSAL-18.zip";
        test::WriteAll(archive, zips.at(JsonString(raw["components"]["KorvaneSAL"], "file")));
        // The installer's close mode, answering as the desktop program would.
        const fs::path close = System() / "sal-update-close.sh";
        // A shell script stands in as the installer, so its close mode exits with closeCode.
        test::WriteAll(close, "#!/bin/sh\nexit " + std::to_string(closeCode) + "\n");
        fs::permissions(close, fs::perms::owner_all);
        KorvaneEngine& engine = StationEngine();
        // The installer path is set on the engine StationEngine returned, and that same engine is
        // used below. Calling Engine() again would build a new engine without it.
        engine.paths.installer = close;
        const std::string before = test::ReadAll(Sal());

        // The machine root with KorvaneSAL as its only program, installed from the saved archive.
        KorvaneRootPrograms programs{Root(), {"KorvaneSAL"}, {}, {{"KorvaneSAL", archive}}};
        const Json bootstrap{{"server_id", "7"}, {"lan_endpoint", kLan}, {"school_name", "SP 1"}};
        std::string failure;
        try {
            ApplySetupWorkstationPrograms(engine, TestKorvaneManifest(raw, "stable"), programs, bootstrap, School());
        } catch (const SetupError& error) {
            failure = error.what();
        }
        // On refusal the deferral is thrown. In both cases there is no transaction folder and no
        // gate, and the watchdog is running again.
        EXPECT_EQ(failure, closeCode == 0 ? std::string() : std::string(kKorvaneSalInstallDeferred));
        EXPECT_EQ(test::ReadAll(Sal()) != before, closeCode == 0);
        EXPECT_FALSE(fs::exists(Sal().parent_path() / ".korvane-transaction"));
        EXPECT_FALSE(GateExists());
        EXPECT_TRUE(WatchdogRuns());
    }
}

}  // namespace
}  // namespace korvane
