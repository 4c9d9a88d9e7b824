// A prepared SAL stick started as a person at a classroom computer starts
// it: an ordinary user asks for elevation, the elevated installer opens the
// station window offscreen and walks it (rooms, install, camera) against the
// demo school's server and the reference central platform, installing
// through its elevated worker.
#include "common/Utf.h"
#include "modules/Profiles/KorvaneDesktopEntry.h"
#include "modules/Profiles/KorvaneSalStation.h"
#include "net/uProfileIni.h"
#include "platform/Elevation.h"
#include "platform/KnownFolders.h"
#include "platform/ServiceManager.h"
#include "sal/uSalIdentity.h"
#include "sal/uSetupSalClient.h"
#include "tests/support/ReferenceCentral.h"
#include "tests/support/ServiceSweep.h"
#include "worker/uSetupStartupLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The demo school's server and its stick (tools/demo/start-sal-school.sh),
// stopped when the object goes; tied to this process besides.
class SalSchoolServer {
public:
    SalSchoolServer(const fs::path& central, const fs::path& work)
        : work_(work), script_(test::SourceDir() / "tools/demo/start-sal-school.sh") {
        const auto ran = test::RunToEnd(
            platform::ProcessStart{"/bin/bash",
                                   {script_.string(), KORVANE_TEST_BUILD_DIR, central.string(), work.string()},
                                   {},
                                   {{"KORVANE_SCHOOL_OWNER_PID", std::to_string(platform::CurrentProcessId())}}},
            std::chrono::minutes(2));
        started_ = ran.exitCode == 0;
        error_ = ran.err;
    }
    ~SalSchoolServer() { test::RunToEnd(platform::ProcessStart{"/bin/bash", {script_.string(), "--stop", work_.string()}}); }
    SalSchoolServer(const SalSchoolServer&) = delete;
    SalSchoolServer& operator=(const SalSchoolServer&) = delete;

    bool ok() const { return started_; }
    const std::string& error() const { return error_; }
    fs::path Stick() const { return work_ / "stick"; }

private:
    fs::path work_, script_;
    bool started_ = false;
    std::string error_;
};

constexpr auto kReadable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;

TEST(SalStation, PreparedStickStartedByAnOrdinaryUser) {
    if (!platform::IsAdministrator()) GTEST_SKIP() << "needs root: the station is installed for every user";
    test::TempRoot root;
    fs::permissions(root.Path(), kReadable);  // the ordinary user reaches the stick inside
    const fs::path services = platform::GetKnownFolders().programData / "KorvaneServices";
    test::ServiceSweep::Watch(services);
    test::ReferenceCentral central(root.Path() / "central");
    ASSERT_TRUE(central.ok()) << central.error();
    SalSchoolServer school(root.Path() / "central", root.Path() / "school");
    ASSERT_TRUE(school.ok()) << school.error();
    const fs::path stick = school.Stick();
    const fs::path installer = stick / "KorvaneSETUP.exe";

    const fs::path shots = root.Path() / "shots";
    fs::create_directories(shots);
    fs::permissions(shots, kReadable);
    // The elevated start: root, offscreen, walking the window into a folder
    // only root can change; the sandbox seams as a root-owned test keeps them.
    const auto walk = [&] {
        return test::RunToEnd({installer,
                               {"--sal-elevated"},
                               stick,
                               {{"QT_QPA_PLATFORM", "offscreen"},
                                {"KORVANE_SETUP_DEMO_WALK", shots.string()},
                                {"KORVANE_ELEVATOR", ""}}},
                              std::chrono::minutes(10));
    };
    const platform::KnownFolders folders = platform::GetKnownFolders();
    const fs::path sal = folders.programFiles / "KORVANE" / "KorvaneSAL";

    // A stick whose package changed on the way: the worker refuses it, the
    // window says why, and nothing is installed.
    {
        const fs::path package = stick / "KorvaneSAL.zip";
        std::string bytes = ReadText(package);
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
        std::ofstream(package, std::ios::binary | std::ios::trunc) << bytes;
        const auto refused = walk();
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
        std::ofstream(package, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(refused.exitCode, 1) << refused.err;
        EXPECT_NE(refused.err.find("sala przypisana. Zmieniona lub niepelna paczka SAL na pendrive."), std::string::npos)
            << refused.err;
        EXPECT_FALSE(fs::exists(sal / "KorvaneSAL.exe"));
        EXPECT_FALSE(fs::exists(shots / "33-sal-installed.png"));
    }

    // The elevator of the ordinary user, in place of pkexec: it hands the
    // start to this test (the root side, as the consent agent would) and
    // turns into a program of the installer's name, so the caller sees the
    // elevated program started.
    const fs::path elevation = root.Path() / "elevation";
    fs::create_directories(elevation / "requests");
    fs::create_directories(elevation / "started");
    fs::create_directories(root.Path() / "home");
    fs::create_symlink("/bin/true", elevation / "started" / "KorvaneSETUP.exe");
    const fs::path elevator = elevation / "elevator.sh";
    std::ofstream(elevator) << "#!/bin/sh\n"
                            << "dir=$(dirname \"$0\")\n"
                            << "printf '%s\\n' \"$@\" > \"$dir/requests/start.new\" || exit 126\n"
                            << "mv \"$dir/requests/start.new\" \"$dir/requests/start\" || exit 126\n"
                            << "exec \"$dir/started/$(basename \"$1\")\"\n";
    fs::permissions(elevator, kReadable);
    fs::permissions(elevation, kReadable);
    fs::permissions(elevation / "requests", fs::perms::all);
    fs::permissions(root.Path() / "home", fs::perms::all);

    const auto first = test::RunToEnd({"/usr/bin/setpriv",
                                       {"--reuid=65534", "--regid=65534", "--clear-groups", installer.string()},
                                       stick,
                                       {{"QT_QPA_PLATFORM", "offscreen"},
                                        {"KORVANE_ELEVATOR", elevator.string()},
                                        {"HOME", (root.Path() / "home").string()}}});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err.find("Nie uzyskano zgody"), std::string::npos) << first.err;
    // Exactly the installer from the stick, restarted once, nothing the user added.
    ASSERT_EQ(ReadText(elevation / "requests" / "start"), installer.string() + "\n--sal-elevated\n");

    // What the consent agent then starts as root.
    const auto elevated = walk();
    ASSERT_EQ(elevated.exitCode, 0) << elevated.err;
    for (const char* shot : {"31-sal-rooms.png", "32-sal-installing.png", "33-sal-installed.png", "34-sal-camera.png"}) {
        EXPECT_TRUE(fs::is_regular_file(shots / shot)) << shot;
    }

    // The station: package in the machine root, its school profile, links,
    // the identity and the running watchdog.
    const std::string stickProfile = ReadText(stick / "KorvaneSAL-install.ini");
    EXPECT_TRUE(fs::is_regular_file(sal / "KorvaneSAL.exe"));
    EXPECT_TRUE(fs::is_regular_file(sal / ".korvane-installation.json"));
    const std::string profile = ReadText(sal / "KorvaneSAL.ini");
    EXPECT_EQ(net::FindIniValue(profile, "srv", "server_id"), net::FindIniValue(stickProfile, "srv", "server_id"));
    EXPECT_EQ(net::FindIniValue(profile, "srv", "url"), net::FindIniValue(stickProfile, "srv", "url"));
    for (const fs::path& link : {folders.commonDesktop / "KORVANE SAL.desktop",
                                 folders.commonStartup / "KORVANE SAL.desktop"}) {
        const auto entry = ParseDesktopEntry(ReadText(link));
        ASSERT_TRUE(entry) << link;
        EXPECT_EQ(entry->program, (sal / "KorvaneSAL.exe").string()) << link;
    }
    const fs::path station = folders.programData / "KorvaneSAL" / "station";
    const std::string deviceId(Trim(StripUtf8Bom(ReadText(station / "device-id.txt"))));
    EXPECT_TRUE(sal::IsGuidText(deviceId)) << deviceId;
    auto manager = platform::NewLinuxServiceManager(services);
    EXPECT_EQ(manager->Status(kSalWatchdogName).state, platform::ServiceState::Running);
    const auto watchdog = manager->Query(kSalWatchdogName);
    ASSERT_TRUE(watchdog);
    EXPECT_EQ(watchdog->binaryPath, "\"" + (sal / "KorvaneSAL.exe").string() + "\" -service");

    // The window installed through an elevated worker.
    const std::string startupLog = ReadText(StartupLogPath());
    EXPECT_NE(startupLog.find("CreateProcess-native-UAC-broker"), std::string::npos) << startupLog;

    // The server verified the station's signed statements: asked again with
    // the station's key, it names the room the window assigned.
    sal::TSetupSalOptions options;
    options.startProbe = [](std::int64_t) {};
    sal::TSetupSalClient client(stick / "KorvaneSAL-install.ini", options);
    const Json rooms = client.Rooms();
    ASSERT_TRUE(rooms.contains("current")) << WriteJson(rooms);
    EXPECT_EQ(rooms["current"].value("room_id", 0), 1) << WriteJson(rooms);
    EXPECT_EQ(rooms["current"].value("room_name", ""), "Sala 12") << WriteJson(rooms);

    test::ServiceSweep::Sweep(services);
}

}  // namespace
}  // namespace korvane
