#include "platform/NamedMutex.h"

#include "common/Errors.h"
#include "platform/Process.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kBootstrap = "Global\\KorvaneSETUP-Bootstrap";

TEST(NamedMutex, SecondTakeFailsWhileHeldEvenInTheSameProcess) {
    test::TempRoot root;
    EXPECT_FALSE(NamedMutex::CanOpen(kBootstrap));
    {
        auto first = NamedMutex::TryTake(kBootstrap);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(NamedMutex::TryTake(kBootstrap).has_value());
        EXPECT_TRUE(NamedMutex::CanOpen(kBootstrap));
        // Another name is another mutex.
        EXPECT_TRUE(NamedMutex::TryTake("Global\\KorvaneSETUP-School").has_value());

        NamedMutex moved = std::move(*first);
        first.reset();  // the moved-from handle owns nothing
        EXPECT_FALSE(NamedMutex::TryTake(kBootstrap).has_value());
    }
    EXPECT_FALSE(NamedMutex::CanOpen(kBootstrap));
    EXPECT_TRUE(NamedMutex::TryTake(kBootstrap).has_value());
}

TEST(NamedMutex, LockFilesAreNamedAfterTheMutexInTheRuntimeFolder) {
    test::TempRoot root;
    const fs::path run = root.Path() / "Run";
    const std::pair<std::string_view, std::string> cases[] = {
        {"Global\\KORVANE-SAL-Maintenance", "KORVANE-SAL-Maintenance"},
        {"Local\\x", "Local_x"},
        {"Global\\../a b/ż", ".._a_b___"},
        {"Global\\", "_"},
    };
    for (const auto& [name, stem] : cases) {
        auto mutex = NamedMutex::TryTake(name);
        ASSERT_TRUE(mutex.has_value()) << name;
        EXPECT_TRUE(fs::exists(run / (stem + ".lock"))) << name;
        EXPECT_TRUE(fs::exists(run / (stem + ".open"))) << name;
    }
    struct stat info{};
    ASSERT_EQ(::stat((run / "KORVANE-SAL-Maintenance.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(run.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// "Can it be opened" sees a handle of another process.
TEST(NamedMutex, CanOpenSeesAnotherProcess) {
    test::TempRoot root;
    { auto created = NamedMutex::TryTake(kBootstrap); }  // leaves the files behind
    const fs::path openFile = root.Path() / "Run" / "KorvaneSETUP-Bootstrap.open";
    ProcessStart start;
    start.program = "/bin/sh";
    start.args = {"-c", "exec 3<\"$0\" && flock --shared 3 && exec sleep 30", openFile.string()};
    Process holder = Process::Start(start);
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = NamedMutex::CanOpen(kBootstrap);
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(NamedMutex::TryTake(kBootstrap).has_value());  // open is not owned
    holder.Terminate(1);
    EXPECT_FALSE(NamedMutex::CanOpen(kBootstrap));
}

TEST(NamedMutex, TakeWaitsForTheOwner) {
    test::TempRoot root;
    auto owner = NamedMutex::TryTake(kBootstrap);
    ASSERT_TRUE(owner.has_value());
    EXPECT_FALSE(NamedMutex::Take(kBootstrap, 30ms).has_value());
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        owner.reset();
    });
    EXPECT_TRUE(NamedMutex::Take(kBootstrap, -1ms).has_value());
    release.join();
}

TEST(NamedMutex, RuntimeFolderThatIsALinkIsRefused) {
    test::TempRoot root;
    fs::create_directories(root.Path() / "elsewhere");
    fs::create_directory_symlink(root.Path() / "elsewhere", root.Path() / "Run");
    EXPECT_THROW(NamedMutex::TryTake(kBootstrap), SetupError);
    EXPECT_TRUE(fs::is_empty(root.Path() / "elsewhere"));
}

}  // namespace
}  // namespace korvane::platform
