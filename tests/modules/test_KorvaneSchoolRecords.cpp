// The school server's identity in the certificate store and the two
// protected records of an installation: what is written comes back whole,
// the token never lies in the file as text, and a record that lacks a
// member is refused instead of being half used.
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/School/KorvaneServerIdentity.h"
#include "tests/support/Failure.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::Failure;

constexpr const char* kNoIdentity = "Brak prywatnej tozsamosci SRV.";
constexpr const char* kOtherIdentity = "Niezgodna tozsamosc SRV.";

class SchoolRecords : public test::TempFolderTest {
protected:
    // The engine gets a certificate store under the temp folder. The state folder is prepared with
    // InitializeSetupPrivate before any record is saved to it.
    void SetUp() override {
        TempFolderTest::SetUp();
        platform::Services services;
        services.certificates = platform::OpenCertificateStore(root_ / "certificates");
        engine = std::make_unique<KorvaneEngine>(timing, transport, platform::GetKnownFolders(), KorvaneEnginePaths{},
                                                 std::move(services));
        state = root_ / "bootstrap";
        InitializeSetupPrivate(state);
    }

    // Made on first use: an RSA 3072 key takes a while.
    KorvaneServerIdentity Identity() {
        // The identity is created once and reused, so every call in a test sees the same
        // certificate.
        if (!identity) identity = NewSetupIdentity(*engine, "192.168.1.20");
        return *identity;
    }

    // Every member is set so the round trip checks each one. The 64-character token can then be
    // searched for in the raw file.
    KorvanePendingInstallation Pending() {
        KorvanePendingInstallation pending;
        pending.identity = Identity();
        pending.lan = "192.168.1.20";
        pending.ports = {8787, 8788, 8790, 18161};
        pending.wgPublicKey = Base64Encode(std::string(32, 'k'));
        pending.token = SecretText::Copy(std::string(64, 'c'));
        pending.replace = 4;
        pending.components = {"KorvaneSRV", "KorvaneADM"};
        pending.schoolId = "7";
        pending.manifest = Json{{"version", "0.9.8"}, {"channel", "stable"}};
        return pending;
    }

    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    std::unique_ptr<KorvaneEngine> engine;
    fs::path state;
    std::optional<KorvaneServerIdentity> identity;
};

TEST_F(SchoolRecords, NewIdentityIsFoundAgainAndComparedByItsBytes) {
    const KorvaneServerIdentity created = Identity();
    // The installation id must be a lower-case version 4 UUID.
    EXPECT_TRUE(Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .Matches(created.installationId));
    const std::optional<Bytes> der = Base64Decode(created.certificate);
    ASSERT_TRUE(der);
    // The fingerprint is the SHA-256 hex of the certificate's DER bytes, decoded from the base64
    // text.
    EXPECT_EQ(created.fingerprint, Sha256Hex(std::string_view(reinterpret_cast<const char*>(der->data()), der->size())));
    EXPECT_EQ(GetSetupCertificate(*engine, created).der, *der);
    // A second identity is another certificate with another id.
    const KorvaneServerIdentity second = NewSetupIdentity(*engine, "192.168.1.20");
    EXPECT_NE(second.installationId, created.installationId);
    EXPECT_NE(second.thumbprint, created.thumbprint);

    struct Case {
        const char* name;
        std::function<void(KorvaneServerIdentity&)> change;
        std::string expected;
    } cases[] = {
        {"unchanged", [](KorvaneServerIdentity&) {}, "ok"},
        {"unknown thumbprint", [](KorvaneServerIdentity& i) { i.thumbprint = std::string(40, 'A'); }, kNoIdentity},
        {"another certificate's bytes", [&](KorvaneServerIdentity& i) { i.certificate = second.certificate; },
         kOtherIdentity},
        {"no saved bytes", [](KorvaneServerIdentity& i) { i.certificate = "%%"; }, kOtherIdentity},
    };
    for (const auto& c : cases) {
        KorvaneServerIdentity changed = created;
        c.change(changed);
        EXPECT_EQ(Failure([&] { GetSetupCertificate(*engine, changed); }), c.expected) << c.name;
    }
    // Past its five years the certificate is no identity any more.
    timing.SetWallTime({std::chrono::system_clock::now() + std::chrono::hours(24 * 366 * 6), {}});
    EXPECT_EQ(Failure([&] { GetSetupCertificate(*engine, created); }), kNoIdentity);
}

TEST_F(SchoolRecords, PendingInstallationComesBackWholeAndHidesTheToken) {
    EXPECT_FALSE(ReadSetupPendingInstallation(state));
    SaveSetupPendingInstallation(state, Pending());
    // The raw protected file does not contain the token as text.
    EXPECT_EQ(test::ReadAll(state / "pending-installation.dpapi").find(std::string(64, 'c')), std::string::npos);
    const auto read = ReadSetupPendingInstallation(state);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->identity.installationId, Identity().installationId);
    EXPECT_EQ(read->identity.certificate, Identity().certificate);
    EXPECT_EQ(read->lan, "192.168.1.20");
    EXPECT_EQ(read->ports.http, 8787);
    EXPECT_EQ(read->ports.tls, 8788);
    EXPECT_EQ(read->ports.live, 8790);
    EXPECT_EQ(read->ports.discovery, 18161);
    EXPECT_EQ(read->token.View(), std::string(64, 'c'));
    EXPECT_EQ(read->replace, 4);
    EXPECT_EQ(read->components, (std::vector<std::string>{"KorvaneSRV", "KorvaneADM"}));
    EXPECT_EQ(read->schoolId, "7");
    EXPECT_EQ(JsonString(read->manifest, "version"), "0.9.8");
    // The JSON the signed requests read carries the members they name.
    Json asJson = KorvanePendingToJson(*read).value;
    EXPECT_EQ(asJson["ports"]["tls"], 8788);
    EXPECT_EQ(asJson["identity"]["thumbprint"], Identity().thumbprint);
}

TEST_F(SchoolRecords, SchoolContextComesBackWholeAndIsReplacedWhole) {
    EXPECT_FALSE(ReadSetupSchoolContext(state));
    KorvaneSchoolContext context;
    context.bootstrap = Json{{"school_id", 7}, {"gateway_key", std::string(64, 'e')}};
    context.identity = Identity();
    context.wgPublicKey = Base64Encode(std::string(32, 'k'));
    context.token = SecretText::Copy(std::string(64, 'c'));
    context.tlsPort = 8788;
    context.root = root_ / "KORVANE";
    context.version = "0.9.8";
    context.manifest = Json{{"version", "0.9.8"}};
    SaveSetupSchoolContext(state, context);
    const std::string raw = test::ReadAll(state / "school.dpapi");
    // Neither the gateway key from the bootstrap nor the token appears in the raw file.
    EXPECT_EQ(raw.find(std::string(64, 'e')), std::string::npos);
    EXPECT_EQ(raw.find(std::string(64, 'c')), std::string::npos);

    context.completed = true;
    // The second save replaces the first whole: completed reads back true, the other members are
    // kept, and no .new file is left behind.
    SaveSetupSchoolContext(state, context);
    const auto read = ReadSetupSchoolContext(state);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->completed);
    EXPECT_EQ(read->bootstrap["school_id"], 7);
    EXPECT_EQ(read->identity.fingerprint, Identity().fingerprint);
    EXPECT_EQ(read->tlsPort, 8788);
    EXPECT_EQ(read->root, root_ / "KORVANE");
    EXPECT_EQ(read->token.View(), std::string(64, 'c'));
    EXPECT_FALSE(fs::exists(state / "school.dpapi.new"));
}

// A record without one of its members was not written by this installer:
// refused with the member named, never used half.
TEST_F(SchoolRecords, IncompleteRecordsAreRefused) {
    // Each case changes one member of a complete record and protects it again with
    // ProtectSetupRecord, so the reader sees a properly protected record with a single defect. The
    // failure names the innermost member that is missing or of the wrong type, for example
    // thumbprint rather than identity.
    const Json full = KorvanePendingToJson(Pending()).value;
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string expected;
    } cases[] = {
        {"whole", [](Json&) {}, "ok"},
        {"school id as a number", [](Json& r) { r["school_id"] = 7; }, "ok"},
        {"no identity", [](Json& r) { r.erase("identity"); }, "Niepelny zapis instalacji: brak identity."},
        {"identity without thumbprint", [](Json& r) { r["identity"].erase("thumbprint"); },
         "Niepelny zapis instalacji: brak thumbprint."},
        {"no token", [](Json& r) { r.erase("token"); }, "Niepelny zapis instalacji: brak token."},
        {"token not text", [](Json& r) { r["token"] = 5; }, "Niepelny zapis instalacji: brak token."},
        {"port as text", [](Json& r) { r["ports"]["tls"] = "8788"; }, "Niepelny zapis instalacji: brak tls."},
        {"port out of range", [](Json& r) { r["ports"]["live"] = 70000; }, "Niepelny zapis instalacji: brak live."},
        {"components not a list", [](Json& r) { r["components"] = "KorvaneSRV"; },
         "Niepelny zapis instalacji: brak components."},
        {"no manifest", [](Json& r) { r.erase("manifest"); }, "Niepelny zapis instalacji: brak manifest."},
    };
    for (const auto& c : cases) {
        Json record = full;
        c.change(record);
        ProtectSetupRecord(state / "pending-installation.dpapi", record);
        EXPECT_EQ(Failure([&] { ReadSetupPendingInstallation(state); }), c.expected) << c.name;
    }
    // Text that is not a protected record must make reading fail; the exact message is not fixed.
    test::WriteAll(state / "school.dpapi", "not protected");
    EXPECT_NE(Failure([&] { ReadSetupSchoolContext(state); }), "ok");
}

}  // namespace
}  // namespace korvane
