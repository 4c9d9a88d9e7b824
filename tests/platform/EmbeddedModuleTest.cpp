/*
 * Tests loading a shared module that is stored in a section of an executable and loaded from
 * memory. Carrier copies a plain system binary and adds the payload to it with objcopy, as the
 * build does; EmbeddedModule::Load then reads that section and Symbol resolves exported entries.
 * The failure cases check that each message names the section and the file, along with the
 * specific reason.
 */
#include "platform/EmbeddedModule.h"

#include "common/Errors.h"
#include "platform/Process.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Load and Carrier must use the same section name; it also shows up in the memory file's name.
constexpr const char* kSection = ".korvane.sample";

// As the build does it: objcopy puts the module into a real executable.
class EmbeddedModuleTest : public ::testing::Test {
protected:
    test::TempRoot root_;

    fs::path Carrier(const std::string& name, const fs::path& payload) {
        const fs::path exe = root_.Path() / name;
        fs::copy_file("/bin/true", exe);
        ProcessStart start;
        start.program = KORVANE_TEST_OBJCOPY;
        start.args = {"--add-section", std::string(kSection) + "=" + payload.string(), "--set-section-flags",
                      std::string(kSection) + "=noload,readonly", exe.string()};
        EXPECT_EQ(Process::Start(start).Wait(30s), 0);
        return exe;
    }

    // Returns the SetupError text, or "no failure" when the action completed without throwing.
    static std::string FailureOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const SetupError& error) {
            return error.what();
        }
        return "no failure";
    }
};

TEST_F(EmbeddedModuleTest, LoadsFromMemoryAndFindsOnlyTheEntry) {
    const fs::path exe = Carrier("KorvaneSETUP.exe", KORVANE_TEST_SAMPLE_MODULE);
    const auto module = EmbeddedModule::Load(exe, kSection);
    auto next = reinterpret_cast<int (*)(int)>(module.Symbol("KorvaneSampleNext"));
    // The sample returns value + offset, and its initialiser sets offset to 1, so 41 gives 42 only
    // if the initialiser ran.
    EXPECT_EQ(next(41), 42);  // the module's initialiser ran
    // The hidden function is defined in the module but not exported, and the lookup failure names
    // it.
    EXPECT_NE(FailureOf([&] { module.Symbol("KorvaneSampleHidden"); }).find("KorvaneSampleHidden"),
              std::string::npos);
    // Loaded from a sealed memory file, not from a file on disk.
    EXPECT_NE(test::Slurp("/proc/self/maps").find("memfd:KorvaneSETUP.korvane.sample"), std::string::npos);
    // The carrier still runs.
    EXPECT_EQ(Process::Start(ProcessStart{exe}).Wait(10s), 0);
}

TEST_F(EmbeddedModuleTest, FailuresNameTheFileAndTheReason) {
    const fs::path bare = root_.Path() / "bare.exe";
    fs::copy_file("/bin/true", bare);
    test::Spit(root_.Path() / "garbage.so", "not a module");
    const fs::path garbage = Carrier("garbage.exe", root_.Path() / "garbage.so");
    struct Case {
        fs::path file;
        std::string reason;
    };
    const Case cases[] = {
        {bare, "plik nie zawiera tego modułu"},
        {root_.Path() / "absent.exe", "No such file"},
        {garbage, "garbage.exe"},
    };
    for (const auto& c : cases) {
        const std::string message = FailureOf([&] { EmbeddedModule::Load(c.file, kSection); });
        EXPECT_NE(message.find("Nie załadowano modułu .korvane.sample z pliku " + c.file.string()), std::string::npos)
            << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace korvane::platform
