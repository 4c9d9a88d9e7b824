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

#include <sys/stat.h>

#include <algorithm>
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
    // Started by an administrator: window and jobs in one root process,
    // offscreen, walking the window into a folder only root can change; the
    // sandbox seams as a root-owned test keeps them.
    const auto walk = [&] {
        return test::RunToEnd({installer,
                               {},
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

    // pkexec for the ordinary user: a setuid-root stand-in that runs the
    // program as root with pkexec's cleared environment (no display).
    const fs::path elevation = root.Path() / "elevation";
    fs::create_directories(elevation);
    fs::permissions(elevation, kReadable);
    const fs::path elevator = elevation / "pkexec";
    fs::copy_file(fs::path(KORVANE_TEST_BUILD_DIR) / "tools/elevator/korvane-test-pkexec", elevator);
    fs::permissions(elevator, kReadable | fs::perms::set_uid);
    fs::create_directories(root.Path() / "home");
    fs::permissions(root.Path() / "home", fs::perms::all);
    // The user's temporary folder in the sandbox, shared as /tmp is.
    fs::create_directories(folders.temp);
    fs::permissions(folders.temp, fs::perms::all | fs::perms::sticky_bit);
    const fs::path userShots = root.Path() / "user-shots";
    fs::create_directories(userShots);
    fs::permissions(userShots, fs::perms::all);
    const auto asUser = [&] {
        return test::RunToEnd({"/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", installer.string()},
                               stick,
                               {{"QT_QPA_PLATFORM", "offscreen"},
                                {"DISPLAY", ":97"},
                                {"XAUTHORITY", (root.Path() / "home" / ".Xauthority").string()},
                                {"KORVANE_SETUP_DEMO_WALK", userShots.string()},
                                {"KORVANE_ELEVATOR", elevator.string()},
                                {"HOME", (root.Path() / "home").string()}}},
                              std::chrono::minutes(10));
    };
    const auto requests = [&] {
        std::vector<Json> lines;
        std::istringstream log(ReadText(elevation / "requests.log"));
        for (std::string line; std::getline(log, line);) lines.push_back(TryParseJson(line).value_or(Json()));
        return lines;
    };

    // Consent declined: said, and nothing started.
    {
        std::ofstream(elevation / "decline") << "";
        const auto declined = asUser();
        fs::remove(elevation / "decline");
        EXPECT_EQ(declined.exitCode, 0) << declined.err;
        EXPECT_NE(declined.err.find("Nie uzyskano zgody administratora Windows na instalowanie SAL."), std::string::npos)
            << declined.err;
        EXPECT_TRUE(fs::is_empty(userShots));
        EXPECT_FALSE(fs::exists(elevation / "requests.log"));
    }

    const auto first = asUser();
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err.find("Nie uzyskano zgody"), std::string::npos) << first.err;
    // The window was the user's: its pictures are theirs.
    for (const char* shot : {"31-sal-rooms.png", "32-sal-installing.png", "33-sal-installed.png", "34-sal-camera.png"}) {
        struct stat info{};
        ASSERT_EQ(::stat((userShots / shot).c_str(), &info), 0) << shot;
        EXPECT_EQ(info.st_uid, 65534u) << shot;
    }
    // Consent asked once, for exactly the installer on the stick and its
    // elevated half; root got no display and none of the user's settings.
    const std::vector<Json> asked = requests();
    ASSERT_FALSE(asked.empty());
    std::size_t fromUser = 0;
    for (const Json& request : asked) fromUser += request.value("uid", -1) == 65534 ? 1 : 0;
    EXPECT_EQ(fromUser, 1u) << ReadText(elevation / "requests.log");
    const Json& start = asked.front();
    EXPECT_EQ(start.value("uid", -1), 65534);
    ASSERT_EQ(start["argv"].size(), 4u) << WriteJson(start);
    EXPECT_EQ(start["argv"][0], installer.string());
    EXPECT_EQ(start["argv"][1], "--sal-elevated");
    // The elevated half ended with the window and took its folder along.
    EXPECT_FALSE(fs::exists(start["argv"][2].get<std::string>()));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(start.value("pid", 0)) + "/exe"));
    const auto passed = [&](const char* name) {
        return std::count(start["environment"].begin(), start["environment"].end(), name) > 0;
    };
    for (const char* dropped : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KORVANE_SETUP_DEMO_WALK"}) {
        EXPECT_FALSE(passed(dropped)) << dropped;
    }
    EXPECT_TRUE(passed("PKEXEC_UID"));
    // The installation worker ran as root for root, through the broker.
    for (std::size_t i = 1; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].value("uid", -1), 0) << WriteJson(asked[i]);
        EXPECT_EQ(asked[i]["argv"][1], "--setup-worker") << WriteJson(asked[i]);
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

    // Root did the station's work, and the station key is for root alone;
    // nothing of root's landed among the user's files.
    const auto ownerOf = [](const fs::path& file) {
        struct stat info{};
        return ::lstat(file.c_str(), &info) == 0 ? static_cast<long>(info.st_uid) : -1L;
    };
    EXPECT_EQ(ownerOf(sal / "KorvaneSAL.exe"), 0);
    const fs::path key = station / ("KORVANE-SAL-" + deviceId + ".key");
    EXPECT_EQ(ownerOf(key), 0) << key;
    EXPECT_EQ(fs::status(key).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    if (const fs::path mine = folders.systemRoot / "Users" / "nobody"; fs::exists(mine)) {
        for (const auto& entry : fs::recursive_directory_iterator(mine)) {
            EXPECT_EQ(ownerOf(entry.path()), 65534) << entry.path();
        }
    }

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
