// The requests a school server signs, the maintenance lease and the pinned
// identity check, against the reference central platform's installer API
// running in the test process.
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneMaintenanceLease.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "platform/CertificateStore.h"
#include "tools/central/InstallerApi.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installation id used both in the certificate name passed to the store and in the identity, so
// journal cases can compare it against a different installation's id.
constexpr std::string_view kInstallationId = "0f7c1c8e-8a49-4b8e-9b1a-1d2f3e4a5b6c";
// The key as typed, with spaces and dashes; the redeem request must carry it unchanged, while the
// school key in the central model has no separators.
constexpr std::string_view kTypedKey = "abcde-12345 fghij-67890-klmno";
// Whole failure text expected when a lease cannot be started, whether the renewal or the begin is
// refused or the central platform cannot be reached.
constexpr std::string_view kNotAnnounced =
    "Nie mozna zglosic aktualizacji na VPS. Aktualizacja zatrzymana przed kolejnym zatrzymaniem SRV. Sprawdz "
    "polaczenie i aktualnosc plikow WWW, nastepnie ponow aktualizacje.";

// Runs the action and returns the message of a thrown SetupError, or "(no failure)" when nothing
// is thrown, so accepted and refused cases compare as plain strings.
std::string MessageOf(const std::function<void()>& action, Json* data = nullptr) {
    try {
        action();
    } catch (const SetupError& error) {
        // The error data is copied only on failure; on success the caller's Json is left as it
        // was, so its api_code is compared against an empty string.
        if (data) *data = error.Data();
        return error.what();
    }
    return "(no failure)";
}

// One certificate for the whole suite: an RSA 3072 key takes a while.
class ServerRequests : public test::TempFolderTest {
protected:
    // Creates the certificate once, in a temporary store folder named with a random suffix; each
    // test's SetUp reopens that same folder, so every engine's store holds this certificate.
    static void SetUpTestSuite() {
        storeFolder_ = new fs::path(fs::temp_directory_path() / ("korvane-srv-store-" + GetSetupRandom(8)));
        certificate_ = new platform::StoredCertificate(platform::OpenCertificateStore(*storeFolder_)
                                                           ->CreateServerCertificate(
                                                               "KorvaneSRV-" + std::string(kInstallationId),
                                                               "192.168.10.5"));
    }
    // The folder is removed through the path before the path object itself is deleted.
    static void TearDownTestSuite() {
        fs::remove_all(*storeFolder_);
        delete storeFolder_;
        delete certificate_;
    }

    // Each test gets a fresh engine, identity, central model and transport handler; only the
    // certificate and its store folder are shared across the suite.
    void SetUp() override {
        TempFolderTest::SetUp();
        platform::Services services;
        services.certificates = platform::OpenCertificateStore(*storeFolder_);
        engine = std::make_unique<KorvaneEngine>(timing, transport, platform::GetKnownFolders(),
                                                 KorvaneEnginePaths{}, std::move(services));
        // The DER bytes as a string, so the fingerprint is SHA-256 over exactly the bytes that are
        // Base64-encoded into the identity.
        const std::string der(reinterpret_cast<const char*>(certificate_->der.data()), certificate_->der.size());
        identity = {{"installation_id", kInstallationId},
                    {"thumbprint", certificate_->thumbprint},
                    {"fingerprint", Sha256Hex(der)},
                    {"certificate", Base64Encode(certificate_->der)}};
        // A fresh token for each test; the central platform keeps only its SHA-256, and the log
        // test checks that the token itself never appears in the log.
        token = GetSetupRandom();
        pending = {{"identity", identity},
                   {"lan", "192.168.10.5"},
                   {"ports", {{"http", 8787}, {"tls", 8788}, {"live", 8789}, {"discovery", 8790}}},
                   {"wg_public_key", Base64Encode(std::string(32, 'k'))},
                   {"token", token},
                   {"replace", 0}};
        // One school whose key, admin email and installer pin match Key() and Auth(), so the
        // central platform's checks accept the redemption.
        Json model = Json::parse(R"({"schools": [{"school_id": 7, "name": "Szkoła", "rspo": "123",
            "key": "ABCDE12345FGHIJ67890KLMNO", "admin_email": "admin@szkola.pl", "installer_pin": "2468"}]})");
        // The central platform reads the engine's fake clock, so signed timestamps and lease
        // timing follow timing.Advance and SetWallTime.
        central = std::make_unique<central::InstallerApi>(central::ModelFromJson(model),
                                                          central::DownloadArea(root_ / "downloads"),
                                                          [this] { return KorvaneUnixTime(timing); });
        // Every HTTP request the engine sends goes through Answer.
        transport.handler = [this](const HttpRequest& request) { return Answer(request); };
    }

    // The central platform answers unless the test's own answer does.
    test::FakeReply Answer(const HttpRequest& request) {
        const Json body = Json::parse(request.body);
        std::optional<test::FakeReply> own;
        {
            // One lock guards seen_ and the call to answer, because the renewer's thread calls
            // Answer while the test thread reads Seen or waits.
            std::lock_guard lock(mutex_);
            seen_.push_back(body);
            if (answer) own = answer(body);
        }
        // Notified after the lock is released, so a waiter in WaitForRequests wakes and re-checks
        // the count.
        changed_.notify_all();
        if (own) return *own;
        // With no override from answer, the in-process central platform decides, and its status
        // and serialized body become the reply.
        const central::ApiReply reply = central->Handle(body);
        return {reply.status, WriteJson(reply.body)};
    }

    // Returns a copy taken under the lock, so callers iterate while the renewer may still append.
    std::vector<Json> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The maintenance phases sent so far, each with its lease id.
    std::vector<std::pair<std::string, std::string>> Phases() {
        // Keeps only maintenance actions, in the order they were sent, dropping redemption and
        // resume requests.
        std::vector<std::pair<std::string, std::string>> phases;
        for (const Json& request : Seen()) {
            if (JsonString(request, "action") == "maintenance") {
                phases.emplace_back(JsonString(request, "maintenance_phase"), JsonString(request, "maintenance_id"));
            }
        }
        return phases;
    }
    // Waits for the renewer's request; it runs on its own thread.
    void WaitForRequests(std::size_t count) {
        // The wait is in real time while the lease schedule follows the fake clock; the count
        // covers every request seen, not just renewals.
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 120s, [&] { return seen_.size() >= count; }))
            << "the renewer sent nothing";
    }

    // The school context of the registered installation.
    Json Registered() {
        // Redeems the typed key through the central platform and requires a successful reply;
        // identity, token and that reply form the context that resume and leases sign with.
        const Json bootstrap = RequireKorvaneApiReply(
            InvokeKorvaneInstallationApi(engine->network, NewSetupTunnelRedemption(*engine, Key(), pending, 0, Auth()).value));
        return {{"identity", identity}, {"token", token}, {"bootstrap", bootstrap}};
    }
    static SecretText Key() { return SecretText::Copy(kTypedKey); }
    // First-time credentials matching the school's admin email and installer pin in the model.
    static Json Auth() { return {{"mode", "first"}, {"email", "admin@szkola.pl"}, {"pin", "2468"}}; }

    static fs::path* storeFolder_;
    static platform::StoredCertificate* certificate_;

    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    std::unique_ptr<KorvaneEngine> engine;
    std::unique_ptr<central::InstallerApi> central;
    Json identity, pending;
    std::string token;
    // When set and returning a reply, that reply replaces the central platform's; returning
    // nullopt passes the request through.
    std::function<std::optional<test::FakeReply>(const Json&)> answer;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Every request body, in arrival order, from any thread.
    std::vector<Json> seen_;
};

fs::path* ServerRequests::storeFolder_ = nullptr;
platform::StoredCertificate* ServerRequests::certificate_ = nullptr;

// Redeem, resume with a release and a new address, and a whole maintenance
// lease, each accepted by the central platform's own checks of the proofs.
TEST_F(ServerRequests, TheCentralPlatformAcceptsRegistrationResumeAndLease) {
    const Json context = Registered();
    ASSERT_EQ(JsonString(context["bootstrap"], "lan_endpoint"), "https://192.168.10.5:8788");
    // The central model after redemption: the installation stores the token hash and the announced
    // HTTP port.
    const auto installation = central->Snapshot().schools.at(0).installations.at(0);
    // The token's hash is SHA-256 over its 64 characters of text.
    EXPECT_EQ(installation.tokenSha256, Sha256Hex(token));
    EXPECT_EQ(installation.srvPort, 8787);

    // The resume carries the key, credentials, a release and a new LAN address; the central
    // platform then records both the address and the release hash.
    KorvaneResumeOptions options;
    options.code = Key();
    options.auth.value = Auth();
    options.release = {{"version", "0.9.8"}, {"channel", "stable"}, {"srv_sha256", std::string(64, 'c')},
                       {"school_office", false}, {"profile", "full"}};
    options.lanEndpoint = "https://192.168.10.6:8788";
    const Json resumed =
        RequireKorvaneApiReply(InvokeKorvaneInstallationApi(engine->network, NewSetupResume(*engine, context, options).value));
    EXPECT_EQ(JsonString(resumed, "installation_id"), kInstallationId);
    const auto after = central->Snapshot().schools.at(0);
    EXPECT_EQ(after.installations.at(0).lanEndpoint, "https://192.168.10.6:8788");
    ASSERT_TRUE(after.release);
    EXPECT_EQ(after.release->srvSha256, std::string(64, 'c'));

    // Starting and stopping at once sends a begin and an end, so the central platform holds
    // exactly one lease, marked ended.
    auto lease = StartSetupMaintenance(*engine, context, root_ / "maintenance.dpapi");
    StopSetupMaintenance(lease);
    const auto leases = central->Snapshot().leases;
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_TRUE(leases[0].ended);
}

TEST_F(ServerRequests, RedeemCarriesTheTypedCodeAndReplacesOnlyWhenAsked) {
    // Passing 0 as the server to replace leaves replace_server_id out; a nonzero id, here 1003, is
    // sent as given.
    const Json plain = NewSetupTunnelRedemption(*engine, Key(), pending, 0, Auth()).value;
    EXPECT_EQ(plain["code"], kTypedKey);
    EXPECT_EQ(plain["target_port"], 8787);
    EXPECT_EQ(plain["lan_endpoint"], "https://192.168.10.5:8788");
    EXPECT_EQ(plain["bootstrap_token"], token);
    EXPECT_EQ(plain["auth"], Auth());
    EXPECT_FALSE(plain.contains("replace_server_id"));
    EXPECT_EQ(NewSetupTunnelRedemption(*engine, Key(), pending, 1003, Auth()).value["replace_server_id"], 1003);

    // A bare resume names neither code nor credentials, release nor address.
    const Json resume = NewSetupResume(*engine, pending).value;
    // A bare resume (context only) must carry none of these fields.
    for (const char* absent : {"code", "auth", "release", "release_proof", "lan_update", "lan_proof"}) {
        EXPECT_FALSE(resume.contains(absent)) << absent;
    }
    // The timestamp is the Unix time of the fake clock.
    EXPECT_EQ(resume["timestamp"], KorvaneUnixTime(timing));
}

// The certificate must still be the saved identity, with its key, unexpired.
TEST_F(ServerRequests, ARequestIsSignedOnlyWithTheSavedIdentity) {
    // Each case changes the identity and may move the wall clock forward before both redemption
    // and resume are tried.
    struct Case {
        const char* name;
        std::function<void(Json& identity)> change;
        std::chrono::hours later;
        std::string message;
    };
    // 24*366*6 hours is over six years ahead; the expired case expects the same message as an
    // unknown thumbprint, while wrong certificate bytes get a mismatch message.
    const Case cases[] = {
        {"unknown thumbprint", [](Json& i) { i["thumbprint"] = std::string(40, 'A'); }, 0h,
         "Brak prywatnej tozsamosci SRV."},
        {"no thumbprint", [](Json& i) { i.erase("thumbprint"); }, 0h, "Brak prywatnej tozsamosci SRV."},
        {"other certificate bytes", [](Json& i) { i["certificate"] = Base64Encode(std::string("other")); }, 0h,
         "Niezgodna tozsamosc SRV."},
        {"expired", [](Json&) {}, std::chrono::hours(24 * 366 * 6), "Brak prywatnej tozsamosci SRV."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of pending for each case, so one change does not carry into the next.
        Json changed = pending;
        c.change(changed["identity"]);
        // The clock is moved forward here and back after the checks, so later cases run at the
        // original time.
        platform::WallTime wall = timing.Now();
        wall.utc += c.later;
        timing.SetWallTime(wall);
        EXPECT_EQ(MessageOf([&] { NewSetupTunnelRedemption(*engine, Key(), changed, 0, Auth()); }), c.message);
        EXPECT_EQ(MessageOf([&] { NewSetupResume(*engine, changed); }), c.message);
        wall.utc -= c.later;
        timing.SetWallTime(wall);
    }
}

TEST_F(ServerRequests, AMaintenanceReplyMustEchoTheLeaseAndItsState) {
    // The lease id sent with each phase; the reply must echo it.
    const std::string id(32, 'a');
    struct Case {
        const char* phase;
        std::string reply;
        std::string message;  // empty: accepted
        std::string code;
    };
    const std::string lost = "Nie potwierdzono wyciszenia powiadomien na czas aktualizacji.";
    const std::string ended = "Poprzednie wyciszenie aktualizacji zostalo zakonczone.";
    // A reply passes only when ok is true, the id is echoed and maintenance_active is boolean true
    // for begin and renew, false for end. Otherwise: a wrong state reports the ended code, a
    // missing or other id or a string "true" reports the lost message with no code, and ok false
    // names the status and code.
    const Case cases[] = {
        {"begin", R"({"ok":true,"maintenance_id":")" + id + R"(","maintenance_active":true})", "", ""},
        {"end", R"({"ok":true,"maintenance_id":")" + id + R"(","maintenance_active":false})", "", ""},
        {"renew", R"({"ok":true,"maintenance_id":")" + id + R"(","maintenance_active":false})", ended,
         "INSTALL_MAINTENANCE_ENDED"},
        {"end", R"({"ok":true,"maintenance_id":")" + id + R"(","maintenance_active":true})", ended,
         "INSTALL_MAINTENANCE_ENDED"},
        {"renew", R"({"ok":true,"maintenance_id":")" + std::string(32, 'b') + R"(","maintenance_active":true})",
         lost, ""},
        {"renew", R"({"ok":true,"maintenance_active":true})", lost, ""},
        {"renew", R"({"ok":true,"maintenance_id":")" + id + R"(","maintenance_active":"true"})", lost, ""},
        {"renew", R"({"ok":false,"code":"INSTALL_MAINTENANCE_ID"})", "VPS: HTTP 200 (INSTALL_MAINTENANCE_ID).",
         "INSTALL_MAINTENANCE_ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // Every reply is status 200, so each failure here comes from the reply's content alone.
        answer = [&](const Json&) { return test::FakeReply{200, c.reply}; };
        Json data;
        const std::string message = MessageOf([&] { SendSetupMaintenance(*engine, pending, id, c.phase); }, &data);
        EXPECT_EQ(message, c.message.empty() ? "(no failure)" : c.message);
        EXPECT_EQ(JsonString(data, "api_code"), c.code);
    }
    // The request itself: a signed resume without code or credentials.
    const Json request = NewSetupMaintenanceRequest(*engine, pending, id, "renew").value;
    EXPECT_EQ(request["action"], "maintenance");
    EXPECT_EQ(request["maintenance_phase"], "renew");
    EXPECT_FALSE(request.contains("code"));
    EXPECT_FALSE(request.contains("auth"));
    EXPECT_TRUE(request.contains("proof"));
    EXPECT_TRUE(request.contains("maintenance_proof"));
}

// Where a lease starts: the saved one renewed, a new one when the central
// platform no longer knows it, and a stop before any change otherwise.
TEST_F(ServerRequests, ALeaseRenewsTheSavedOneOrBeginsANewOne) {
    const std::string saved(32, 'd');
    const fs::path journal = root_ / "maintenance.dpapi";
    // Three refusals and one transport failure, used as the answer to a renewal or to a begin.
    const test::FakeReply refused404{404, R"({"ok":false,"code":"INSTALL_MAINTENANCE_ID"})"};
    const test::FakeReply refused409{409, R"({"ok":false,"code":"INSTALL_MAINTENANCE_ENDED"})"};
    const test::FakeReply failed500{500, R"({"ok":false,"code":"DB_DOWN"})"};
    test::FakeReply unreachable;
    unreachable.sendFailure = "Nie mozna polaczyc sie z serwerem. (Windows 12029)";
    struct Case {
        const char* name;
        std::optional<std::string> journalText;  // nothing: no journal; "" : the saved lease
        std::string journalInstallation = std::string(kInstallationId);
        std::optional<test::FakeReply> renew;       // the answer to the saved lease's renewal
        std::optional<test::FakeReply> begin;       // the answer to "begin"
        std::vector<std::string> phases;            // sent while starting
        std::string message;                        // empty: the lease runs
        std::string code;
    };
    // A renewal refused with 404 or 409 falls back to a begin; a 500 or an unreachable platform
    // stops with no begin. A missing, unreadable or foreign journal goes straight to begin.
    const Case cases[] = {
        {"no journal", std::nullopt, std::string(kInstallationId), {}, {}, {"begin"}, "", ""},
        {"saved lease renewed", "", std::string(kInstallationId), {}, {}, {"renew"}, "", ""},
        {"saved lease unknown", "", std::string(kInstallationId), refused404, {}, {"renew", "begin"}, "", ""},
        {"saved lease ended", "", std::string(kInstallationId), refused409, {}, {"renew", "begin"}, "", ""},
        {"saved lease of another installation", "", "11111111-2222-3333-4444-555555555555", {}, {}, {"begin"}, "",
         ""},
        {"unreadable journal", "garbage", std::string(kInstallationId), {}, {}, {"begin"}, "", ""},
        {"renewal refused otherwise", "", std::string(kInstallationId), failed500, {}, {"renew"},
         std::string(kNotAnnounced), "DB_DOWN"},
        {"central platform unreachable", "", std::string(kInstallationId), unreachable, {}, {"renew"},
         std::string(kNotAnnounced), ""},
        {"begin refused", std::nullopt, std::string(kInstallationId), {}, failed500, {"begin"},
         std::string(kNotAnnounced), "DB_DOWN"},
    };
    // Success prefix; answer completes it with the request's own id, so the echo check passes.
    const std::string ok = R"({"ok":true,"maintenance_active":true,"maintenance_id":")";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The journal is removed for each case, so no case inherits the last one's lease.
        fs::remove(journal);
        // An empty journalText writes a protected record with the case's installation and the
        // saved id; any other text is written raw and cannot be read as a record.
        if (c.journalText && c.journalText->empty()) {
            ProtectSetupRecord(journal, Json{{"installation_id", c.journalInstallation}, {"id", saved}});
        } else if (c.journalText) {
            test::WriteAll(journal, *c.journalText);
        }
        std::vector<std::string> phases;
        std::optional<Json> journalAtBegin;
        // Records each phase, returns the case's reply for renew or begin when one is set, and
        // otherwise echoes the id as an active lease.
        answer = [&](const Json& request) -> std::optional<test::FakeReply> {
            const std::string phase = JsonString(request, "maintenance_phase");
            const std::string id = JsonString(request, "maintenance_id");
            phases.push_back(phase);
            if (phase == "renew" && c.renew) return c.renew;
            if (phase == "begin") {
                // Captures the journal at the moment begin goes out, to compare it with the record
                // after the start.
                journalAtBegin = ReadSetupRecord(journal);
                if (c.begin) return c.begin;
            }
            return test::FakeReply{200, ok + id + R"("})"};
        };
        Json data;
        std::unique_ptr<KorvaneMaintenanceLease> lease;
        const std::string message =
            MessageOf([&] { lease = StartSetupMaintenance(*engine, pending, journal); }, &data);
        EXPECT_EQ(phases, c.phases);
        if (c.message.empty()) {
            ASSERT_TRUE(lease);
            // The lease keeps the saved id exactly when only a renew was sent; any begin means a
            // new id.
            EXPECT_EQ(lease->Id() == saved, c.phases == std::vector<std::string>{"renew"});
            // The new lease was saved before "begin" went out.
            const auto record = ReadSetupRecord(journal);
            ASSERT_TRUE(record);
            EXPECT_EQ((*record)["id"], lease->Id());
            if (journalAtBegin) {
                // Equal records show the new id was saved before begin went out and not rewritten
                // after it.
                EXPECT_EQ(*journalAtBegin, *record);
            }
            // Stopping resets the pointer and sends end as the last phase.
            StopSetupMaintenance(lease);
            EXPECT_FALSE(lease);
            EXPECT_EQ(phases.back(), "end");
        } else {
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(JsonString(data, "api_code"), c.code);
            EXPECT_FALSE(lease);
        }
        // Cleared so requests after this case, such as those of the next setup, go to the central
        // platform.
        answer = nullptr;
    }
}

// The renewer renews every 30 s of the engine's clock, a failed renewal only
// counts, and "end" goes out after the renewer has stopped.
TEST_F(ServerRequests, TheRenewerKeepsTheLeaseUntilItEnds) {
    const Json context = Registered();
    auto lease = StartSetupMaintenance(*engine, context, root_ / "maintenance.dpapi");
    ASSERT_TRUE(lease);
    // Requests so far (redemption and begin); each period below must add one renewal.
    const std::size_t started = Seen().size();
    const std::string ok = R"({"ok":true,"maintenance_active":true,"maintenance_id":")" + lease->Id() + R"("})";
    bool failNext = false;
    // Fails only the next renewal, with a 502 and an HTML body; every other request goes to the
    // central platform.
    answer = [&](const Json& request) -> std::optional<test::FakeReply> {
        if (failNext && JsonString(request, "maintenance_phase") == "renew") {
            failNext = false;
            return test::FakeReply{502, "<html>bad gateway</html>"};
        }
        return std::nullopt;
    };
    // Each 30 s advance must bring one renewal; the failed one in period 2 does not stop the
    // renewer, so period 3 still arrives.
    for (std::size_t period = 1; period <= 3; ++period) {
        failNext = period == 2;
        timing.Advance(30s);
        WaitForRequests(started + period);
    }
    // 29 s is one short of the next period, so no fourth renewal goes out before the stop.
    timing.Advance(29s);
    StopSetupMaintenance(lease);

    const auto phases = Phases();
    // Begin, three renewals and the end, all sent with the same lease id.
    const std::vector<std::string> expected = {"begin", "renew", "renew", "renew", "end"};
    ASSERT_EQ(phases.size(), expected.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
        EXPECT_EQ(phases[i].first, expected[i]) << i;
        EXPECT_EQ(phases[i].second, phases[0].second) << i;
    }
    const auto leases = central->Snapshot().leases;
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_TRUE(leases[0].ended);
}

TEST_F(ServerRequests, AnEndNotConfirmedIsLoggedAndTheJournalStays) {
    // Starts the log, so the unconfirmed end is written under logs.
    StartKorvaneSetupLog(engine->log, root_ / "logs");
    const Json context = Registered();
    const fs::path journal = root_ / "maintenance.dpapi";
    auto lease = StartSetupMaintenance(*engine, context, journal);
    // Every reply still reports the lease active, so the end is never confirmed.
    answer = [&](const Json& request) -> std::optional<test::FakeReply> {
        return test::FakeReply{200, R"({"ok":true,"maintenance_active":true,"maintenance_id":")" +
                                        JsonString(request, "maintenance_id") + R"("})"};
    };
    StopSetupMaintenance(lease);
    std::string log;
    for (const auto& entry : fs::directory_iterator(root_ / "logs")) log += test::ReadAll(entry.path());
    EXPECT_NE(log.find("Nie potwierdzono konca aktualizacji na VPS. Wyciszenie powiadomien wygasnie najpozniej po 5 "
                       "minutach od ostatniego potwierdzenia."),
              std::string::npos);
    // The bootstrap token must not appear anywhere in the log.
    EXPECT_EQ(log.find(token), std::string::npos);
    // The journal is kept, so a later start can renew the saved lease, as the journal cases show.
    EXPECT_TRUE(ReadSetupRecord(journal));
    std::unique_ptr<KorvaneMaintenanceLease> none;
    // The test passes only if stopping an empty lease returns without throwing.
    StopSetupMaintenance(none);
}

class SchoolIdentity : public test::TempFolderTest {
protected:
    // An engine without platform services; the identity check here uses only the transport.
    void SetUp() override {
        TempFolderTest::SetUp();
        engine.emplace(timing, transport, platform::GetKnownFolders(), KorvaneEnginePaths{});
    }
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    std::optional<KorvaneEngine> engine;
    // Fingerprint pin as 64 lowercase hex characters; the check below rejects an uppercase or a
    // shorter form.
    const std::string pin = std::string(64, 'e');
    const std::string url = "https://192.168.10.5:8788";
};

TEST_F(SchoolIdentity, PinnedToTheConfirmedFingerprint) {
    // A successful reply carrying a certificate, which is returned alongside the identity and the
    // pin.
    test::FakeReply answer{200, R"({"server_id":1000,"rspo":"123","release":{"version":"0.9.8"}})"};
    answer.certificate = "MIIBcert";
    transport.Script({answer});
    const KorvaneSchoolIdentity found = GetPinnedSchoolIdentity(*engine, url, pin);
    EXPECT_EQ(found.identity["server_id"], 1000);
    EXPECT_EQ(found.certificate, "MIIBcert");
    EXPECT_EQ(found.fingerprint, pin);
    const HttpRequest sent = transport.Requests().at(0);
    // A GET to the identity path, pinned to the fingerprint, without proxy, with a 5 s header
    // timeout.
    EXPECT_EQ(sent.url, url + "/api/v1/installer/identity");
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.pin, pin);
    EXPECT_FALSE(sent.proxy);
    EXPECT_EQ(transport.HeaderTimeouts().at(0), 5s);

    struct Case {
        std::string fingerprint;
        test::FakeReply reply;
        std::string message;
    };
    // The fingerprint must match the confirmed one exactly; a 404, a body padded past 4100 bytes
    // or a body that is not JSON fails with its own message.
    const Case cases[] = {
        {std::string(64, 'E'), answer, "Brak tozsamosci potwierdzonej przez serwer centralny KORVANE."},
        {std::string(63, 'e'), answer, "Brak tozsamosci potwierdzonej przez serwer centralny KORVANE."},
        {pin, {404, "{}"}, "Nie potwierdzono tozsamosci serwera szkoly."},
        {pin, {200, "{\"pad\":\"" + std::string(4100, 'x') + "\"}"}, "Nieprawidlowa odpowiedz tozsamosci."},
        {pin, {200, "not json"}, "Nieprawidlowa odpowiedz tozsamosci."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        transport.Script({c.reply});
        EXPECT_EQ(MessageOf([&] { GetPinnedSchoolIdentity(*engine, url, c.fingerprint); }), c.message);
    }
}

// HTTPS that does not answer yet is tried again until the wait is over; any
// other failure, such as a certificate of another fingerprint, stops at once.
TEST_F(SchoolIdentity, WaitingRetriesOnlyWhatMeansNotAnsweringYet) {
    StartKorvaneSetupLog(engine->log, root_ / "logs");
    // Refused, broken and header-timeout failures mean not answering yet and are retried; a
    // certificate of another fingerprint is not.
    test::FakeReply refused, broken, timedOut, otherCertificate;
    refused.sendFailure = "Serwer odrzucil polaczenie. (Windows 12029)";
    broken.sendFailure = "Polaczenie zostalo przerwane. Ponow kontrole. (Windows 12030)";
    timedOut.headerTimeout = true;
    otherCertificate.sendFailure = "Certyfikat serwera nie odpowiada potwierdzonej tozsamosci.";
    const test::FakeReply answer{200, R"({"server_id":1000})"};

    // Three failures then an answer, within a 60 s wait with 15 s per attempt.
    transport.Script({refused, broken, timedOut, answer});
    EXPECT_EQ(WaitSetupSchoolIdentity(*engine, url, pin, 60s, 15s).identity["server_id"], 1000);
    // Each attempt bounded by the smaller of its own limit and what remains;
    // half a second between attempts.
    EXPECT_EQ(transport.HeaderTimeouts(), (std::vector<std::chrono::milliseconds>{15s, 15s, 15s, 15s}));
    // One 500 ms pause between each pair of the four attempts.
    EXPECT_EQ(timing.Pauses(), (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms}));
    const std::string log = test::ReadAll(*GetKorvaneSetupLogContext(engine->log).path);
    EXPECT_NE(log.find("Proba 3: HTTPS serwera szkoly jeszcze nie odpowiedzial (https://192.168.10.5:8788). SETUP "
                       "ponawia kontrole automatycznie."),
              std::string::npos);

    // The refusal is retried and the other certificate stops at once, so exactly two requests are
    // sent.
    transport.Script({refused, otherCertificate});
    const std::size_t before = transport.Requests().size();
    EXPECT_EQ(MessageOf([&] { WaitSetupSchoolIdentity(*engine, url, pin); }),
              "Nie potwierdzono bezpiecznej tozsamosci serwera szkoly pod adresem https://192.168.10.5:8788. Sprawdz "
              "HTTPS i certyfikat uslugi KorvaneSRV. Zachowano stan aktualizacji.");
    EXPECT_EQ(transport.Requests().size(), before + 2);

    transport.Script({timedOut});
    const std::size_t earlier = transport.HeaderTimeouts().size();
    EXPECT_EQ(MessageOf([&] { WaitSetupSchoolIdentity(*engine, url, pin, 20s, 15s); }),
              "Nie otrzymano odpowiedzi HTTPS serwera szkoly pod adresem https://192.168.10.5:8788 w ciagu 20 s mimo "
              "automatycznych ponowien. Sprawdz, czy adres nadal nalezy do tego komputera i czy dziala HTTPS uslugi "
              "KorvaneSRV. Zachowano dane i stan aktualizacji; po usunieciu przyczyny wybierz Wznow aktualizacje.");
    const auto timeouts = transport.HeaderTimeouts();
    // With a 20 s wait: the first attempt gets 15 s, then after 15 s plus a 500 ms pause only 4.5
    // s remain, so the second attempt's limit is 4500 ms.
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(timeouts.begin() + earlier, timeouts.end()),
              (std::vector<std::chrono::milliseconds>{15s, 4500ms}));
}

}  // namespace
}  // namespace korvane
