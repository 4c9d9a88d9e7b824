/*
 * Exercises InstallerApi::Handle directly with JSON requests, with no network, against a model of
 * one demo school and a temporary download area. The area holds the same manifest three times: the
 * stable channel, the release folder, and a by-server file named after the SRV hash. The fixture's
 * clock lambda reads now_, so a test moves time by changing that member between calls. Helpers
 * build requests signed with the shared test keys: a redeem proof over an install statement, a
 * resume proof over installation and timestamp, and a maintenance request carrying a second proof.
 * Redeem has to succeed before resume, complete, identity, activate or maintenance, and
 * registrations persist only inside one api_ instance, so each test follows that order.
 */
#include "tools/central/InstallerApi.h"

#include "platform/Random.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "tests/tools/ToolsTestSupport.h"
#include "tools/central/SignedMessages.h"

#include <gtest/gtest.h>

namespace korvane::central {
namespace {

namespace fs = std::filesystem;
using test::SharedPki;
using test::SignStatement;

// The school's key from SchoolData with its dashes removed; resolve and inspect accept either
// form, and lower case too.
constexpr const char* kKey = "KORVANEDEMOSZKOLA2025ABCD";
constexpr const char* kInstallation = "0f7c1c8e-8a49-4b8e-9b1a-1d2f3e4a5b6c";
// 64-character strings stand where a token and a SHA-256 hex digest go; kSrvSha is also the SRV
// component hash in every manifest.
const std::string kToken(64, 'a');
const std::string kSrvSha(64, 'b');
// The WireGuard public key sent at redeem; it goes into both the request and the signed install
// statement.
constexpr const char* kWgKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// One school with no installations, so it starts in first_install mode. It has one active and one
// inactive teacher. vps_contracts maps a contract name to its SHA-256, which the compatibility
// check compares against.
Json SchoolData() {
    return Json::parse(R"({
      "vps": {"public_key": "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=", "endpoint": "10.77.0.1:51820"},
      "vps_contracts": {"vps-demo.1": ")" + Sha256Hex("vps-demo.1") + R"("},
      "schools": [{
        "school_id": 2025, "name": "Szkoła Podstawowa nr 7", "rspo": "123456",
        "key": "KORVA-NEDEM-OSZKO-LA202-5ABCD", "recovery_codes": [],
        "admin_email": "Sekretariat@demo.korvane.pl", "installer_pin": "482913",
        "school_password": "Szkola-Demo-2025", "service_password": "QXV-Serwis-2025",
        "teachers": [{"login": "nauczyciel.demo", "password": "Lekcja-2025", "active": true},
                     {"login": "odszedl", "password": "x", "active": false}],
        "installations": []
      }]})");
}

// The SRV file path follows the version; for "0.9.8" it is
// releases/0.9.8/KorvaneSRV/KorvaneSRV-0.9.8-win32.zip. Build 3 and the vps_compatibility contract
// are what compatibility requests are checked against.
Json Manifest(const std::string& version) {
    return Json{{"schema", 1}, {"channel", "stable"}, {"version", version},
                {"components",
                 {{"KorvaneSRV", {{"file", "releases/" + version + "/KorvaneSRV/KorvaneSRV-" + version + "-win32.zip"},
                                  {"sha256", kSrvSha}, {"size", 10}, {"build", 3}}},
                  {"KorvaneBRD", {{"file", "x"}, {"sha256", std::string(64, 'c')}, {"size", 1}, {"build", 3}}},
                  {"KorvaneSETUP", {{"file", "y"}, {"sha256", std::string(64, 'd')}, {"size", 1}, {"build", 3}}}}},
                {"vps_compatibility", {{"protocol", 1}, {"contract", "vps-demo.1"}, {"sha256", Sha256Hex("vps-demo.1")}}}};
}

class InstallerApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_ = fs::temp_directory_path() / ("korvane-api-test-" + NewGuid().Hex32());
        // The by-server folder holds manifests named after an SRV hash, so the API can find a
        // release from a reported srv_sha256.
        fs::create_directories(downloads_ / "releases/0.9.8/by-server");
        platform::WriteFileAtomic(downloads_ / "stable.json", WriteJson(Manifest("0.9.8")));
        platform::WriteFileAtomic(downloads_ / "releases/0.9.8/release.json", WriteJson(Manifest("0.9.8")));
        platform::WriteFileAtomic(downloads_ / ("releases/0.9.8/by-server/" + kSrvSha + ".json"),
                                  WriteJson(Manifest("0.9.8")));
        // The lambda captures this and reads now_ on each call, so later changes to now_ reach the
        // API.
        api_ = std::make_unique<InstallerApi>(ModelFromJson(SchoolData()), DownloadArea(downloads_),
                                              [this] { return now_; });
    }
    void TearDown() override { fs::remove_all(downloads_); }

    // The default e-mail differs from the stored one in case and has a trailing space. inspect
    // still accepts it, so the comparison ignores both.
    Json Auth(const char* email = "sekretariat@demo.korvane.pl ", const char* pin = "482913") {
        return Json{{"mode", "first"}, {"email", email}, {"pin", pin}};
    }

    // The proof is signed with keyFile, which may differ from the certificate's key to make a
    // forged proof. The statement carries the certificate's fingerprint, or an empty one when the
    // certificate does not parse.
    Json RedeemRequest(const std::string& keyFile, const std::string& certificate,
                       const std::string& installation = kInstallation) {
        const auto parsed = ParseSchoolCertificate(certificate);
        const std::string lan = "https://10.77.0.2:8788";
        const auto statement =
            InstallStatement(kKey, installation, 8787, lan, parsed ? parsed->fingerprint : "", kWgKey, kToken, 0);
        return Json{{"action", "redeem"}, {"code", "korva-nedem-oszko-la202-5abcd"}, {"auth", Auth()},
                    {"installation_id", installation}, {"target_port", 8787}, {"lan_endpoint", lan},
                    {"certificate", certificate}, {"proof", SignStatement(SharedPki().dir / keyFile, statement)},
                    {"wg_public_key", kWgKey}, {"bootstrap_token", kToken}};
    }

    // Signs a resume statement over the installation id and timestamp; a timestamp more than 300 s
    // old is refused as expired.
    Json Signed(const char* action, std::int64_t timestamp, const char* keyFile = "school.key") {
        return Json{{"action", action}, {"installation_id", kInstallation}, {"bootstrap_token", kToken},
                    {"timestamp", timestamp},
                    {"proof", SignStatement(SharedPki().dir / keyFile, ResumeStatement(kInstallation, timestamp))}};
    }

    // Both proofs use now_ as it is when the request is built, so a test must advance the clock
    // before calling this.
    Json Maintenance(const std::string& id, const char* phase) {
        auto request = Signed("maintenance", now_);
        request["maintenance_id"] = id;
        request["maintenance_phase"] = phase;
        request["maintenance_proof"] =
            SignStatement(SharedPki().dir / "school.key", MaintenanceStatement(kInstallation, now_, id, phase));
        return request;
    }

    std::int64_t now_ = 1767225600;
    fs::path downloads_;
    std::unique_ptr<InstallerApi> api_;
};

TEST_F(InstallerApiTest, ResolveAndInspectTheDemoSchool) {
    // Spaces, dashes and lower case in the code still resolve; before any redeem the mode is
    // first_install.
    const auto resolved = api_->Handle({{"action", "resolve"}, {"code", "korva nedem-oszko la202-5abcd"}});
    ASSERT_EQ(resolved.status, 200) << WriteJson(resolved.body);
    EXPECT_EQ(resolved.body["authentication_mode"], "first");
    EXPECT_EQ(resolved.body["installation_mode"], "first_install");

    const auto inspected = api_->Handle({{"action", "inspect"}, {"code", kKey}, {"auth", Auth()}});
    ASSERT_EQ(inspected.status, 200) << WriteJson(inspected.body);
    EXPECT_EQ(inspected.body["ok"], true);
    EXPECT_EQ(inspected.body["credential_kind"], "application_key");
    EXPECT_EQ(inspected.body["installation_mode"], "first_install");
    EXPECT_EQ(inspected.body["school_name"], "Szkoła Podstawowa nr 7");
    EXPECT_EQ(inspected.body["rspo"], "123456");
    EXPECT_EQ(inspected.body["servers"], Json::array());
    EXPECT_EQ(inspected.body["release"]["version"], "0.9.8");
    EXPECT_EQ(inspected.body["release"]["srv_sha256"], kSrvSha);

    // A code matching no school gets INSTALL_CODE_INVALID.
    EXPECT_EQ(api_->Handle({{"action", "resolve"}, {"code", "ZZZZZZZZZZZZZZZZZZZZZZZZZ"}}).body["code"],
              "INSTALL_CODE_INVALID");
}

TEST_F(InstallerApiTest, CredentialRefusalsCarryTheirCodes) {
    const struct {
        const char* name;
        Json auth;
        int status;
        const char* code;
    } cases[] = {
        {"no auth", nullptr, 401, "INSTALL_AUTH_REQUIRED"},
        {"empty pin", Auth("sekretariat@demo.korvane.pl", ""), 401, "INSTALL_AUTH_REQUIRED"},
        {"wrong pin", Auth("sekretariat@demo.korvane.pl", "000000"), 403, "INSTALL_AUTH_INVALID"},
        {"wrong e-mail", Auth("inny@demo.korvane.pl"), 403, "INSTALL_AUTH_INVALID"},
        {"teacher without password", {{"mode", "teacher"}, {"login", "nauczyciel.demo"}, {"password", ""}}, 401,
         "INSTALL_TEACHER_AUTH_REQUIRED"},
        {"teacher wrong password", {{"mode", "teacher"}, {"login", "nauczyciel.demo"}, {"password", "x"}}, 403,
         "INSTALL_TEACHER_AUTH_INVALID"},
        {"inactive teacher", {{"mode", "teacher"}, {"login", "odszedl"}, {"password", "x"}}, 403,
         "INSTALL_TEACHER_AUTH_INVALID"},
        {"upgrade without password",
         {{"mode", "teacher"}, {"login", "nauczyciel.demo"}, {"password", "Lekcja-2025"},
          {"school_upgrade", {{"rspo", "123456"}, {"password", ""}}}},
         401, "INSTALL_UPGRADE_AUTH_REQUIRED"},
        {"upgrade with another school's RSPO",
         {{"mode", "teacher"}, {"login", "nauczyciel.demo"}, {"password", "Lekcja-2025"},
          {"school_upgrade", {{"rspo", "654321"}, {"password", "Szkola-Demo-2025"}}}},
         403, "INSTALL_UPGRADE_AUTH_INVALID"},
    };
    // A null auth in the table means the request carries no auth member at all.
    for (const auto& c : cases) {
        Json request{{"action", "inspect"}, {"code", kKey}};
        if (!c.auth.is_null()) request["auth"] = c.auth;
        const auto reply = api_->Handle(request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body["ok"], false) << c.name;
        EXPECT_EQ(reply.body["code"], c.code) << c.name;
    }
    // The upgrade passes with the school's service_password and its own RSPO. The table's refused
    // upgrade used the school_password and another RSPO.
    const auto upgrade = api_->Handle(
        {{"action", "inspect"}, {"code", kKey},
         {"auth", {{"mode", "teacher"}, {"login", "nauczyciel.demo"}, {"password", "Lekcja-2025"},
                   {"school_upgrade", {{"rspo", "123456"}, {"password", "QXV-Serwis-2025"}}}}}});
    EXPECT_EQ(upgrade.body["upgrade_authorized"], true);
}

TEST_F(InstallerApiTest, RegistrationRefusesAnotherKeyAndResumesTheSameSession) {
    const auto& pki = SharedPki();
    const auto certificate = pki.CertificateBase64("school");
    // A proof made with another key than the certificate's is refused, and nothing is registered.
    const auto forged = api_->Handle(RedeemRequest("school-other.key", certificate));
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(forged.body["code"], "INSTALL_PROOF_INVALID");
    EXPECT_EQ(api_->Handle(Signed("resume", now_)).body["code"], "INSTALL_SESSION");

    const auto redeemed = api_->Handle(RedeemRequest("school.key", certificate));
    ASSERT_EQ(redeemed.status, 200) << WriteJson(redeemed.body);
    const auto& bootstrap = redeemed.body;
    EXPECT_EQ(bootstrap["installation_id"], kInstallation);
    EXPECT_EQ(bootstrap["srv_identity_sha256"], ParseSchoolCertificate(certificate)->fingerprint);
    EXPECT_EQ(bootstrap["srv_port"], 8787);
    EXPECT_EQ(bootstrap["wireguard"]["address"], "10.50.1.1");
    EXPECT_EQ(bootstrap["wireguard"]["allowed_ips"], "10.50.0.1/32");
    EXPECT_EQ(bootstrap["wireguard"]["keepalive"], 25);
    EXPECT_EQ(bootstrap["gateway_key"].get<std::string>().size(), 64u);
    EXPECT_EQ(bootstrap["status"], "registered");

    // The same registration sent again (its reply was lost) gets the same bootstrap.
    EXPECT_EQ(api_->Handle(RedeemRequest("school.key", certificate)).body, bootstrap);
    EXPECT_EQ(api_->Handle({{"action", "inspect"}, {"code", kKey}, {"auth", Auth()}}).body["installation_mode"],
              "resume");

    EXPECT_EQ(api_->Handle(Signed("resume", now_, "school-other.key")).body["code"], "INSTALL_PROOF_INVALID");
    // 301 s old is one second past the 300 s proof window.
    EXPECT_EQ(api_->Handle(Signed("resume", now_ - 301)).body["code"], "INSTALL_PROOF_EXPIRED");
    const auto resumed = api_->Handle(Signed("resume", now_));
    ASSERT_EQ(resumed.status, 200) << WriteJson(resumed.body);
    EXPECT_EQ(resumed.body["server_id"], bootstrap["server_id"]);

    // A release confirmation must be signed by the same key.
    auto withRelease = Signed("resume", now_);
    withRelease["release"] = {{"version", "0.9.8"}, {"channel", "stable"}, {"srv_sha256", kSrvSha}};
    withRelease["release_proof"] =
        SignStatement(pki.dir / "school-other.key", ReleaseStatement(kInstallation, now_, "0.9.8", kSrvSha));
    EXPECT_EQ(api_->Handle(withRelease).body["code"], "INSTALL_PROOF_INVALID");
    withRelease["release_proof"] =
        SignStatement(pki.dir / "school.key", ReleaseStatement(kInstallation, now_, "0.9.8", kSrvSha));
    EXPECT_EQ(api_->Handle(withRelease).body["release"]["srv_sha256"], kSrvSha);

    const auto serverId = bootstrap["server_id"].get<std::int64_t>();
    // complete checks the bootstrap token; "x" is refused, and the real token moves the status to
    // complete.
    EXPECT_EQ(api_->Handle({{"action", "complete"}, {"installation_id", kInstallation}, {"bootstrap_token", "x"}})
                  .body["code"],
              "INSTALL_TOKEN_INVALID");
    EXPECT_EQ(api_->Handle({{"action", "complete"}, {"installation_id", kInstallation}, {"bootstrap_token", kToken}})
                  .status,
              200);
    EXPECT_EQ(api_->Handle(Signed("resume", now_)).body["status"], "complete");
    const auto inspected = api_->Handle({{"action", "inspect"}, {"code", kKey}, {"auth", Auth()}});
    // Once complete, inspect reports components mode and lists the server as active.
    EXPECT_EQ(inspected.body["installation_mode"], "components");
    EXPECT_EQ(inspected.body["servers"], Json::array({{{"id", serverId}, {"aktywny", 1}}}));

    // identity returns what redeem stored: the certificate, the school's RSPO and the LAN
    // endpoint.
    const auto identity = api_->Handle({{"action", "identity"}, {"server_id", serverId}});
    EXPECT_EQ(identity.body["certificate"], certificate);
    EXPECT_EQ(identity.body["rspo"], "123456");
    EXPECT_EQ(identity.body["lan_endpoint"], "https://10.77.0.2:8788");
    // activate accepts only the gateway_key handed out in the bootstrap; any other key gets
    // INSTALL_GATEWAY_KEY.
    EXPECT_EQ(api_->Handle({{"action", "activate"}, {"server_id", serverId}, {"key", bootstrap["gateway_key"]}}).status,
              200);
    EXPECT_EQ(api_->Handle({{"action", "activate"}, {"server_id", serverId}, {"key", std::string(64, '0')}})
                  .body["code"],
              "INSTALL_GATEWAY_KEY");
    // A second server for the same school needs the explicit replacement.
    const auto second =
        api_->Handle(RedeemRequest("school.key", certificate, "1f7c1c8e-8a49-4b8e-9b1a-1d2f3e4a5b6c"));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body["code"], "INSTALL_SERVER_EXISTS");
}

TEST_F(InstallerApiTest, MaintenanceLeaseBeginsRenewsEndsAndLapses) {
    ASSERT_EQ(api_->Handle(RedeemRequest("school.key", SharedPki().CertificateBase64("school"))).status, 200);
    const std::string lease(32, 'e');
    const struct {
        const char* phase;
        std::int64_t advance;
        int status;
        Json active;
        const char* code;
    } steps[] = {
        {"renew", 0, 404, nullptr, "INSTALL_MAINTENANCE_ID"},
        {"begin", 0, 200, true, ""},
        {"renew", 200, 200, true, ""},
        {"end", 10, 200, false, ""},
        {"renew", 0, 409, nullptr, "INSTALL_MAINTENANCE_ENDED"},
    };
    // Steps run in order against one lease, sharing state. A renew before begin is unknown (404).
    // Begin and a renew 200 s later keep it active. End 10 s later clears it, and a renew after
    // end gets 409.
    for (const auto& step : steps) {
        // The clock moves before the request is built, so each proof is signed with the new time
        // and stays fresh.
        now_ += step.advance;
        const auto reply = api_->Handle(Maintenance(lease, step.phase));
        EXPECT_EQ(reply.status, step.status) << step.phase << " " << WriteJson(reply.body);
        if (step.status == 200) {
            EXPECT_EQ(reply.body["maintenance_id"], lease);
            EXPECT_EQ(reply.body["maintenance_active"], step.active);
        } else {
            EXPECT_EQ(reply.body["code"], step.code);
        }
    }
    // Without renewals a lease lapses after five minutes.
    const std::string other(32, 'f');
    ASSERT_EQ(api_->Handle(Maintenance(other, "begin")).status, 200);
    // With no renewal, 301 s after begin the lease has lapsed and reports ended, the same as an
    // explicit end.
    now_ += 301;
    EXPECT_EQ(api_->Handle(Maintenance(other, "renew")).body["code"], "INSTALL_MAINTENANCE_ENDED");
}

TEST_F(InstallerApiTest, CompatibilityEchoesTheRequestAndNamesWhatIsNotReady) {
    Json request{{"action", "compatibility"}, {"version", "0.9.8"}, {"srv_sha256", kSrvSha},
                 {"component", "KorvaneSRV"}, {"artifact_sha256", kSrvSha}, {"build", 3},
                 {"contract", "vps-demo.1"}, {"contract_sha256", Sha256Hex("vps-demo.1")},
                 {"nonce", "0123456789abcdef0123456789abcdef"}};
    // Every field of the request is echoed back, including the nonce, so the caller can match the
    // reply to its question.
    const auto reply = api_->Handle(request);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["compatible"], true);
    EXPECT_EQ(reply.body["protocol"], 1);
    for (const char* member : {"version", "srv_sha256", "component", "artifact_sha256", "build", "contract",
                               "contract_sha256", "nonce"}) {
        EXPECT_EQ(reply.body[member], request[member]) << member;
    }
    auto otherBuild = request;
    otherBuild["build"] = 4;
    // A different build gives a normal answer with compatible false, not an error code.
    EXPECT_EQ(api_->Handle(otherBuild).body["compatible"], false);
    auto unknownRelease = request;
    unknownRelease["version"] = "0.9.9";
    // An unknown version and a contract hash not in vps_contracts each get their own not-ready
    // code.
    EXPECT_EQ(api_->Handle(unknownRelease).body["code"], "VPS_RELEASE_NOT_READY");
    auto unknownContract = request;
    unknownContract["contract_sha256"] = std::string(64, '0');
    EXPECT_EQ(api_->Handle(unknownContract).body["code"], "VPS_CONTRACT_NOT_READY");
}

}  // namespace
}  // namespace korvane::central
