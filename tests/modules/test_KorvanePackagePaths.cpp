/*
 * Tests how a package-relative path is resolved under an install root: which paths resolve, which
 * are refused and with exactly which message. It also checks that symbolic links met along the way
 * are refused, which paths count as protected for each component, and that path keys ignore letter
 * case. Each refusal is a SetupError, and its what() text is compared in full. The fixture
 * supplies root_ as a fresh temporary folder.
 */
#include "ModulesTestSupport.h"
#include "common/Errors.h"
#include "common/WindowsPath.h"
#include "modules/Packages/KorvanePackagePaths.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// One input path with the exact message its refusal must carry, or nullptr when the path must
// resolve to root_ / path unchanged.
struct PathCase {
    const char* path;
    const char* refusal;  // nullptr: accepted
};

class PackagePaths : public test::TempFolderTest {};

// The table shows a two-tier rule. Faults in the path's structure (empty, dot segments,
// separators, colons, absolute or doubled slashes, percent escapes) give the invalid message, and
// a bad segment name gives the name message. A reserved device name is refused with any extension
// after it (nul.tar.gz, lpt9.log.txt). Names that only begin with one, such as console.txt and
// COM10.txt, are accepted, as is com0.
TEST_F(PackagePaths, RulesAsWindowsReadsThem) {
    // Message for a path whose structure is refused.
    const char* invalid = "Nieprawidlowa sciezka w paczce.";
    // Message for a path whose structure is fine but one of whose segment names Windows does not
    // allow.
    const char* name = "Niedozwolona nazwa pliku.";
    const PathCase cases[] = {
        {"KorvaneTCR.exe", nullptr},
        {"lib/sub/a.dll", nullptr},
        {".korvane-installation.json", nullptr},
        {"console.txt", nullptr},
        {"com0", nullptr},
        {"COM10.txt", nullptr},
        {"", invalid},
        {"..", invalid},
        {"../evil", invalid},
        {"a/../../evil", invalid},
        {"a/./b", invalid},
        {"./a", invalid},
        {"a/..", invalid},
        {"a\\..\\b", invalid},
        {"C:/Windows/x", invalid},
        {"c:x", invalid},
        {"file.txt:stream", invalid},
        {"/etc/passwd", invalid},
        {"//server/share", invalid},
        {"a//b", invalid},
        {"a/", invalid},
        {"%2e%2e/evil", invalid},
        {"con", name},
        {"CON.txt", name},
        {"sub/Lpt1", name},
        {"sub/lpt9.log.txt", name},
        {"nul.tar.gz", name},
        {"aux", name},
        {"Com3", name},
        {"prn.", name},
        {"trailing.", name},
        {"trailing ", name},
        {"a<b", name},
        {"a>b", name},
        {"a\"b", name},
        {"a|b", name},
        {"a?b", name},
        {"a*b", name},
        {"tab\there", name},
        {"sub\x01/x", name},
        // The path's own rules come before the names of its segments.
        {"con/../x", invalid},
    };
    // Only SetupError is caught, so any other exception escapes and fails the test. A path that
    // throws nothing gets an explicit failure through ADD_FAILURE.
    for (const PathCase& c : cases) {
        // Each failure is labelled with the path that caused it, since one test covers the whole
        // table.
        SCOPED_TRACE(c.path);
        if (c.refusal == nullptr) {
            // An accepted path resolves by plain concatenation onto the root, without any
            // normalisation.
            EXPECT_EQ(ResolvePackagePath(root_, c.path), root_ / c.path);
        } else {
            try {
                ResolvePackagePath(root_, c.path);
                ADD_FAILURE() << "accepted";
            } catch (const SetupError& error) {
                EXPECT_STREQ(error.what(), c.refusal);
            }
        }
    }
}

// A link at any depth, including the last segment, is refused. A segment that does not exist yet
// is not an error.
TEST_F(PackagePaths, LinksOnTheWayAreRefusedMissingPartsAreNot) {
    fs::create_directories(root_ / "real");
    fs::create_symlink(root_ / "real", root_ / "link");
    // The target real/x does not exist, yet the link is still refused, so the check looks at the
    // link itself rather than following it.
    fs::create_symlink(root_ / "real" / "x", root_ / "file-link");
    // Neither "missing" nor "deeper" exists, and the path still resolves, so resolution does not
    // require the parts to be present.
    EXPECT_EQ(ResolvePackagePath(root_, "missing/deeper/file"), root_ / "missing/deeper/file");
    // Covers a link as a middle segment, as the last segment, and as a dangling link to a file.
    for (const char* path : {"link/x", "link", "file-link"}) {
        try {
            ResolvePackagePath(root_, path);
            ADD_FAILURE() << path;
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), "Dowiazanie w katalogu instalacji.");
        }
    }
    // A link above the root counts too.
    try {
        // Here the root itself is reached through a link, so the check covers the root as well as
        // the relative part.
        ResolvePackagePath(root_ / "link", "x");
        ADD_FAILURE();
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Dowiazanie w katalogu instalacji.");
    }
}

// Folders named data, logs or private are protected at any depth and in any case, as are the
// extensions ini, log and dpapi and any segment that starts with a dot. Under the database
// payload's private folder, only the listed header paths are exempt, and only for KorvaneSRV.
// Another header there (a.H, other/x.h) stays protected, and so does the same my_global.h for
// KorvaneTCR.
TEST(ProtectedPackagePaths, ConfigurationDataAndSecrets) {
    struct Case {
        const char* component;
        const char* path;
        bool isProtected;
    };
    const Case cases[] = {
        {"KorvaneTCR", "KorvaneTCR.exe", false},
        {"KorvaneTCR", "lib/metadata.bin", false},
        {"KorvaneTCR", "data/school.db", true},
        {"KorvaneTCR", "sub/DATA/x", true},
        {"KorvaneTCR", "Logs/today.txt", true},
        {"KorvaneTCR", "private/key.bin", true},
        {"KorvaneTCR", "settings.INI", true},
        {"KorvaneTCR", "trace.Log", true},
        {"KorvaneTCR", "secret.dpapi", true},
        {"KorvaneTCR", ".hidden", true},
        {"KorvaneTCR", "sub/.git/config", true},
        {"KorvaneSRV", "database-payload/payload/engine/include/mysql/server/private/providers/lzo/lzo1x.h", false},
        {"KorvaneSRV", "database-payload/payload/engine/include/mysql/server/private/atomic/gcc_builtins.h", false},
        {"KorvaneSRV", "database-payload/payload/engine/include/mysql/server/private/my_global.h", false},
        {"KorvaneSRV", "database-payload/payload/engine/include/mysql/server/private/other/x.h", true},
        {"KorvaneSRV", "database-payload/payload/engine/include/mysql/server/private/a.H", true},
        {"KorvaneTCR", "database-payload/payload/engine/include/mysql/server/private/my_global.h", true},
        {"KorvaneSRV", "database-payload/payload/data/mysql/user.frm", true},
    };
    // The component and path are streamed into the failure message, so a failing row can be
    // identified.
    for (const Case& c : cases) {
        EXPECT_EQ(TestProtectedPackagePath(c.component, c.path), c.isProtected) << c.component << " " << c.path;
    }
}

// Letters that differ only in case map to the same key, including non-ASCII letters. Names that
// really differ keep distinct keys.
TEST(WindowsPathKey, NamesThatDifferOnlyInCaseAreOneFile) {
    EXPECT_EQ(WindowsPathKey("Lib/Readme.TXT"), WindowsPathKey("lib/README.txt"));
    EXPECT_EQ(WindowsPathKey("zażółć.txt"), WindowsPathKey("ZAŻÓŁĆ.TXT"));
    EXPECT_NE(WindowsPathKey("a.txt"), WindowsPathKey("b.txt"));
}

}  // namespace
}  // namespace korvane
