/*
 * Tests local data protection: blobs built from a secret and a description under a per-user or
 * per-machine key, and refused if tampered, truncated, made with another key or for another user.
 * Each test works inside a temporary root, and the key paths are taken from GetKnownFolders. The
 * first protect call in a scope creates a 32-byte key file, and later calls reuse it. The error
 * messages checked here are the exact texts, or parts of them, that callers see.
 */
#include "platform/Dpapi.h"

#include "common/Errors.h"
#include "platform/KnownFolders.h"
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

// Wraps a view in a SecretText copy, which is what DpapiProtect takes.
SecretText Secret(std::string_view text) { return SecretText::Copy(text); }

// When `description` is given, the description stored in the blob is written to it.
std::string Unprotect(const Bytes& blob, std::string* description = nullptr) {
    return std::string(DpapiUnprotect(blob, description).View());
}

// Returns the SetupError message, or "no error" when the blob opened, so a test can match the
// text.
std::string ErrorOf(const Bytes& blob) {
    try {
        DpapiUnprotect(blob);
    } catch (const SetupError& error) {
        return error.what();
    }
    return "no error";
}

// The empty description and user scope keep the focus on key access failures.
std::string ProtectError(std::string_view text) {
    try {
        DpapiProtect(Secret(text), "", DpapiScope::CurrentUser);
    } catch (const SetupError& error) {
        return error.what();
    }
    return "no error";
}

// A failed stat is reported as a test failure and the zeroed struct is returned.
struct stat StatOf(const fs::path& file) {
    struct stat info{};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info;
}

TEST(Dpapi, RoundTripInBothScopesWithTheDescription) {
    test::TempRoot root;
    for (DpapiScope scope : {DpapiScope::CurrentUser, DpapiScope::LocalMachine}) {
        for (std::string plain : {std::string(), std::string("{\"code\":\"ABC\"}"), std::string(100000, '\0')}) {
            const Bytes blob = DpapiProtect(Secret(plain), "KorvaneSRV", scope);
            // The size is a fixed 49 bytes plus the plaintext length, so the 100000 zero bytes
            // give 100049 and the empty text gives 49; the 10 equals the length of the description
            // used here.
            EXPECT_EQ(blob.size(), 4 + 1 + 4 + 2 + 10 + 12 + plain.size() + 16);
            std::string description;
            EXPECT_EQ(Unprotect(blob, &description), plain);
            EXPECT_EQ(description, "KorvaneSRV");
        }
    }
    // Every blob has its own IV.
    EXPECT_NE(DpapiProtect(Secret("x"), "", DpapiScope::CurrentUser),
              DpapiProtect(Secret("x"), "", DpapiScope::CurrentUser));
}

TEST(Dpapi, KeysAreCreatedOnceWithOwnerOnlyAccess) {
    test::TempRoot root;
    const KnownFolders folders = GetKnownFolders();
    const fs::path userKey = folders.localAppData / "KorvaneSETUP" / "dpapi" / "user.key";
    const fs::path machineKey = folders.programData / "KorvaneSETUP" / "dpapi" / "machine.key";
    EXPECT_FALSE(fs::exists(userKey));
    DpapiProtect(Secret("a"), "", DpapiScope::CurrentUser);
    DpapiProtect(Secret("a"), "", DpapiScope::LocalMachine);
    // The key is read after both scopes have protected once, so the user key must already exist
    // and be 32 bytes.
    const std::string firstKey = test::Slurp(userKey);
    EXPECT_EQ(firstKey.size(), 32u);
    DpapiProtect(Secret("b"), "", DpapiScope::CurrentUser);
    // A second protect must reuse the key, not replace it.
    EXPECT_EQ(test::Slurp(userKey), firstKey);
    for (const fs::path& key : {userKey, machineKey}) {
        EXPECT_EQ(StatOf(key).st_mode & 0777, 0600u) << key;
        EXPECT_EQ(StatOf(key.parent_path()).st_mode & 0777, 0700u) << key;
        // The dpapi folder is closed to others (0700), while the folder above it stays 0755.
        EXPECT_EQ(StatOf(key.parent_path().parent_path()).st_mode & 0777, 0755u) << key;
        // Only the key itself is left; no temporary sibling.
        EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1) << key;
    }
}

// Any changed byte, anywhere, and any cut is refused; nothing is returned.
TEST(Dpapi, TamperedOrTruncatedBlobsAreRefused) {
    test::TempRoot root;
    const Bytes blob = DpapiProtect(Secret("tajne hasło"), "KorvaneSRV", DpapiScope::CurrentUser);
    for (std::size_t i = 0; i < blob.size(); ++i) {
        Bytes changed = blob;
        // Flipping the lowest bit of each byte in turn covers every position in the blob.
        changed[i] ^= 0x01;
        EXPECT_THROW(DpapiUnprotect(changed), SetupError) << "byte " << i;
    }
    // The cuts are: nothing, 4 bytes, 20 bytes and one byte short of the full blob.
    for (std::size_t size : {std::size_t(0), std::size_t(4), std::size_t(20), blob.size() - 1}) {
        EXPECT_THAT(ErrorOf(Bytes(blob.begin(), blob.begin() + static_cast<long>(size))),
                    HasSubstr("Nie odszyfrowano danych chronionych: ")) << size;
    }
    Bytes longer = blob;
    longer.push_back(0);
    // One extra trailing byte is refused as well, so the length must match exactly.
    EXPECT_THROW(DpapiUnprotect(longer), SetupError);
}

TEST(Dpapi, AnotherKeyCannotDecrypt) {
    Bytes blob;
    {
        test::TempRoot first;
        // The blob is made under the first temporary root.
        blob = DpapiProtect(Secret("x"), "d", DpapiScope::CurrentUser);
    }
    test::TempRoot second;
    DpapiProtect(Secret("y"), "d", DpapiScope::CurrentUser);  // a key of its own
    // Under the second root a fresh key exists, so the message is the one for damage or a
    // different key, not a missing key.
    EXPECT_EQ(ErrorOf(blob), "Nie odszyfrowano danych chronionych: dane są uszkodzone albo chronione innym kluczem.");
}

TEST(Dpapi, MissingKeyIsNamed) {
    Bytes blob;
    {
        test::TempRoot first;
        // No machine-scope protect happens under the second root, so no machine key exists there.
        blob = DpapiProtect(Secret("x"), "d", DpapiScope::LocalMachine);
    }
    test::TempRoot second;
    // The message names the key path under the second root's ProgramData.
    EXPECT_THAT(ErrorOf(blob), HasSubstr("brak klucza " + (second.Path() / "ProgramData").string()));
}

TEST(Dpapi, KeyReadableByOthersIsRefused) {
    test::TempRoot root;
    const Bytes blob = DpapiProtect(Secret("x"), "", DpapiScope::CurrentUser);
    const fs::path key = GetKnownFolders().localAppData / "KorvaneSETUP" / "dpapi" / "user.key";
    // Adding only group read is enough for the key to be refused.
    fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
    EXPECT_THAT(ErrorOf(blob), HasSubstr("ma niewłaściwego właściciela lub uprawnienia"));
}

// Root acting for a user (after pkexec) protects with the key the user's
// window made, and never makes one in the user's folders; the blob of one
// user never opens for another.
TEST(Dpapi, BlobsBelongToTheirUser) {
    // Changing file ownership to another uid needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempRoot root;
    const Bytes mine = DpapiProtect(Secret("root"), "", DpapiScope::CurrentUser);
    // With PKEXEC_UID set, GetKnownFolders resolves to the folders of uid 4242, so `key` is that
    // user's key path.
    test::ScopedEnv actingFor("PKEXEC_UID", "4242");
    const fs::path key = GetKnownFolders().localAppData / "KorvaneSETUP" / "dpapi" / "user.key";
    EXPECT_THAT(ProtectError("user"),
                HasSubstr("brak klucza " + key.string()));
    // The missing key is an error, and protecting creates nothing in the user's profile.
    EXPECT_FALSE(fs::exists(GetKnownFolders().userProfile)) << "root made folders for the user";

    // The user's window makes the key; then root protects with it.
    fs::create_directories(key.parent_path());
    test::Spit(key, std::string(32, 'k'));
    ::chmod(key.c_str(), 0600);
    // The key must belong to uid 4242 and be 0600 before root will use it.
    ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0);
    const Bytes theirs = DpapiProtect(Secret("user"), "", DpapiScope::CurrentUser);
    EXPECT_EQ(Unprotect(theirs), "user");
    // Root's own earlier blob does not open while acting for the user.
    EXPECT_EQ(ErrorOf(mine), "Nie odszyfrowano danych chronionych: dane zaszyfrowano dla innego użytkownika.");
    // The machine scope is the same for everyone.
    const Bytes machine = DpapiProtect(Secret("m"), "", DpapiScope::LocalMachine);
    // Clearing PKEXEC_UID returns to root's own folders; the machine blob still opens, and the
    // user's blob is now refused.
    test::ScopedEnv back("PKEXEC_UID", std::nullopt);
    EXPECT_EQ(Unprotect(machine), "m");
    EXPECT_EQ(ErrorOf(theirs), "Nie odszyfrowano danych chronionych: dane zaszyfrowano dla innego użytkownika.");
}

// A FIFO planted as the key is refused at once instead of holding the caller.
TEST(Dpapi, KeyThatIsAFifoIsRefusedWithoutWaiting) {
    test::TempRoot root;
    const fs::path key = GetKnownFolders().localAppData / "KorvaneSETUP" / "dpapi" / "user.key";
    fs::create_directories(key.parent_path());
    // A FIFO opened for reading with no writer would block, so a quick error shows the key is
    // checked before it is read.
    ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    EXPECT_THAT(ProtectError("x"), HasSubstr("jest uszkodzony"));
}

}  // namespace
}  // namespace korvane::platform
