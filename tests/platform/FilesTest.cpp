/*
 * Exercises the file helpers of platform/Files.h, each test in its own temporary folder. The
 * helpers covered are atomic replacement, exclusive creation, renames that never replace, appends,
 * bounded reads, link checks along a path, folder creation, root-only checks, held files and
 * removal of trees without following links. Each test builds its files with Spit, reads them back
 * with Slurp, and then checks their contents, their modes through lstat and the names left in the
 * folder. Failure shows up as a SetupError throw or as a false or nullopt result, depending on the
 * helper. Steps that hand files to another uid or to root run only as root; the tests skip them or
 * return early otherwise.
 */
#include "platform/Files.h"

#include "common/Errors.h"
#include "platform/StreamFile.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <optional>
#include <thread>

namespace korvane::platform {
namespace {

using ::testing::HasSubstr;
using test::Slurp;
using test::Spit;

// Fixture giving every test a fresh TempRoot and two helpers for inspecting what the code under
// test left behind.
class FilesTest : public ::testing::Test {
protected:
    // Declared before dir_ on purpose: members are initialised in declaration order, and dir_
    // reads root_.Path() while it is initialised.
    test::TempRoot root_;
    const fs::path dir_ = root_.Path();

    // Sorted so that ElementsAre checks do not depend on the order in which the directory iterator
    // yields entries.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // lstat reports a link's own mode rather than its target's. The 07777 mask keeps the set-id,
    // sticky and permission bits and drops the file-type bits. EXPECT is used because ASSERT
    // cannot appear in a function that returns a value.
    static unsigned Mode(const fs::path& file) {
        struct stat info{};
        EXPECT_EQ(::lstat(file.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
};

// Replacing a file must keep the old file's permission bits, and it must leave no temporary
// sibling under either the default or a given suffix.
TEST_F(FilesTest, AtomicWriteReplacesWithoutLeavingASibling) {
    const fs::path file = dir_ / "progress.json";
    WriteFileAtomic(file, "{\"stage\":\"a\"}");
    EXPECT_EQ(Slurp(file), "{\"stage\":\"a\"}");
    ::chmod(file.c_str(), 0600);
    // The third argument picks another suffix for the temporary sibling; the names check below
    // shows it is gone afterwards.
    WriteFileAtomic(file, "b", ".new");
    EXPECT_EQ(Slurp(file), "b");
    EXPECT_EQ(Mode(file), 0600u);  // a replaced file keeps its mode
    EXPECT_THAT(Names(), ::testing::ElementsAre("progress.json"));
    // A file that did not exist before gets 0644.
    WriteFileAtomic(dir_ / "fresh", "");
    EXPECT_EQ(Mode(dir_ / "fresh"), 0644u);
}

// A mode planted on the replaced file never comes back: set-id and sticky
// bits are dropped, and a file of another owner gives nothing at all.
TEST_F(FilesTest, AtomicWriteNeverKeepsAPlantedMode) {
    // The file is created first so that WriteFileAtomic has an old mode to consider.
    const fs::path file = dir_ / "result.dpapi";
    Spit(file, "planted");
    ::chmod(file.c_str(), 06777);
    WriteFileAtomic(file, "answer");
    // Of 06777 only the permission bits survive, which gives 0777; the set-uid and set-gid bits
    // are gone.
    EXPECT_EQ(Mode(file), 0777u);
    // The rest needs root, because only root can hand the file to another uid.
    if (geteuid() != 0) return;
    ::chmod(file.c_str(), 0666);
    // Once the old file belongs to another uid, its 0666 is ignored and the new file falls back to
    // the 0644 default.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    WriteFileAtomic(file, "answer");
    EXPECT_EQ(Mode(file), 0644u);
}

// A planted link at the sibling's name is replaced, never written through.
TEST_F(FilesTest, AtomicWriteDoesNotFollowALinkAtTheSibling) {
    const fs::path victim = dir_ / "victim";
    Spit(victim, "keep");
    // answer.json.tmp is the default sibling name, as the check below that it no longer exists
    // implies.
    fs::create_symlink(victim, dir_ / "answer.json.tmp");
    WriteFileAtomic(dir_ / "answer.json", "new");
    // The victim keeps its bytes, so the link was replaced rather than opened and written through.
    EXPECT_EQ(Slurp(victim), "keep");
    EXPECT_EQ(Slurp(dir_ / "answer.json"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "answer.json.tmp"));
}

// A non-empty folder at the target name makes the final step fail.
TEST_F(FilesTest, AtomicWriteFailureNamesThePathAndLeavesNothing) {
    const fs::path target = dir_ / "folder-in-the-way";
    // The subfolder keeps the folder non-empty, so it cannot be replaced as an empty directory
    // could be.
    fs::create_directories(target / "inside");
    try {
        WriteFileAtomic(target, "x");
        FAIL() << "written";
    } catch (const SetupError& error) {
        // The message carries a fixed prefix, the target path, then ": " and a reason.
        EXPECT_THAT(error.what(), HasSubstr("Nie zapisano pliku " + target.string() + ": "));
    }
    // Even when it fails, the write leaves no sibling file behind.
    EXPECT_THAT(Names(), ::testing::ElementsAre("folder-in-the-way"));
    // A missing parent folder is an error as well.
    EXPECT_THROW(WriteFileAtomic(dir_ / "missing" / "file", "x"), SetupError);
}

// CreateFileExclusive returns true only when it made the file, and false when something already
// holds the name.
TEST_F(FilesTest, ExclusiveCreateNeverReplaces) {
    const fs::path key = dir_ / "server.key";
    EXPECT_TRUE(CreateFileExclusive(key, "first", 0600));
    EXPECT_EQ(Mode(key), 0600u);
    EXPECT_FALSE(CreateFileExclusive(key, "second", 0600));
    EXPECT_EQ(Slurp(key), "first");
    // A link (even a dangling one) counts as existing and is not followed.
    fs::create_symlink(dir_ / "nowhere", dir_ / "link.key");
    EXPECT_FALSE(CreateFileExclusive(dir_ / "link.key", "x"));
    // The dangling link's target was not created through the link.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_TRUE(CreateFileExclusive(dir_ / "public", "y", 0664));
    EXPECT_EQ(Mode(dir_ / "public"), 0664u);  // exactly as asked, whatever the umask
    // A missing parent folder throws, so false means only that the name is taken.
    EXPECT_THROW(CreateFileExclusive(dir_ / "missing" / "x", "x"), SetupError);
}

// A process killed while it creates a file leaves no file or the whole
// one, never an empty or cut record that the next run cannot read.
TEST_F(FilesTest, ExclusiveCreateKilledMidwayLeavesNoCutFile) {
    // 32 << 20 is 33554432 bytes, enough for the write to take long enough to be interrupted
    // partway.
    const std::string content(32 << 20, 'r');
    // Kill delays from 0 to 30 ms land the kill at different stages of the creation.
    for (int delay : {0, 1, 3, 10, 30}) {
        const fs::path file = dir_ / ("record-" + std::to_string(delay));
        // The child does the write and the parent kills it at a chosen moment.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves with _exit so it never returns into the test runner and never runs the
        // fixture's destructor, which would remove the shared temporary folder.
        if (child == 0) {
            try {
                CreateFileExclusive(file, content, 0600);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ::kill(child, SIGKILL);
        int status = 0;
        // The child is reaped, so its file handles are closed before the file is inspected.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        std::error_code ec;
        // symlink_status with an error code lets an absent name report "not there" instead of
        // throwing. Either outcome is allowed, but a present file must hold every byte.
        if (fs::exists(fs::symlink_status(file, ec))) {
            EXPECT_EQ(fs::file_size(file), content.size()) << "killed after " << delay << " ms";
        }
    }
}

// RenameNoReplace returns false and leaves both files unchanged when the target exists, and
// returns true when it moves the source.
TEST_F(FilesTest, RenameNoReplaceKeepsAnExistingTarget) {
    Spit(dir_ / "a", "A");
    Spit(dir_ / "b", "B");
    EXPECT_FALSE(RenameNoReplace(dir_ / "a", dir_ / "b"));
    EXPECT_EQ(Slurp(dir_ / "a"), "A");
    EXPECT_EQ(Slurp(dir_ / "b"), "B");
    EXPECT_TRUE(RenameNoReplace(dir_ / "a", dir_ / "c"));
    EXPECT_THAT(Names(), ::testing::ElementsAre("b", "c"));
    fs::create_directory(dir_ / "d");
    EXPECT_TRUE(RenameNoReplace(dir_ / "d", dir_ / "e"));  // folders too
    // A missing source throws; false is kept for the case of a taken target.
    EXPECT_THROW(RenameNoReplace(dir_ / "missing", dir_ / "f"), SetupError);
}

// The first append creates the file and later appends add to its end.
TEST_F(FilesTest, AppendAddsAndRefusesALink) {
    const fs::path log = dir_ / "KorvaneSETUP-install.log";
    AppendFile(log, "one\n");
    AppendFile(log, "two\n");
    EXPECT_EQ(Slurp(log), "one\ntwo\n");
    Spit(dir_ / "victim", "keep");
    fs::create_symlink(dir_ / "victim", dir_ / "link.log");
    // A link at the log's name throws rather than writing to whatever the link points to.
    EXPECT_THROW(AppendFile(dir_ / "link.log", "x"), SetupError);
    EXPECT_EQ(Slurp(dir_ / "victim"), "keep");
}

// The limit is inclusive: 5 bytes pass with a limit of 5 and fail with a limit of 4.
TEST_F(FilesTest, ReadLimitedRefusesLargeAbsentAndLinkedFiles) {
    Spit(dir_ / "f", "12345");
    EXPECT_EQ(ReadFileLimited(dir_ / "f", 5), "12345");
    EXPECT_EQ(ReadFileLimited(dir_ / "f", 4), std::nullopt);
    EXPECT_EQ(ReadFileLimited(dir_ / "f", 0), std::nullopt);
    Spit(dir_ / "empty", "");
    // An empty file under a limit of 0 gives "", which is distinct from nullopt.
    EXPECT_EQ(ReadFileLimited(dir_ / "empty", 0), "");
    // An absent file gives nullopt, whereas a link or a folder throws.
    EXPECT_EQ(ReadFileLimited(dir_ / "absent", 10), std::nullopt);
    fs::create_symlink(dir_ / "f", dir_ / "link");
    EXPECT_THROW(ReadFileLimited(dir_ / "link", 10), SetupError);
    EXPECT_THROW(ReadFileLimited(dir_, 10), SetupError);
    // A file without a size of its own is bounded while read.
    EXPECT_EQ(ReadFileLimited("/dev/zero", 1000), std::nullopt);
}

// IsSymlink is false for a missing path. FirstSymlinkInChain gives the first component that is a
// link, or nullopt.
TEST_F(FilesTest, SymlinkChecksWalkThePathFromTheRoot) {
    fs::create_directories(dir_ / "real" / "sub");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    EXPECT_TRUE(IsSymlink(dir_ / "link"));
    EXPECT_FALSE(IsSymlink(dir_ / "real"));
    EXPECT_FALSE(IsSymlink(dir_ / "absent"));
    // The cases cover a path with no link, a link in the middle, the link itself, a trailing slash
    // and a missing component before the end.
    const std::pair<fs::path, std::optional<fs::path>> cases[] = {
        {dir_ / "real" / "sub" / "file", std::nullopt},
        {dir_ / "link" / "sub" / "file", dir_ / "link"},
        {dir_ / "link", dir_ / "link"},
        {dir_ / "link/", dir_ / "link"},
        {dir_ / "absent" / "link", std::nullopt},
    };
    // The path is streamed into each failure so a failed case can be identified.
    for (const auto& [path, expected] : cases) EXPECT_EQ(FirstSymlinkInChain(path), expected) << path;
}

// Creating folders must stop at a link component, must not fail when the folders already exist,
// and must not pass through a file.
TEST_F(FilesTest, CreateDirectoriesRefusesToPassALink) {
    CreateDirectoriesNoLinks(dir_ / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    CreateDirectoriesNoLinks(dir_ / "a" / "b" / "c");  // already there
    fs::create_directory_symlink(dir_ / "a", dir_ / "link");
    try {
        CreateDirectoriesNoLinks(dir_ / "link" / "x");
        FAIL() << "created";
    } catch (const SetupError& error) {
        // The error names the link component, not the full requested path.
        EXPECT_THAT(error.what(), HasSubstr((dir_ / "link").string() + " jest dowiązaniem symbolicznym"));
    }
    // Nothing was created inside the folder the link points to.
    EXPECT_FALSE(fs::exists(dir_ / "a" / "x"));
    Spit(dir_ / "file", "");
    // A plain file used as a path component throws.
    EXPECT_THROW(CreateDirectoriesNoLinks(dir_ / "file" / "x"), SetupError);
}

// Folders the call creates get the requested mode; a folder that already exists is not checked.
TEST_F(FilesTest, CreateDirectoriesGivesNewFoldersTheirMode) {
    // The umask is fixed for the call and the old one is put back afterwards, so other tests see
    // the process umask unchanged.
    const mode_t previous = ::umask(022);
    fs::create_directory(dir_ / "home");
    CreateDirectoriesNoLinks(dir_ / "home" / "u" / "x", 0700);
    ::umask(previous);
    // Only u and x are checked, because home was made beforehand by fs::create_directory.
    for (const fs::path& created : {dir_ / "home" / "u", dir_ / "home" / "u" / "x"}) {
        struct stat info{};
        ASSERT_EQ(::stat(created.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

// Root-only status depends on owners and write bits all along the path, so the test builds folders
// and files that differ in one way each.
TEST_F(FilesTest, OnlyRootCanChangeTable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ / "root-only");
    Spit(dir_ / "root-only" / "file", "x");
    ::chmod((dir_ / "root-only" / "file").c_str(), 0644);
    fs::create_directories(dir_ / "open");
    ::chmod((dir_ / "open").c_str(), 0777);
    Spit(dir_ / "open" / "file", "x");
    fs::create_directories(dir_ / "sticky");
    ::chmod((dir_ / "sticky").c_str(), 01777);
    Spit(dir_ / "sticky" / "file", "x");
    Spit(dir_ / "writable", "x");
    ::chmod((dir_ / "writable").c_str(), 0666);
    fs::create_directories(dir_ / "theirs");
    // The theirs folder belongs to another uid, so even root's file inside it counts as
    // changeable: its owner can rename entries there.
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    Spit(dir_ / "theirs" / "file", "x");
    fs::create_directory_symlink(dir_ / "theirs", dir_ / "to-theirs");
    // A link kept in an open folder can be replaced, even though its target is root-only.
    fs::create_symlink(dir_ / "root-only" / "file", dir_ / "open" / "to-root-only");

    // Each row pairs a path with the result expected from OnlyRootCanChange.
    const struct {
        fs::path path;
        bool expected;
    } cases[] = {
        {dir_ / "root-only" / "file", true},
        {dir_ / "root-only", true},
        {dir_ / "sticky" / "file", true},  // like /tmp: others cannot rename it
        {dir_ / "sticky", false},           // but they can add to it
        {dir_ / "open" / "file", false},
        {dir_ / "writable", false},
        {dir_ / "theirs" / "file", false},
        {dir_ / "to-theirs" / "file", false},
        {dir_ / "open" / "to-root-only", false},  // the link can be replaced
        {dir_ / "missing", false},
        {"relative/path", false},
    };
    // The path is streamed into each failure so the failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(OnlyRootCanChange(c.path), c.expected) << c.path;
}

// Protected for everyone to read: root's, closed to others' writes; nothing
// but a plain folder or a file of one name is ever handed to root.
TEST_F(FilesTest, ProtectForEveryoneToReadTable) {
    // Only a plain folder or a file with a single name may be handed to root; the folder gets 0755
    // and the file 0644, both owned by root:root.
    if (::geteuid() != 0) GTEST_SKIP() << "changing the owner to root needs root";
    const fs::path& dir = dir_;
    fs::create_directories(dir / "folder");
    fs::permissions(dir / "folder", fs::perms(0777));
    Spit(dir / "file", "x");
    fs::permissions(dir / "file", fs::perms(0666));
    ASSERT_EQ(::chown((dir / "file").c_str(), 65534, 65534), 0);
    Spit(dir / "twice", "x");
    fs::permissions(dir / "twice", fs::perms(0600));
    // The second hard link gives twice two names, which is enough to refuse it.
    fs::create_hard_link(dir / "twice", dir / "twice-again");
    fs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    struct Case {
        const char* name;
        std::optional<unsigned> mode;  // nothing: refused
    } cases[] = {{"folder", 0755}, {"file", 0644}, {"twice", std::nullopt}, {"link", std::nullopt},
                 {"fifo", std::nullopt}, {"missing", std::nullopt}};
    for (const Case& c : cases) {
        // Labels every failure in this iteration with the case name.
        SCOPED_TRACE(c.name);
        if (!c.mode) {
            EXPECT_THROW(ProtectForEveryoneToRead(dir / c.name), SetupError);
            continue;
        }
        // On success the mode and root ownership are read back through lstat.
        ProtectForEveryoneToRead(dir / c.name);
        struct stat info{};
        ASSERT_EQ(::lstat((dir / c.name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, *c.mode);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, 0u);
    }
    // Checks that the refusal of twice did not change its mode either.
    struct stat target{};
    ASSERT_EQ(::lstat((dir / "twice").c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 0777, 0600u) << "a refused file keeps its mode";
}

// A held file is what was hashed, whatever happens to its name or, for
// root, to the bytes of a file someone else could still write.
TEST_F(FilesTest, HeldFileKeepsTheBytesItHashed) {
    // A HeldFile opened on a path keeps serving the bytes it hashed, whatever later happens at
    // that path.
    const fs::path file = dir_ / "package.zip";
    Spit(file, "genuine");
    // Each read duplicates the held descriptor and reads at most 1024 bytes; a result of 0 is
    // taken as success.
    const auto read = [](const HeldFile& held) {
        UniqueFd fd = held.Duplicate();
        std::string text;
        EXPECT_EQ(ReadAllBounded(fd.Get(), 1024, text), 0);
        return text;
    };
    std::optional<HeldFile> held = HeldFile::Open(file);
    ASSERT_TRUE(held.has_value());
    // The digest covers the 7 bytes of "genuine".
    EXPECT_EQ(held->Digest().size, 7u);
    // Another file put in its place by name.
    Spit(dir_ / "other", "swapped");
    // The rename swaps another file in under the same name; the held file still reads "genuine".
    fs::rename(dir_ / "other", file);
    EXPECT_EQ(read(*held), "genuine");
    EXPECT_EQ(read(*held), "genuine") << "each reader starts at the beginning";

    // As root, a file owned by another uid is rewritten in place after hashing.
    if (::geteuid() == 0) {
        // A file of an ordinary user's, rewritten in place after root hashed it.
        Spit(file, "genuine");
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        held = HeldFile::Open(file);
        ASSERT_TRUE(held.has_value());
        // Opening with in|out rewrites the same 7 bytes without truncating the file, yet the held
        // reads still give the hashed text.
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << "changed";
        EXPECT_EQ(read(*held), "genuine");
    }

    // Nothing to hold: absent, a link, a FIFO (not waited on), a folder.
    fs::create_symlink(file, dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    // None of these opens yields a held file; the FIFO must fail without blocking on a writer.
    for (const char* name : {"absent", "link", "fifo", "folder"}) {
        EXPECT_FALSE(HeldFile::Open(dir_ / name).has_value()) << name;
    }
}

// A tree another account may change is removed without following a link
// at any depth: what a link points to stays.
TEST_F(FilesTest, RemoveTreeFollowsNoLink) {
    // The outside folder sits beside the tree, so any link that was followed would reach it.
    const fs::path outside = root_.Path() / "outside";
    fs::create_directories(outside / "keep");
    Spit(outside / "keep/file", "kept");
    const fs::path tree = root_.Path() / "tree";
    fs::create_directories(tree / "a/b/c");
    Spit(tree / "a/b/c/file", "x");
    Spit(tree / "top", "x");
    // Links at two depths, one to a folder and one to a file, both point outside the tree.
    fs::create_directory_symlink(outside, tree / "a/link");
    fs::create_symlink(outside / "keep/file", tree / "a/b/filelink");
    RemoveTreeNoLinks(tree);
    // symlink_status makes a leftover link count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(Slurp(outside / "keep/file"), "kept");
    RemoveTreeNoLinks(tree);  // absent: nothing to do
    // The tree itself a link: the link goes, its target stays.
    fs::create_directory_symlink(outside, tree);
    // When the tree path is itself a link, only the link is removed.
    RemoveTreeNoLinks(tree);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(Slurp(outside / "keep/file"), "kept");
}

}  // namespace
}  // namespace korvane::platform
