/*
 * Checks where GetKnownFolders and MachineLogFolder place each folder role. While a TempRoot is
 * alive every role sits at a fixed subpath of its folder; without a system root the roles follow
 * the usual Linux layout drawn from HOME, TMPDIR and XDG_RUNTIME_DIR. As root, the user comes from
 * PKEXEC_UID ahead of SUDO_UID. ScopedEnv sets or clears one variable for the rest of its scope.
 */
#include "platform/KnownFolders.h"
#include "platform/LogFolder.h"

#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// With a TempRoot alive every role maps under its path, and per-user roles sit under
// Users/<current user name>.
TEST(KnownFolders, EveryFolderLiesUnderTheSystemRoot) {
    test::TempRoot root;
    const fs::path r = root.Path();
    const fs::path user = r / "Users" / CurrentUserName();
    const KnownFolders folders = GetKnownFolders();
    const std::pair<fs::path, fs::path> cases[] = {
        {folders.systemRoot, r},
        {folders.programFiles, r / "ProgramFiles"},
        {folders.programW6432, r / "ProgramFiles"},
        {folders.programData, r / "ProgramData"},
        {folders.localAppData, user / "AppData" / "Local"},
        {folders.temp, r / "Temp"},
        {folders.desktop, user / "Desktop"},
        {folders.startMenu, user / "StartMenu"},
        {folders.startup, user / "StartMenu" / "Startup"},
        {folders.commonDesktop, r / "Users" / "Public" / "Desktop"},
        {folders.commonStartMenu, r / "ProgramData" / "StartMenu"},
        {folders.commonStartup, r / "ProgramData" / "StartMenu" / "Startup"},
        {folders.runtime, r / "Run"},
        {folders.machineLocks, r / "Run" / "Global"},
        {folders.userProfile, user},
        {MachineLogFolder(), r / "ProgramData" / "KorvaneSETUP" / "logs"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// The system root and both elevation variables are cleared, so only HOME, TMPDIR and
// XDG_RUNTIME_DIR decide the paths.
TEST(KnownFolders, WithoutRootFollowsTheFileSystemHierarchy) {
    ScopedEnv noRoot("KORVANE_SYSTEM_ROOT", std::nullopt);
    ScopedEnv noPkexec("PKEXEC_UID", std::nullopt);
    ScopedEnv noSudo("SUDO_UID", std::nullopt);
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/77");
    const KnownFolders folders = GetKnownFolders();
    // With no system root, systemRoot is empty rather than "/".
    EXPECT_TRUE(folders.systemRoot.empty());
    EXPECT_EQ(folders.programFiles, "/opt");
    EXPECT_EQ(folders.programW6432, "/opt");
    EXPECT_EQ(folders.programData, "/var/lib");
    EXPECT_EQ(folders.localAppData, "/home/someone/.local/share");
    EXPECT_EQ(folders.temp, "/var/tmp/x");
    EXPECT_EQ(folders.desktop, "/home/someone/Desktop");
    EXPECT_EQ(folders.startMenu, "/home/someone/.local/share/applications");
    EXPECT_EQ(folders.startup, "/home/someone/.config/autostart");
    EXPECT_EQ(folders.commonStartMenu, "/usr/local/share/applications");
    EXPECT_EQ(folders.commonStartup, "/etc/xdg/autostart");
    EXPECT_EQ(folders.runtime, "/run/user/77");
    EXPECT_EQ(folders.machineLocks, "/run/korvane-locks") << "one folder for every user and environment";
    EXPECT_EQ(folders.userProfile, "/home/someone");
    EXPECT_EQ(MachineLogFolder(), "/var/log/KorvaneSETUP") << "where an administrator looks for logs";
}

// Without TMPDIR, temp is /tmp. Without XDG_RUNTIME_DIR, runtime is /run/korvane for root and
// /tmp/korvane-<uid> otherwise, so uid 1000 gives /tmp/korvane-1000.
TEST(KnownFolders, DefaultsWithoutTemporaryOrRuntimeVariables) {
    ScopedEnv noRoot("KORVANE_SYSTEM_ROOT", std::nullopt);
    ScopedEnv tmp("TMPDIR", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const KnownFolders folders = GetKnownFolders();
    EXPECT_EQ(folders.temp, "/tmp");
    const fs::path expected = geteuid() == 0 ? fs::path("/run/korvane") : fs::path("/tmp/korvane-" + std::to_string(geteuid()));
    EXPECT_EQ(folders.runtime, expected);
}

// Root acting for a user keeps that user, as an elevated Windows process does.
TEST(KnownFolders, RootActsForTheInvokingUser) {
    // Reading another user from the environment is only checked as root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempRoot root;
    {
        ScopedEnv pkexec("PKEXEC_UID", "4242");
        ScopedEnv sudo("SUDO_UID", "4343");
        // With both variables set, PKEXEC_UID wins: 4242, not 4343.
        EXPECT_EQ(CurrentUserId(), 4242u);
        EXPECT_EQ(CurrentUserName(), "4242");  // no such account: the number
        // The user's folders are named with the number when no account has that id.
        EXPECT_EQ(GetKnownFolders().localAppData, root.Path() / "Users" / "4242" / "AppData" / "Local");
    }
    {
        ScopedEnv pkexec("PKEXEC_UID", std::nullopt);
        // With PKEXEC_UID cleared, SUDO_UID of 0 names root.
        ScopedEnv sudo("SUDO_UID", "0");
        EXPECT_EQ(CurrentUserId(), 0u);
        EXPECT_EQ(CurrentUserName(), "root");
    }
    {
        // A PKEXEC_UID that is not a number does not pick a user; with SUDO_UID cleared the id
        // stays 0.
        ScopedEnv pkexec("PKEXEC_UID", "not-a-number");
        ScopedEnv sudo("SUDO_UID", std::nullopt);
        EXPECT_EQ(CurrentUserId(), 0u);
    }
}

}  // namespace
}  // namespace korvane::platform
