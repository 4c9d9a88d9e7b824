/*
 * Tests the Linux service manager, which supervises services itself, along with two pure helpers
 * it relies on: the restart policy and a Windows-style command line splitter. Each fixture test
 * gets a private record folder in a fresh temp root. ServiceSweep registers the folder at SetUp
 * and sweeps it at TearDown. Services are shell scripts that append their pid to a marks file on
 * every start. The tests drive Create, Start, Stop, Delete and the setters, then judge the results
 * through Status, the record files, the pid marks and the restart delays parsed from each service
 * log. Some tests fork, use threads or inject supervisor hooks to land between the steps of a
 * start.
 */
#include "platform/ServiceManager.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "platform/SystemAccounts.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/Facility.h"
#include "tests/support/ServiceSweep.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <atomic>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A live process (a zombie that nobody reaped yet has ended).
bool Alive(int pid) {
    // The state letter sits two characters after the last ')', which closes the command name;
    // rfind is used because the name itself may contain ')'. A missing stat file reads as dead,
    // and so does state 'Z'.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits (bounded) until done() holds; false after about 30 s.
bool WaitFor(const std::function<bool()>& done) {
    // 3000 rounds of 10 ms give the 30 s bound; the check after the loop catches a condition met
    // during the last sleep.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        usleep(10'000);
    }
    return done();
}

TEST(ServiceRestartPolicy, TakesTheDelaysInTurnAndCountsAfresh) {
    ServiceConfig config;
    // Delays of 5, 15 and 30 ms with a reset period of 10; the trace below shows the period counts
    // in seconds and is measured from the previous failure.
    config.failureActions = ServiceFailureActions{{5, 15, 30}, 10, false};
    ServiceRestartPolicy policy = ServiceRestartPolicy::Of(config);
    ASSERT_TRUE(policy.Restarts());
    // Failure times (ms) and the delay each one gets: the last delay repeats,
    // and 10 s without a failure start the count again.
    const std::vector<std::pair<std::uint64_t, unsigned>> failures = {
        {1'000, 5}, {2'000, 15}, {3'000, 30}, {4'000, 30}, {13'999, 30}, {23'999, 5}, {24'000, 15},
    };
    // Traced: 4000 gets 30 because the last delay repeats; 13 999 is 9 999 ms after 4000, so the
    // count goes on (30); 23 999 is 10 000 ms after 13 999, so the count starts again (5); 24 000
    // is then the second failure (15).
    for (const auto& [now, delay] : failures) EXPECT_EQ(policy.NextDelayMs(now), delay) << "at " << now;

    // A reset period of 0 makes every failure the first.
    config.failureActions = ServiceFailureActions{{5, 15}, 0, false};
    policy = ServiceRestartPolicy::Of(config);
    // Two failures at the same instant still both get the first delay, because a period of 0
    // resets the count each time.
    EXPECT_EQ(policy.NextDelayMs(1), 5u);
    EXPECT_EQ(policy.NextDelayMs(1), 5u);
}

TEST(ServiceRestartPolicy, ChoosesItsDelaysAndFailures) {
    struct Case {
        const char* what;
        std::optional<unsigned> restartMs;
        std::optional<ServiceFailureActions> actions;
        bool restarts;
        unsigned firstDelay;
        bool nonCrashCounts;
    };
    // failureRestartMs and failureActions together decide whether the policy restarts and which
    // delay comes first; the non-crash flag of the actions applies even when the actions carry no
    // delays.
    const std::vector<Case> cases = {
        {"nothing set", std::nullopt, std::nullopt, false, 0, false},
        {"a single delay", 250u, std::nullopt, true, 250, false},
        {"actions win over the single delay", 250u, ServiceFailureActions{{40}, 0, true}, true, 40, true},
        {"actions without delays leave the single one", 250u, ServiceFailureActions{{}, 0, true}, true, 250, true},
        {"actions without delays alone", std::nullopt, ServiceFailureActions{{}, 0, true}, false, 0, true},
    };
    for (const auto& c : cases) {
        ServiceConfig config;
        config.failureRestartMs = c.restartMs;
        config.failureActions = c.actions;
        ServiceRestartPolicy policy = ServiceRestartPolicy::Of(config);
        EXPECT_EQ(policy.Restarts(), c.restarts) << c.what;
        if (c.restarts) {
            EXPECT_EQ(policy.NextDelayMs(0), c.firstDelay) << c.what;
        }
        EXPECT_TRUE(policy.IsFailure(true, 0)) << c.what;  // a crash always counts
        EXPECT_FALSE(policy.IsFailure(false, 0)) << c.what;  // a clean exit never
        // An exit code of 3 without a crash counts as a failure only when the failure actions set
        // the non-crash flag.
        EXPECT_EQ(policy.IsFailure(false, 3), c.nonCrashCounts) << c.what;
    }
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
    // A backslash is literal unless quotes follow it: an odd run before a quote gives half the
    // backslashes plus a literal quote (\\\" gives \"), while an even run gives half and the quote
    // toggles quoting. So a\\"b c" becomes a\b c. Inside quotes, "" yields one quote, an empty
    // pair yields an empty argument, and an empty line yields no arguments.
    for (const auto& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.args) << c.line;
}

class ServiceManagerTest : public ::testing::Test {
protected:
    // The folder is handed to ServiceSweep before the manager is made, so TearDown can sweep it
    // even after a test stops at a failed assertion.
    void SetUp() override {
        folder_ = root_.Path() / "services";
        test::ServiceSweep::Watch(folder_);
        manager_ = NewLinuxServiceManager(folder_);
    }
    void TearDown() override { test::ServiceSweep::Sweep(folder_); }

    // A service running a shell script written into the test root.
    ServiceConfig Script(const std::string& name, const std::string& body) {
        // The folder name has a space, so the quoted binaryPath must survive the manager's own
        // splitting of the command line.
        fs::path dir = root_.Path() / "with blank";
        fs::create_directories(dir);
        fs::path script = dir / (name + ".sh");
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        ServiceConfig config;
        config.name = name;
        config.displayName = name;
        // The result is the quoted script path plus "first" and the two-word "second arg", which
        // scripts print back as $1|$2.
        config.binaryPath = "\"" + script.string() + "\" first \"second arg\"";
        return config;
    }

    fs::path Marker(const std::string& name) const { return root_.Path() / name; }

    // A service that appends its pid to a marks file at every start, ends
    // with end (a shell command) on its first runs starts, and stays up after.
    ServiceConfig Restartable(const std::string& name, int runs, const std::string& end) {
        // The marks file lives in the temp root, outside the record folder, so it outlives Delete
        // and is not among RecordFiles.
        const fs::path marks = Marker(name + ".marks");
        // The script counts its own starts in the marks file. While the count is at most runs, it
        // runs end; after that it stays up with sleep 60. With runs 5, starts one to five end and
        // the sixth stays up. With runs 0, even the first start stays up.
        return Script(name, "echo $$ >> \"" + marks.string() + "\"\n"
                            "if [ \"$(wc -l < \"" + marks.string() + "\")\" -le " + std::to_string(runs) +
                            " ]; then " + end + "; fi\n"
                            "exec sleep 60");
    }

    // The pids the service wrote, one per start.
    std::vector<int> Marks(const std::string& name) const {
        std::vector<int> pids;
        std::ifstream in(Marker(name + ".marks"));
        // Reading stops at the end of the file or at the first token that is not a number; a
        // missing file gives no pids.
        for (int pid = 0; in >> pid;) pids.push_back(pid);
        return pids;
    }

    // The supervisor's pid from its record; 0 when there is none.
    int Supervisor(const std::string& name) const {
        // Returns 0 when supervisor.json is missing, is not JSON, or has no "pid", for example
        // after the supervisor has ended.
        auto record = TryParseJson(test::Slurp(folder_ / name / "supervisor.json"));
        return record && record->contains("pid") ? record->at("pid").get<int>() : 0;
    }

    std::vector<std::string> RecordFiles(const std::string& name) const {
        std::vector<std::string> files;
        // Names are sorted so tests can compare the folder to an exact list; after a stop,
        // run-time files such as pid.json and supervisor.json must be gone.
        for (const auto& entry : fs::directory_iterator(folder_ / name)) files.push_back(entry.path().filename());
        std::sort(files.begin(), files.end());
        return files;
    }

    // Delays the supervisor logged before each restart.
    std::vector<unsigned> LoggedDelays(const std::string& name) {
        const std::string log = test::Slurp(manager_->LogPath(name));
        // The regex matches the supervisor's restart announcement and captures its millisecond
        // count; delays come back in log order, one per restart.
        static const std::regex line("ponowne uruchomienie za ([0-9]+) ms");
        std::vector<unsigned> delays;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
            delays.push_back(static_cast<unsigned>(std::stoul((*it)[1])));
        }
        return delays;
    }

    test::TempRoot root_;
    fs::path folder_;
    std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceManagerTest, RecordsRoundTripAndNamesAreUnique) {
    ServiceConfig config = Script("KorvaneDB", "exit 0");
    config.startType = ServiceStartType::Automatic;
    config.dependencies = {"Other"};
    config.failureRestartMs = 5000;
    // The environment value is the temp root path, to check that a variable round-trips unchanged
    // through the record.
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

    // A disabled service keeps its record and is never started.
    manager_->SetStartType("KorvaneDB", ServiceStartType::Disabled);
    ASSERT_TRUE(manager_->Query("KorvaneDB"));
    EXPECT_EQ(manager_->Query("KorvaneDB")->startType, ServiceStartType::Disabled);
    // Starting a disabled service throws, and Status must then not claim it runs.
    EXPECT_THROW(manager_->Start("KorvaneDB"), SetupError);
    EXPECT_NE(manager_->Status("KorvaneDB").state, ServiceState::Running);
    manager_->SetStartType("KorvaneDB", ServiceStartType::Manual);

    // Failure actions and their flag are set apart and neither undoes the other.
    EXPECT_FALSE(read->failureActions);
    manager_->SetFailureActions("KorvaneDB", {5000, 15000, 30000}, 86400);
    manager_->SetFailureActionsOnNonCrash("KorvaneDB", true);
    // Setting the same actions again after the flag keeps the flag on, so the record ends with
    // delays, period and flag together.
    manager_->SetFailureActions("KorvaneDB", {5000, 15000, 30000}, 86400);
    read = manager_->Query("KorvaneDB");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->failureActions, (ServiceFailureActions{{5000, 15000, 30000}, 86400, true}));
    EXPECT_EQ(read->startType, ServiceStartType::Manual);
    EXPECT_THROW(manager_->SetFailureActionsOnNonCrash("Missing", true), SetupError);

    struct stat st{};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    // The record folder must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Creating an existing name is refused, and so are a relative binary path and names with path
    // parts or a newline.
    EXPECT_THROW(manager_->Create(config), SetupError);
    ServiceConfig relative = config;
    relative.name = "Relative";
    relative.binaryPath = "sleep 10";
    EXPECT_THROW(manager_->Create(relative), SetupError);
    ServiceConfig badName = config;
    badName.name = "../escape";
    EXPECT_THROW(manager_->Create(badName), SetupError);
    badName.name = "KorvaneDB2\n";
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
    // Starting a running service leaves it as it is.
    manager_->Start("Svc");  // already running: unchanged

    ServiceStatus status = manager_->Status("Svc");
    ASSERT_EQ(status.state, ServiceState::Running);
    EXPECT_NE(status.pid, getpid());
    // getsid equal to the pid shows the service leads its own session, apart from the test's
    // session.
    EXPECT_EQ(::getsid(status.pid), status.pid);  // its own session
    EXPECT_NE(::getppid(), status.pid);
    // Delete refuses a running service.
    EXPECT_THROW(manager_->Delete("Svc"), SetupError);
    // Running means started, not that the script has printed yet.
    const fs::path ready = root_.Path() / "ready";
    // Up to 10 s is allowed for the script to write its ready file.
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) usleep(10'000);
    ASSERT_TRUE(fs::exists(ready));

    manager_->Stop("Svc", 5000ms);
    EXPECT_EQ(manager_->Status("Svc").state, ServiceState::Stopped);
    // Alive treats a zombie as ended, so this also passes while the service is still waiting to be
    // reaped.
    EXPECT_FALSE(Alive(status.pid));
    std::string log = test::Slurp(manager_->LogPath("Svc"));
    EXPECT_THAT(log, HasSubstr("args=first|second arg root=" + root_.Path().string()));
    // Stopping a stopped service returns without error.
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
    // 300 ms for SIGTERM to work; the trap ignores it, so the kill that follows must end the
    // script.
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
    // Stop must not signal the background child; the test kills it itself afterwards.
    EXPECT_TRUE(Alive(child));  // never touched by the manager
    ::kill(child, SIGKILL);
}

TEST_F(ServiceManagerTest, AReusedPidIsNeverTakenForTheService) {
    manager_->Create(Script("Gone", "exit 0"));
    // A record naming this very test process, with another start time: the
    // pid is alive, but it is not the service, so it is neither reported nor signalled.
    std::string bootId;
    // The current boot id makes the forged record match this boot, so only the start time can tell
    // it apart.
    std::ifstream("/proc/sys/kernel/random/boot_id") >> bootId;
    std::ofstream(folder_ / "Gone" / "pid.json")
        << R"({"pid":)" << getpid() << R"(,"start_time":1,"boot_id":")" << bootId << R"(","exe":"/bin/sh"})";
    EXPECT_EQ(manager_->Status("Gone").state, ServiceState::Stopped);
    manager_->Stop("Gone", 100ms);
    // Stop must drop the stale record instead of signalling the test process.
    EXPECT_FALSE(fs::exists(folder_ / "Gone" / "pid.json"));
}

TEST_F(ServiceManagerTest, DependenciesStartFirstAndMissingOnesFail) {
    manager_->Create(Script("Base", "exec sleep 60"));
    ServiceConfig top = Script("Top", "exec sleep 60");
    top.dependencies = {"Base"};
    manager_->Create(top);
    // Starting Top starts Base first.
    manager_->Start("Top");
    EXPECT_EQ(manager_->Status("Base").state, ServiceState::Running);
    EXPECT_EQ(manager_->Status("Top").state, ServiceState::Running);

    ServiceConfig orphan = Script("Orphan", "exec sleep 60");
    orphan.dependencies = {"Nowhere"};
    manager_->Create(orphan);
    // A missing dependency fails the start, and starting the missing name itself fails as well.
    EXPECT_THROW(manager_->Start("Orphan"), SetupError);
    EXPECT_THROW(manager_->Start("Nowhere"), SetupError);
}

TEST_F(ServiceManagerTest, RecordsOthersCanWriteAreRefused) {
    manager_->Create(Script("Svc", "exit 0"));
    // Group write on the folder makes the next read refuse every record; the bit is removed again
    // afterwards.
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
    // A quoted path to a file that does not exist.
    config.binaryPath = "\"" + (root_.Path() / "missing.exe").string() + "\"";
    manager_->Create(config);
    try {
        manager_->Start("Broken");
        FAIL();
    } catch (const SetupError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Nie uruchomiono usługi \"Broken\""));
    }
    // A failed start leaves the service Stopped.
    EXPECT_EQ(manager_->Status("Broken").state, ServiceState::Stopped);
}

TEST_F(ServiceManagerTest, ACrashingServiceIsStartedAgainWithItsDelaysInTurn) {
    // The service kills itself with SIGKILL on its first five starts and stays up on the sixth.
    ServiceConfig config = Restartable("Crashy", 5, "kill -KILL $$");
    // The reset period is long enough that no count reset happens, so the five failures get 3, 7,
    // 11, 11, 11 ms, with the last delay repeating.
    config.failureActions = ServiceFailureActions{{3, 7, 11}, 86'400, false};
    manager_->Create(config);
    manager_->Start("Crashy");
    const int supervisor = Supervisor("Crashy");
    ASSERT_GT(supervisor, 0);
    EXPECT_NE(::getppid(), supervisor);

    // Waits until the sixth start is both marked and reported by Status, so the checks below see
    // the final service.
    ASSERT_TRUE(WaitFor([&] { return Marks("Crashy").size() == 6 && manager_->Status("Crashy").pid == Marks("Crashy")[5]; }))
        << "the service was not started a sixth time; marks: " << Marks("Crashy").size();
    const std::vector<int> marks = Marks("Crashy");
    // Every start is a process of its own, and the record names the last one.
    EXPECT_EQ(std::set<int>(marks.begin(), marks.end()).size(), marks.size());
    ServiceStatus status = manager_->Status("Crashy");
    EXPECT_EQ(status.state, ServiceState::Running);
    // The supervisor is a process of its own, not the service it runs.
    EXPECT_NE(status.pid, supervisor);
    EXPECT_EQ(::getsid(status.pid), status.pid);
    EXPECT_EQ(LoggedDelays("Crashy"), (std::vector<unsigned>{3, 7, 11, 11, 11}));
    EXPECT_EQ(Supervisor("Crashy"), supervisor);  // one supervisor throughout

    manager_->Stop("Crashy", 5000ms);
    EXPECT_EQ(manager_->Status("Crashy").state, ServiceState::Stopped);
    EXPECT_FALSE(Alive(status.pid));
    // Stop also ends the supervisor.
    EXPECT_FALSE(Alive(supervisor));
    EXPECT_EQ(Marks("Crashy").size(), 6u);  // a stop is no failure
    // After a stop, only the config, the restart policy and the log remain in the record folder.
    EXPECT_EQ(RecordFiles("Crashy"), (std::vector<std::string>{"restart-policy", "service.json", "service.log"}));
}

TEST_F(ServiceManagerTest, OnlyFailuresThatCountAreRestarted) {
    struct Case {
        const char* name;
        const char* end;
        std::optional<unsigned> restartMs;
        bool nonCrash;
        bool restarted;
    };
    // CleanExit: the non-crash flag is set, yet exit 0 is not a failure. ErrorWithoutFlag: exit 3
    // with a delay but no flag. ErrorWithFlag: no single delay, with the flag and a delay coming
    // from the actions. Killed and Terminated: a signal is a crash. CrashWithoutActions: no delay
    // at all means no restart.
    const std::vector<Case> cases = {
        {"CleanExit", "exit 0", 1u, true, false},
        {"ErrorWithoutFlag", "exit 3", 1u, false, false},
        {"ErrorWithFlag", "exit 3", std::nullopt, true, true},
        {"Killed", "kill -KILL $$", 1u, false, true},
        {"Terminated", "kill -TERM $$", 1u, false, true},
        {"CrashWithoutActions", "kill -KILL $$", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceConfig config = Restartable(c.name, 1, c.end);
        config.failureRestartMs = c.restartMs;
        // The actions carry one 2 ms delay with the flag on; as the policy test shows, their
        // delays win over failureRestartMs.
        if (c.nonCrash) config.failureActions = ServiceFailureActions{{2}, 60, true};
        manager_->Create(config);
        manager_->Start(c.name);
        const int supervisor = Supervisor(c.name);
        // runs is 1, so the first start ends with end and a second start, if one comes, stays up.
        if (c.restarted) {
            ASSERT_TRUE(WaitFor([&] { return manager_->Status(c.name).state == ServiceState::Running && Marks(c.name).size() == 2; }))
                << "not started again";
            EXPECT_EQ(manager_->Status(c.name).pid, Marks(c.name)[1]);
        } else {
            // The supervisor ends once it decided against a restart.
            ASSERT_TRUE(WaitFor([&] { return supervisor == 0 || !Alive(supervisor); })) << "the supervisor stayed";
            EXPECT_EQ(Marks(c.name).size(), 1u);
            EXPECT_EQ(manager_->Status(c.name).state, ServiceState::Stopped);
            EXPECT_TRUE(LoggedDelays(c.name).empty());
        }
        manager_->Stop(c.name, 5000ms);
        EXPECT_EQ(manager_->Status(c.name).state, ServiceState::Stopped);
    }
}

TEST_F(ServiceManagerTest, APendingRestartEndsWithStopDeleteOrStart) {
    // A restart a minute away, so each call below meets it still pending.
    enum class Action { Stop, Delete, Start };
    // Each action gets a service of its own name, so the three runs do not share records or marks.
    for (Action action : {Action::Stop, Action::Delete, Action::Start}) {
        const std::string name = action == Action::Stop ? "PendingStop" : action == Action::Delete ? "PendingDelete" : "PendingStart";
        SCOPED_TRACE(name);
        ServiceConfig config = Restartable(name, 1, "kill -KILL $$");
        // A one-minute delay keeps the restart pending for the whole switch.
        config.failureRestartMs = 60'000;
        manager_->Create(config);
        manager_->Start(name);
        const int supervisor = Supervisor(name);
        ASSERT_GT(supervisor, 0);
        ASSERT_TRUE(WaitFor([&] { return LoggedDelays(name) == std::vector<unsigned>{60'000}; })) << "no restart pending";
        // While the restart is pending, the service is Stopped but its supervisor is alive and
        // waiting.
        EXPECT_EQ(manager_->Status(name).state, ServiceState::Stopped);
        EXPECT_TRUE(Alive(supervisor));

        switch (action) {
        case Action::Stop:
            manager_->Stop(name, 5000ms);
            // Stop cancels the pending restart and removes the run-time files.
            EXPECT_EQ(RecordFiles(name), (std::vector<std::string>{"restart-policy", "service.json", "service.log"}));
            EXPECT_EQ(manager_->Status(name).state, ServiceState::Stopped);
            break;
        case Action::Delete:
            manager_->Delete(name);
            EXPECT_FALSE(fs::exists(folder_ / name));
            break;
        case Action::Start: {
            // The new start replaces the pending one: one service, one supervisor.
            manager_->Start(name);
            const ServiceStatus status = manager_->Status(name);
            EXPECT_EQ(status.state, ServiceState::Running);
            ASSERT_TRUE(WaitFor([&] { return Marks(name).size() == 2; })) << "the new start did not run";
            EXPECT_EQ(status.pid, Marks(name).back());
            // The new start runs under a new supervisor, and the waiting one has gone.
            EXPECT_NE(Supervisor(name), supervisor);
            manager_->Stop(name, 5000ms);
            break;
        }
        }
        EXPECT_FALSE(Alive(supervisor));
        // Only the Start case adds a second start; Stop and Delete leave the single mark.
        EXPECT_EQ(Marks(name).size(), action == Action::Start ? 2u : 1u);
    }
}

TEST_F(ServiceManagerTest, SupervisionOutlivesTheStarter) {
    // With runs 0 the service stays up from its first start; a 1 ms delay restarts it after the
    // kill below.
    ServiceConfig config = Restartable("Orphaned", 0, "true");
    config.failureRestartMs = 1;
    manager_->Create(config);
    // The starter is a process that ends right after the start.
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        int code = 1;
        try {
            NewLinuxServiceManager(folder_)->Start("Orphaned");
            code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    // The starter must have ended cleanly before the crash, so any restart can only come from the
    // supervisor.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const int first = manager_->Status("Orphaned").pid;
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);  // a crash after the starter has gone
    ASSERT_TRUE(WaitFor([&] {
        const ServiceStatus now = manager_->Status("Orphaned");
        return now.state == ServiceState::Running && now.pid != first;
    })) << "nobody started the service again";
    manager_->Stop("Orphaned", 5000ms);
    // The service got restarted, yet after the stop no run-time files are left behind.
    EXPECT_EQ(RecordFiles("Orphaned"), (std::vector<std::string>{"restart-policy", "service.json", "service.log"}));
}

TEST_F(ServiceManagerTest, ADisabledServiceIsStartedByNothing) {
    manager_->Create(Script("Base", "exec sleep 60"));
    ServiceConfig top = Script("Top", "exec sleep 60");
    top.dependencies = {"Base"};
    manager_->Create(top);
    manager_->SetStartType("Base", ServiceStartType::Disabled);
    EXPECT_EQ(manager_->Query("Base")->startType, ServiceStartType::Disabled);
    // The record file itself stores the disabled start type as JSON.
    EXPECT_THAT(test::Slurp(folder_ / "Base" / "service.json"), HasSubstr("\"start_type\":\"disabled\""));
    for (const char* name : {"Base", "Top"}) {
        try {
            manager_->Start(name);
            ADD_FAILURE() << name << " started";
        } catch (const SetupError& e) {
            // Both starts name Base in the error: Top fails on its disabled dependency before it
            // would launch.
            EXPECT_STREQ(e.what(), "Usługa \"Base\" jest wyłączona; nie uruchomiono jej.") << name;
        }
    }
    EXPECT_EQ(manager_->Status("Base").state, ServiceState::Stopped);
    EXPECT_EQ(manager_->Status("Top").state, ServiceState::Stopped);

    // Disabling a running service leaves it running; enabling lets it start again.
    manager_->SetStartType("Base", ServiceStartType::Manual);
    manager_->Start("Top");
    manager_->SetStartType("Top", ServiceStartType::Disabled);
    EXPECT_EQ(manager_->Status("Top").state, ServiceState::Running);
    manager_->Stop("Top", 5000ms);
    EXPECT_THROW(manager_->Start("Top"), SetupError);
}

// A second caller comes in between a start's steps: a start while the first
// has decided to launch, a stop after the supervisor reported and before it
// is recorded.
TEST_F(ServiceManagerTest, StartsAndStopsOfOneServiceTakeTurns) {
    enum class Other { Start, Stop };
    for (Other other : {Other::Start, Other::Stop}) {
        const std::string name = other == Other::Start ? "TwoStarts" : "StopWhileStarting";
        SCOPED_TRACE(name);
        ServiceConfig config = Restartable(name, 0, "true");
        config.failureRestartMs = 1;
        manager_->Create(config);
        // reported shows that the hook really ran during the start.
        std::atomic<bool> reported{false};
        std::thread second;
        SupervisorTestHooks hooks;
        // hook refers into hooks, so assigning it below installs the callback at the chosen point
        // only: just before launch for a second start, or after the supervisor reports for a stop.
        auto& hook = other == Other::Start ? hooks.beforeLaunch : hooks.afterReport;
        hook = [&] {
            reported = true;
            // The second call runs on its own thread with its own manager and no hooks; it is
            // joined only after the first Start returns.
            second = std::thread([&] {
                auto manager = NewLinuxServiceManager(folder_);
                if (other == Other::Start) manager->Start(name);
                else manager->Stop(name, 5000ms);
            });
            // Long enough for the other call to reach the service without the lock.
            std::this_thread::sleep_for(300ms);
        };
        // Only this manager carries the hooks; manager_ and the second thread's manager have none.
        NewLinuxServiceManager(folder_, hooks)->Start(name);
        ASSERT_TRUE(reported);
        second.join();
        if (other == Other::Start) {
            EXPECT_EQ(Marks(name).size(), 1u) << "a second supervisor started the service again";
            EXPECT_EQ(manager_->Status(name).state, ServiceState::Running);
            const int supervisor = Supervisor(name);
            manager_->Stop(name, 5000ms);
            EXPECT_FALSE(Alive(supervisor));
        } else {
            // The stop ended the supervisor first: the stop is no crash to restart from.
            usleep(200'000);
            EXPECT_EQ(manager_->Status(name).state, ServiceState::Stopped);
            EXPECT_EQ(Marks(name).size(), 1u) << "the stop was taken for a crash";
            EXPECT_EQ(RecordFiles(name), (std::vector<std::string>{"restart-policy", "service.json", "service.log"}));
        }
    }
}

TEST_F(ServiceManagerTest, ARunningServiceTakesNewFailureActionsAtItsNextFailure) {
    // It crashes only once the new actions are set.
    const fs::path go = Marker("go");
    // The first two starts wait for the go file and then kill themselves; the third stays up. The
    // crash therefore happens only after the new actions are set.
    ServiceConfig config = Restartable("Watchdog", 2, "while [ ! -e \"" + go.string() + "\" ]; do sleep 0.05; done; kill -KILL $$");
    config.failureActions = ServiceFailureActions{{60'000}, 86'400, false};
    manager_->Create(config);
    manager_->SetFailureActions("Watchdog", {60'000}, 86'400);
    // Started with a restart a minute away; provisioned again while it runs.
    manager_->Start("Watchdog");
    // Sets new delays while the service runs; the restarts must take 3 and then 5 ms instead of
    // the one-minute delay.
    manager_->SetFailureActions("Watchdog", {3, 5}, 86'400);
    std::ofstream(go).put('x');
    ASSERT_TRUE(WaitFor([&] { return Marks("Watchdog").size() == 3 && manager_->Status("Watchdog").pid == Marks("Watchdog")[2]; }))
        << "not restarted with the new delays; marks: " << Marks("Watchdog").size();
    EXPECT_EQ(LoggedDelays("Watchdog"), (std::vector<unsigned>{3, 5}));
    manager_->Stop("Watchdog", 5000ms);
}

TEST_F(ServiceManagerTest, ServicesStartWithTheirOwnUmaskAndLimits) {
    manager_->Create(Script("Settings", "echo \"umask=$(umask) files=$(ulimit -n) core=$(ulimit -c) size=$(ulimit -f)\"\n"
                                        "exec sleep 60"));
    // A starter with a careless umask and tiny limits passes neither on.
    const mode_t umaskBefore = ::umask(0);
    rlimit filesBefore{}, coreBefore{}, sizeBefore{};
    ::getrlimit(RLIMIT_NOFILE, &filesBefore);
    ::getrlimit(RLIMIT_CORE, &coreBefore);
    ::getrlimit(RLIMIT_FSIZE, &sizeBefore);
    // Only soft limits change and hard limits are kept, so the test can raise them again: 64 open
    // files, unlimited core files, and a file size cap of 1000 * 512 bytes.
    const rlimit files{64, filesBefore.rlim_max}, core{RLIM_INFINITY, RLIM_INFINITY}, size{1000 * 512, sizeBefore.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::setrlimit(RLIMIT_CORE, &core);
    ::setrlimit(RLIMIT_FSIZE, &size);
    // Settings are restored both when Start throws and when it returns, so the rest of the test
    // process keeps its own.
    try {
        manager_->Start("Settings");
    } catch (...) {
        ::umask(umaskBefore);
        ::setrlimit(RLIMIT_NOFILE, &filesBefore);
        ::setrlimit(RLIMIT_CORE, &coreBefore);
        ::setrlimit(RLIMIT_FSIZE, &sizeBefore);
        throw;
    }
    ::umask(umaskBefore);
    ::setrlimit(RLIMIT_NOFILE, &filesBefore);
    ::setrlimit(RLIMIT_CORE, &coreBefore);
    ::setrlimit(RLIMIT_FSIZE, &sizeBefore);
    ASSERT_TRUE(WaitFor([&] { return test::Slurp(manager_->LogPath("Settings")).find("umask=") != std::string::npos; }));
    // The service gets umask 0022, 1024 open files, no core files and no file size limit, whatever
    // the starter had.
    EXPECT_THAT(test::Slurp(manager_->LogPath("Settings")), HasSubstr("umask=0022 files=1024 core=0 size=unlimited"));
    manager_->Stop("Settings", 5000ms);
}

// A service of its own system account runs as that account with its group
// alone; an account that does not exist is refused when the service is made.
TEST_F(ServiceManagerTest, AServiceOfItsOwnAccountRunsAsThatAccount) {
    // Switching to another account needs root, so the test is skipped otherwise.
    KORVANE_NEED_FACILITY(::geteuid() == 0, "another account needs root");
    ServiceConfig config;
    config.name = "Own";
    config.binaryPath = R"("/bin/sh" -c "echo ids=$(id -u):$(id -g):$(id -G); exec sleep 60")";
    config.account = "korvane-test";
    // Before the account exists, Create refuses; a name with shell characters is refused as well.
    EXPECT_THROW(manager_->Create(config), SetupError);
    config.account = "root; rm";
    EXPECT_THROW(manager_->Create(config), SetupError);
    config.account = "korvane-test";
    const SystemAccount account = EnsureSystemAccount("korvane-test", "Test");
    manager_->Create(config);
    manager_->Start("Own");
    ASSERT_TRUE(WaitFor([&] { return test::Slurp(manager_->LogPath("Own")).find("ids=") != std::string::npos; }));
    const std::string uid = std::to_string(account.uid), gid = std::to_string(account.gid);
    // id -G printing only the gid shows that the service has no supplementary groups.
    EXPECT_THAT(test::Slurp(manager_->LogPath("Own")), HasSubstr("ids=" + uid + ":" + gid + ":" + gid + "\n"));
    manager_->Stop("Own", 5000ms);
    EXPECT_EQ(manager_->Status("Own").state, ServiceState::Stopped);
}

TEST_F(ServiceManagerTest, FailureActionsAreBounded) {
    ServiceConfig config = Script("Many", "exit 0");
    // One delay more than kMaxDelays is refused at Create, and again through SetFailureActions,
    // whose message gives the limit of 32.
    config.failureActions = ServiceFailureActions{std::vector<unsigned>(ServiceRestartPolicy::kMaxDelays + 1, 5), 0, false};
    EXPECT_THROW(manager_->Create(config), SetupError);
    config.failureActions.reset();
    manager_->Create(config);
    try {
        manager_->SetFailureActions("Many", std::vector<unsigned>(ServiceRestartPolicy::kMaxDelays + 1, 5), 0);
        FAIL() << "too many delays were taken";
    } catch (const SetupError& e) {
        EXPECT_THAT(e.what(), HasSubstr("najwyżej 32 opóźnień"));
    }
    // The refused set leaves the service with no failure actions.
    EXPECT_FALSE(manager_->Query("Many")->failureActions);
}

}  // namespace
}  // namespace korvane::platform
