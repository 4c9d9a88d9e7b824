// Services as systemd units, with a real systemd: the test boots one as
// PID 1 of namespaces of its own and runs the phases below inside it (this
// same program, with only those phases selected), rebooting in between.
#include "platform/ServiceManager.h"

#include "common/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/SystemAccounts.h"
#include "tests/support/SystemdNamespace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <signal.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the presence of this environment variable is checked, so any value selects the inside
// phases; the outer test sets it to 1 when it runs this binary inside the booted systemd.
constexpr const char* kInside = "KORVANE_INSIDE_SYSTEMD_NAMESPACE";
const fs::path kWork = "/var/lib/korvane-systemd-test";

bool Inside() { return std::getenv(kInside) != nullptr; }

// Waits (bounded, about 20 s) until done() holds.
bool WaitFor(const std::function<bool()>& done) {
    // 400 rounds of 50 ms give the 20 s bound; the check after the loop catches a condition met
    // during the last sleep.
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        usleep(50'000);
    }
    return done();
}

std::string Slurp(const fs::path& file) {
    // Reads the file byte for byte in binary mode; a file that cannot be opened gives an empty
    // string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every helper command gets a 60 s limit.
test::CommandResult Cmd(const std::vector<std::string>& command) { return test::RunCommand(command, 60s); }

std::unique_ptr<ServiceManager> Manager() {
    // Units go to the system unit folder that systemd reads, and the manager's records go under
    // kWork. Each phase builds a new manager on these same folders, so Install and AfterReboot see
    // the same services.
    return NewSystemdServiceManager({.unitFolder = "/etc/systemd/system", .recordFolder = kWork / "records"});
}

// A service running a script that notes each start in its marks file.
ServiceConfig Script(const std::string& name, const std::string& body = "exec sleep infinity") {
    // The folder name has a space, so the quoted binaryPath must survive all the way into
    // ExecStart.
    fs::create_directories(kWork / "with blank");
    const fs::path script = kWork / "with blank" / (name + ".sh");
    // The script appends its shell pid to <name>.marks at every start, then prints its two
    // arguments and KORVANE_PROBE; the printed line lands in the unit's journal, where the test
    // reads it.
    std::ofstream(script) << "#!/bin/sh\necho \"$$\" >> \"" << (kWork / (name + ".marks")).string() << "\"\n"
                          << "echo \"started: $1|$2|$KORVANE_PROBE\"\n" << body << "\n";
    // owner_all replaces the mode with read, write and execute for the owner alone.
    fs::permissions(script, fs::perms::owner_all);
    ServiceConfig config;
    config.name = name;
    config.displayName = name + " (test)";
    // Quoted path plus a two-word argument; the journal must show first|second arg.
    config.binaryPath = "\"" + script.string() + "\" first \"second arg\"";
    return config;
}

// One line per start; a missing marks file counts as zero starts.
std::size_t Starts(const std::string& name) {
    std::ifstream in(kWork / (name + ".marks"));
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

std::string Show(const std::string& unit, const std::string& property) {
    // --value prints only the value; trailing newlines are cut so the result compares to plain
    // strings such as "enabled".
    auto shown = Cmd({"systemctl", "show", "-p", property, "--value", unit});
    while (!shown.out.empty() && shown.out.back() == '\n') shown.out.pop_back();
    return shown.out;
}

// disabled may differ from name: starting NeedsOff must fail with a message that names its
// disabled dependency Off.
void ExpectDisabled(ServiceManager& manager, const std::string& name, const std::string& disabled) {
    try {
        manager.Start(name);
        ADD_FAILURE() << name << " started";
    } catch (const SetupError& e) {
        EXPECT_EQ(std::string(e.what()), "Usługa \"" + disabled + "\" jest wyłączona; nie uruchomiono jej.");
    }
}

// First phase inside the booted systemd. It creates the services, checks their units and runtime
// behaviour, and leaves Base and Korvane$Top running for the reboot.
TEST(SystemdInside, Install) {
    if (!Inside()) GTEST_SKIP() << "runs inside the systemd namespace";
    ASSERT_TRUE(SystemdRunsThisComputer());
    auto manager = Manager();
    EXPECT_TRUE(manager->StartsAtBoot());

    ServiceConfig base = Script("Base");
    base.startType = ServiceStartType::Automatic;
    // Restart delays of 200 and 5000 ms, a reset period of 86'400, and non-crash exits not
    // counted; the kill below should bring a restart after 200 ms.
    base.failureActions = ServiceFailureActions{{200, 5000}, 86'400, false};
    manager->Create(base);
    // The $ becomes - in the unit name, so the service lives in Korvane-Top.service, as the verify
    // loop and LogHint show.
    ServiceConfig top = Script("Korvane$Top");
    top.startType = ServiceStartType::Automatic;
    top.dependencies = {"Base"};
    // % and $ have meaning in unit files, so the journal must still show this value literally.
    top.environment = {{"KORVANE_PROBE", "50% of $HOME"}};
    manager->Create(top);
    ServiceConfig later = Script("Later");
    manager->Create(later);
    ServiceConfig off = Script("Off");
    // Disabled is stored as a masked unit, as the UnitFileState check shows.
    off.startType = ServiceStartType::Disabled;
    manager->Create(off);
    ServiceConfig needsOff = Script("NeedsOff");
    needsOff.dependencies = {"Off"};
    manager->Create(needsOff);

    // The units are what systemd-analyze accepts without a word (NeedsOff's
    // dependency is masked, which it reports).
    for (const char* unit : {"Base.service", "Korvane-Top.service", "Later.service"}) {
        // 2>&1 >/dev/null sends stderr into the pipe and drops stdout, so any warning from verify
        // makes the output non-empty.
        const auto verified = test::RunCommand({"sh", "-c", std::string("systemd-analyze verify --recursive-errors=yes "
                                                                         "--man=no /etc/systemd/system/") + unit +
                                                                         " 2>&1 >/dev/null"});
        EXPECT_EQ(verified.exitCode, 0) << unit;
        EXPECT_EQ(verified.out, "") << unit;
    }
    EXPECT_EQ(Show("Base.service", "UnitFileState"), "enabled");
    EXPECT_EQ(Show("Later.service", "UnitFileState"), "disabled");
    EXPECT_EQ(Show("Off.service", "UnitFileState"), "masked");
    EXPECT_EQ(manager->Query("Korvane$Top")->binaryPath, top.binaryPath);
    EXPECT_EQ(manager->Query("Korvane$Top")->startType, ServiceStartType::Automatic);
    EXPECT_EQ(manager->Query("Later")->startType, ServiceStartType::Manual);
    EXPECT_EQ(manager->Query("Off")->startType, ServiceStartType::Disabled);
    EXPECT_EQ(manager->LogHint("Korvane$Top"), "journalctl -u Korvane-Top.service");

    // The dependency starts first; the program gets its arguments and environment as given.
    manager->Start("Korvane$Top");
    const ServiceStatus running = manager->Status("Korvane$Top");
    ASSERT_EQ(running.state, ServiceState::Running);
    EXPECT_EQ(manager->Status("Base").state, ServiceState::Running);
    // Running is reported once the service has started; its echo may reach the journal later, so
    // the test waits for it.
    ASSERT_TRUE(WaitFor([] {
        return Cmd({"journalctl", "-u", "Korvane-Top.service", "-o", "cat"}).out.find("started: ") !=
               std::string::npos;
    }));
    EXPECT_THAT(Cmd({"journalctl", "-u", "Korvane-Top.service", "-o", "cat"}).out,
                HasSubstr("started: first|second arg|50% of $HOME"));

    // A crash is restarted by systemd after the first delay.
    const int basePid = manager->Status("Base").pid;
    ASSERT_GT(basePid, 0);
    ::kill(basePid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] {
        const ServiceStatus now = manager->Status("Base");
        return now.state == ServiceState::Running && now.pid != basePid;
    })) << "Base was not restarted";
    // A single restart after the kill.
    EXPECT_EQ(Show("Base.service", "NRestarts"), "1");
    // New failure actions of a running service take effect at once.
    manager->SetFailureActions("Base", {75}, 60);
    // systemd shows the new delay as 75ms on the still-running unit, without a restart.
    EXPECT_EQ(Show("Base.service", "RestartUSec"), "75ms");
    EXPECT_EQ(manager->Status("Base").state, ServiceState::Running);

    // Nothing starts a disabled service: neither a start nor a dependency,
    // nor systemd itself.
    ExpectDisabled(*manager, "Off", "Off");
    ExpectDisabled(*manager, "NeedsOff", "Off");
    // systemctl refuses on its own, because NeedsOff depends on the masked Off.
    EXPECT_NE(Cmd({"systemctl", "start", "NeedsOff.service"}).exitCode, 0);
    // No marks means neither script ran even once.
    EXPECT_EQ(Starts("Off"), 0u);
    EXPECT_EQ(Starts("NeedsOff"), 0u);

    // A stop is no crash: nothing restarts it.
    manager->Stop("Korvane$Top", 5000ms);
    EXPECT_EQ(manager->Status("Korvane$Top").state, ServiceState::Stopped);
    // The wait gives systemd time to restart the service, had it taken the stop for a failure.
    usleep(300'000);
    EXPECT_EQ(manager->Status("Korvane$Top").state, ServiceState::Stopped);
    // A service that ignores SIGTERM is killed after the wait.
    ServiceConfig stubborn = Script("Stubborn", "trap '' TERM\nwhile :; do sleep 1; done");
    manager->Create(stubborn);
    manager->Start("Stubborn");
    manager->Stop("Stubborn", 300ms);
    EXPECT_EQ(manager->Status("Stubborn").state, ServiceState::Stopped);
    EXPECT_EQ(Show("Stubborn.service", "ActiveState"), "inactive");
    manager->Delete("Stubborn");
    EXPECT_FALSE(manager->Query("Stubborn"));
    EXPECT_FALSE(fs::exists("/etc/systemd/system/Stubborn.service"));

    // Ownership is what systemd would run: a drop-in that replaces the
    // command makes the service foreign, as does a unit we never wrote.
    fs::create_directories("/etc/systemd/system/Later.service.d");
    // The empty ExecStart= clears the command from the unit, leaving /bin/sleep 1000 as the only
    // one systemd runs.
    std::ofstream("/etc/systemd/system/Later.service.d/override.conf") << "[Service]\nExecStart=\nExecStart=/bin/sleep 1000\n";
    Cmd({"systemctl", "daemon-reload"});
    EXPECT_EQ(manager->Query("Later")->binaryPath, "/bin/sleep 1000");
    // The manager refuses to change a unit whose command is no longer the one it wrote.
    EXPECT_THROW(manager->SetStartType("Later", ServiceStartType::Automatic), SetupError);
    fs::remove_all("/etc/systemd/system/Later.service.d");
    Cmd({"systemctl", "daemon-reload"});
    EXPECT_EQ(manager->Query("Later")->binaryPath, later.binaryPath);
    std::ofstream("/etc/systemd/system/Stranger.service") << "[Service]\nExecStart=/bin/sleep 1000\n";
    Cmd({"systemctl", "daemon-reload"});
    // Query reports a unit written by hand, but Create must not overwrite it.
    EXPECT_EQ(manager->Query("Stranger")->binaryPath, "/bin/sleep 1000");
    EXPECT_THROW(manager->Create(Script("Stranger")), SetupError);
    EXPECT_FALSE(manager->Query("Nowhere"));

    // A service of its own system account runs as that account; a unit
    // changed to run it as another (root) is no longer ours.
    const SystemAccount account = EnsureSystemAccount("korvane-test", "Test");
    ServiceConfig own;
    own.name = "Own";
    own.binaryPath = "/bin/sleep infinity";
    own.account = "korvane-test";
    manager->Create(own);
    manager->Start("Own");
    const int ownPid = manager->Status("Own").pid;
    ASSERT_GT(ownPid, 0);
    const std::string uid = std::to_string(account.uid);
    // The Uid line lists real, effective, saved and filesystem uids; the first three plus a tab
    // are matched, all equal to the account's uid.
    EXPECT_THAT(Slurp("/proc/" + std::to_string(ownPid) + "/status"),
                HasSubstr("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t"));
    EXPECT_EQ(manager->Query("Own")->account, "korvane-test");
    const std::string unitText = Slurp("/etc/systemd/system/Own.service");
    // Deletes the User= and Group= lines; ASSERT_NE proves the unit text had that exact layout.
    const std::string asRoot = std::regex_replace(unitText, std::regex("\nUser=korvane-test\nGroup=korvane-test\n"), "\n");
    ASSERT_NE(asRoot, unitText);
    WriteFileAtomic("/etc/systemd/system/Own.service", asRoot);
    Cmd({"systemctl", "daemon-reload"});
    EXPECT_THROW(manager->SetStartType("Own", ServiceStartType::Automatic), SetupError);
    EXPECT_NE(manager->Query("Own")->account, "korvane-test");
    // The original text is put back so that Stop and Delete deal with a unit the manager owns
    // again.
    WriteFileAtomic("/etc/systemd/system/Own.service", unitText);
    Cmd({"systemctl", "daemon-reload"});
    manager->Stop("Own", 5000ms);
    manager->Delete("Own");

    // The automatic ones should come back by themselves after the reboot.
    manager->Start("Korvane$Top");
    // List gives sorted service names, not unit names; Stubborn and Own have been deleted by now.
    EXPECT_EQ(manager->List(), (std::vector<std::string>{"Base", "Korvane$Top", "Later", "NeedsOff", "Off"}));
}

// Second phase, after the reboot: Automatic services came back by themselves, and the others
// stayed down.
TEST(SystemdInside, AfterReboot) {
    if (!Inside()) GTEST_SKIP() << "runs inside the systemd namespace";
    auto manager = Manager();
    EXPECT_EQ(manager->Status("Base").state, ServiceState::Running);
    EXPECT_EQ(manager->Status("Korvane$Top").state, ServiceState::Running);
    EXPECT_EQ(manager->Status("Later").state, ServiceState::Stopped);
    EXPECT_EQ(manager->Status("Off").state, ServiceState::Stopped);
    EXPECT_EQ(Starts("Off"), 0u);
    EXPECT_EQ(manager->Query("Off")->startType, ServiceStartType::Disabled);
    // The 75 ms delay set in Install outlasted the reboot.
    EXPECT_EQ(Show("Base.service", "RestartUSec"), "75ms");
    // Enabled again, a disabled service starts; its dependent too.
    manager->SetStartType("Off", ServiceStartType::Manual);
    manager->Start("NeedsOff");
    EXPECT_EQ(manager->Status("Off").state, ServiceState::Running);
    EXPECT_EQ(manager->Status("NeedsOff").state, ServiceState::Running);
    const auto boots = Cmd({"journalctl", "--list-boots", "--no-pager", "-q"});
    // -q hides the header, so two lines mean the journal holds exactly two boots.
    EXPECT_EQ(std::count(boots.out.begin(), boots.out.end(), '\n'), 2) << boots.out;
    // A disabled service is removed like any other: no mask is left behind.
    manager->Stop("NeedsOff", 5000ms);
    manager->Delete("NeedsOff");
    manager->SetStartType("Off", ServiceStartType::Disabled);
    manager->Stop("Off", 5000ms);
    manager->Delete("Off");
    EXPECT_FALSE(manager->Query("Off"));
    // symlink_status does not follow links, so a mask link left behind would still be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/etc/systemd/system/Off.service")));
}

// Outer test: prepares a namespace, boots systemd in it, runs Install, reboots, runs AfterReboot,
// then powers off.
TEST(SystemdServices, UnitsRunRestartAndComeBackAfterAReboot) {
    const std::string why = test::SystemdNamespace::Unavailable();
    KORVANE_NEED_FACILITY(why.empty(), why);
    test::TempRoot temp;
    test::SystemdNamespace::Options options;
    // The source tree is shared read-only; the build folder is added only when it lies outside
    // that tree, which a relative path starting with ".." shows.
    options.readOnly.push_back(test::SourceDir());
    const fs::path build = fs::path(KORVANE_TEST_BUILD_DIR);
    if (build.lexically_relative(test::SourceDir()).string().starts_with("..")) options.readOnly.push_back(build);
    test::SystemdNamespace systemd(temp.Path() / "systemd", options);
    const auto setup = systemd.Setup();
    ASSERT_EQ(setup.exitCode, 0) << setup.out;
    const auto booted = systemd.Boot();
    ASSERT_EQ(booted.exitCode, 0) << booted.out;

    const auto phase = [&](const char* name) {
        // KORVANE_SYSTEM_ROOT is removed, kInside selects the inside phases, and the gtest filter
        // runs exactly one phase.
        const auto ran = systemd.Exec({"env", "-u", "KORVANE_SYSTEM_ROOT", std::string(kInside) + "=1",
                                       SelfExecutable().string(), std::string("--gtest_filter=SystemdInside.") + name});
        EXPECT_EQ(ran.exitCode, 0) << name << ":\n" << ran.out;
        // Without kInside the inside tests skip and still exit 0, so SKIPPED in the output is
        // checked separately.
        EXPECT_THAT(ran.out, Not(HasSubstr("SKIPPED"))) << name;
    };
    phase("Install");
    const auto rebooted = systemd.Reboot();
    ASSERT_EQ(rebooted.exitCode, 0) << rebooted.out;
    phase("AfterReboot");
    const auto down = systemd.PowerOff();
    EXPECT_EQ(down.exitCode, 0) << down.out;
}

}  // namespace
}  // namespace korvane::platform
