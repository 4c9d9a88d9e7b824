/*
 * Tests a central server end to end over loopback sockets: a download area, the installer API, a
 * relay to school servers by server id, and a tunnel health check, with faults switched at run
 * time through a plain-HTTP admin port. SetUp writes a temporary download folder, starts a real
 * school server with the shared test certificates, and registers it in the model under two ids. It
 * then wraps that model in an InstallerApi and starts the CentralServer on it, sharing the
 * fixture's FaultBoard and Journal. Each test talks to the running server through the request
 * helpers and reads the fault board and journal directly where needed.
 */
#include "tools/central/CentralServer.h"

#include "tools/school-server/SchoolServer.h"

#include "common/Guid.h"
#include "common/Sha256.h"
#include "platform/Files.h"
#include "platform/Random.h"
#include "tests/tools/ToolsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <thread>

namespace korvane::central {
namespace {

namespace fs = std::filesystem;
using test::CentralRequest;
using test::PlainRequest;
using test::SharedPki;

class CentralServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh GUID-named folder per test keeps concurrent runs from sharing or removing each
        // other's files.
        downloads_ = fs::temp_directory_path() / ("korvane-central-test-" + NewGuid().Hex32());
        fs::create_directories(downloads_ / "releases/0.9.8/KorvaneTCR");
        // Larger than a few transfer blocks and not a multiple of them.
        package_.resize(3 * 65536 + 4099);
        // Random bytes mean only an exact byte-for-byte transfer reproduces the SHA-256 that the
        // download test compares.
        platform::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(package_.data()), package_.size()));
        platform::WriteFileAtomic(downloads_ / "releases/0.9.8/KorvaneTCR/KorvaneTCR-0.9.8-win32.zip", package_);
        // A small second file, used below as a target for status faults that must not touch the
        // package.
        platform::WriteFileAtomic(downloads_ / "stable.json", R"({"schema":1,"channel":"stable","version":"0.9.8"})");
        // A school server behind the relay: registered once with its own
        // certificate and once (another id) with a certificate of another key.
        srv::SrvConfig config;
        config.bind = "127.0.0.1";
        config.certificateFile = SharedPki().dir / "school.pem";
        config.privateKeyFile = SharedPki().dir / "school.key";
        config.databaseCheck = false;
        config.startupMilliseconds = 0;
        // Server id 1000 matches installation "a" below, and the relay test compares the relayed
        // answer with the identity built from these same values.
        school_ = std::make_unique<srv::SchoolServer>(config, srv::SrvIdentity{1000, "1", "0.9.8", "", ""});
        school_->Start();
        // The port is read only after Start. Both installations share this endpoint, so only the
        // registered certificate tells ids 1000 and 1001 apart.
        const auto endpoint = "https://127.0.0.1:" + std::to_string(school_->TlsPort());
        auto data = Json::parse(R"({"schools": [{"school_id": 1, "name": "Szkoła", "rspo": "1",
            "key": "AAAAABBBBBCCCCCDDDDDEEEEE", "admin_email": "a@b.pl", "installer_pin": "1"}]})");
        data["schools"][0]["installations"] = Json::array(
            {{{"installation_id", "a"}, {"server_id", 1000}, {"status", "complete"}, {"aktywny", 1},
              {"lan_endpoint", endpoint}, {"certificate", SharedPki().CertificateBase64("school")}},
             {{"installation_id", "b"}, {"server_id", 1001}, {"status", "complete"}, {"aktywny", 1},
              {"lan_endpoint", endpoint}, {"certificate", SharedPki().CertificateBase64("school-other")}}});
        // The clock handed to the API is fixed at 0.
        api_ = std::make_unique<InstallerApi>(ModelFromJson(data), DownloadArea(downloads_), [] { return 0; });
        CentralOptions options;
        // Port 0 on every listener lets the system choose free ports; the tests read them back
        // through HttpsPort, AdminPort and HealthPort.
        options.https = {"127.0.0.1", 0};
        options.admin = {"127.0.0.1", 0};
        options.health = Endpoint{"127.0.0.1", 0};
        options.certificate = SharedPki().chain();
        options.privateKey = SharedPki().key();
        // The fault board and journal are fixture members passed by reference, declared before
        // server_ so they outlive it. This is how tests can clear faults and read entries without
        // going through the server.
        server_ = std::make_unique<CentralServer>(*api_, faults_, journal_, options);
        server_->Start();
    }
    void TearDown() override {
        // The central server, which relays to the school server, is stopped before the school
        // server goes.
        server_.reset();
        school_.reset();
        fs::remove_all(downloads_);
    }

    test::HttpAnswer Get(const std::string& path) { return CentralRequest(server_->HttpsPort(), path); }
    // Posts a fault spec to the admin port; a non-200 reply is reported as a failure with the
    // server's body.
    void Fault(const std::string& json) {
        const auto answer = PlainRequest("http://127.0.0.1:" + std::to_string(server_->AdminPort()) + "/admin/fault",
                                         &json);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    fs::path downloads_;
    std::string package_;
    FaultBoard faults_;
    Journal journal_;
    std::unique_ptr<InstallerApi> api_;
    std::unique_ptr<CentralServer> server_;
    std::unique_ptr<srv::SchoolServer> school_;
};

TEST_F(CentralServerTest, DownloadAreaServesTheExactBytesWithTheirSize) {
    auto answer = Get("/downloads/releases/0.9.8/KorvaneTCR/KorvaneTCR-0.9.8-win32.zip");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-length"], std::to_string(package_.size()));
    EXPECT_EQ(Sha256Hex(answer.body), Sha256Hex(package_));

    // Paths that climb out with "..", name a folder, name a missing file, or hold an empty segment
    // all get 404.
    for (const char* path : {"/downloads/releases/0.9.8/../../stable.json", "/downloads/releases/0.9.8",
                             "/downloads/missing.json", "/downloads/releases//0.9.8/KorvaneTCR"}) {
        EXPECT_EQ(Get(path).status, 404) << path;
    }
}

TEST_F(CentralServerTest, DownloadFaultsAreServedAsSwitched) {
    const std::string path = "releases/0.9.8/KorvaneTCR/KorvaneTCR-0.9.8-win32.zip";
    // With count 1 the fault applies to one request: the body has the whole package plus one byte.
    Fault(R"({"target": "download", "match": ")" + path + R"(", "kind": "extra_byte", "count": 1})");
    auto answer = Get("/downloads/" + path);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.body.size(), package_.size() + 1);
    EXPECT_EQ(answer.body.substr(0, package_.size()), package_);

    Fault(R"({"target": "download", "match": ")" + path + R"(", "kind": "truncate", "count": 1})");
    answer = Get("/downloads/" + path);
    // A truncated body is one byte short of the declared length, so the client reports the
    // transfer as not ok.
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body.size(), package_.size() - 1);

    // A fault without a count stays in force: both requests below get 404 until the board is
    // cleared.
    Fault(R"({"target": "download", "match": "stable.json", "status": 404})");
    EXPECT_EQ(Get("/downloads/stable.json").status, 404);
    EXPECT_EQ(Get("/downloads/stable.json").status, 404);
    ASSERT_EQ(PlainRequest("http://127.0.0.1:" + std::to_string(server_->AdminPort()) + "/admin/faults").status, 200);
    faults_.Clear();

    // A glob match with count 2 fails exactly two downloads; the third gets the real file.
    Fault(R"({"target": "download", "match": "releases/*", "status": 503, "count": 2})");
    EXPECT_EQ(Get("/downloads/" + path).status, 503);
    EXPECT_EQ(Get("/downloads/" + path).status, 503);
    EXPECT_EQ(Get("/downloads/" + path).status, 200);

    // The retry_after value is sent back as the Retry-After header.
    Fault(R"({"target": "download", "match": "stable.json", "status": 503, "retry_after": "120", "count": 1})");
    answer = Get("/downloads/stable.json");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.headers["retry-after"], "120");
}

TEST_F(CentralServerTest, ApiAnswersOverHttpsWithSwitchedFaultsAndJournalsTheRequests) {
    const std::string resolve = R"({"action":"resolve","code":"aaaaa-bbbbb-ccccc-ddddd-eeeee"})";
    // The resolve code is the school key in lower case with dashes, and the school's installations
    // are complete, so the API answers in components mode.
    auto answer = CentralRequest(server_->HttpsPort(), "/installer_api.php", &resolve);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(TryParseJson(answer.body).value()["installation_mode"], "components");

    // An API fault matches on the action and puts the chosen status and code into the JSON body.
    Fault(R"({"target": "api", "match": "resolve", "status": 404, "code": "INSTALL_SESSION", "count": 1})");
    answer = CentralRequest(server_->HttpsPort(), "/installer_api.php", &resolve);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(TryParseJson(answer.body).value()["code"], "INSTALL_SESSION");

    // lose_reply drops the answer, so the client sees a failed exchange instead of a status.
    Fault(R"({"target": "api", "match": "resolve", "kind": "lose_reply", "count": 1})");
    answer = CentralRequest(server_->HttpsPort(), "/installer_api.php", &resolve);
    EXPECT_FALSE(answer.ok);

    // The journal kept what was sent, secrets only as hashes.
    const std::string inspect = R"({"action":"inspect","code":"AAAAABBBBBCCCCCDDDDDEEEEE",)"
                                R"("auth":{"mode":"first","email":"a@b.pl","pin":"1"}})";
    answer = CentralRequest(server_->HttpsPort(), "/installer_api.php", &inspect);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The lost reply's entry may be written after this answer: look for the
    // inspection itself rather than at the last line.
    const auto entries = journal_.Entries();
    // The search runs from the newest entry back and accepts only object bodies whose action is
    // inspect.
    const auto found = std::find_if(entries.rbegin(), entries.rend(), [](const Json& entry) {
        return entry.is_object() && entry.contains("body") && entry["body"].is_object() &&
               JsonString(entry["body"], "action") == "inspect";
    });
    ASSERT_NE(found, entries.rend());
    EXPECT_EQ((*found)["path"], "/installer_api.php");
    // The PIN is journalled as "sha256:" plus its hex digest, while the e-mail stays as sent.
    EXPECT_EQ((*found)["body"]["auth"]["pin"], "sha256:" + Sha256Hex("1"));
    EXPECT_EQ((*found)["body"]["auth"]["email"], "a@b.pl");
}

TEST_F(CentralServerTest, RelayPassesTheSchoolServersAnswerOnlyFromTheRegisteredKey) {
    // Waits at most 50 × 50 ms = 2.5 s for the school server to report Ready before relaying to
    // it.
    for (int wait = 0; wait < 50 && !school_->Ready(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The relay maps /native/<server_id>/… to the lan_endpoint registered for that id.
    auto answer = Get("/native/1000/api/v1/installer/identity");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(TryParseJson(answer.body).value(),
              srv::IdentityJson(srv::SrvIdentity{1000, "1", "0.9.8", "", ""}));
    // The same server presenting a key other than the registered one is not reached.
    answer = Get("/native/1001/api/v1/installer/identity");
    // Id 1001 is registered with a certificate of another key, so the TLS peer does not match it
    // and the relay answers 503 SRV_UNAVAILABLE. An id that is not registered at all gets 404.
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(TryParseJson(answer.body).value()["code"], "SRV_UNAVAILABLE");
    EXPECT_EQ(Get("/native/999/api/v1/installer/identity").status, 404);
}

TEST_F(CentralServerTest, TunnelHealthEchoesTheNonce) {
    // Health is served on its own plain-HTTP port, separate from HTTPS and admin.
    const std::string base = "http://127.0.0.1:" + std::to_string(server_->HealthPort()) + "/tunnel/health?nonce=";
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    auto answer = PlainRequest(base + nonce);
    ASSERT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(TryParseJson(answer.body).value(),
              Json({{"ok", true}, {"service", "korvane-wg-health-v1"}, {"nonce", nonce}}));
    // A nonce that is not 32 hex characters is refused with 400.
    EXPECT_EQ(PlainRequest(base + "XYZ").status, 400);

    Fault(R"({"target": "health", "kind": "wrong_echo", "count": 1})");
    // The wrong_echo fault answers with a nonce other than the one sent.
    EXPECT_NE(TryParseJson(PlainRequest(base + nonce).body).value()["nonce"], nonce);
}

}  // namespace
}  // namespace korvane::central
