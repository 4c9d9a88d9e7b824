// The real executable, started with each row of the run-mode table.
#include "platform/Elevation.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "sal/uSetupSalClient.h"
#include "tests/support/Facility.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::RunToEnd;

class InstallerProcess : public testing::Test {
protected:
    test::TempRoot root;
    fs::path exe = test::InstallerExecutable();

    test::Ran Run(std::vector<std::string> args) {
        return RunToEnd(platform::ProcessStart{exe, std::move(args), root.Path(),
                                               {{"QT_QPA_PLATFORM", "offscreen"}}});
    }
};

TEST_F(InstallerProcess, ExitCodesOfTheHeadlessRows) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const int closeCode = platform::IsLocalSystem() ? 3 : 5;  // no station gate is open here
    const Case cases[] = {
        {{"--sal-auto-update"}, 2},
        {{"--sal-auto-update", "a", "b"}, 2},
        {{"--sal-update-close"}, 2},
        {{"--sal-update-close", "a", "b"}, 2},
        {{"--sal-update-close", "/opt/KORVANE/KorvaneSAL/KorvaneSAL.exe"}, closeCode},
        {{"--update-program", "1", "2", "3", "4"}, 2},
        {{"--setup-worker", (root.Path() / "missing.json").string()}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.args).exitCode, c.exitCode) << c.args[0] << " with " << c.args.size() << " arguments";
    }
}

// The command line's help alone prints it, whole lines only, and runs nothing.
TEST_F(InstallerProcess, HelpAlonePrintsTheCommandLinesHelp) {
    for (const char* help : {"--help", "-h"}) {
        platform::ProcessStart start{exe, {help}, root.Path(), {{"QT_QPA_PLATFORM", "offscreen"}}};
        start.pipeStdout = start.pipeStderr = true;
        platform::Process process = platform::Process::Start(start);
        const platform::ProcessOutput output = process.ReadOutput(1 << 20, std::chrono::seconds(60));
        EXPECT_EQ(process.Wait(std::chrono::seconds(60)), 0) << help;
        EXPECT_NE(output.out.find("KorvaneSETUP.exe --install-server"), std::string::npos) << output.out;
        EXPECT_TRUE(output.out.ends_with("\n")) << help;
        EXPECT_EQ(output.err.find("wymaga ekranu"), std::string::npos) << output.err;
    }
}

// Without a screen the setup window cannot be answered: it says so and
// ends instead of waiting for nobody.
TEST_F(InstallerProcess, GuiRowsOpenTheSetupWindow) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--HTTP-WORKER"}, {"--http-worker", "x"}}) {
        auto ran = Run(args);
        EXPECT_EQ(ran.exitCode, 0);
        EXPECT_NE(ran.err.find("Okno instalatora KORVANE SETUP wymaga ekranu."), std::string::npos) << ran.err;
    }
    // The program update window with a malformed call: nothing runs, the
    // program's notice keeps the refusal, the window ends normally.
    auto update = Run({"--update-program", "1", "2", "3", "4", "5"});
    EXPECT_EQ(update.exitCode, 0) << update.err;
    std::ifstream notice(platform::GetKnownFolders().localAppData / "KORVANE" / "updates" / "1.notice.txt");
    const std::string text((std::istreambuf_iterator<char>(notice)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Nieprawidłowe wywołanie aktualizacji programu."), std::string::npos) << text;
}

TEST_F(InstallerProcess, CarriesItsVersionBlock) {
    auto block = platform::ReadVersionBlock(exe);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->signature, 0xFEEF04BDu);
    EXPECT_GE(block->fixedSize, 52u);
    auto table = platform::ReadResourceTable(exe);
    ASSERT_TRUE(table);
    auto channel = table->Find("RT_RCDATA", "KORVANE_SETUP_CHANNEL");
    ASSERT_TRUE(channel);
    const std::string text(channel->begin(), channel->end());
    EXPECT_TRUE(text == "stable" || text == "beta") << text;
    EXPECT_TRUE(table->Find("RT_ICON", "MAINICON"));
    // The stick profile schema the station window accepts, for whoever prepares sticks.
    auto salWindow = table->Find("RT_RCDATA", "KORVANE_SAL_WINDOW");
    ASSERT_TRUE(salWindow);
    EXPECT_EQ(std::string(salWindow->begin(), salWindow->end()), std::string(sal::kSalWindowSchema) + "\n");
}

// A station installation folder started without administrator rights asks
// for elevation; a refusal shows the sentence and ends with 0.
TEST_F(InstallerProcess, SalMarkerWithRefusedElevation) {
    const fs::path folder = root.Path() / "sal";
    fs::create_directories(folder);
    fs::copy_file(exe, folder / "KorvaneSETUP.exe");
    std::ofstream(folder / "KorvaneSAL-install.ini") << "[SAL]\n";
    fs::permissions(root.Path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(folder, fs::perms::all, fs::perm_options::add);
    const fs::path decline = test::SourceDir() / "tests" / "fixtures" / "elevator-decline.sh";

    // Offscreen the window walks into a folder; without one nothing is asked.
    platform::ProcessStart start{folder / "KorvaneSETUP.exe", {}, folder,
                                 {{"QT_QPA_PLATFORM", "offscreen"},
                                  {"KORVANE_SETUP_DEMO_WALK", (root.Path() / "shots").string()},
                                  {"KORVANE_ELEVATOR", decline.string()}}};
    if (platform::IsAdministrator()) {
        // Run as an ordinary user, as a person starting the station folder would.
        start.args = {"--reuid=65534", "--regid=65534", "--clear-groups", start.program.string()};
        start.program = "/usr/bin/setpriv";
        start.setEnv.push_back({"HOME", root.Path().string()});
    }
    auto ran = RunToEnd(start);
    EXPECT_EQ(ran.exitCode, 0);
    EXPECT_NE(ran.err.find("Nie uzyskano zgody administratora Windows na instalowanie SAL. Nie rozpoczęto instalacji."),
              std::string::npos)
        << ran.err;
}

// An administrator started from a station folder gets the station window;
// offscreen it needs the walk folder, and as root only one that nobody else
// can change.
TEST_F(InstallerProcess, SalMarkerAsAdministratorOpensTheStationWindow) {
    if (!platform::IsAdministrator()) GTEST_SKIP() << "the station window opens for an administrator";
    const fs::path folder = root.Path() / "sal";
    fs::create_directories(folder);
    fs::copy_file(exe, folder / "KorvaneSETUP.exe");
    std::ofstream(folder / "KorvaneSAL-install.ini") << "[sal_install]\nschema=116\n";
    const fs::path open = root.Path() / "anyone";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string walk;  // KORVANE_SETUP_DEMO_WALK
        int exitCode;
        const char* said;
    } cases[] = {
        {"no walk", {}, "", 0, "Okno instalowania SAL wymaga ekranu."},
        {"a walk folder anyone can change", {}, open.string(), 1,
         "Proces administratora nie użyje ustawienia KORVANE_SETUP_DEMO_WALK="},
        // The walk reaches the window, which reads the stick's profile first.
        {"a walk of a bad profile", {}, root.Path().string(), 1, "Nieprawidłowy profil SAL przygotowany w ADM."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = RunToEnd(platform::ProcessStart{folder / "KorvaneSETUP.exe", c.args, folder,
                                                   {{"QT_QPA_PLATFORM", "offscreen"}, {"KORVANE_SETUP_DEMO_WALK", c.walk}}});
        EXPECT_EQ(ran.exitCode, c.exitCode) << ran.err;
        EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err.find("Okno instalatora KORVANE SETUP"), std::string::npos) << "the setup window opened";
    }
    EXPECT_FALSE(fs::exists(root.Path() / "31-sal-rooms.png"));
}

// An elevator that reports success but leaves the process an ordinary user:
// the restarted station start must not restart itself again.
TEST_F(InstallerProcess, SalMarkerRestartsAtMostOnce) {
    // The elevator refuses a program its user could swap, so only root can
    // lay out a station folder that the ordinary user may start from.
    if (!platform::IsAdministrator()) GTEST_SKIP() << "needs root to prepare a folder only root can change";
    const fs::path folder = root.Path() / "sal";
    const fs::path records = root.Path() / "records";  // written by the ordinary user's elevator
    fs::create_directories(folder);
    fs::create_directories(records);
    fs::copy_file(exe, folder / "KorvaneSETUP.exe");
    std::ofstream(folder / "KorvaneSAL-install.ini") << "[SAL]\n";
    const fs::path count = records / "elevations";
    const fs::path said = records / "elevated.err";
    const fs::path pid = records / "elevated.pid";  // the started program keeps the script's pid
    const fs::path elevator = folder / "elevator-not-root.sh";
    // It consents by running the program as it is, keeping what the program
    // says; past three starts it declines, so a looping start still ends.
    std::ofstream(elevator) << "#!/bin/sh\n"
                            << "echo start >> '" << count.string() << "'\n"
                            << "[ \"$(wc -l < '" << count.string() << "')\" -gt 3 ] && exit 126\n"
                            << "echo $$ > '" << pid.string() << "'\n"
                            << "exec \"$@\" 2>> '" << said.string() << "'\n";
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(elevator, readable);
    fs::permissions(folder, readable);
    fs::permissions(root.Path(), readable);
    fs::permissions(records, fs::perms::all);
    // The sandbox's temporary folder, shared as /tmp is.
    const fs::path temp = platform::GetKnownFolders().temp;
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);

    platform::ProcessStart start{"/usr/bin/setpriv",
                                 {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  (folder / "KorvaneSETUP.exe").string()},
                                 folder,
                                 {{"QT_QPA_PLATFORM", "offscreen"},
                                  {"KORVANE_SETUP_DEMO_WALK", (records / "shots").string()},
                                  {"KORVANE_ELEVATOR", elevator.string()},
                                  {"HOME", records.string()}}};
    auto ran = RunToEnd(start);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    std::ifstream lines(count);
    int starts = 0;
    for (std::string line; std::getline(lines, line);) ++starts;
    EXPECT_EQ(starts, 1);
    // Wait for the last started program to end (gone already is fine).
    int last = 0;
    std::ifstream(pid) >> last;
    ASSERT_GT(last, 0);
    try {
        platform::Process::Adopt(last).Wait(std::chrono::seconds(60));
    } catch (const std::exception&) {
    }
    // The restarted start is still no administrator: it says so and ends.
    std::ifstream saidFile(said);
    const std::string err((std::istreambuf_iterator<char>(saidFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("Nie uzyskano zgody administratora Windows na instalowanie SAL. Nie rozpoczęto instalacji."),
              std::string::npos)
        << err;
}

// The elevated half of a person's station window serves only that person's
// private folder, and only for the window that started it.
TEST_F(InstallerProcess, SalElevatedHalfServesOnlyItsWindowsPrivateFolder) {
    if (!platform::IsAdministrator()) GTEST_SKIP() << "the elevated half runs as root";
    const fs::path folder = root.Path() / "sal";
    fs::create_directories(folder);
    fs::copy_file(exe, folder / "KorvaneSETUP.exe");
    std::ofstream(folder / "KorvaneSAL-install.ini") << "[sal_install]\nschema=116\n";
    constexpr unsigned kUser = 65534;
    const auto channel = [&](const char* name, unsigned owner, fs::perms perms) {
        const fs::path path = root.Path() / name;
        fs::create_directories(path);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        fs::permissions(path, perms);
        return path;
    };
    const fs::path mine = channel("mine", kUser, fs::perms::owner_all);
    fs::create_directory_symlink(mine, root.Path() / "link");
    const std::string self = std::to_string(platform::CurrentProcessId());
    platform::Process other = platform::Process::Start({"/bin/sleep", {"600"}});
    const fs::path usersRoot = channel("users-root", kUser, fs::perms::owner_all);
    const struct {
        const char* name;
        fs::path folder;
        std::string pid;
        int exitCode;
        std::string systemRoot = {};  // empty: the test's own
    } cases[] = {
        {"a folder of root's", channel("roots", 0, fs::perms::owner_all), self, 1},
        {"a folder others may enter",
         channel("open", kUser, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec), self, 1},
        {"a link to the user's folder", root.Path() / "link", self, 1},
        {"another process as its window", mine, std::to_string(other.Pid()), 1},
        {"no pid", mine, "x", 1},
        {"a system root the user could change", mine, self, 1, usersRoot.string()},
        {"the user's folder and its window", mine, self, 0},
    };
    for (const auto& c : cases) {
        // Each case finds the window's end waiting, so a half that serves ends.
        const fs::path job = fs::canonical(c.folder) / "sal-job.json";
        std::ofstream(job) << R"({"id":1,"operation":"end"})";
        EXPECT_EQ(::chown(job.c_str(), kUser, kUser), 0);
        platform::ProcessStart start{folder / "KorvaneSETUP.exe",
                                     {"--sal-elevated", c.folder.string(), c.pid},
                                     folder,
                                     {{"PKEXEC_UID", std::to_string(kUser)}}};
        if (!c.systemRoot.empty()) start.setEnv.emplace_back("KORVANE_SYSTEM_ROOT", c.systemRoot);
        const auto ran = RunToEnd(start);
        EXPECT_EQ(ran.exitCode, c.exitCode) << c.name << ": " << ran.err;
        EXPECT_EQ(fs::exists(c.folder / "sal-ready.json"), c.exitCode == 0) << c.name;
    }
    other.Terminate(137);
    EXPECT_FALSE(fs::exists(mine / "sal-job.json"));  // the last end was taken
}

// A user who lowers every limit and opens the umask before starting the
// installer hands none of it to the root process it becomes.
TEST_F(InstallerProcess, RootResetsTheUmaskAndLimitsItWasHanded) {
    if (!platform::IsAdministrator()) GTEST_SKIP() << "only root raises limits";
    // Hard limits too where root may raise them again (CAP_SYS_RESOURCE).
    const bool raise = test::CanRaiseHardLimits();
    const std::string lower = raise ? "ulimit -n 20; ulimit -f 1000; ulimit -c unlimited" : "ulimit -Sn 20; ulimit -Sf 1000";
    platform::ProcessStart start{"/bin/sh",
                                 {"-c", lower + "; umask 000; trap '' CHLD; exec \"$0\" --user-part", exe.string()},
                                 root.Path()};
    start.pipeStdin = start.pipeStdout = true;
    platform::Process process = platform::Process::Start(start);
    // The user's part waits for its request on standard input meanwhile.
    const fs::path proc = "/proc/" + std::to_string(process.Pid());
    const auto read = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string status, limits;
    // "Max open files            65536                65536                files": soft and hard.
    const auto values = [&](const char* name) {
        const auto at = limits.find(name);
        if (at == std::string::npos) return std::string();
        std::istringstream fields(limits.substr(at + std::string(name).size(), limits.find('\n', at) - at));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    };
    // Until the installer (not the shell before it) has set its umask, which
    // comes after its limits and signals.
    const auto hardened = [&] {
        return status.find("Name:\tKorvaneSETUP.ex") != std::string::npos &&
               status.find("Umask:\t0022") != std::string::npos;
    };
    for (int i = 0; i < 1000 && !hardened(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = read(proc / "status");
    }
    status = read(proc / "status");
    limits = read(proc / "limits");
    process.CloseStdin();
    process.ReadOutput(1 << 20, std::chrono::seconds(30));
    process.Wait(std::chrono::seconds(30));
    EXPECT_NE(status.find("Umask:\t0022"), std::string::npos) << status;
    if (raise) {
        EXPECT_EQ(values("Max open files"), "65536 65536") << limits;
        EXPECT_EQ(values("Max file size"), "unlimited unlimited") << limits;
    } else {
        const auto same = [&](const char* name) {
            const std::string both = values(name);
            return both.substr(0, both.find(' ')) == both.substr(both.find(' ') + 1);
        };
        EXPECT_TRUE(same("Max open files")) << limits;
        EXPECT_TRUE(same("Max file size")) << limits;
    }
    EXPECT_EQ(values("Max core file size"), "0 0") << limits;
    // SigIgn: a hexadecimal mask, bit 16 for SIGCHLD (17).
    const auto ignored = status.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << status;
    EXPECT_EQ(std::stoull(status.substr(ignored + 8, 16), nullptr, 16) & (1ull << 16), 0u) << status;
}

}  // namespace
}  // namespace korvane
