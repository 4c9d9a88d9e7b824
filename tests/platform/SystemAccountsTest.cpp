// System accounts of services, in the test root's own account database (the
// computer's /etc is never touched), and the folders handed to them.
#include "platform/SystemAccounts.h"

#include "common/Errors.h"
#include "platform/Files.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/Facility.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <functional>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Each test gets its own TempRoot; the account calls read and write etc/passwd and etc/group
// beneath it.
class SystemAccounts : public testing::Test {
protected:
    void SetUp() override {
        // Skips the test unless running as root, since writing account files and changing owners
        // need it.
        KORVANE_NEED_FACILITY(::geteuid() == 0, "accounts and owners need root");
    }
    test::TempRoot root_;
};

TEST_F(SystemAccounts, AreCreatedOnceInTheTestRootWithoutLoginOrHome) {
    // A snapshot of the computer's passwd taken before creation, so the check after it can prove
    // it unchanged.
    const std::string computer = test::Slurp("/etc/passwd");
    EXPECT_FALSE(FindSystemAccount("korvane-test"));
    const SystemAccount created = EnsureSystemAccount("korvane-test", "Test");
    EXPECT_EQ(test::Slurp("/etc/passwd"), computer) << "the computer's accounts changed";
    // The new line must end with its own uid and gid, the given comment, home /nonexistent and
    // shell /usr/sbin/nologin.
    EXPECT_THAT(test::Slurp(root_.Path() / "etc/passwd"),
                HasSubstr(":" + std::to_string(created.uid) + ":" + std::to_string(created.gid) +
                          ":Test:/nonexistent:/usr/sbin/nologin\n"));
    EXPECT_THAT(test::Slurp(root_.Path() / "etc/group"), HasSubstr("\nkorvane-test:"));
    // The uid must lie in 1..999 and be unused by the computer's own database, which getpwuid
    // reads.
    EXPECT_GT(created.uid, 0u);
    EXPECT_LT(created.uid, 1000u);
    EXPECT_EQ(::getpwuid(created.uid), nullptr) << "the number of an account of the computer";
    // A second call finds the existing account and returns the same numbers instead of adding an
    // entry.
    const SystemAccount again = EnsureSystemAccount("korvane-test", "Test");
    EXPECT_EQ(again.uid, created.uid);
    EXPECT_EQ(again.gid, created.gid);
}

TEST_F(SystemAccounts, AnAccountThatIsNoSystemAccountIsRefused) {
    fs::create_directories(root_.Path() / "etc");
    // person has a home and bash, shell has a real shell, and boss has uid 0; only service meets
    // every condition.
    test::Spit(root_.Path() / "etc/passwd", "person:x:1001:1001::/home/person:/bin/bash\n"
                                            "shell:x:990:990::/nonexistent:/bin/sh\n"
                                            "boss:x:0:0::/root:/usr/sbin/nologin\n"
                                            "service:x:991:991::/nonexistent:/usr/sbin/nologin\n");
    for (const char* name : {"person", "shell", "boss"}) {
        EXPECT_THAT([&] { EnsureSystemAccount(name, "Test"); },
                    ThrowsMessage<SetupError>(StrEq("Konto " + std::string(name) +
                                                    " istnieje, ale nie jest kontem systemowym bez logowania; nie "
                                                    "powierzono mu uslugi.")))
            << name;
    }
    const auto service = FindSystemAccount("service");
    ASSERT_TRUE(service);
    EXPECT_EQ(service->uid, 991u);
    // The account's own gid is its only group.
    EXPECT_EQ(AsUserAccount(*service).groups, std::vector<unsigned>{991u});
}

TEST_F(SystemAccounts, FoldersAreHandedOverThroughTheirDescriptor) {
    // The numbers belong to no account, but chown accepts bare numbers.
    const SystemAccount account{"korvane-test", 64001, 64002};
    const fs::path base = root_.Path() / "base";
    fs::create_directories(base);
    ::chmod(base.c_str(), 0755);

    GiveFolderToAccount(base / "own", account);
    // A second call on a folder the account already owns succeeds and leaves the owner and the
    // 0700 mode.
    GiveFolderToAccount(base / "own", account);  // again: the same
    struct stat st{};
    ASSERT_EQ(::lstat((base / "own").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, account.uid);
    EXPECT_EQ(st.st_gid, account.gid);

    // The folder stays root's, but its group becomes the account's, with mode 0750: the account
    // can enter and read it but not write.
    OpenFolderToAccount(base, account);
    ASSERT_EQ(::lstat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, account.gid);

    // Another account's folder, and a link to root's folder, are never handed over.
    fs::create_directories(base / "other");
    // Owned by 64003, so both handing calls must refuse it.
    ASSERT_EQ(::chown((base / "other").c_str(), 64003, 64003), 0);
    EXPECT_THAT([&] { GiveFolderToAccount(base / "other", account); },
                ThrowsMessage<SetupError>(HasSubstr("nalezy do innego konta")));
    fs::create_directories(root_.Path() / "roots");
    fs::create_directory_symlink(root_.Path() / "roots", base / "link");
    // Handing over through a symlink is refused, and the target keeps root as owner, so no chown
    // went through the link.
    EXPECT_THAT([&] { GiveFolderToAccount(base / "link", account); },
                ThrowsMessage<SetupError>(HasSubstr("Nie otwarto katalogu")));
    ASSERT_EQ(::lstat((root_.Path() / "roots").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_THAT([&] { OpenFolderToAccount(base / "other", account); },
                ThrowsMessage<SetupError>(HasSubstr("nalezy do innego konta")));

    // The account passes through the test root (0711) and base (its group), not a root-only folder.
    EXPECT_EQ(FolderClosedToAccount(base / "own", account), std::nullopt);
    fs::create_directories(base / "closed/inner");
    ::chmod((base / "closed").c_str(), 0700);
    // The answer is the nearest folder the account cannot pass, here the root-owned closed folder
    // with mode 0700.
    EXPECT_EQ(FolderClosedToAccount(base / "closed/inner", account), base / "closed");
}

}  // namespace
}  // namespace korvane::platform
