// The signer check of system tools: a file counts only when its package is
// installed, lists it with a hash, the bytes still match, and only root can
// change it. Checked against a package database made for the test.
#include "common/Sha256.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/PackageFiles.h"
#include "tests/support/Facility.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToolMd5 = "5d41402abc4b2a76b9719d911017c592";  // MD5 of "hello"

// SetUp builds, inside a TempRoot, a root-owned tool at usr/bin/tool with mode 0755. It also
// builds a package database whose status file lists toolpkg as installed, and whose hash list
// names the tool. The case loop calls SetUp again to restore this state before each change.
class PackageFiles : public testing::Test {
protected:
    void SetUp() override {
        // Only root can make a file that nobody else can change.
        KORVANE_NEED_FACILITY(CurrentUserId() == 0, "a root-owned tool file needs root");
        fs::create_directories(database_ / "info");
        fs::create_directories(bin_);
        // The TempRoot folder is set to 0755, so only its owner can write on the path down to the
        // tool.
        fs::permissions(root_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        WriteFileAtomic(tool_, "hello");
        fs::permissions(tool_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // The status file has two stanzas separated by a blank line, and toolpkg is the one
        // installed.
        WriteFileAtomic(database_ / "status", "Package: other\nStatus: install ok installed\n\n"
                                              "Package: toolpkg\nStatus: install ok installed\nVersion: 1\n\n");
        // Each hash-list line is a hash, two spaces, then the path without its leading slash,
        // hence substr(1). The first line names another file and must not match the tool.
        WriteFileAtomic(database_ / "info" / "toolpkg.md5sums",
                        std::string("0123456789abcdef0123456789abcdef  usr/share/doc/x\n") + kToolMd5 + "  " +
                            tool_.string().substr(1) + "\n");
    }

    test::TempRoot root_;
    const fs::path database_ = root_.Path() / "dpkg";
    const fs::path bin_ = root_.Path() / "usr" / "bin";
    const fs::path tool_ = bin_ / "tool";
};

TEST_F(PackageFiles, OnlyAnUnchangedFileOfAnInstalledPackage) {
    EXPECT_TRUE(IsUnchangedPackageFile(tool_, "toolpkg", database_));
    // The SHA-256 returned is that of the file's current bytes.
    EXPECT_EQ(UnchangedPackageFileSha256(tool_, "toolpkg", database_), Sha256FileHex(tool_));
    EXPECT_EQ(UnchangedPackageFileSha256(tool_, "other", database_), std::nullopt);
    EXPECT_FALSE(IsUnchangedPackageFile(tool_, "other", database_)) << "another package's name";
    // Package names match in full, never by prefix.
    EXPECT_FALSE(IsUnchangedPackageFile(tool_, "toolpk", database_)) << "a prefix of the name";
    // The path must be absolute and normal. A ".." segment fails even though it names the same
    // file lexically.
    EXPECT_FALSE(IsUnchangedPackageFile(tool_.string() + "/../tool", "toolpkg", database_)) << "not normal";
    EXPECT_FALSE(IsUnchangedPackageFile("usr/bin/tool", "toolpkg", database_)) << "relative";

    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"changed bytes", [&] { WriteFileAtomic(tool_, "hellO"); }},
        {"removed package", [&] {
             WriteFileAtomic(database_ / "status", "Package: toolpkg\nStatus: deinstall ok config-files\n\n");
         }},
        {"no hash list", [&] { fs::remove(database_ / "info" / "toolpkg.md5sums"); }},
        {"not listed", [&] {
             WriteFileAtomic(database_ / "info" / "toolpkg.md5sums", std::string(kToolMd5) + "  usr/bin/other\n");
         }},
        {"writable by others", [&] { fs::permissions(tool_, fs::perms::others_write, fs::perm_options::add); }},
        {"reached through a link", [&] {
             fs::rename(bin_, root_.Path() / "usr" / "real");
             fs::create_directory_symlink(root_.Path() / "usr" / "real", bin_);
         }},
        {"gone", [&] { fs::remove(tool_); }},
    };
    // Each case starts from a fresh SetUp, confirms the check passes, breaks one condition, and
    // then expects the check to fail.
    for (const auto& c : cases) {
        SetUp();
        ASSERT_TRUE(IsUnchangedPackageFile(tool_, "toolpkg", database_)) << c.what;
        c.change();
        EXPECT_FALSE(IsUnchangedPackageFile(tool_, "toolpkg", database_)) << c.what;
        // The link case moved bin_ aside, so it is put back before the next case rebuilds the
        // tool.
        if (fs::is_symlink(bin_)) {
            fs::remove(bin_);
            fs::rename(root_.Path() / "usr" / "real", bin_);
        }
    }
}

TEST_F(PackageFiles, VersionOfAnInstalledPackageOnly) {
    // A removed stanza for toolpkg comes first, and the installed one later must win. The version
    // is returned as written, epoch and revision included.
    WriteFileAtomic(database_ / "status", "Package: toolpkg\nStatus: deinstall ok config-files\nVersion: 0.9\n\n"
                                          "Package: other\nStatus: install ok installed\nVersion: 2\n\n"
                                          "Package: toolpkg\nStatus: install ok installed\nArchitecture: amd64\n"
                                          "Version: 1:10.11.19-0+deb12u1\n");
    EXPECT_EQ(InstalledPackageVersion("toolpkg", database_), "1:10.11.19-0+deb12u1") << "the last stanza, no blank line after";
    EXPECT_EQ(InstalledPackageVersion("other", database_), "2");
    EXPECT_EQ(InstalledPackageVersion("toolpk", database_), std::nullopt) << "a prefix of the name";
    WriteFileAtomic(database_ / "status", "Package: toolpkg\nStatus: deinstall ok config-files\nVersion: 0.9\n\n");
    EXPECT_EQ(InstalledPackageVersion("toolpkg", database_), std::nullopt) << "removed, its configuration kept";
    EXPECT_EQ(InstalledPackageVersion("toolpkg", root_.Path() / "none"), std::nullopt) << "no package database";
}

TEST_F(PackageFiles, HashListOfAnArchitecture) {
    // The hash list may carry an architecture in its file name, as in package:arch.md5sums, and it
    // is still found when asked for the bare package name.
    fs::rename(database_ / "info" / "toolpkg.md5sums", database_ / "info" / "toolpkg:amd64.md5sums");
    EXPECT_TRUE(IsUnchangedPackageFile(tool_, "toolpkg", database_));
}

}  // namespace
}  // namespace korvane::platform
