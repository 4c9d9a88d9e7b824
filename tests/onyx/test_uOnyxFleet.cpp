// The fleet connection and requests against the reference school server's
// fleet API on loopback (pinned HTTPS), with the central platform's identity
// answer given by the test.
#include "common/Encoding.h"
#include "common/Sha256.h"
#include "onyx/uOnyxFleet.h"
#include "onyx/uSchoolInstallation.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/support/TempRoot.h"
#include "tools/school-server/OnyxFleet.h"
#include "tools/school-server/SchoolServer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace korvane::onyx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A self-signed certificate (DER) with a key of the given kind.
std::vector<std::uint8_t> MakeCertificate(const char* algorithm, int bits) {
    // RSA keys get the requested size. Any other algorithm name yields a P-256 EC key, and bits is
    // then ignored.
    EVP_PKEY* key = std::string(algorithm) == "RSA" ? EVP_RSA_gen(static_cast<unsigned>(bits))
                                                    : EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // X.509 versions are counted from zero, so 2 here makes a v3 certificate.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // The validity window runs from one hour before now to one day after, so the certificate is
    // already valid when it is read.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_sign(certificate, key, EVP_sha256());
    // With a null output pointer, i2d_X509 allocates the DER buffer itself. The bytes are copied
    // out and the buffer is released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return bytes;
}

// Turns either outcome of ReadSrvPublicKey into one comparable string: "ok " plus the size of the
// returned key, or the SetupError text.
std::string KeyFailure(const std::vector<std::uint8_t>& der) {
    try {
        return "ok " + std::to_string(ReadSrvPublicKey(der).size());
    } catch (const SetupError& error) {
        return error.what();
    }
}

// A 2048-bit RSA key is accepted with a 512-element result. A 1024-bit RSA key fails as a bad key,
// and an EC key fails as not RSA. Bytes that are not a certificate fail as a bad certificate, and
// so does a valid certificate followed by one extra byte.
TEST(SrvPublicKey, KeyRules) {
    EXPECT_EQ(KeyFailure(MakeCertificate("RSA", 2048)), "ok 512");
    EXPECT_EQ(KeyFailure(MakeCertificate("RSA", 1024)), "Nieprawidłowy klucz szkolnego SRV.");
    EXPECT_EQ(KeyFailure(MakeCertificate("EC", 256)), "Nieprawidłowy klucz RSA szkolnego SRV.");
    EXPECT_EQ(KeyFailure({1, 2, 3}), "Nieprawidłowy certyfikat szkolnego SRV.");
    std::vector<std::uint8_t> trailing = MakeCertificate("RSA", 2048);
    trailing.push_back(0);
    EXPECT_EQ(KeyFailure(trailing), "Nieprawidłowy certyfikat szkolnego SRV.");
}

// Numbers from "devices" come first, then numbers parsed from "observed_devices" names, with
// duplicates kept. A revoked device still reserves its number. The number 120, the text "4",
// "Onyx-100" and a name without the prefix are skipped, and the prefix matches in any letter case.
// Input that is not an object gives an empty list.
TEST(ReservedNumbers, DevicesThenObserved) {
    const Json fleet = Json::parse(R"({"devices":[{"number":1},{"number":2,"revoked":true},{"number":120},{"number":"4"}],
        "observed_devices":[{"name":"ONYX-03"},{"name":"Onyx-100"},{"name":"tablet-5"},{"name":"onyx-2"}]})");
    EXPECT_EQ(ReservedNumbers(fleet), (std::vector<int>{1, 2, 3, 2}));
    EXPECT_EQ(ReservedNumbers(Json::parse(R"({"devices":[{"number":1},{"number":2},{"number":120}],
        "observed_devices":[{"name":"ONYX-03"}]})")), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ReservedNumbers(Json::array()), std::vector<int>{});
}

// Whether or not the base ends in a slash, the path's leading slash is kept exactly once.
TEST(JoinSchoolUrl, NoDoubledSlash) {
    EXPECT_EQ(JoinSchoolUrl("https://10.1.5.2:8443/", "/api/v1/x"), "https://10.1.5.2:8443/api/v1/x");
    EXPECT_EQ(JoinSchoolUrl("https://10.1.5.2:8443", "/api/v1/x"), "https://10.1.5.2:8443/api/v1/x");
}

// A real SchoolServer with the fleet routes serves HTTPS on loopback. seams_.post stands in for
// the central platform's identity answer. Each test gets fresh server, fleet, clock and profile
// folder; only the PKI is shared.
class FleetTest : public testing::Test {
protected:
    // The test PKI is made once per suite by the shell script into a shared TempRoot and removed
    // in TearDownTestSuite.
    static void SetUpTestSuite() {
        pki_ = new test::TempRoot();
        platform::ProcessStart start;
        start.program = "/bin/bash";
        start.args = {(fs::path(KORVANE_TEST_SOURCE_DIR) / "tools/pki/make-test-pki.sh").string(),
                      (pki_->Path() / "pki").string()};
        auto process = platform::Process::Start(start);
        const auto code = process.Wait(std::chrono::minutes(2));
        ASSERT_TRUE(code && *code == 0);
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        const fs::path pki = pki_->Path() / "pki";
        srv::SrvConfig config;
        config.bind = "127.0.0.1";
        config.certificateFile = pki / "school.pem";
        config.privateKeyFile = pki / "school.key";
        config.databaseCheck = false;
        config.startupMilliseconds = 0;
        // Port 0 lets the server choose a free port, which is read back through TlsPort() once the
        // server has started.
        config.tlsPort = 0;
        srv::OnyxFleetOptions options{"nauczyciel", "Haslo-Operatora-1", 3600, 2};
        options.teachersFile = root_.Path() / "teachers.json";
        // The fleet reads time only through this clock, so tests move now_ forward to expire the
        // operator session (+2h) or to end the add window (+601s).
        fleet_ = std::make_unique<srv::OnyxFleet>(options, [this] { return now_.load(); });
        // The server id 1000 and RSPO "123456" match the values Connection sends and the identity
        // answer seams_.post gives, so a successful connect needs all three to agree.
        school_ = std::make_unique<srv::SchoolServer>(config, srv::SrvIdentity{1000, "123456", "0.9.9", "", ""});
        school_->AddRoutes(fleet_->Routes());
        // A canned answer replaces the fleet's, when a test sets one.
        school_->AddRoutes([this](httplib::Server& server) {
            // Runs after the fleet's route has already produced its answer. The lock is needed
            // because the server thread reads canned_ while the test thread sets it.
            server.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
                std::lock_guard lock(cannedMutex_);
                if (!canned_) return;
                // The library has framed the fleet's answer already: the
                // replacement brings its own length and no encoding.
                for (const char* name : {"Content-Length", "Content-Encoding", "Content-Type"}) res.headers.erase(name);
                res.status = canned_->first;
                res.set_content(canned_->second, "application/json");
                // Content-Length was erased above, so it is set again to the replacement body's
                // size.
                res.set_header("Content-Length", std::to_string(canned_->second.size()));
            });
        });
        school_->Start();
        endpoint_ = "https://127.0.0.1:" + std::to_string(school_->TlsPort()) + "/";
        // The certificate is read as base64 text. Trailing line breaks are stripped so the text
        // sent as "certificate" decodes to the same DER whose SHA-256 is sent as "fingerprint".
        certificate_ = platform::ReadFileLimited(pki / "school.der.b64", 65536).value();
        while (!certificate_.empty() && (certificate_.back() == '\n' || certificate_.back() == '\r')) {
            certificate_.pop_back();
        }
        seams_.profileFolder = root_.Path() / "Temp";
        // Records every request body in questions_ and answers with the school's identity built
        // from the test PKI. A test's edit_ may change one field, or throw to act as an
        // unreachable central platform, before the answer is written.
        seams_.post = [this](const std::string& body) {
            questions_.push_back(body);
            const Bytes der = Base64Decode(certificate_).value();
            Json answer{{"ok", true},          {"server_id", 1000},
                        {"rspo", "123456"},    {"school_name", "Szkoła Podstawowa nr 7"},
                        {"lan_endpoint", endpoint_}, {"fingerprint", AsciiUpperHex(Sha256Digest(der))},
                        {"certificate", certificate_}};
            if (edit_) edit_(answer);
            return CentralReply{200, WriteJson(answer), false};
        };
    }
    void TearDown() override { school_->Stop(); }

    static std::string AsciiUpperHex(const std::array<std::uint8_t, 32>& digest) { return HexUpper(digest); }

    // For "kiosk-pin" the payload goes into the secret pin field; for every other action it is the
    // JSON payload. Token, base and profile come from the last successful Connect and are empty
    // before one.
    FleetRequest Connection(std::string action, std::string payload = "") const {
        FleetRequest request;
        request.action = std::move(action);
        if (request.action == "kiosk-pin") {
            request.pin = SecretText(std::move(payload));
        } else {
            request.payload = std::move(payload);
        }
        request.serverId = 1000;
        request.rspo = "123456";
        request.login = "nauczyciel";
        request.password = SecretText::Copy("Haslo-Operatora-1");
        request.token = SecretText::Copy(token_);
        request.base = base_;
        request.profile = profile_;
        return request;
    }

    // Token, base and profile are kept only when the connect succeeds, so later requests reuse
    // that session.
    FleetOutcome Connect() {
        FleetOutcome outcome = RunFleetRequest(Connection("connect"), seams_);
        if (!outcome.error) {
            token_ = std::string(outcome.token.View());
            base_ = outcome.base;
            profile_ = outcome.profile;
        }
        return outcome;
    }

    // Given an error code, directory_iterator becomes the end iterator when the folder cannot be
    // opened, so a missing profile folder counts as 0 files.
    std::size_t ProfileFiles() const {
        std::error_code ec;
        std::size_t count = 0;
        for (auto it = fs::directory_iterator(seams_.profileFolder, ec); it != fs::directory_iterator(); ++it) ++count;
        return count;
    }

    static test::TempRoot* pki_;
    test::TempRoot root_;
    // Atomic because the server thread reads the clock while the test thread moves it.
    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1h};
    std::unique_ptr<srv::OnyxFleet> fleet_;
    std::unique_ptr<srv::SchoolServer> school_;
    std::string endpoint_;
    std::string certificate_;
    std::function<void(Json&)> edit_;
    std::mutex cannedMutex_;
    std::optional<std::pair<int, std::string>> canned_;  // status and body
    std::vector<std::string> questions_;
    FleetSeams seams_;
    std::string token_, base_;
    fs::path profile_;
};

test::TempRoot* FleetTest::pki_ = nullptr;

// Walks every action in the order its state requires. The network must be saved before "start"
// opens the add window, and the window must be open for Register. The inventory supplies the
// device id that "revoke" needs, and "update-check" supplies the sha256 that "update-approve"
// confirms.
TEST_F(FleetTest, ConnectThenEveryAction) {
    FleetOutcome connected = Connect();
    ASSERT_FALSE(connected.error) << *connected.error;
    EXPECT_EQ(connected.schoolText, "Szkoła Podstawowa nr 7 / RSPO 123456 / " + endpoint_);
    EXPECT_EQ(connected.answer["fleet_api"], 2);
    EXPECT_EQ(connected.token.Size(), 64u);
    EXPECT_TRUE(fs::exists(connected.profile));
    // Questions to the central platform carry only the action and the server id, never the
    // operator's login or password.
    for (const std::string& question : questions_) {
        EXPECT_EQ(question.find("Haslo"), std::string::npos);
        EXPECT_EQ(question, R"({"action":"identity","server_id":1000})");
    }

    FleetOutcome saved = RunFleetRequest(Connection("network-save", R"({"ssid":"Szkoła-5G"})"), seams_);
    ASSERT_FALSE(saved.error) << *saved.error;
    EXPECT_EQ(saved.answer["networks"], Json::array({"Szkoła-5G"}));

    FleetOutcome started =
        RunFleetRequest(Connection("start", R"({"reserved_numbers":[7],"ssid":"Szkoła-5G"})"), seams_);
    ASSERT_FALSE(started.error) << *started.error;
    EXPECT_EQ(started.answer["valid_seconds"], 600);
    // Register is called on the fleet directly, the way a tablet's announcement would be, while
    // the add window is open.
    ASSERT_TRUE(fleet_->Register("Szkoła-5G", "Note Air3 C"));

    FleetOutcome inventory = RunFleetRequest(Connection("inventory"), seams_);
    ASSERT_FALSE(inventory.error) << *inventory.error;
    ASSERT_EQ(inventory.answer["devices"].size(), 1u);
    EXPECT_EQ(inventory.answer["devices"][0]["number"], 1);
    const std::string id = inventory.answer["devices"][0]["id"];

    // The window is closed before the revoke, so revoking does not depend on an open add window.
    EXPECT_FALSE(RunFleetRequest(Connection("close", "{}"), seams_).error);
    FleetOutcome revoked =
        RunFleetRequest(Connection("revoke", WriteJson(Json{{"id", id}, {"confirmed", true}})), seams_);
    ASSERT_FALSE(revoked.error) << *revoked.error;
    EXPECT_EQ(revoked.answer["devices"][0]["revoked"], true);

    FleetOutcome pin = RunFleetRequest(Connection("kiosk-pin", "482913"), seams_);
    ASSERT_FALSE(pin.error) << *pin.error;
    // The server keeps only the PBKDF2 record, never the digits sent in the request.
    EXPECT_EQ(fleet_->KioskPin()["algorithm"], "pbkdf2-sha256");
    EXPECT_EQ(WriteJson(fleet_->KioskPin()).find("482913"), std::string::npos);

    FleetOutcome check = RunFleetRequest(Connection("update-check", R"({"ssid":"Szkoła-5G"})"), seams_);
    ASSERT_FALSE(check.error) << *check.error;
    EXPECT_EQ(check.answer["candidate"]["available"], true);
    FleetOutcome approved = RunFleetRequest(
        Connection("update-approve",
                   WriteJson(Json{{"ssid", "Szkoła-5G"}, {"sha256", check.answer["candidate"]["sha256"]}})),
        seams_);
    ASSERT_FALSE(approved.error) << *approved.error;
    EXPECT_EQ(approved.answer["current"]["approved"], true);
}

// Each case breaks one part of the connect. The outcome must carry the case's sentence and an
// empty token, and no file may be left in the profile folder.
TEST_F(FleetTest, RefusedConnectionsLeaveNoProfile) {
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        std::string password;
        std::string error;
    };
    const Case cases[] = {
        {"wrong password", nullptr, "zle", "Nieprawidłowy login lub hasło operatora szkoły."},
        {"endpoint with a path", [](Json& a) { a["lan_endpoint"] = a["lan_endpoint"].get<std::string>() + "srv"; },
         "Haslo-Operatora-1", "Brak prawidłowego adresu HTTPS szkolnego SRV."},
        {"plain http", [](Json& a) { a["lan_endpoint"] = "http://127.0.0.1:1/"; }, "Haslo-Operatora-1",
         "Brak prawidłowego adresu HTTPS szkolnego SRV."},
        {"user in endpoint", [](Json& a) { a["lan_endpoint"] = "https://u@127.0.0.1:1/"; }, "Haslo-Operatora-1",
         "Brak prawidłowego adresu HTTPS szkolnego SRV."},
        {"other school", [](Json& a) { a["rspo"] = "654321"; }, "Haslo-Operatora-1",
         "Odpowiedź serwera nie dotyczy szkoły wybranej w SETUP. Połącz się ze szkołą ponownie."},
        {"other fingerprint", [](Json& a) { a["fingerprint"] = std::string(64, 'a'); }, "Haslo-Operatora-1",
         "Certyfikat SRV nie zgadza się z potwierdzeniem KORVANE."},
        {"no fingerprint", [](Json& a) { a.erase("fingerprint"); }, "Haslo-Operatora-1",
         "Brak potwierdzonego certyfikatu SRV."},
        {"inactive", [](Json& a) { a["ok"] = false; }, "Haslo-Operatora-1",
         "Serwer centralny KORVANE nie potwierdził aktywnej instalacji szkoły."},
        // No answer at all: the sentence says what to do, not the connection's raw error.
        {"the central platform unreachable",
         [](Json&) { throw SetupError("Nie udalo sie polaczyc: Couldn't connect to server (7)"); }, "Haslo-Operatora-1",
         "Nie udało się potwierdzić serwera szkoły. Sprawdź połączenie i kliknij „Połącz ze szkołą”."},
    };
    for (const Case& c : cases) {
        // edit_ is replaced on every pass. A null edit leaves the central answer untouched, which
        // is how the wrong-password case reaches the school server itself.
        edit_ = c.edit;
        FleetRequest request = Connection("connect");
        request.password = SecretText::Copy(c.password);
        FleetOutcome outcome = RunFleetRequest(std::move(request), seams_);
        ASSERT_TRUE(outcome.error) << c.what;
        EXPECT_EQ(*outcome.error, c.error) << c.what;
        EXPECT_TRUE(outcome.token.Empty()) << c.what;
        EXPECT_EQ(ProfileFiles(), 0u) << c.what;
    }
}

// The school server's answers the window cannot take: too long, not a JSON
// object, or not 200, each with its own sentence and its status.
TEST_F(FleetTest, AnswersTooLongNotJsonOrRefused) {
    // The session must exist first. Each canned answer then replaces the fleet's real answer to
    // the same "start" request.
    ASSERT_FALSE(Connect().error);
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // The first body is 65,537 bytes long and is refused for its length alone. A JSON value that
    // is not an object and a body that is not JSON share one sentence with the status. A JSON
    // object on a non-200 status shows its "message", or a default sentence when there is none.
    const Case cases[] = {
        {200, "\"" + std::string(65'535, 'x') + "\"", "Odpowiedź SRV jest zbyt długa."},
        {200, "[1]", "Nieprawidłowa odpowiedź SRV (HTTP 200)."},
        {200, "<html>", "Nieprawidłowa odpowiedź SRV (HTTP 200)."},
        {502, "<html>", "Nieprawidłowa odpowiedź SRV (HTTP 502)."},
        {500, "{}", "SRV: Nie wykonano operacji (HTTP 500)."},
        {409, R"({"message":"Okno dodawania jest już otwarte."})", "SRV: Okno dodawania jest już otwarte. (HTTP 409)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 20) + " " + std::to_string(c.status));
        {
            std::lock_guard lock(cannedMutex_);
            canned_ = std::pair{c.status, c.body};
        }
        FleetOutcome outcome = RunFleetRequest(Connection("start", R"({"reserved_numbers":[],"ssid":"S"})"), seams_);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(*outcome.error, c.error);
    }
    std::lock_guard lock(cannedMutex_);
    canned_.reset();
}

// The network "Brak" was never saved, so "start" is refused with 409. The 3-digit PIN gets the
// PIN-length sentence with no HTTP status appended, unlike the server's refusals. The unknown
// action is only checked to fail.
TEST_F(FleetTest, ServerRefusalsAndAnExpiredToken) {
    ASSERT_FALSE(Connect().error);
    FleetOutcome unknown =
        RunFleetRequest(Connection("start", R"({"reserved_numbers":[],"ssid":"Brak"})"), seams_);
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(*unknown.error, "SRV: Nieznana sieć szkoły. (HTTP 409).");

    FleetOutcome bad = RunFleetRequest(Connection("kiosk-pin", "123"), seams_);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(*bad.error, "PIN wyjścia musi mieć od 4 do 12 cyfr.");

    FleetOutcome other = RunFleetRequest(Connection("delete-all", "{}"), seams_);
    ASSERT_TRUE(other.error);

    // Two hours on, the operator session has expired and the request ends in 401, yet the profile
    // written by the earlier connect stays.
    now_ = now_.load() + 2h;
    FleetOutcome expired = RunFleetRequest(Connection("inventory"), seams_);
    ASSERT_TRUE(expired.error);
    EXPECT_EQ(*expired.error, "SRV: Sesja operatora wygasła. Połącz się ze szkołą ponownie. (HTTP 401).");
    EXPECT_TRUE(fs::exists(profile_));  // only a failed connect removes the profile
}

// The teachers the school panel gave the server log in with their own
// passwords; an inactive one, a wrong password or a broken file does not.
TEST_F(FleetTest, TeachersOfTheSchoolLogIn) {
    // This is the path passed as options.teachersFile in SetUp. Each case removes it and writes it
    // again, unless the case's text is empty.
    const fs::path file = root_.Path() / "teachers.json";
    const std::string teachers =
        R"({"teachers":[{"login":"anna.nowak","password":"Lekcja-1","active":true},)"
        R"({"login":"jan.stary","password":"Lekcja-2","active":false}]})";
    struct Case {
        const char* what;
        std::string fileText;  // empty: no file
        std::string login, password;
        bool ok;
    };
    // The configured operator logs in alongside the file's teachers. Every refusal, whatever its
    // cause, gets the same login sentence, so the answer never says whether the login or the
    // password was wrong.
    const Case cases[] = {
        {"active teacher", teachers, "anna.nowak", "Lekcja-1", true},
        {"configured operator as well", teachers, "nauczyciel", "Haslo-Operatora-1", true},
        {"wrong password", teachers, "anna.nowak", "Lekcja-2", false},
        {"inactive teacher", teachers, "jan.stary", "Lekcja-2", false},
        {"not a teachers file", R"({"login":"anna.nowak","password":"Lekcja-1"})", "anna.nowak", "Lekcja-1", false},
        {"no file", "", "anna.nowak", "Lekcja-1", false},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(file, ec);
        if (!c.fileText.empty()) platform::WriteFileAtomic(file, c.fileText);
        FleetRequest request = Connection("connect");
        request.login = c.login;
        request.password = SecretText::Copy(c.password);
        FleetOutcome outcome = RunFleetRequest(std::move(request), seams_);
        EXPECT_EQ(!outcome.error, c.ok) << c.what << ": " << outcome.error.value_or("");
        if (!c.ok) {
            EXPECT_EQ(outcome.error.value_or(""), "Nieprawidłowy login lub hasło operatora szkoły.") << c.what;
        }
    }
}

// A tablet announces itself without a login; only the open add window of its
// own network admits it, and it then shows in the inventory.
TEST_F(FleetTest, TabletsRegisterOnlyThroughTheOpenAddWindow) {
    // Tablets post to the plain HTTP port with no operator session. Only a saved network with an
    // open add window admits them.
    ASSERT_FALSE(Connect().error);
    ASSERT_FALSE(RunFleetRequest(Connection("network-save", R"({"ssid":"Szkoła-5G"})"), seams_).error);
    httplib::Client plain("127.0.0.1", school_->HttpPort());
    auto announce = [&](const std::string& body) {
        auto reply = plain.Post("/api/v1/onyx/devices/register", body, "application/json");
        // 0 stands for no reply at all, so it cannot be confused with any HTTP status.
        return reply ? reply->status : 0;
    };
    const std::string tablet = R"({"ssid":"Szkoła-5G","model":"Note Air3 C"})";
    EXPECT_EQ(announce(tablet), 409) << "no add window yet";
    ASSERT_FALSE(RunFleetRequest(Connection("start", R"({"reserved_numbers":[],"ssid":"Szkoła-5G"})"), seams_).error);
    EXPECT_EQ(announce(R"({"ssid":"Inna","model":"Note Air3 C"})"), 409) << "another network";
    EXPECT_EQ(announce("nie json"), 400);
    EXPECT_EQ(announce(tablet), 200);
    // What the app reports it runs shows as its version and build; a report
    // that does not fit shows the server's own build.
    EXPECT_EQ(announce(R"({"ssid":"Szkoła-5G","model":"Note Air5 C","version":"0.9.8","version_code":91080001})"), 200);
    EXPECT_EQ(announce(R"({"ssid":"Szkoła-5G","model":"Go 7","version":"0.9.8","version_code":"91080001"})"), 200);
    // The add window lasts 600 seconds, as "start" reports, so 601 seconds later it has ended. The
    // clock is moved back so that the explicit "close" is checked separately.
    now_ = now_.load() + 601s;
    EXPECT_EQ(announce(tablet), 409) << "the add window has ended";
    now_ = now_.load() - 601s;
    ASSERT_FALSE(RunFleetRequest(Connection("close", "{}"), seams_).error);
    EXPECT_EQ(announce(tablet), 409) << "closed";

    FleetOutcome inventory = RunFleetRequest(Connection("inventory"), seams_);
    ASSERT_FALSE(inventory.error) << *inventory.error;
    const Json& devices = inventory.answer["devices"];
    // Three devices were admitted: the first announcement and the two reports with versions. Every
    // announcement made outside the window was turned away. The second device got number 2.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]["model"], "Note Air3 C");
    EXPECT_EQ(devices[0]["wifi_ssid"], "Szkoła-5G");
    EXPECT_EQ(devices[1]["number"], 2);
    EXPECT_EQ(devices[1]["version"], "0.9.8");
    EXPECT_EQ(devices[1]["build"], 1);
    EXPECT_EQ(devices[2]["version"], "0.9.9");
    EXPECT_EQ(devices[2]["build"], 17);
}

}  // namespace
}  // namespace korvane::onyx
