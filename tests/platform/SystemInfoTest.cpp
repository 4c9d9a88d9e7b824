/*
 * Tests platform facts against fake inputs and the running machine. OnBattery reads a folder
 * holding one subfolder per power supply, each with one file per attribute; the cases build that
 * tree in a temporary root and check the answer. In these cases the answer is true only when a
 * battery is discharging and no mains or USB supply is online. MachineFacts checks the
 * architecture name on x86-64 and ARM64, free disk space for an existing and a missing path, and
 * error texts.
 */
#include "platform/SystemInfo.h"

#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

using Supply = std::map<std::string, std::string>;  // attribute -> value

TEST(SystemInfo, OnBatteryFromPowerSupplies) {
    const Supply acOnline{{"type", "Mains"}, {"online", "1"}};
    const Supply acOffline{{"type", "Mains"}, {"online", "0"}};
    const Supply usbOnline{{"type", "USB"}, {"online", "1"}};
    const Supply discharging{{"type", "Battery"}, {"status", "Discharging"}};
    const Supply charging{{"type", "Battery"}, {"status", "Charging"}};
    // A "Device" scope marks a peripheral's battery, and the case below expects it not to count as
    // running on battery even while it discharges.
    const Supply mouse{{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}};
    const struct {
        const char* what;
        std::map<std::string, Supply> supplies;
        bool onBattery;
    } cases[] = {
        {"nothing (a desktop or a virtual machine)", {}, false},
        {"mains only", {{"AC", acOnline}}, false},
        {"mains offline, battery discharging", {{"AC", acOffline}, {"BAT0", discharging}}, true},
        {"mains online, battery discharging under load", {{"AC", acOnline}, {"BAT0", discharging}}, false},
        {"mains offline, battery charging", {{"AC", acOffline}, {"BAT0", charging}}, false},
        {"battery discharging, no mains entry", {{"BAT0", discharging}}, true},
        {"charged over USB", {{"AC", acOffline}, {"ucsi", usbOnline}, {"BAT0", discharging}}, false},
        {"only a mouse battery", {{"AC", acOffline}, {"hid-mouse", mouse}}, false},
    };
    // Each case gets a fresh TempRoot, so the supplies of one case never appear in the next.
    for (const auto& c : cases) {
        test::TempRoot root;
        for (const auto& [name, attributes] : c.supplies) {
            fs::create_directories(root.Path() / name);
            // Each value is written with a trailing newline, so the reader must cope with it.
            for (const auto& [attribute, value] : attributes) test::Spit(root.Path() / name / attribute, value + "\n");
        }
        EXPECT_EQ(OnBattery(root.Path()), c.onBattery) << c.what;
    }
    // A missing power-supply folder counts as not on battery rather than failing.
    EXPECT_FALSE(OnBattery("/nonexistent/power_supply"));
}

TEST(SystemInfo, MachineFacts) {
#if defined(__x86_64__)
    EXPECT_EQ(MachineArchitecture(), "x64");
    EXPECT_TRUE(Is64BitOperatingSystem());
#elif defined(__aarch64__)
    EXPECT_EQ(MachineArchitecture(), "arm64");
    EXPECT_TRUE(Is64BitOperatingSystem());
#endif
    test::TempRoot root;
    // The temporary root exists, so a value is expected; the missing child path on the next lines
    // must give nullopt instead.
    auto free = FreeDiskBytes(root.Path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    EXPECT_EQ(FreeDiskBytes(root.Path() / "absent"), std::nullopt);
    // ENOENT must map to the C library's standard text, and an unknown number such as 99999 must
    // still give non-empty text.
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
    EXPECT_FALSE(SystemErrorText(99999).empty());
}

}  // namespace
}  // namespace korvane::platform
