#include "platform/ServiceManager.h"

#include "common/Errors.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/ServiceSweep.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A live process (a zombie that nobody reaped yet has ended).
bool Alive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(SplitWindowsCommandLine, FollowsTheWindowsRules) {
    struct Case {
        std::string line;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {R"("C:\Program Files\KorvaneDB\engine\bin\mariadbd.exe" --defaults-file="C:\KorvaneDB\my.ini" KorvaneDB)",
         {R"(C:\Program Files\KorvaneDB\engine\bin\mariadbd.exe)", R"(--defaults-file=C:\KorvaneDB\my.ini)",
          "KorvaneDB"}},
        {R"(C:\a\b.exe  x   y)", {R"(C:\a\b.exe)", "x", "y"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p a\\"b c")", {"p", R"(a\b c)"}},
        {R"(p a\\b)", {"p", R"(a\\b)"}},
        {R"(p "a""b")", {"p", R"(a"b)"}},
        {R"(p "")", {"p", ""}},
        {R"("/opt/with blank/x" "")", {"/opt/with blank/x", ""}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.args) << c.line;
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_.Path() / "services";
        test::ServiceSweep::Watch(folder_);
        manager_ = NewLinuxServiceManager(folder_);
    }
    void TearDown() override { test::ServiceSweep::Sweep(folder_); }

    // A service running a shell script written into the test root.
    ServiceConfig Script(const std::string& name, const std::string& body) {
        fs::path dir = root_.Path() / "with blank";
        fs::create_directories(dir);
        fs::path script = dir / (name + ".sh");
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        ServiceConfig config;
        config.name = name;
        config.displayName = name;
        config.binaryPath = "\"" + script.string() + "\" first \"second arg\"";
        return config;
    }

    fs::path Marker(const std::string& name) const { return root_.Path() / name; }

    test::TempRoot root_;
    fs::path folder_;
    std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceManagerTest, RecordsRoundTripAndNamesAreUnique) {
    ServiceConfig config = Script("KorvaneDB", "exit 0");
    config.startType = ServiceStartType::Automatic;
    config.dependencies = {"Other"};
    config.failureRestartMs = 5000;
    config.environment = {{"KORVANE_SYSTEM_ROOT", root_.Path().string()}};
    manager_->Create(config);

    auto read = manager_->Query("KorvaneDB");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->binaryPath, config.binaryPath);
    EXPECT_EQ(read->startType, ServiceStartType::Automatic);
    EXPECT_EQ(read->dependencies, config.dependencies);
    EXPECT_EQ(read->failureRestartMs, 5000u);
    EXPECT_EQ(read->environment, config.environment);
    EXPECT_FALSE(manager_->Query("Missing"));
    EXPECT_EQ(manager_->List(), std::vector<std::string>{"KorvaneDB"});

    // A changed start type keeps everything else.
    manager_->SetStartType("KorvaneDB", ServiceStartType::Manual);
    read = manager_->Query("KorvaneDB");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->startType, ServiceStartType::Manual);
    EXPECT_EQ(read->binaryPath, config.binaryPath);
    EXPECT_EQ(read->environment, config.environment);
    EXPECT_THROW(manager_->SetStartType("Missing", ServiceStartType::Automatic), SetupError);

    // Failure actions and their flag are set apart and neither undoes the other.
    EXPECT_FALSE(read->failureActions);
    manager_->SetFailureActions("KorvaneDB", {5000, 15000, 30000}, 86400);
    manager_->SetFailureActionsOnNonCrash("KorvaneDB", true);
    manager_->SetFailureActions("KorvaneDB", {5000, 15000, 30000}, 86400);
    read = manager_->Query("KorvaneDB");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->failureActions, (ServiceFailureActions{{5000, 15000, 30000}, 86400, true}));
    EXPECT_EQ(read->startType, ServiceStartType::Manual);
    EXPECT_THROW(manager_->SetFailureActionsOnNonCrash("Missing", true), SetupError);

    struct stat st{};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_THROW(manager_->Create(config), SetupError);
    ServiceConfig relative = config;
    relative.name = "Relative";
    relative.binaryPath = "sleep 10";
    EXPECT_THROW(manager_->Create(relative), SetupError);
    ServiceConfig badName = config;
    badName.name = "../escape";
    EXPECT_THROW(manager_->Create(badName), SetupError);

    manager_->Delete("KorvaneDB");
    EXPECT_FALSE(manager_->Query("KorvaneDB"));
}

TEST_F(ServiceManagerTest, RunsDetachedWithItsEnvironmentAndLogAndStops) {
    ServiceConfig config = Script("Svc", "echo \"args=$1|$2 root=$KORVANE_SYSTEM_ROOT\"\n"
                                         "echo ready > \"$KORVANE_SYSTEM_ROOT/ready\"\n"
                                         "exec sleep 60");
    config.environment = {{"KORVANE_SYSTEM_ROOT", root_.Path().string()}};
    manager_->Create(config);
    manager_->Start("Svc");
    manager_->Start("Svc");  // already running: unchanged

    ServiceStatus status = manager_->Status("Svc");
    ASSERT_EQ(status.state, ServiceState::Running);
    EXPECT_NE(status.pid, getpid());
    EXPECT_EQ(::getsid(status.pid), status.pid);  // its own session
    EXPECT_NE(::getppid(), status.pid);
    EXPECT_THROW(manager_->Delete("Svc"), SetupError);
    // Running means started, not that the script has printed yet.
    const fs::path ready = root_.Path() / "ready";
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) usleep(10'000);
    ASSERT_TRUE(fs::exists(ready));

    manager_->Stop("Svc", 5000ms);
    EXPECT_EQ(manager_->Status("Svc").state, ServiceState::Stopped);
    EXPECT_FALSE(Alive(status.pid));
    std::string log = test::Slurp(manager_->LogPath("Svc"));
    EXPECT_THAT(log, HasSubstr("args=first|second arg root=" + root_.Path().string()));
    manager_->Stop("Svc", 100ms);  // stopped: nothing to do
    manager_->Delete("Svc");
}

TEST_F(ServiceManagerTest, StopEscalatesToKillForAServiceThatIgnoresTerm) {
    manager_->Create(Script("Stubborn", "trap '' TERM\n"
                                        "touch \"$0.trapped\"\n"
                                        "while :; do sleep 1; done"));
    manager_->Start("Stubborn");
    const int pid = manager_->Status("Stubborn").pid;
    ASSERT_GT(pid, 0);
    manager_->Stop("Stubborn", 300ms);
    EXPECT_EQ(manager_->Status("Stubborn").state, ServiceState::Stopped);
    EXPECT_FALSE(Alive(pid));
}

TEST_F(ServiceManagerTest, AServiceThatForksIntoTheBackgroundIsNeverRecorded) {
    const fs::path childPid = Marker("child.pid");
    // The pid file appears whole (renamed into place): an existing file is never read empty.
    manager_->Create(Script("Forker", "sleep 60 &\necho $! > \"" + childPid.string() + ".tmp\"\nmv \"" +
                                          childPid.string() + ".tmp\" \"" + childPid.string() + "\"\nexit 0"));
    manager_->Start("Forker");
    // The starter ends at once; whatever it left behind is not the service.
    for (int i = 0; i < 3000 && !fs::exists(childPid); ++i) usleep(10'000);
    int child = 0;
    std::ifstream(childPid) >> child;
    ASSERT_GT(child, 0);
    for (int i = 0; i < 3000 && manager_->Status("Forker").state == ServiceState::Running; ++i) usleep(10'000);
    ServiceStatus status = manager_->Status("Forker");
    EXPECT_EQ(status.state, ServiceState::Stopped);
    EXPECT_NE(status.pid, child);
    manager_->Stop("Forker", 100ms);
    EXPECT_TRUE(Alive(child));  // never touched by the manager
    ::kill(child, SIGKILL);
}

TEST_F(ServiceManagerTest, AReusedPidIsNeverTakenForTheService) {
    manager_->Create(Script("Gone", "exit 0"));
    // A record naming this very test process, with another start time: the
    // pid is alive, but it is not the service, so it is neither reported nor signalled.
    std::string bootId;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> bootId;
    std::ofstream(folder_ / "Gone" / "pid.json")
        << R"({"pid":)" << getpid() << R"(,"start_time":1,"boot_id":")" << bootId << R"(","exe":"/bin/sh"})";
    EXPECT_EQ(manager_->Status("Gone").state, ServiceState::Stopped);
    manager_->Stop("Gone", 100ms);
    EXPECT_FALSE(fs::exists(folder_ / "Gone" / "pid.json"));
}

TEST_F(ServiceManagerTest, DependenciesStartFirstAndMissingOnesFail) {
    manager_->Create(Script("Base", "exec sleep 60"));
    ServiceConfig top = Script("Top", "exec sleep 60");
    top.dependencies = {"Base"};
    manager_->Create(top);
    manager_->Start("Top");
    EXPECT_EQ(manager_->Status("Base").state, ServiceState::Running);
    EXPECT_EQ(manager_->Status("Top").state, ServiceState::Running);

    ServiceConfig orphan = Script("Orphan", "exec sleep 60");
    orphan.dependencies = {"Nowhere"};
    manager_->Create(orphan);
    EXPECT_THROW(manager_->Start("Orphan"), SetupError);
    EXPECT_THROW(manager_->Start("Nowhere"), SetupError);
}

TEST_F(ServiceManagerTest, RecordsOthersCanWriteAreRefused) {
    manager_->Create(Script("Svc", "exit 0"));
    fs::permissions(folder_, fs::perms::group_write, fs::perm_options::add);
    try {
        manager_->Query("Svc");
        FAIL() << "a group-writable record folder was trusted";
    } catch (const SetupError& e) {
        EXPECT_THAT(e.what(), HasSubstr("nie należą wyłącznie do instalatora"));
    }
    fs::permissions(folder_, fs::perms::group_write, fs::perm_options::remove);
}

TEST_F(ServiceManagerTest, AProgramThatCannotStartFailsPlainly) {
    ServiceConfig config;
    config.name = "Broken";
    config.binaryPath = "\"" + (root_.Path() / "missing.exe").string() + "\"";
    manager_->Create(config);
    try {
        manager_->Start("Broken");
        FAIL();
    } catch (const SetupError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Nie uruchomiono usługi \"Broken\""));
    }
    EXPECT_EQ(manager_->Status("Broken").state, ServiceState::Stopped);
}

}  // namespace
}  // namespace korvane::platform
