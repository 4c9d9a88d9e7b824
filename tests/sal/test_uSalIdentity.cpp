// Station identity, canonical JSON and the station-name files.
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "platform/Files.h"
#include "sal/uKorvaneCanonicalJson.h"
#include "sal/uSalIdentity.h"
#include "sal/uSalStationName.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Failure.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace korvane::sal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Failure;

// Expected texts from Python: json.dumps(value, ensure_ascii=False,
// separators=(',', ':')) for values and json.dumps(name, ensure_ascii=True)
// with upper-case hexadecimal for member names, members sorted by name.
TEST(CanonicalJson, MatchesIndependentWriter) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"server_id":7,"action":"announce","name_base":""})",
         "{\"action\":\"announce\",\"name_base\":\"\",\"server_id\":7}"},
        {R"({"b":{"z":[1,{"y":null,"x":true}],"a":"a/b"},"a":[],"c":{}})",
         "{\"a\":[],\"b\":{\"a\":\"a/b\",\"z\":[1,{\"x\":true,\"y\":null}]},\"c\":{}}"},
        {R"({"s":"tab\there\nnl\r\f\b \"q\" \\ \u001f \u0000 \u000b \u007f / \u0080"})",
         "{\"s\":\"tab\\there\\nnl\\r\\f\\b \\\"q\\\" \\\\ \\u001f \\u0000 \\u000b \x7F"
         " / \xC2\x80\"}"},
        {R"({"n":"Zażółć gęślą jaźń","e":"\ud83d\ude00","k":"\u00e9\u2028"})",
         "{\"e\":\"\xF0\x9F\x98\x80\",\"k\":\"\xC3\xA9\xE2\x80\xA8\",\"n\":\"Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"
         " g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84\"}"},
        {R"({"neg":-42,"big":9223372036854775807,"u":18446744073709551615,"zero":0,"f":false})",
         "{\"big\":9223372036854775807,\"f\":false,\"neg\":-42,\"u\":18446744073709551615,\"zero\":0}"},
        {R"([3,"x",null,[[]],{"b":1,"a":2}])", "[3,\"x\",null,[[]],{\"a\":2,\"b\":1}]"},
        {R"("a/b\u001e")", "\"a/b\\u001e\""},
        {R"(null)", "null"},
        {R"({"a_1":1,"a1":2,"a":3,"A":4,"_":5,"a_":6,"Z":7})",
         "{\"A\":4,\"Z\":7,\"_\":5,\"a\":3,\"a1\":2,\"a_\":6,\"a_1\":1}"},
        {R"({"żółw":1,"z":2,"tab\tname":3,"\u0001":4})",
         "{\"\\u0001\":4,\"tab\\tname\":3,\"z\":2,\"\\u017C\\u00F3\\u0142w\":1}"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(CanonicalJson(Json::parse(input)), expected) << input;
    }
}

TEST(CanonicalJson, RefusesDuplicateNamesAndMissingValues) {
    Json value = Json::object();
    value["b"] = 1;
    // An ordered object is a vector of members underneath: a value built past
    // the map's own insert can name a member twice.
    value.get_ref<Json::object_t&>().push_back({"b", 2});
    value["a"] = 0;
    // The duplicate is caught inside a nested object just as at top level.
    EXPECT_EQ(Failure([&] { CanonicalJson(value); }), "Duplicate canonical member name.");
    Json nested = Json{{"outer", value}};
    EXPECT_EQ(Failure([&] { CanonicalJson(nested); }), "Duplicate canonical member name.");

    // Discarded and binary values have no JSON text, so both fail as missing.
    EXPECT_EQ(Failure([] { CanonicalJson(Json(Json::value_t::discarded)); }), "Missing canonical value.");
    EXPECT_EQ(Failure([] { CanonicalJson(Json::binary({1, 2})); }), "Missing canonical value.");
}

TEST(CanonicalJson, DigestHashesUtf8Bytes) {
    // The digest is SHA-256 hex over the canonical text's UTF-8 bytes: "ż" hashes quote, C5, BC,
    // quote.
    EXPECT_EQ(RequestDigest(Json("ż")), Sha256Hex("\"\xC5\xBC\""));
    // Members are sorted before hashing, so insertion order b, a does not change the digest.
    EXPECT_EQ(RequestDigest(Json{{"b", 1}, {"a", "x"}}), Sha256Hex(R"({"a":"x","b":1})"));
}

// ---- identity ----------------------------------------------------------------

class IdentityTest : public testing::Test {
protected:
    fs::path Folder() const { return root_.Path() / "station"; }
    // Creates the folder first so an id file can be planted before any identity exists.
    void WriteId(std::string_view content) {
        fs::create_directories(Folder());
        platform::WriteFileAtomic(Folder() / "device-id.txt", content);
    }
    test::TempRoot root_;
};

// True when signature verifies text against the Base64 public key.
bool Verifies(const std::string& publicKey, std::string_view text, const std::string& signature) {
    // The public key is Base64 DER SubjectPublicKeyInfo; d2i_PUBKEY advances cursor as it parses.
    const Bytes der = Base64Decode(publicKey).value();
    const unsigned char* cursor = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
    if (!key) return false;
    // A signature that is not Base64 becomes empty bytes and simply fails verification.
    const Bytes sig = Base64Decode(signature).value_or(Bytes{});
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(context, sig.data(), sig.size(),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    // Context and key are freed on every path past a successful key decode.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

TEST_F(IdentityTest, ProvisioningCreatesKeyThenIdOnce) {
    // A machine identity without provisioning refuses when nothing exists yet.
    EXPECT_EQ(Failure([&] { TSalIdentity(Folder(), true, false); }), std::string(kIdentityMissing));
    TSalIdentity created(Folder(), true, true);
    // Provisioning writes an upper-case GUID after a UTF-8 byte order mark, leaves no .new file
    // behind and makes a key file readable and writable by the owner only.
    EXPECT_TRUE(IsGuidText(created.Id()));
    EXPECT_EQ(created.Id(), AsciiUpper(created.Id()));
    const std::string idFile = platform::ReadFileLimited(Folder() / "device-id.txt", 100).value();
    EXPECT_EQ(idFile, "\xEF\xBB\xBF" + created.Id());
    EXPECT_FALSE(fs::exists(Folder() / "device-id.txt.new"));
    struct stat info{};
    ASSERT_EQ(::stat((Folder() / ("KORVANE-SAL-" + created.Id() + ".key")).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Opened again, with or without provisioning: the same id and key.
    TSalIdentity opened(Folder(), true, false);
    TSalIdentity reprovisioned(Folder(), true, true);
    EXPECT_EQ(opened.Id(), created.Id());
    EXPECT_EQ(opened.PublicKey(), created.PublicKey());
    EXPECT_EQ(reprovisioned.PublicKey(), created.PublicKey());
    EXPECT_EQ(created.PublicKey().find_first_of("\r\n"), std::string::npos);
}

TEST_F(IdentityTest, IdFileForms) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // A byte order mark, surrounding spaces and CR LF are trimmed; braces, a missing digit, a
    // non-hex digit and an empty file are invalid.
    const std::pair<std::string, std::string> cases[] = {
        {"\xEF\xBB\xBF  " + id + " \r\n", "ok"},
        {id, "ok"},
        {"{" + id + "}", std::string(kIdentityInvalid)},
        {id.substr(1), std::string(kIdentityInvalid)},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", std::string(kIdentityInvalid)},
        {"", std::string(kIdentityInvalid)},
    };
    for (const auto& [content, expected] : cases) {
        WriteId(content);
        // A per-user identity keeps the id as read (lower case here) and
        // makes its key on first use.
        EXPECT_EQ(Failure([&] {
                      TSalIdentity identity(Folder(), false, false);
                      // Throws when the id read back differs from the expected lower-case text, so
                      // only the two accepted forms give "ok".
                      if (identity.Id() != id) throw std::runtime_error("id " + identity.Id());
                  }),
                  expected)
            << content;
    }
}

// An id file too large to read is a damaged identity in every mode: never
// "missing" (the wrong sentence) and never a reason to make another key.
TEST_F(IdentityTest, OversizedIdFileIsInvalidAndMakesNoKey) {
    // The id trims to a valid GUID, but the 8192 spaces make the file too large to read.
    const std::string oversized = "0f8fad5b-d9cb-469f-a165-70867728950e" + std::string(8192, ' ');
    const std::pair<bool, bool> modes[] = {{true, false}, {true, true}, {false, false}};  // machine, provision
    for (const auto& [machine, provision] : modes) {
        SCOPED_TRACE(std::to_string(machine) + std::to_string(provision));
        WriteId(oversized);
        EXPECT_EQ(Failure([&] { TSalIdentity(Folder(), machine, provision); }), std::string(kIdentityInvalid));
        std::size_t files = 0;
        // Only device-id.txt may be present: no key file appears beside the rejected id.
        for (const auto& entry : fs::directory_iterator(Folder())) files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 1u) << "a key was made beside a damaged id";
    }
}

TEST_F(IdentityTest, MachineKeyMissingOrUnprotectedIsRefused) {
    WriteId("0f8fad5b-d9cb-469f-a165-70867728950e");
    // An id file without its key: only a per-user identity may make one.
    EXPECT_NE(Failure([&] { TSalIdentity(Folder(), true, true); }), "ok");
    EXPECT_NE(Failure([&] { TSalIdentity(Folder(), true, false); }), "ok");
    TSalIdentity user(Folder(), false, false);
    const fs::path key = Folder() / "KORVANE-SAL-0f8fad5b-d9cb-469f-a165-70867728950e.key";
    ASSERT_TRUE(fs::exists(key));
    // Once the per-user identity has made the key, the machine identity opens it.
    EXPECT_EQ(Failure([&] { TSalIdentity(Folder(), true, false); }), "ok");
    fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
    // Group read permission on the key is refused, and so, next, is a symlink in the key's place
    // even though its target exists.
    EXPECT_NE(Failure([&] { TSalIdentity(Folder(), true, false); }).find("nie jest chroniony"), std::string::npos);
    fs::remove(key);
    fs::create_symlink("/etc/hostname", key);
    EXPECT_NE(Failure([&] { TSalIdentity(Folder(), true, false); }), "ok");
}

TEST_F(IdentityTest, SignsOnlyItsOwnStatements) {
    TSalIdentity identity(Folder(), true, true);
    const std::string id = identity.Id();
    const std::string digest = Sha256Hex("x");
    const std::string auth = "KORVANE-SAL-AUTH-V1\n" + id + "\nnonce 123\n";
    const std::string install = InstallStatement(id, 1000, digest);
    EXPECT_EQ(install, "KORVANE-SAL-INSTALL-V1\n" + id + "\n1000\n" + digest);

    // Sign accepts an AUTH-V1 statement with its own id and a third line, even an empty one, and
    // the exact InstallStatement text; each signature decodes to 256 bytes and fails once a byte
    // is appended.
    for (const std::string& text : {auth, install, "KORVANE-SAL-AUTH-V1\n" + id + "\n"}) {
        const std::string signature = identity.Sign(text);
        EXPECT_EQ(Base64Decode(signature).value().size(), 256u);
        EXPECT_TRUE(Verifies(identity.PublicKey(), text, signature)) << text;
        EXPECT_FALSE(Verifies(identity.PublicKey(), text + "x", signature));
    }

    const std::string other = "00000000-0000-4000-8000-000000000000";
    // Each text here fails with kChallengeInvalid: another id, a lower-case prefix, an AUTH text
    // without its final newline, server id 0, a leading zero or sign, an upper-case, short or long
    // digest, a trailing newline, or empty text.
    const std::string refused[] = {
        "KORVANE-SAL-AUTH-V1\n" + other + "\nnonce",
        "korvane-sal-auth-v1\n" + id + "\nnonce",
        "KORVANE-SAL-AUTH-V1\n" + id,
        InstallStatement(other, 1000, digest),
        InstallStatement(id, 0, digest),
        "KORVANE-SAL-INSTALL-V1\n" + id + "\n01000\n" + digest,
        "KORVANE-SAL-INSTALL-V1\n" + id + "\n-5\n" + digest,
        InstallStatement(id, 1000, AsciiUpper(digest)),
        InstallStatement(id, 1000, digest) + "\n",
        InstallStatement(id, 1000, digest.substr(1)),
        InstallStatement(id, 1000, digest) + "0",
        "",
    };
    for (const std::string& text : refused) {
        EXPECT_EQ(Failure([&] { identity.Sign(text); }), std::string(kChallengeInvalid)) << text;
    }
}

// ---- station name --------------------------------------------------------------

class StationNameTest : public IdentityTest {
protected:
    // Subclasses the identity fixture only for its temporary root and Folder(); WriteName prefixes
    // the byte order mark the stored files are checked to carry.
    void SetUp() override { fs::create_directories(Folder()); }
    void WriteName(std::string_view name) {
        platform::WriteFileAtomic(Folder() / "station-name.txt", std::string("\xEF\xBB\xBF") + std::string(name));
    }
};

TEST_F(StationNameTest, StoresOnlyStorableNamesWhileUnchanged) {
    // With no file the name is empty; reading trims spaces and CR LF.
    EXPECT_EQ(ReadStationName(Folder()), "");
    WriteName("  Sala 12 \r\n");
    EXPECT_EQ(ReadStationName(Folder()), "Sala 12");

    struct Case {
        std::string asRead;
        std::string confirmed;
        bool stored;
    };
    // Each refused case leaves station-name.txt unchanged and writes no confirmed file: empty, 101
    // characters, a line break, DEL, the C1 control U+0085, a non-UTF-8 byte, embedded NULs, or an
    // asRead that no longer matches the file.
    const Case cases[] = {
        {"Sala 12", "", false},
        {"Sala 12", std::string(101, 'x'), false},
        {"Sala 12", "Sala\n12", false},
        {"Sala 12", "Sala\x7F", false},
        {"Sala 12", "Sala \xC2\x85", false},
        {"Sala 12", "Sala \xFF", false},
        {"Sala 11", "Pracownia", false},  // renamed locally while the request ran
        {"Sala 12", std::string(50, 'x') + std::string(25, '\0') + "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StoreConfirmedStationName(Folder(), c.asRead, c.confirmed), c.stored) << c.confirmed;
        EXPECT_EQ(ReadStationName(Folder()), "Sala 12");
        EXPECT_EQ(ReadConfirmedStationName(Folder()), "");
    }

    // The limit counts characters, not bytes: longest plus "y" is 100 characters in 101 bytes and
    // is stored, while 101 'x' were refused.
    const std::string longest = std::string(98, 'x') + "ż";  // 99 characters, 100 bytes
    EXPECT_TRUE(StoreConfirmedStationName(Folder(), "Sala 12", "Pracownia żółta"));
    EXPECT_EQ(ReadStationName(Folder()), "Pracownia żółta");
    EXPECT_EQ(ReadConfirmedStationName(Folder()), "Pracownia żółta");
    EXPECT_EQ(platform::ReadFileLimited(Folder() / "station-name-confirmed.txt", 100).value(),
              "\xEF\xBB\xBFPracownia żółta");
    // asRead must equal the name now in the file, here the one stored just before.
    EXPECT_TRUE(StoreConfirmedStationName(Folder(), "Pracownia żółta", longest + "y"));
    EXPECT_EQ(ReadStationName(Folder()), longest + "y");
    EXPECT_FALSE(fs::exists(Folder() / "station-name.txt.tmp"));
}

// The holder's own read and store succeed under its lock, while another thread waiting 50 ms gets
// kLabelLockBusy. The name is a fixed prefix plus SHA-256 hex of the lower-cased absolute folder
// path.
TEST_F(StationNameTest, LabelLockIsRecursiveAndMakesOthersWait) {
    WriteName("Sala 1");
    TStationLabelLock held(Folder());
    // The owner reads and stores under its own lock.
    EXPECT_EQ(ReadStationName(Folder()), "Sala 1");
    EXPECT_TRUE(StoreConfirmedStationName(Folder(), "Sala 1", "Sala 2"));

    std::string other;
    std::thread([&] { other = Failure([&] { TStationLabelLock(Folder(), 50ms); }); }).join();
    EXPECT_EQ(other, std::string(kLabelLockBusy));
    EXPECT_EQ(StationLabelLockName(Folder()),
              "Global\\KorvaneSalLabel-" + Sha256Hex(AsciiLower(fs::absolute(Folder()).string())));
}

// The waiter allows 60 s, so it gets through whether it starts waiting before or after reset()
// releases the held lock.
TEST_F(StationNameTest, WaiterGetsLockOnceReleased) {
    std::atomic<bool> taken{false};
    std::optional<TStationLabelLock> held;
    held.emplace(Folder());
    std::thread waiter([&] {
        TStationLabelLock lock(Folder(), 60s);
        taken = true;
    });
    held.reset();
    waiter.join();
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace korvane::sal
