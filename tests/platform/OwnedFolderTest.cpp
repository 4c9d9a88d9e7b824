// The user's work folder seen by an elevated worker: opened once, read and
// written only through its descriptor, whatever the user plants in it.
#include "platform/OwnedFolder.h"

#include "common/Errors.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::Slurp;
using test::Spit;

// Each test gets a fresh TempRoot holding a work folder of mode 0700 owned by the effective user.
// That is the shape Open accepts when given me_.
class OwnedFolderTest : public ::testing::Test {
protected:
    test::TempRoot root_;
    const fs::path work_ = root_.Path() / "work";
    const unsigned me_ = static_cast<unsigned>(::geteuid());

    void SetUp() override {
        fs::create_directory(work_);
        ::chmod(work_.c_str(), 0700);
    }
    // lstat is used instead of stat, so a link is reported as itself and not as its target.
    static struct stat Lstat(const fs::path& path) {
        struct stat info{};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info;
    }
    // Returns the SetupError text, or "opened" when Open succeeds, so the cases can match the
    // refusal by substring.
    static std::string OpenError(const fs::path& path, unsigned uid) {
        try {
            OwnedFolder::Open(path, uid);
        } catch (const SetupError& error) {
            return error.what();
        }
        return "opened";
    }
};

// Only work_ opens. A link, a link followed by ".", a plain file, a 0755 folder, and the right
// folder under another uid are each refused with one of two messages.
TEST_F(OwnedFolderTest, OpensOnlyAPrivateFolderOfItsOwner) {
    EXPECT_EQ(OwnedFolder::Open(work_, me_).Path(), work_);
    fs::create_directory_symlink(work_, root_.Path() / "link");
    fs::create_directories(root_.Path() / "open");
    ::chmod((root_.Path() / "open").c_str(), 0755);
    Spit(root_.Path() / "file", "");

    const struct {
        fs::path path;
        unsigned uid;
        const char* refusal;
    } cases[] = {
        {root_.Path() / "link", me_, "jest dowiązaniem lub nie jest katalogiem"},
        {root_.Path() / "link" / ".", me_, "jest dowiązaniem lub nie jest katalogiem"},
        {root_.Path() / "file", me_, "jest dowiązaniem lub nie jest katalogiem"},
        {root_.Path() / "open", me_, "nie należy wyłącznie do użytkownika instalacji"},
        {work_, me_ + 1, "nie należy wyłącznie do użytkownika instalacji"},
    };
    for (const auto& c : cases) EXPECT_THAT(OpenError(c.path, c.uid), HasSubstr(c.refusal)) << c.path;
}

TEST_F(OwnedFolderTest, ReadsOnlyRegularFilesOfTheOwnerWithoutWaiting) {
    const OwnedFolder folder = OwnedFolder::Open(work_, me_);
    Spit(work_ / "request.dpapi", "dpapi:abc");
    Spit(root_.Path() / "secret", "root only");
    fs::create_symlink(root_.Path() / "secret", work_ / "linked");
    ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(work_ / "folder");

    EXPECT_EQ(folder.Read("request.dpapi", 100), "dpapi:abc");
    // A 3-byte limit on a 9-byte file gives nullopt, and so does a missing file. Both are quiet
    // misses, unlike the throws below.
    EXPECT_EQ(folder.Read("request.dpapi", 3), std::nullopt);
    EXPECT_EQ(folder.Read("missing", 100), std::nullopt);
    // A link, a FIFO or a folder under the name throws. The FIFO case also shows that Read does
    // not block on opening it.
    for (const char* hostile : {"linked", "fifo", "folder"}) {
        EXPECT_THROW(folder.Read(hostile, 100), SetupError) << hostile;
    }
    // Names that leave the folder, or that name the folder itself, throw.
    for (const char* outside : {"../secret", "", ".", ".."}) {
        EXPECT_THROW(folder.Read(outside, 100), SetupError) << outside;
    }
    // Only root can hand the file to uid 65534, so the ownership check runs only as root.
    if (me_ == 0) {
        ASSERT_EQ(::chown((work_ / "request.dpapi").c_str(), 65534, 65534), 0);
        EXPECT_THROW(folder.Read("request.dpapi", 100), SetupError) << "a file of another owner";
    }
}

TEST_F(OwnedFolderTest, ReplacesPlantedFilesAndLinksWithAPrivateFile) {
    const OwnedFolder folder = OwnedFolder::Open(work_, me_);
    Spit(root_.Path() / "victim", "keep");
    Spit(work_ / "result.dpapi", "planted");
    ::chmod((work_ / "result.dpapi").c_str(), 06777);
    fs::create_symlink(root_.Path() / "victim", work_ / "progress.json");
    // The test expects no progress.json.tmp afterwards, so this planted link must also be gone
    // once Replace has run.
    fs::create_symlink(root_.Path() / "victim", work_ / "progress.json.tmp");

    folder.Replace("result.dpapi", "answer");
    folder.Replace("progress.json", "{}");
    EXPECT_EQ(Slurp(work_ / "result.dpapi"), "answer");
    EXPECT_EQ(Lstat(work_ / "result.dpapi").st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(work_ / "progress.json"), "{}");
    EXPECT_TRUE(S_ISREG(Lstat(work_ / "progress.json").st_mode));
    // The victim keeps its bytes, so neither link was written through.
    EXPECT_EQ(Slurp(root_.Path() / "victim"), "keep");
    EXPECT_FALSE(folder.Exists("progress.json.tmp"));
    folder.Remove("result.dpapi");
    EXPECT_FALSE(folder.Exists("result.dpapi"));
}

// Root writing for an ordinary user: the new file is the user's from the
// start, and a swapped folder name does not move where root writes.
TEST_F(OwnedFolderTest, RootHandsItsFilesToTheOwnerThroughTheDescriptor) {
    if (me_ != 0) GTEST_SKIP() << "needs root";
    ::chmod(root_.Path().c_str(), 0755);
    ASSERT_EQ(::chown(work_.c_str(), 65534, 65534), 0);
    const OwnedFolder folder = OwnedFolder::Open(work_, 65534);
    // After Open, the folder is renamed and its old path is turned into a link to a root-only
    // folder. Replace must still write into the renamed folder through the descriptor it holds.
    fs::rename(work_, root_.Path() / "moved");
    fs::create_directory(root_.Path() / "root-only");
    fs::create_directory_symlink(root_.Path() / "root-only", work_);

    folder.Replace("result.dpapi", "answer");
    EXPECT_TRUE(fs::is_empty(root_.Path() / "root-only"));
    const struct stat info = Lstat(root_.Path() / "moved" / "result.dpapi");
    // The new file belongs to the folder's owner, uid 65534, and has mode 0600.
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace korvane::platform
