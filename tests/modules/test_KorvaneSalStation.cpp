/*
 * Tests SAL station setup on a Linux host run as root. SetSetupSalService provisions the station
 * identity by running the installed SAL program, then registers its watchdog in a Linux service
 * manager kept under records_; StopSetupSalDesktop stops the watchdog and ends the machine root's
 * SAL processes. A provisioning that fails or hangs, a watchdog pointing at another program, and a
 * root other than the machine root must each leave no station and no watchdog of this test's
 * making. TestSetupSalServicePackage decides from sal-capabilities.json whether a package can run
 * as a service. Every engine call goes through StationEngine, so the service manager and process
 * finder are set first.
 */
#include "ModulesTestSupport.h"
#include "ProfilesTestSupport.h"
#include "common/Errors.h"
#include "modules/Profiles/KorvaneSalStation.h"
#include "modules/Profiles/KorvaneShortcuts.h"
#include "platform/Process.h"
#include "platform/ProcessFinder.h"
#include "../support/ServiceSweep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every provisioning that ends without a usable identity produces this same message.
constexpr const char* kNotProvisioned = "Nie przygotowano tozsamosci SAL. Zachowano dotychczasowe przypisanie; ponow SETUP.";

// The stand-in SAL program of the build: it writes its identity for
// "-provision-station" and runs until stopped for "-service".
fs::path StandInSal() { return fs::path(KORVANE_TEST_BUILD_DIR) / "tools" / "programs" / "KorvaneSAL.exe"; }

class SalStation : public test::ProfilesTest {
protected:
    void SetUp() override {
        ProfilesTest::SetUp();
        // The skip happens before records_ is set, so TearDown sees records_ empty and sweeps
        // nothing.
        if (::geteuid() != 0) GTEST_SKIP() << "a station is made by root";
        records_ = System() / "services";
        test::ServiceSweep::Watch(records_);
        fs::create_directories(Sal().parent_path());
        // A capable package description is written for every test; ServiceCapablePackages replaces
        // it for each case.
        test::WriteAll(Sal().parent_path() / "sal-capabilities.json",
                       R"({"schema":1,"machine_identity":true,"windows_watchdog":true,"automatic_updates":true})");
    }
    void TearDown() override {
        if (!records_.empty()) test::ServiceSweep::Sweep(records_);
        ProfilesTest::TearDown();
    }
    // The services are set on each call, so the engine uses the Linux manager over records_ and
    // the real process finder.
    KorvaneEngine& StationEngine() {
        services_.serviceManager = platform::NewLinuxServiceManager(records_);
        services_.processes = platform::NewSystemProcessFinder();
        return Engine();
    }
    std::unique_ptr<platform::ServiceManager> Manager() const { return platform::NewLinuxServiceManager(records_); }
    fs::path Sal() const { return Root() / "KorvaneSAL" / "KorvaneSAL.exe"; }
    fs::path Station() const { return System() / "ProgramData" / "KorvaneSAL" / "station"; }
    void InstallStandIn() const { fs::copy_file(StandInSal(), Sal(), fs::copy_options::overwrite_existing); }
    void InstallScript(const std::string& body) const {
        test::WriteAll(Sal(), "#!/bin/sh\n" + body + "\n");
        fs::permissions(Sal(), fs::perms(0755));
    }
    // lstat reports a link as itself, not its target. Every checked path must also be owned by uid
    // 0, and only the permission bits are returned.
    static unsigned Mode(const fs::path& path) {
        struct stat info{};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, 0u) << path;
        return info.st_mode & 07777;
    }

    fs::path records_;
};

TEST_F(SalStation, MakesTheStationAndItsWatchdog) {
    InstallStandIn();
    // Someone could write the folder before: it is closed to them now.
    fs::create_directories(Station().parent_path());
    // The parent folder is open to everyone beforehand, and it must come out as 0755 after setup.
    fs::permissions(Station().parent_path(), fs::perms(0777));
    SetSetupSalService(StationEngine(), Root());

    EXPECT_EQ(Mode(Station().parent_path()), 0755u);
    EXPECT_EQ(Mode(Station()), 0755u);
    EXPECT_EQ(Mode(Station().parent_path() / "updates"), 0755u) << "the automatic update's folder";
    EXPECT_EQ(Mode(Station() / "device-id.txt"), 0644u);
    const std::string identity = test::ReadAll(Station() / "device-id.txt");
    // A GUID after a byte-order mark, and the station's key beside it, readable by root only.
    ASSERT_EQ(identity.size(), 39u);
    EXPECT_TRUE(identity.starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(Mode(Station() / ("KORVANE-SAL-" + identity.substr(3) + ".key")), 0600u);

    const auto service = Manager()->Query(kSalWatchdogName);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->binaryPath, "\"" + Sal().string() + "\" -service");
    EXPECT_EQ(service->displayName, "KORVANE SAL - nadzor stanowiska");
    EXPECT_EQ(service->account, "LocalSystem");
    EXPECT_EQ(service->startType, platform::ServiceStartType::Automatic);
    EXPECT_EQ(service->failureActions, (platform::ServiceFailureActions{{5000, 15000, 30000}, 86400, true}));
    EXPECT_EQ(Manager()->Status(kSalWatchdogName).state, platform::ServiceState::Running);
    // Get reports the watchdog by name once setup has made it.
    EXPECT_EQ(GetSetupSalService(StationEngine(), Root())->name, kSalWatchdogName);

    // Again: the identity stays, the watchdog is ours and keeps running.
    SetSetupSalService(StationEngine(), Root());
    EXPECT_EQ(test::ReadAll(Station() / "device-id.txt"), identity);
    EXPECT_EQ(Manager()->Status(kSalWatchdogName).state, platform::ServiceState::Running);

    // The links provision the station first.
    SetSetupShortcuts(StationEngine(), Root(), {"KorvaneSAL"});
    EXPECT_EQ(Manager()->Status(kSalWatchdogName).state, platform::ServiceState::Running);
    StopSetupSalDesktop(StationEngine(), Root());
    // Stopping the desktop also stops the watchdog.
    EXPECT_EQ(Manager()->Status(kSalWatchdogName).state, platform::ServiceState::Stopped);
}

// A provisioning that fails keeps whatever assignment the station had.
TEST_F(SalStation, ProvisioningThatFailsOrHangs) {
    // Each case gives a script body that stands in for SAL and the message expected from it.
    struct Case {
        const char* name;
        std::string script;
        const char* message;
    } cases[] = {
        {"fails", "exit 3", kNotProvisioned},
        {"ends well without an identity", "exit 0", kNotProvisioned},
        {"hangs", "exec sleep 600", "Nie zakonczono przygotowania tozsamosci komputera SAL."},
        {"makes the identity a link", "ln -s /etc/hostname '" + (Station() / "device-id.txt").string() + "'; exit 0",
         kNotProvisioned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a station folder, so an identity left by an earlier case cannot
        // satisfy this one.
        fs::remove_all(Station());
        InstallScript(c.script);
        try {
            // The hang case expects the call to give up with its own message while the script is
            // still sleeping, within the limits passed here.
            SetSetupSalService(StationEngine(), Root(), {500ms, 15s});
            ADD_FAILURE() << "accepted";
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_FALSE(Manager()->Query(kSalWatchdogName)) << "no watchdog for a station without identity";
    }
}

TEST_F(SalStation, ForeignWatchdogIsKeptAndNothingProvisioned) {
    InstallStandIn();
    platform::ServiceConfig foreign;
    foreign.name = std::string(kSalWatchdogName);
    // The service has the same name but another program path, and setup must not take it over.
    foreign.binaryPath = "\"/opt/other/KorvaneSAL.exe\" -service";
    foreign.displayName = "obcy";
    Manager()->Create(foreign);
    try {
        SetSetupSalService(StationEngine(), Root());
        ADD_FAILURE() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Istniejaca usluga SAL wskazuje inny program lub konto. Zachowano jej konfiguracje.");
    }
    EXPECT_EQ(Manager()->Query(kSalWatchdogName)->binaryPath, foreign.binaryPath);
    // The service keeps the start type it was created with, so setup changed nothing about it.
    EXPECT_EQ(Manager()->Query(kSalWatchdogName)->startType, platform::ServiceStartType::Manual);
    EXPECT_FALSE(fs::exists(Station()));
    // Stopping is refused too while the watchdog is foreign.
    EXPECT_THROW(StopSetupSalDesktop(StationEngine(), Root()), SetupError);
}

TEST_F(SalStation, OnlyTheMachineRootBecomesAStation) {
    InstallStandIn();
    const fs::path userRoot = System() / "Users" / "x" / "KORVANE";
    try {
        // A per-user root is refused even though a valid SAL is installed there.
        SetSetupSalService(StationEngine(), userRoot);
        ADD_FAILURE() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "SAL dla wszystkich uzytkownikow instaluje SETUP za zgoda administratora Windows.");
    }
    EXPECT_FALSE(fs::exists(Station()));
}

TEST_F(SalStation, ServiceCapablePackages) {
    struct Case {
        const char* capabilities;
        bool capable;
    } cases[] = {
        {R"({"schema":1,"machine_identity":true,"windows_watchdog":true})", true},
        {R"({"schema":1,"machine_identity":true,"windows_watchdog":false})", false},
        {R"({"schema":2,"machine_identity":true,"windows_watchdog":true})", false},
        {R"({"schema":"1","machine_identity":true,"windows_watchdog":true})", false},
        {R"({"schema":1,"machine_identity":"true","windows_watchdog":true})", false},
        {R"([1])", false},
        {"not json", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities ? c.capabilities : "none");
        const fs::path file = Sal().parent_path() / "sal-capabilities.json";
        fs::remove(file);
        // A null entry leaves the file absent.
        if (c.capabilities) test::WriteAll(file, c.capabilities);
        EXPECT_EQ(TestSetupSalServicePackage(Root()), c.capable);
    }
    test::WriteAll(Sal().parent_path() / "sal-capabilities.json", std::string(5000, ' ') + "{}");
    EXPECT_FALSE(TestSetupSalServicePackage(Root())) << "over 4,096 bytes";
}

// Only processes of exactly the machine root's SAL are ended.
TEST_F(SalStation, StopEndsOnlyTheMachineRootsSal) {
    InstallStandIn();
    const fs::path other = System() / "elsewhere" / "KorvaneSAL.exe";
    fs::create_directories(other.parent_path());
    fs::copy_file(StandInSal(), other);
    // Both copies run the same program with -panel; only their paths differ.
    platform::Process ours = platform::Process::Start({Sal(), {"-panel"}});
    platform::Process theirs = platform::Process::Start({other, {"-panel"}});
    StopSetupSalDesktop(StationEngine(), Root());
    EXPECT_TRUE(ours.Wait(10s).has_value());
    EXPECT_TRUE(theirs.Running());
    // The test ends the other copy itself so that it does not outlive the test.
    theirs.Terminate(0);
    theirs.Wait(10s);
}

}  // namespace
}  // namespace korvane
