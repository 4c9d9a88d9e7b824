/*
 * Tests the process launcher. A ProcessStart (program, arguments, folder, environment, and which
 * streams to pipe) is passed to Start, and Wait, ExitCode, ReadOutput or Terminate are called on
 * the Process returned. The tests pin the exit codes of signalled ends, and check that Terminate
 * records its code only for a child still running. They also check that children inherit no stray
 * descriptors, run in their own session with null streams, and have bounded output reads. StartAs
 * runs a child as another account, and FindProgram, ProcessesUsing and LookUpAccount are checked
 * against the real /proc and system accounts.
 */
#include "platform/Process.h"

#include "common/Errors.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Builds a start of /bin/sh -c with the script and no pipes.
ProcessStart Shell(const std::string& script) {
    ProcessStart start;
    start.program = "/bin/sh";
    start.args = {"-c", script};
    return start;
}

// Output of a child that we only read from.
std::string RunForOutput(ProcessStart start) {
    // Reads up to 1 MiB (1 << 20 bytes) within 10 s, then expects a complete read and exit code 0.
    // Any test using this helper fails if its child exits nonzero.
    start.pipeStdout = true;
    Process process = Process::Start(start);
    ProcessOutput output = process.ReadOutput(1 << 20, 10s);
    EXPECT_TRUE(output.complete);
    EXPECT_EQ(process.Wait(10s), 0);
    return output.out;
}

// A signalled end reports 128 plus the signal number, so kill -TERM gives 128 + 15 = 143.
TEST(Process, ExitCodesOfNormalAndSignalledEnds) {
    const std::pair<std::string, int> cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& [script, code] : cases) {
        Process process = Process::Start(Shell(script));
        // A -1 ms wait has no bound, and it returns the same code that ExitCode reports
        // afterwards.
        EXPECT_EQ(process.Wait(-1ms), code) << script;
        EXPECT_EQ(process.ExitCode(), code) << script;
        EXPECT_FALSE(process.Running()) << script;
    }
}

TEST(Process, TimeoutThenTerminateRecordsTheForcedCode) {
    ProcessStart start;
    start.program = "sleep";  // looked up in PATH
    start.args = {"30"};
    Process process = Process::Start(start);
    EXPECT_TRUE(process.Valid());
    // Wait returns nullopt while the child is still running after 30 ms.
    EXPECT_EQ(process.Wait(30ms), std::nullopt);
    EXPECT_TRUE(process.Running());
    // Terminate stores the code it is given as the exit code of a child it ends.
    process.Terminate(1223);
    EXPECT_EQ(process.ExitCode(), 1223);
    EXPECT_EQ(process.Wait(0ms), 1223);
    process.Terminate(5);  // already ended: the first result stays
    EXPECT_EQ(process.ExitCode(), 1223);
}

TEST(Process, TerminateKeepsTheCodeOfAProcessThatEndedOnItsOwn) {
    Process process = Process::Start(Shell("exit 4"));
    // The loop spins until the child is seen to have ended, so Terminate meets a process that
    // already exited with 4 on its own.
    while (process.Running()) {
    }
    process.Terminate(99);
    EXPECT_EQ(process.ExitCode(), 4);
}

TEST(Process, StartFailureNamesTheProgram) {
    ProcessStart start;
    start.program = "/nonexistent/korvane-no-such-program";
    try {
        Process::Start(start);
        FAIL() << "started";
    } catch (const SetupError& error) {
        // The message names the program and carries the system's error text, and both are matched
        // by substring.
        EXPECT_THAT(error.what(), HasSubstr("Nie uruchomiono programu /nonexistent/korvane-no-such-program"));
        EXPECT_THAT(error.what(), HasSubstr("No such file or directory"));
    }
    // A bare name that is not found in PATH also throws.
    start.program = "korvane-no-such-program-in-path";
    EXPECT_THROW(Process::Start(start), SetupError);
}

TEST(Process, NoDescriptorIsInherited) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // Descriptor 57 is one a child would not receive by chance, so seeing it in the listing would
    // prove inheritance.
    ASSERT_EQ(::dup2(leaked, 57), 57);
    ProcessStart start;
    start.program = "ls";
    start.args = {"-1", "/proc/self/fd"};
    std::istringstream listing(RunForOutput(start));
    std::set<std::string> fds;
    // The listing is complete before the descriptors are closed, so both were open while the child
    // started.
    for (std::string line; std::getline(listing, line);) fds.insert(line);
    ::close(57);
    ::close(leaked);
    // 0-2 are ours, 3 is the folder ls lists.
    EXPECT_THAT(fds, ::testing::IsSubsetOf(std::set<std::string>{"0", "1", "2", "3"}));
    // 0, 1 and 2 must be present, because the child gets null standard streams and not closed
    // ones.
    EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2"));
}

TEST(Process, ChildHasItsOwnSessionAndNullStandardStreams) {
    // Fields of /proc/<pid>/stat: pid (comm) state ppid pgrp session tty_nr.
    std::istringstream stat(RunForOutput(Shell("cat /proc/$$/stat; readlink /proc/$$/fd/0 /proc/$$/fd/2")));
    std::string pid, comm, state, ppid, pgrp, session, tty;
    stat >> pid >> comm >> state >> ppid >> pgrp >> session >> tty;
    // A session equal to the pid means the child leads a new session, and tty 0 means it has no
    // controlling terminal.
    EXPECT_EQ(session, pid);
    EXPECT_EQ(tty, "0");
    std::string rest((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    EXPECT_THAT(rest, HasSubstr("/dev/null\n/dev/null"));
}

TEST(Process, EnvironmentAndWorkingFolder) {
    test::TempRoot root;
    ProcessStart start = Shell("echo \"$KORVANE_A|$KORVANE_B\"; pwd");
    start.directory = root.Path();
    // The setEnv values must override the KORVANE_A that is set in our environment below, before
    // the child starts.
    start.setEnv = {{"KORVANE_A", "nowa"}, {"KORVANE_B", "ż ó"}};
    test::ScopedEnv inherited("KORVANE_A", "stara");
    EXPECT_EQ(RunForOutput(start), "nowa|ż ó\n" + root.Path().string() + "\n");
}

TEST(Process, RelativeProgramIsTakenFromOurFolderNotTheChildsOne) {
    test::TempRoot root;
    fs::copy_file("/bin/true", root.Path() / "mytrue");
    const fs::path previous = fs::current_path();
    // The working folder changes only until Start returns. "./mytrue" is resolved against our
    // folder at Start, while the child itself runs in /.
    fs::current_path(root.Path());
    ProcessStart start;
    start.program = "./mytrue";
    start.directory = "/";
    Process process = Process::Start(start);
    fs::current_path(previous);
    EXPECT_EQ(process.Wait(10s), 0);
}

TEST(Process, PipesBothWaysAndBothOutputStreams) {
    ProcessStart start = Shell("cat; echo fertig >&2");
    start.pipeStdin = start.pipeStdout = start.pipeStderr = true;
    Process process = Process::Start(start);
    EXPECT_TRUE(process.WriteStdin("zażółć\n"));
    // Closing stdin lets cat see end of input and exit, and StdinFd then reads -1.
    process.CloseStdin();
    EXPECT_EQ(process.StdinFd(), -1);
    ProcessOutput output = process.ReadOutput(1024, 10s);
    EXPECT_TRUE(output.complete);
    EXPECT_FALSE(output.truncated);
    EXPECT_EQ(output.out, "zażółć\n");
    EXPECT_EQ(output.err, "fertig\n");
    EXPECT_EQ(process.Wait(10s), 0);
}

// A child writing more than a pipe holds to both streams must not block us.
TEST(Process, ReadOutputBoundsWhatItKeeps) {
    ProcessStart start = Shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
    start.pipeStdout = start.pipeStderr = true;
    Process process = Process::Start(start);
    // Each stream keeps only its first 1000 bytes, but both are read to the end (complete), so the
    // child can finish its 300000 bytes per stream and exit 0. truncated marks the dropped bytes.
    ProcessOutput output = process.ReadOutput(1000, 10s);
    EXPECT_TRUE(output.complete);
    EXPECT_TRUE(output.truncated);
    EXPECT_EQ(output.out.size(), 1000u);
    EXPECT_EQ(output.err.size(), 1000u);
    EXPECT_EQ(process.Wait(10s), 0);
}

TEST(Process, ReadOutputStopsAtTheTimeout) {
    ProcessStart start = Shell("echo early; sleep 30");
    start.pipeStdout = true;
    Process process = Process::Start(start);
    // After 200 ms the read stops, complete is false, and what arrived so far is returned.
    ProcessOutput output = process.ReadOutput(1024, 200ms);
    EXPECT_FALSE(output.complete);
    EXPECT_EQ(output.out, "early\n");
    // Terminate ends the sleeping shell, so the test leaves no child behind.
    process.Terminate(1);
}

TEST(Process, WritingToAClosedStdinReturnsFalseWithoutSigpipe) {
    ProcessStart start;
    start.program = "true";
    start.pipeStdin = true;
    Process process = Process::Start(start);
    EXPECT_EQ(process.Wait(10s), 0);
    // SIGPIPE at its default would end this test program.
    EXPECT_FALSE(process.WriteStdin(std::string(1 << 20, 'x')));
    // No SIGPIPE may be pending either, so the signal was not merely blocked and queued.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, DestructorLeavesTheChildRunningAndAdoptFindsIt) {
    int pid = -1;
    {
        ProcessStart start;
        start.program = "sleep";
        start.args = {"30"};
        // The temporary Process is destroyed at once, but the child is left running.
        pid = Process::Start(start).Pid();
    }
    // Adopt attaches to the running child by its pid.
    Process adopted = Process::Adopt(pid);
    EXPECT_TRUE(adopted.Running());
    adopted.Terminate(3);
    EXPECT_EQ(adopted.ExitCode(), 3);
    EXPECT_THROW(Process::Adopt(pid), SetupError);  // reaped: gone
}

TEST(Process, SelfExecutableAndProgramLookup) {
    // test_platform is the file name of this test program.
    EXPECT_EQ(SelfExecutable().filename(), "test_platform");
    EXPECT_EQ(CurrentProcessId(), static_cast<int>(::getpid()));
    auto sh = FindProgram("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_TRUE(sh->is_absolute());
    EXPECT_EQ(FindProgram("korvane-no-such-program-in-path"), std::nullopt);
    EXPECT_EQ(FindProgram("/etc/passwd"), std::nullopt);  // not executable
    // PATH holds relative entries only, and the lookup skips them instead of resolving them
    // against the working folder.
    test::ScopedEnv relativePath("PATH", ".:bin");
    EXPECT_EQ(FindProgram("sh"), std::nullopt);  // never the working folder
}

TEST(Process, ProcessesUsingFindsExecutableAndOpenFiles) {
    test::TempRoot root;
    const fs::path programs = root.Path() / "ProgramFiles" / "Korvane";
    const fs::path data = root.Path() / "ProgramData";
    fs::create_directories(programs);
    fs::create_directories(data);
    fs::copy_file("/bin/sleep", programs / "KorvaneADM.exe");
    test::Spit(data / "held.txt", "x");

    ProcessStart runsFromFolder;
    runsFromFolder.program = programs / "KorvaneADM.exe";
    runsFromFolder.args = {"30"};
    Process first = Process::Start(runsFromFolder);
    // The second child keeps the data file open on descriptor 3 across its exec of sleep.
    Process second = Process::Start(Shell("exec 3<'" + (data / "held.txt").string() + "'; exec sleep 30"));
    Process unrelated = Process::Start(Shell("exec sleep 30"));
    // Wait until the second one has opened its file.
    while (fs::read_symlink("/proc/" + std::to_string(second.Pid()) + "/exe").filename() != "sleep") {
    }

    const auto usingPrograms = ProcessesUsing(programs);
    // A trailing slash on the folder is accepted.
    const auto usingData = ProcessesUsing(root.Path() / "ProgramData/");
    // The root contains both the program folder and the data folder, so it matches both children.
    // The unrelated child runs sleep from outside the root.
    const auto usingRoot = ProcessesUsing(root.Path());
    EXPECT_THAT(usingPrograms, ::testing::ElementsAre(first.Pid()));
    EXPECT_THAT(usingData, ::testing::ElementsAre(second.Pid()));
    EXPECT_THAT(usingRoot, ::testing::UnorderedElementsAre(first.Pid(), second.Pid()));
    EXPECT_TRUE(ProcessesUsing(root.Path() / "Prog").empty());  // a name prefix is not a folder
    for (Process* p : {&first, &second, &unrelated}) p->Terminate(1);
}

// Root starting a child as "nobody" with a home of its own; skipped when
// the tests do not run as root.
class ProcessAsUser : public ::testing::Test {
protected:
    // SetUp needs root and account 65534. It builds a private top folder under temp that others
    // may only traverse, a home owned by the account at 0700, and a root-only folder at 0700.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
        std::optional<UserAccount> nobody = LookUpAccount(65534);
        if (!nobody) GTEST_SKIP() << "no account 65534";
        account_ = *nobody;
        std::string pattern = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // top_ is set only after mkdtemp succeeds, so TearDown removes nothing when SetUp skipped
        // or failed early.
        top_ = pattern;
        fs::permissions(top_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        account_.home = top_ / "home";
        fs::create_directory(account_.home);
        ASSERT_EQ(::chown(account_.home.c_str(), 65534, account_.gid), 0);
        fs::permissions(account_.home, fs::perms::owner_all);
        rootOnly_ = top_ / "root-only";
        fs::create_directory(rootOnly_);
        fs::permissions(rootOnly_, fs::perms::owner_all);
    }
    void TearDown() override {
        std::error_code ec;
        if (!top_.empty()) fs::remove_all(top_, ec);
    }

    // Works like RunForOutput, but starts the child through StartAs with the fixture's account.
    std::string Run(ProcessStart start) {
        start.pipeStdout = true;
        Process process = Process::StartAs(start, account_);
        ProcessOutput output = process.ReadOutput(1 << 20, 10s);
        EXPECT_TRUE(output.complete);
        EXPECT_EQ(process.Wait(10s), 0);
        return output.out;
    }

    UserAccount account_;
    fs::path top_, rootOnly_;
};

TEST_F(ProcessAsUser, RunsWithTheAccountsIdsGroupsHomeAndNothingOfOurEnvironment) {
    std::string groups;
    // Builds the expected id -G line, with group ids in the account's order separated by single
    // spaces.
    for (unsigned group : account_.groups) groups += (groups.empty() ? "" : " ") + std::to_string(group);
    // NoNewPrivs 1 shows the child cannot gain privileges through exec.
    EXPECT_EQ(Run(Shell("id -u; id -g; id -G; pwd; grep NoNewPrivs /proc/self/status")),
              "65534\n" + std::to_string(account_.gid) + "\n" + groups + "\n" + account_.home.string() +
                  "\nNoNewPrivs:\t1\n");

    // A variable set in our environment must not reach the child. Only HOME, USER and LOGNAME from
    // the account, then the setEnv entries, appear, in that order.
    test::ScopedEnv inherited("KORVANE_ROOT_ONLY", "tajne");
    ProcessStart env;
    env.program = "/usr/bin/env";
    env.setEnv = {{"KORVANE_A", "a"}, {"PATH", "/bin"}};
    EXPECT_EQ(Run(env), "HOME=" + account_.home.string() + "\nUSER=" + account_.name + "\nLOGNAME=" + account_.name +
                            "\nKORVANE_A=a\nPATH=/bin\n");
}

TEST_F(ProcessAsUser, WritesAsTheAccountAndCannotTurnBackIntoRoot) {
    // The child writes in its home and is refused in the root-only folder. It then clears its
    // environment and runs id -u, which still prints 65534.
    const std::string out = Run(Shell("echo x > own; (echo y > '" + rootOnly_.string() +
                                      "/planted') 2>/dev/null || echo refused; "
                                      "exec /usr/bin/env -i /bin/sh -c 'id -u'"));
    EXPECT_EQ(out, "refused\n65534\n");
    struct stat info{};
    ASSERT_EQ(::stat((account_.home / "own").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, account_.gid);
    EXPECT_FALSE(fs::exists(rootOnly_ / "planted"));
}

TEST_F(ProcessAsUser, FailuresBeforeTheProgramRunsAreReported) {
    struct Case {
        const char* name;
        std::function<void(ProcessStart&, UserAccount&)> change;
        const char* part;
    };
    // Each case alters a valid start or account, and expects a SetupError containing the given
    // text: a folder the account cannot enter, a missing or unqualified program, uid 0, or a
    // relative home.
    const Case cases[] = {
        {"a working folder the account may not enter",
         [this](ProcessStart& start, UserAccount&) { start.directory = rootOnly_; }, "katalog roboczy"},
        {"a missing program", [](ProcessStart& start, UserAccount&) { start.program = "/nonexistent/korvane"; },
         "uruchomienie"},
        {"a bare program name", [](ProcessStart& start, UserAccount&) { start.program = "true"; }, "true"},
        {"root itself", [](ProcessStart&, UserAccount& account) { account.uid = 0; }, "nieprawidlowe konto"},
        {"a relative home", [](ProcessStart&, UserAccount& account) { account.home = "home"; }, "nieprawidlowe konto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessStart start;
        start.program = "/bin/true";
        UserAccount account = account_;
        c.change(start, account);
        try {
            // The error may come from StartAs or from the wait, and a start that throws neither
            // way counts as a failure.
            Process process = Process::StartAs(start, account);
            process.Wait(10s);
            ADD_FAILURE() << "started";
        } catch (const SetupError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.part));
        }
    }
}

TEST(UserAccounts, LookUpNamesTheAccountAndItsGroups) {
    std::optional<UserAccount> root = LookUpAccount(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->gid, 0u);
    // Root's group list contains group 0.
    EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), 0u), root->groups.end());
    // 4'000'000'000 is taken as a uid with no account, so the lookup returns empty.
    EXPECT_FALSE(LookUpAccount(4'000'000'000u));
}

}  // namespace
}  // namespace korvane::platform
