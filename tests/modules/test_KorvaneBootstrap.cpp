/*
 * Tests the installer's bootstrap pieces. A certificate store creates a server certificate and
 * signs five kinds of statements, and the independent central code must rebuild the same text and
 * accept each signature while refusing altered text. Further tests check the certificate's fields
 * and the store's file permissions, and the normalisation of typed codes. They also check that
 * installation API replies become either a Json value or an error carrying a code and a retry
 * state, and that setup records are written privately and replaced whole. Random hex tokens and
 * the release summary taken from a manifest are checked last.
 */
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Bootstrap/KorvaneSignedMessages.h"
#include "platform/CertificateStore.h"
#include "tools/central/SignedMessages.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh certificate store kept in a "certificates" folder under its own temporary
// root.
class ServerIdentity : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        store = platform::OpenCertificateStore(root_ / "certificates");
    }
    std::unique_ptr<platform::CertificateStore> store;
};

// The installer's statements, signed through the store, are accepted by the
// reference central platform (its own, independent statement code), and a
// changed byte in any line is refused.
TEST_F(ServerIdentity, SignedStatementsAreAcceptedByTheCentralPlatformAndTamperingIsNot) {
    // The central parser reading the certificate's DER independently confirms a 3072-bit RSA key
    // and supplies the fingerprint used in the install statement.
    const platform::StoredCertificate certificate =
        store->CreateServerCertificate("KorvaneSRV-0f7c1c8e8a494b8e9b1a1d2f3e4a5b6c", "192.168.10.5");
    const auto central = central::ParseSchoolCertificate(Base64Encode(certificate.der));
    ASSERT_TRUE(central);
    EXPECT_EQ(central->rsaBits, 3072);

    const std::string id = "0f7c1c8e8a494b8e9b1a1d2f3e4a5b6c";
    const std::int64_t now = 1767225600;
    const std::string token = GetSetupRandom();
    // The code is given as typed, with dashes and spaces, while the central statement gets it
    // already normalised, so equal texts prove KorvaneInstallMessage normalises the code itself.
    KorvaneInstallStatement install{SecretText::Copy("abcde-12345 fghij-67890-klmno"), id, 8787,
                                    "https://192.168.10.5:8788", central->fingerprint,
                                    "wgPublicKey0123456789abcdefghijklmnopqrstu=", SecretText::Copy(token), 0};
    struct Case {
        const char* name;
        std::string ours;
        std::string theirs;
    };
    // Each case pairs the installer's text with the text central builds on its own; they must
    // match byte for byte, because the signature made over ours is checked against theirs.
    const Case cases[] = {
        {"install", KorvaneInstallMessage(install),
         central::InstallStatement("ABCDE12345FGHIJ67890KLMNO", id, 8787, "https://192.168.10.5:8788",
                                   central->fingerprint, install.wgPublicKey, token, 0)},
        {"resume", KorvaneResumeMessage(id, now), central::ResumeStatement(id, now)},
        {"release", KorvaneReleaseMessage(id, now, "0.9.8", std::string(64, 'a')),
         central::ReleaseStatement(id, now, "0.9.8", std::string(64, 'a'))},
        {"lan", KorvaneLanMessage(id, now, "https://192.168.10.5:8788", "https://192.168.10.6:8788"),
         central::LanStatement(id, now, "https://192.168.10.5:8788", "https://192.168.10.6:8788")},
        {"maintenance", KorvaneMaintenanceMessage(id, now, std::string(32, 'b'), "renew"),
         central::MaintenanceStatement(id, now, std::string(32, 'b'), "renew")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ours, c.theirs);
        const std::string signature = SignKorvaneMessage(*store, certificate.thumbprint, c.ours);
        EXPECT_TRUE(central::VerifyStatement(*central, c.theirs, signature));
        // One changed byte in every line, and a final line feed, are refused.
        for (std::size_t at = 0; at < c.ours.size(); at = c.ours.find('\n', at) + 1) {
            std::string tampered = c.ours;
            // XOR with 1 flips the lowest bit, so the byte always differs from the original.
            tampered[at] ^= 1;
            EXPECT_FALSE(central::VerifyStatement(*central, tampered, signature)) << at;
            if (c.ours.find('\n', at) == std::string::npos) break;
        }
        // A trailing line feed alone must also fail, so the signed text admits no extra framing.
        EXPECT_FALSE(central::VerifyStatement(*central, c.ours + "\n", signature));
    }
}

TEST_F(ServerIdentity, TheServerCertificateAsIssuedAndKeptInTheStore) {
    const platform::StoredCertificate created = store->CreateServerCertificate("KorvaneSRV-abc", "10.1.2.3");
    const unsigned char* cursor = created.der.data();
    // d2i_X509 advances the pointer it is given, so a copy is passed and created.der stays
    // untouched.
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(created.der.size()));
    ASSERT_NE(x509, nullptr);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(x509), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=KorvaneSRV-abc");
    EXPECT_EQ(X509_get_signature_nid(x509), NID_sha256WithRSAEncryption);
    int critical = 0;
    // The decoded extension is owned by the caller and freed below; `critical` is set to 1 when
    // the extension is marked critical.
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x509, NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(constraints, nullptr);
    EXPECT_EQ(critical, 1);
    EXPECT_FALSE(constraints->ca);
    BASIC_CONSTRAINTS_free(constraints);
    // X509_check_ip_asc returns 1 only when the certificate names this IP address.
    EXPECT_EQ(X509_check_ip_asc(x509, "10.1.2.3", 0), 1);
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509), X509_get0_notAfter(x509));
    // The validity span must be five years; the two spare days allow for leap days.
    EXPECT_GE(days, 5 * 365);
    EXPECT_LE(days, 5 * 365 + 2);
    X509_free(x509);

    // Found again by thumbprint in either case; the folder and key are the owner's alone.
    auto found = platform::OpenCertificateStore(root_ / "certificates")->Find(AsciiLower(created.thumbprint));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->der, created.der);
    EXPECT_FALSE(store->Find(std::string(40, 'A')));
    struct stat info{};
    ::stat((root_ / "certificates").c_str(), &info);
    // Masking with 0777 compares only the permission bits, leaving out the file type.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::stat((root_ / "certificates" / (created.thumbprint + ".key")).c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Signing with a thumbprint the store doesn't hold throws instead of returning an empty
    // signature.
    EXPECT_THROW(store->SignSha256(std::string(40, 'A'), {}), SetupError);
}

// Dashes and spaces are dropped and letters upper-cased. The accepted forms shown are 25
// characters and 40 hex characters. The empty string, short input, a 25-character code ending in
// '!' and a 26-character code all raise the same message.
TEST(KorvaneCodes, NormalisedFromWhatWasTyped) {
    EXPECT_EQ(NormalizeKorvaneCode("abcde-12345 fghij-67890-klmno").View(), "ABCDE12345FGHIJ67890KLMNO");
    EXPECT_EQ(NormalizeKorvaneCode(std::string(40, 'f')).View(), std::string(40, 'F'));
    for (const char* bad : {"", "abc", "ABCDE12345FGHIJ67890KLMN!", "ABCDE12345FGHIJ67890KLMNOP"}) {
        try {
            NormalizeKorvaneCode(bad);
            ADD_FAILURE() << bad;
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), "Wklej klucz z listy programow szkoly lub kod administratora do odtworzenia.");
        }
    }
}

// The members are declared in the order they must be built, because the transport uses the timing
// and the network uses both.
class InstallationApi : public ::testing::Test {
protected:
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    KorvaneNetwork network{transport, timing};

    // The failure comes back as a value; thrown, it keeps its code.
    void ExpectFailure(test::FakeReply reply, const std::string& message, std::optional<std::string> code) {
        transport.Script({reply});
        Outcome<Json> answer = InvokeKorvaneInstallationApi(network, Json{{"action", "capabilities"}});
        ASSERT_FALSE(answer.Ok()) << message;
        EXPECT_EQ(answer.Error().message, message);
        EXPECT_EQ(answer.Error().apiCode, code.value_or(""));
        EXPECT_EQ(answer.Error().retryState, "unknown");
        try {
            RequireKorvaneApiReply(std::move(answer));
            ADD_FAILURE() << message;
        } catch (const SetupError& error) {
            EXPECT_EQ(error.what(), message);
            if (code) {
                EXPECT_EQ(error.Data()["api_code"], *code);
            } else {
                EXPECT_FALSE(error.Data().contains("api_code"));
            }
            EXPECT_FALSE(error.Data().contains("setup_retry"));
        }
    }
};

TEST_F(InstallationApi, RepliesRefusalsAndCodes) {
    transport.Script({{200, R"({"ok":true,"capabilities":["redeem"]})"}});
    EXPECT_EQ(RequireKorvaneApiReply(InvokeKorvaneInstallationApi(network, Json{{"action", "capabilities"}}))
                  ["capabilities"][0],
              "redeem");
    // The request is recorded as a POST to installer_api.php with the action serialised as compact
    // JSON.
    const auto requests = transport.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].url.ends_with("/installer_api.php"));
    EXPECT_EQ(requests[0].body, R"({"action":"capabilities"})");

    ExpectFailure({409, R"({"ok":false,"code":"INSTALL_SESSION"})"}, "VPS: HTTP 409 (INSTALL_SESSION).", "INSTALL_SESSION");
    // Codes with a space or '!' are reported as UNKNOWN rather than echoed back.
    ExpectFailure({400, R"({"ok":false,"code":"BAD CODE"})"}, "VPS: HTTP 400 (UNKNOWN).", "UNKNOWN");
    ExpectFailure({400, R"({"ok":false,"code":"BAD!"})"}, "VPS: HTTP 400 (UNKNOWN).", "UNKNOWN");
    // "ok" must be the boolean true; the string "true" counts as a refusal.
    ExpectFailure({200, R"({"ok":"true"})"}, "VPS: HTTP 200 (UNKNOWN).", "UNKNOWN");
    ExpectFailure({502, "<html>bad gateway</html>"}, "VPS nie zwrocil odpowiedzi JSON (HTTP 502).", std::nullopt);
    // 70,000 spaces followed by "{}" is refused as an invalid reply, with no code, even though it
    // would parse as JSON.
    ExpectFailure({200, std::string(70'000, ' ') + "{}"}, "Nieprawidlowa odpowiedz instalacji.", std::nullopt);
    // A lost request is a failure too, not an escaping exception.
    test::FakeReply lost;
    // sendFailure makes the fake transport fail the send; its text reaches the message after
    // kKorvaneHttpRequestPrefix.
    lost.sendFailure = "polaczenie przerwane";
    ExpectFailure(lost, std::string(kKorvaneHttpRequestPrefix) + "polaczenie przerwane", std::nullopt);
}

class SetupState : public test::TempFolderTest {};

TEST_F(SetupState, RecordsArePrivateAndReplacedWhole) {
    const fs::path state = root_ / "ProgramData" / "KorvaneSETUP" / "bootstrap";
    InitializeSetupPrivate(state);
    struct stat info{};
    ::stat(state.c_str(), &info);
    // The state folder is created readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const fs::path record = state / "maintenance.dpapi";
    // A record that doesn't exist reads as an empty optional, not an error.
    EXPECT_FALSE(ReadSetupRecord(record));
    ProtectSetupRecord(record, Json{{"installation_id", "x"}, {"id", std::string(32, 'a')}});
    // The field name is absent from the file's bytes, so the record is not stored as plain JSON.
    EXPECT_EQ(test::ReadAll(record).find("installation_id"), std::string::npos);
    // The second write replaces the whole record, and no ".new" file is left next to it.
    ProtectSetupRecord(record, Json{{"installation_id", "y"}});
    EXPECT_EQ((*ReadSetupRecord(record))["installation_id"], "y");
    EXPECT_FALSE(fs::exists(state / "maintenance.dpapi.new"));

    // Only an object is a record: other JSON that opens is damage.
    for (const Json& damaged : {Json::array({"x"}), Json("installation_id"), Json(nullptr), Json(7)}) {
        SCOPED_TRACE(damaged.dump());
        ProtectSetupRecord(record, damaged);
        try {
            ReadSetupRecord(record);
            ADD_FAILURE();
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), "Nieprawidlowy zapis stanu instalacji: maintenance.dpapi.");
        }
    }

    // A symbolic link to the real state folder is refused as a setup location.
    fs::create_symlink(state, root_ / "linked");
    try {
        InitializeSetupPrivate(root_ / "linked");
        ADD_FAILURE();
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Niedozwolone dowiazanie instalacji.");
    }
}

TEST(SetupRandom, HexOfTheAskedLength) {
    // The default gives 64 hex characters, and asking for 16 gives 32, two characters per byte.
    // Two calls differ, and only lower-case hex digits appear.
    EXPECT_EQ(GetSetupRandom().size(), 64u);
    EXPECT_EQ(GetSetupRandom(16).size(), 32u);
    EXPECT_NE(GetSetupRandom(), GetSetupRandom());
    EXPECT_EQ(GetSetupRandom().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ReleaseSummary, FromTheManifest) {
    Json manifest = test::MakeManifest();
    // The summary takes the version, channel, profile and school_office flag, and the KorvaneSRV
    // component's sha256.
    const Json summary = GetSetupReleaseSummary(manifest);
    EXPECT_EQ(summary, (Json{{"version", "0.9.8"}, {"channel", "stable"},
                             {"srv_sha256", manifest["components"]["KorvaneSRV"]["sha256"]},
                             {"school_office", true}, {"profile", "full"}}));
}

}  // namespace
}  // namespace korvane
