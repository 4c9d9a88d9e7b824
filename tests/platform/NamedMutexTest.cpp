/*
 * Tests a named mutex that is shared between processes through lock files. TryTake succeeds only
 * while nobody holds the name. Take waits up to a timeout, and a negative timeout waits until the
 * owner lets go. CanOpen reports whether any process still has the name open, and Holder names the
 * process that owns it. Each test works inside a TempRoot, whose Run folder receives the lock and
 * open files, and several tests rely on those files staying behind after a handle is dropped.
 * Planted files, links or a loose folder mode must make a take throw SetupError instead of
 * blocking or writing elsewhere.
 */
#include "platform/NamedMutex.h"

#include "common/Errors.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kBootstrap = "Global\\KorvaneSETUP-Bootstrap";

TEST(NamedMutex, SecondTakeFailsWhileHeldEvenInTheSameProcess) {
    test::TempRoot root;
    // Nothing has taken the name yet, so no process has it open.
    EXPECT_FALSE(NamedMutex::CanOpen(kBootstrap));
    {
        auto first = NamedMutex::TryTake(kBootstrap);
        ASSERT_TRUE(first.has_value());
        // A second take fails even from the same process, so the lock is not recursive within one
        // process.
        EXPECT_FALSE(NamedMutex::TryTake(kBootstrap).has_value());
        EXPECT_TRUE(NamedMutex::CanOpen(kBootstrap));
        // Another name is another mutex.
        EXPECT_TRUE(NamedMutex::TryTake("Global\\KorvaneSETUP-School").has_value());

        // Moving hands ownership to moved, so the name stays held after the moved-from optional is
        // reset.
        NamedMutex moved = std::move(*first);
        first.reset();  // the moved-from handle owns nothing
        EXPECT_FALSE(NamedMutex::TryTake(kBootstrap).has_value());
    }
    // Leaving the scope destroys all three handles, so nothing has the name open and a fresh take
    // succeeds.
    EXPECT_FALSE(NamedMutex::CanOpen(kBootstrap));
    EXPECT_TRUE(NamedMutex::TryTake(kBootstrap).has_value());
}

TEST(NamedMutex, LockFilesAreNamedAfterTheMutex) {
    test::TempRoot root;
    const fs::path run = root.Path() / "Run";
    const fs::path machine = run / "Global";
    const struct {
        std::string_view name;
        fs::path file;  // without ".lock" / ".open"
    } cases[] = {
        {"Global\\KORVANE-SAL-Maintenance", machine / "korvane-KORVANE-SAL-Maintenance"},
        {"Local\\x", run / "Local_x"},
        {"Global\\../a b/ż", machine / "korvane-.._a_b___"},
        {"Global\\", machine / "korvane-_"},
    };
    // Each handle is released at the end of its iteration, so the cases do not hold each other's
    // locks.
    for (const auto& c : cases) {
        auto mutex = NamedMutex::TryTake(c.name);
        ASSERT_TRUE(mutex.has_value()) << c.name;
        EXPECT_TRUE(fs::exists(fs::path(c.file) += ".lock")) << c.name;
        EXPECT_TRUE(fs::exists(fs::path(c.file) += ".open")) << c.name;
    }
    // The lock file is 0644 and both folders are 0755. The 07777 mask also rules out sticky and
    // setuid bits on the lock folder.
    struct stat info{};
    ASSERT_EQ(::stat((machine / "korvane-KORVANE-SAL-Maintenance.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "anyone may open it to lock, only its maker change it";
    ASSERT_EQ(::stat(run.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(machine.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "nobody but its owner makes or removes a lock file here";
}

// A process started through pkexec has a cleared environment: a global name
// must still be the same lock for it, whatever the runtime folder says; a
// local name stays with its runtime folder.
TEST(NamedMutex, GlobalNamesAreOneLockWhateverTheEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root makes the machine's lock folder";
    // A random suffix keeps the names unique, because these locks live in the real machine folder
    // rather than a TempRoot and must be removed by hand at the end.
    const std::string suffix = NewGuid().Hex32();
    const std::string global = "Global\\KorvaneSETUP-Test-" + suffix;
    const std::string local = "Local\\KorvaneSETUP-Test-" + suffix;
    const fs::path base = fs::temp_directory_path() / ("korvane-runtime-" + suffix);
    fs::create_directories(base / "user");
    fs::create_directories(base / "elevated");
    // With the system-root variable unset, the known folders point at the real machine lock
    // folder, which is where the cleanup below removes the files.
    const fs::path machine = [] {
        test::ScopedEnv noRoot("KORVANE_SYSTEM_ROOT", std::nullopt);
        return GetKnownFolders().machineLocks;
    }();
    {
        test::ScopedEnv noRoot("KORVANE_SYSTEM_ROOT", std::nullopt);
        test::ScopedEnv userRuntime("XDG_RUNTIME_DIR", (base / "user").string());
        auto userGlobal = NamedMutex::TryTake(global);
        auto userLocal = NamedMutex::TryTake(local);
        ASSERT_TRUE(userGlobal.has_value());
        ASSERT_TRUE(userLocal.has_value());

        // Changing the runtime folder while the first handles are held acts like a second process
        // with another environment. The global name is still taken, but the local one is free.
        test::ScopedEnv elevatedRuntime("XDG_RUNTIME_DIR", (base / "elevated").string());
        EXPECT_FALSE(NamedMutex::TryTake(global).has_value());
        EXPECT_TRUE(NamedMutex::CanOpen(global));
        EXPECT_TRUE(NamedMutex::TryTake(local).has_value()) << "another runtime folder, another local lock";
    }
    // Removal errors are ignored, so cleanup never fails the test.
    std::error_code ignored;
    for (const char* extension : {".lock", ".open"}) {
        fs::remove(machine / ("korvane-KorvaneSETUP-Test-" + suffix + extension), ignored);
    }
    fs::remove_all(base, ignored);
}

// "Can it be opened" sees a handle of another process.
TEST(NamedMutex, CanOpenSeesAnotherProcess) {
    test::TempRoot root;
    { auto created = NamedMutex::TryTake(kBootstrap); }  // leaves the files behind
    // CanOpen watches this .open file. The child takes a shared flock on it and sleeps, standing
    // in for a process that has the mutex open without owning it.
    const fs::path openFile = root.Path() / "Run" / "Global" / "korvane-KorvaneSETUP-Bootstrap.open";
    ProcessStart start;
    start.program = "/bin/sh";
    start.args = {"-c", "exec 3<\"$0\" && flock --shared 3 && exec sleep 30", openFile.string()};
    Process holder = Process::Start(start);
    bool seen = false;
    // The loop polls up to 500 times at 10 ms, about five seconds, because the child takes its
    // lock on its own schedule.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = NamedMutex::CanOpen(kBootstrap);
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(NamedMutex::TryTake(kBootstrap).has_value());  // open is not owned
    // Ending the child drops its shared lock, so CanOpen becomes false again.
    holder.Terminate(1);
    EXPECT_FALSE(NamedMutex::CanOpen(kBootstrap));
}

TEST(NamedMutex, TakeWaitsForTheOwner) {
    test::TempRoot root;
    auto owner = NamedMutex::TryTake(kBootstrap);
    ASSERT_TRUE(owner.has_value());
    // A 30 ms Take gives up and returns empty while the owner holds the name.
    EXPECT_FALSE(NamedMutex::Take(kBootstrap, 30ms).has_value());
    // The thread releases the owner after 50 ms, so the Take below, with a negative timeout, must
    // wait for that release and then succeed.
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        owner.reset();
    });
    EXPECT_TRUE(NamedMutex::Take(kBootstrap, -1ms).has_value());
    release.join();
}

// What could stand in the machine's lock folder: each is refused at once,
// never waited on, and nothing is written where it leads.
TEST(NamedMutex, PlantedLockFilesAndAnOpenFolderAreRefusedWithoutWaiting) {
    // Each case plants one thing in a fresh Run/Global folder of mode 0755. TryTake must then
    // throw within five seconds, a limit that catches an open blocking on a FIFO, and it must
    // never create the symlink's target.
    const struct {
        const char* name;
        std::function<void(const fs::path& folder)> plant;
    } cases[] = {
        {"a FIFO at the lock's name",
         [](const fs::path& folder) { ASSERT_EQ(::mkfifo((folder / "korvane-KorvaneSETUP-Bootstrap.lock").c_str(), 0666), 0); }},
        {"a FIFO at the open file's name",
         [](const fs::path& folder) { ASSERT_EQ(::mkfifo((folder / "korvane-KorvaneSETUP-Bootstrap.open").c_str(), 0666), 0); }},
        {"a link to a file elsewhere",
         [](const fs::path& folder) {
             fs::create_symlink(folder.parent_path() / "elsewhere", folder / "korvane-KorvaneSETUP-Bootstrap.lock");
         }},
        {"a folder that others may write into", [](const fs::path& folder) { ::chmod(folder.c_str(), 01777); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempRoot root;
        const fs::path folder = root.Path() / "Run" / "Global";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        c.plant(folder);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(NamedMutex::TryTake(kBootstrap), SetupError);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // "elsewhere" is the symlink's target, so its absence shows that nothing followed the
        // link.
        EXPECT_FALSE(fs::exists(root.Path() / "Run" / "elsewhere"));
    }
}

// Another process holding the mutex is named, with its user.
TEST(NamedMutex, TheHolderIsNamed) {
    test::TempRoot root;
    { auto created = NamedMutex::TryTake(kBootstrap); }  // leaves the files behind
    // Only leftover files remain and no lock is held, so there is no holder to report.
    EXPECT_FALSE(NamedMutex::Holder(kBootstrap).has_value());
    const fs::path lockFile = root.Path() / "Run" / "Global" / "korvane-KorvaneSETUP-Bootstrap.lock";
    // flock(1) holds the lock itself while its command runs.
    Process holder = Process::Start({"/usr/bin/flock", {"--exclusive", "--close", lockFile.string(), "sleep", "30"}});
    std::optional<MutexHolder> seen;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = NamedMutex::Holder(kBootstrap);
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(seen.has_value());
    // Holder reports the holding process's pid and uid. The uid is ours because the child runs as
    // this user.
    EXPECT_EQ(seen->pid, holder.Pid());
    EXPECT_EQ(seen->uid, static_cast<unsigned>(::geteuid()));
    EXPECT_FALSE(NamedMutex::TryTake(kBootstrap).has_value());
    holder.Terminate(1);
}

// Run is a link to another folder. The take must throw and leave the target empty, so nothing is
// created through the link.
TEST(NamedMutex, RuntimeFolderThatIsALinkIsRefused) {
    test::TempRoot root;
    fs::create_directories(root.Path() / "elsewhere");
    fs::create_directory_symlink(root.Path() / "elsewhere", root.Path() / "Run");
    EXPECT_THROW(NamedMutex::TryTake(kBootstrap), SetupError);
    EXPECT_TRUE(fs::is_empty(root.Path() / "elsewhere"));
}

}  // namespace
}  // namespace korvane::platform
