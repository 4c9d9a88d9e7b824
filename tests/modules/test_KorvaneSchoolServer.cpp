// The school server installation against the reference central platform's
// installer API: a registration happens at most once per attempt (a run
// killed after the pending record, a reply lost after the central server
// committed, a network error), a bootstrap of another school never leaves
// the computer stuck, and every early stop carries its retry state and the
// first failure's facts.
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "PackagesTestSupport.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneProgramSets.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"
#include "modules/School/KorvaneSchoolFinish.h"
#include "modules/School/KorvaneSchoolReceipt.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/School/KorvaneSchoolRegistration.h"
#include "modules/School/KorvaneSchoolServer.h"
#include "platform/CertificateStore.h"
#include "platform/NamedMutex.h"
#include "tests/support/TempRoot.h"
#include "tools/central/Faults.h"
#include "tools/central/InstallerApi.h"
#include "tools/release/DatabasePayload.h"

#include <gtest/gtest.h>

#include <set>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Written in lower case with dashes and a space; the tests expect it to register school 7 of the
// model, whose stored key has the same characters in upper case with no separators, and the
// damaged-package test checks that neither form reaches the log.
constexpr const char* kKey = "abcde-12345 fghij-67890-klmno";
// Spliced into the model as school 8's key; the tests never redeem it, they only use school 8 as
// the owner of a saved attempt that does not match the key given.
constexpr const char* kOtherKey = "ZZZZZ12345FGHIJ67890KLMNO";
// School 9's key; that school already has a complete, active installation, which sends a run down
// the components-only path.
constexpr const char* kDoneKey = "DONEE12345FGHIJ67890KLMNO";

// What a run ended with: the text and JSON data of the SetupError it threw, such as setup_retry
// and api_code. SchoolInstallation::Run also puts a successful result here, with the text "(no
// failure)".
struct Stopped {
    std::string message;
    Json data;
};

// Builds an engine whose HTTP goes through a fake transport. POSTs to the installer API are served
// by the reference central InstallerApi, and every other request by the downloads fake. Each
// installer body is recorded, so tests can count actions, and a per-test hook can replace any
// reply.
class SchoolServer : public ::testing::Test {
protected:
    // The looped tests call this again after TearDown, which replaces the engine and the central
    // server, so each case starts from the model below with no installations for schools 7 and 8.
    void SetUp() override {
        platform::Services services;
        services.certificates = platform::OpenCertificateStore(sandbox.Path() / "certificates");
        services.serviceManager = platform::NewLinuxServiceManager(sandbox.Path() / "services");
        // The engine gets the same fake transport whose handler is installed at the end of SetUp,
        // so no request can be sent before then.
        engine = std::make_unique<KorvaneEngine>(timing, transport, platform::GetKnownFolders(), KorvaneEnginePaths{},
                                                 std::move(services));
        state = sandbox.Path() / "state";
        // Tests that reset between cases remove the state folder and call this again before SetUp.
        InitializeSetupPrivate(state);
        // Three schools: 7 is the one Input and Auth register by default, 8 only owns a saved
        // attempt in one test, and 9 already has a complete, active installation with server 3.
        Json model = Json::parse(R"({"schools": [
            {"school_id": 7, "name": "Szkoła", "rspo": "123", "key": "ABCDE12345FGHIJ67890KLMNO",
             "admin_email": "admin@szkola.pl", "installer_pin": "2468"},
            {"school_id": 8, "name": "Inna", "rspo": "456", "key": ")" + std::string(kOtherKey) + R"(",
             "admin_email": "admin@inna.pl", "installer_pin": "1357"},
            {"school_id": 9, "name": "Gotowa", "rspo": "789", "key": ")" + std::string(kDoneKey) + R"(",
             "admin_email": "admin@gotowa.pl", "installer_pin": "1111",
             "installations": [{"installation_id": "11111111-2222-4333-8444-555555555555", "server_id": 3,
                                "status": "complete", "aktywny": 1}]}]})");
        // The central clock reads the fake timing, so its timestamps follow the test's time, not
        // the wall clock.
        central = std::make_unique<central::InstallerApi>(central::ModelFromJson(model),
                                                          central::DownloadArea(sandbox.Path() / "downloads"),
                                                          [this] { return KorvaneUnixTime(timing); });
        transport.handler = [this](const HttpRequest& request) { return Answer(request); };
    }

    // Routes one request and records installer bodies in `seen` before any hook runs. A request
    // the hook turns into a lost reply is therefore still counted.
    test::FakeReply Answer(const HttpRequest& request) {
        if (request.method != "POST" || request.url != KorvaneInstallerApiUrl(DefaultKorvaneOrigin())) {
            return downloads.Answer(request);
        }
        const Json body = Json::parse(request.body);
        seen.push_back(body);
        // Compatibility checks are answered by the downloads fake, which holds compatibilityCode;
        // neither the hook nor the central server sees them.
        if (JsonString(body, "action") == "compatibility") return downloads.Answer(request);
        if (answer) {
            // A hook that returns nullopt lets the central server handle the body. One that
            // returns a reply replaces it, and then the central server never sees the body unless
            // the hook calls Handle itself.
            if (auto own = answer(body)) return *own;
        }
        const central::ApiReply reply = central->Handle(body);
        return {reply.status, WriteJson(reply.body)};
    }

    // Counts installer requests by action since `seen` was last cleared; the looped tests clear it
    // per case.
    std::size_t Count(std::string_view action) const {
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Json& request) {
            return JsonString(request, "action") == action;
        }));
    }

    // The defaults are school 7's e-mail and PIN from the model.
    static Json Auth(const char* email = "admin@szkola.pl", const char* pin = "2468") {
        return {{"mode", "first"}, {"email", email}, {"pin", pin}};
    }

    // Builds the attempt record that a run saves before it talks to the central server.
    // pendingMade counts calls, so a retry can be shown to reuse the saved record instead of
    // making a new one.
    KorvanePendingInstallation NewPending(const std::string& schoolId = "7") {
        KorvanePendingInstallation pending;
        pending.lan = "192.168.1.20";
        pending.identity = NewSetupIdentity(*engine, pending.lan);
        // The first registration test expects the context's tlsPort to be the second of these
        // ports and the bootstrap's live_port and discovery_port to be the third and fourth.
        pending.ports = {8787, 8788, 8789, 18160};
        // Thirty-two bytes, the length of a WireGuard public key, base64 encoded.
        pending.wgPublicKey = Base64Encode(std::string(32, 'k'));
        pending.token = SecretText(GetSetupRandom());
        pending.components = {"KorvaneSRV"};
        // The other-school test passes "8", so the saved attempt belongs to a school other than
        // the one the key names.
        pending.schoolId = schoolId;
        pending.manifest = Json{{"version", "0.9.8"}};
        ++pendingMade;
        return pending;
    }

    // The registration input for one run. newPending builds records through NewPending so they are
    // counted, and inspect posts an inspect request through the engine's network.
    KorvaneRegistrationInput Input(const char* code = kKey, Json auth = Auth()) {
        KorvaneRegistrationInput input;
        input.code = SecretText::Copy(code);
        input.auth = WipedJson(auth);
        input.root = sandbox.Path() / "KORVANE";
        input.manifest = Json{{"version", "0.9.8"}};
        input.newPending = [this] { return NewPending(); };
        // The lambda captures the plain code pointer and a copy of auth, not the wiped copies in
        // `input`. Its request goes through Answer, so it is recorded like the others.
        input.inspect = [this, code, auth] {
            return ParseSchoolInspection(
                RequireKorvaneApiReply(InvokeKorvaneInstallationApi(
                    engine->network, Json{{"action", "inspect"}, {"code", code}, {"auth", auth}})));
        };
        return input;
    }

    // One run of the registration as the installation makes it.
    std::variant<KorvaneSchoolContext, Stopped> Register(const KorvaneRegistrationInput& input) {
        // Sets the retry state the way an installation derives it from its records:
        // "not_submitted" with nothing saved, "confirmation_pending" when an attempt is already on
        // disk, because its redeem may have reached the central server.
        retry = "not_submitted";
        std::optional<KorvanePendingInstallation> pending = ReadSetupPendingInstallation(state);
        if (pending) retry = "confirmation_pending";
        std::optional<KorvaneSchoolInspection> inspection;
        try {
            // `retry` is passed by reference and may be raised to "accepted" inside. Tests read it
            // whether the call returns or throws.
            return RegisterSetupSchool(*engine, state, input, std::move(pending), inspection, retry);
        } catch (const SetupError& error) {
            return Stopped{error.what(), error.Data()};
        }
    }

    test::TempRoot sandbox;
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    test::FakeCentral downloads;
    std::unique_ptr<central::InstallerApi> central;
    std::unique_ptr<KorvaneEngine> engine;
    // Per-test override of installer replies; nullptr sends every request to the central server.
    std::function<std::optional<test::FakeReply>(const Json&)> answer;
    std::vector<Json> seen;
    fs::path state;
    // The retry state the last Register left.
    std::string retry;
    int pendingMade = 0;
};

TEST_F(SchoolServer, FirstRegistrationSavesThePendingRecordFirstAndTheContextWithItsPorts) {
    // The hook runs on every installer request of the run, inspect included, so this checks that
    // the attempt record is on disk before the first request goes out.
    answer = [this](const Json& body) -> std::optional<test::FakeReply> {
        // Nothing is sent before the attempt is saved.
        EXPECT_TRUE(fs::exists(state / "pending-installation.dpapi")) << JsonString(body, "action");
        return std::nullopt;
    };
    auto result = Register(Input());
    ASSERT_TRUE(std::holds_alternative<KorvaneSchoolContext>(result)) << std::get<Stopped>(result).message;
    const auto& context = std::get<KorvaneSchoolContext>(result);
    EXPECT_EQ(retry, "accepted");
    // With no saved attempt the run redeems once and has nothing to resume.
    EXPECT_EQ(Count("redeem"), 1u);
    EXPECT_EQ(Count("resume"), 0u);
    // The tunnel IP comes from the central server; the two ports are the third and fourth of
    // NewPending's ports, echoed back.
    EXPECT_EQ(context.bootstrap["vps_tunnel_ip"], "10.50.0.1");
    EXPECT_EQ(context.bootstrap["live_port"], 8789);
    EXPECT_EQ(context.bootstrap["discovery_port"], 18160);
    EXPECT_EQ(context.tlsPort, 8788);
    const auto saved = ReadSetupSchoolContext(state);
    ASSERT_TRUE(saved);
    // The pending record stays on disk after success, and the saved context carries its identity.
    EXPECT_EQ(saved->identity.installationId, ReadSetupPendingInstallation(state)->identity.installationId);
    EXPECT_EQ(central->Snapshot().schools[0].installations.size(), 1u);
}

// A run killed after the pending record was saved and before the reply,
// or whose reply was lost: the next run resumes the same identity, key and
// token; it redeems the code once more only when the central server
// explicitly knows no session, and never after a network error.
TEST_F(SchoolServer, RetriesResumeTheSameAttemptAndRedeemAtMostOnce) {
    // One lost-reply scenario, with the counts expected after the second run.
    struct Case {
        const char* name;
        bool centralCommitted;  // the first redeem reached the central server
        // When true, the second run's resume fails to send, as with no network.
        bool resumeUnreachable;
        std::string expectedRetry;
        std::size_t expectedRedeems;  // after both runs
        std::size_t expectedInstallations;
    } cases[] = {
        {"killed before the redeem was sent", false, false, "accepted", 2, 1},
        {"reply lost after the central server committed", true, false, "accepted", 1, 1},
        {"network error while resuming", false, true, "confirmation_pending", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown and SetUp are called by hand to give each case a fresh engine, central model
        // and state.
        TearDown();
        fs::remove_all(state);
        InitializeSetupPrivate(state);
        seen.clear();
        pendingMade = 0;
        SetUp();
        // The first run: its redeem is lost (after or before the central
        // server saw it).
        answer = [&](const Json& body) -> std::optional<test::FakeReply> {
            if (JsonString(body, "action") != "redeem") return std::nullopt;
            // The central server commits the redeem while its reply is thrown away, so the
            // installation exists but the run never learns of it.
            if (c.centralCommitted) central->Handle(body);
            test::FakeReply lost;
            // A send failure makes the transport fail with this text instead of returning an HTTP
            // reply.
            lost.sendFailure = "przerwane polaczenie";
            return lost;
        };
        auto first = Register(Input());
        ASSERT_TRUE(std::holds_alternative<Stopped>(first));
        // A network failure carries no central api_code.
        EXPECT_EQ(std::get<Stopped>(first).data.value("api_code", Json()), Json());
        EXPECT_EQ(retry, "confirmation_pending");
        const std::string id = ReadSetupPendingInstallation(state)->identity.installationId;

        answer = [&](const Json& body) -> std::optional<test::FakeReply> {
            if (c.resumeUnreachable && JsonString(body, "action") == "resume") {
                test::FakeReply lost;
                lost.sendFailure = "brak sieci";
                return lost;
            }
            return std::nullopt;
        };
        auto second = Register(Input());
        EXPECT_EQ(retry, c.expectedRetry);
        EXPECT_EQ(Count("redeem"), c.expectedRedeems);
        // Exactly one resume over both runs: the first run had no saved attempt, so only the
        // second resumes.
        EXPECT_EQ(Count("resume"), 1u);
        // One record over both runs: the second run read the saved attempt instead of calling
        // newPending.
        EXPECT_EQ(pendingMade, 1);
        EXPECT_EQ(central->Snapshot().schools[0].installations.size(), c.expectedInstallations);
        if (c.resumeUnreachable) {
            EXPECT_TRUE(std::holds_alternative<Stopped>(second));
            EXPECT_FALSE(ReadSetupSchoolContext(state));
        } else {
            ASSERT_TRUE(std::holds_alternative<KorvaneSchoolContext>(second)) << std::get<Stopped>(second).message;
            EXPECT_EQ(std::get<KorvaneSchoolContext>(second).identity.installationId, id);
            // Every installer request that names an installation uses the first run's identity.
            for (const Json& request : seen) {
                if (request.contains("installation_id")) {
                    EXPECT_EQ(request["installation_id"], id);
                }
            }
        }
    }
}

// The central platform answers an accepted registration with another
// school's bootstrap (its wrong-echo switch on `school_id`). The key is used
// up on its side, so the attempt is kept: the run stops "accepted" and says
// what the administrator must do; the next run resumes the same identity,
// never redeems again, and goes on once the platform answers rightly.
TEST_F(SchoolServer, AnotherSchoolsBootstrapKeepsTheAttemptAndResumesIt) {
    struct Case {
        const char* name;
        // When set, the second run's resume gets the same rewritten reply.
        const char* resumeFault;  // the switch on the next run's resume too
    } cases[] = {
        {"the platform answers rightly on the next run", nullptr},
        {"the platform keeps answering with the other school", "resume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fs::remove_all(state);
        InitializeSetupPrivate(state);
        seen.clear();
        pendingMade = 0;
        SetUp();
        // Builds a hook for one action. The real central server handles the body and so commits
        // it, then the school_id echo in its reply is rewritten, so the bootstrap names a school
        // other than the one asked for.
        const auto wrongSchool = [&](std::string_view action) {
            return [&, action](const Json& body) -> std::optional<test::FakeReply> {
                if (JsonString(body, "action") != action) return std::nullopt;
                Json reply = central->Handle(body).body;
                central::AlterEcho(reply, "school_id");
                return test::FakeReply{200, WriteJson(reply)};
            };
        };
        answer = wrongSchool("redeem");
        auto first = Register(Input());
        ASSERT_TRUE(std::holds_alternative<Stopped>(first));
        const std::string& message = std::get<Stopped>(first).message;
        // The message starts with kKorvaneForeignBootstrap, and the administrator instructions
        // follow it.
        EXPECT_TRUE(message.starts_with(std::string(kKorvaneForeignBootstrap) + " Klucz zostal juz uzyty")) << message;
        EXPECT_NE(message.find("Administrator szkoly musi"), std::string::npos) << message;
        // "accepted", because the central server committed the redeem and the key is used up on
        // its side.
        EXPECT_EQ(retry, "accepted");
        EXPECT_FALSE(ReadSetupSchoolContext(state));
        const auto kept = ReadSetupPendingInstallation(state);
        ASSERT_TRUE(kept);
        const std::string id = kept->identity.installationId;

        // Resets the hook, so in the first case the second run reaches the central server
        // unchanged.
        answer = nullptr;
        if (c.resumeFault) answer = wrongSchool(c.resumeFault);
        auto second = Register(Input());
        // Both cases keep a single redeem over the two runs: the kept attempt is only resumed.
        EXPECT_EQ(Count("redeem"), 1u);
        EXPECT_EQ(Count("resume"), 1u);
        EXPECT_EQ(pendingMade, 1);
        EXPECT_EQ(central->Snapshot().schools[0].installations.size(), 1u);
        EXPECT_EQ(retry, "accepted");
        if (c.resumeFault) {
            ASSERT_TRUE(std::holds_alternative<Stopped>(second));
            EXPECT_TRUE(std::get<Stopped>(second).message.starts_with(kKorvaneForeignBootstrap));
            EXPECT_FALSE(ReadSetupSchoolContext(state));
            EXPECT_EQ(ReadSetupPendingInstallation(state)->identity.installationId, id);
        } else {
            ASSERT_TRUE(std::holds_alternative<KorvaneSchoolContext>(second)) << std::get<Stopped>(second).message;
            EXPECT_EQ(std::get<KorvaneSchoolContext>(second).identity.installationId, id);
            // The correct bootstrap names school 7 once the platform stops rewriting the echo.
            EXPECT_EQ(KorvaneIdText(std::get<KorvaneSchoolContext>(second).bootstrap["school_id"]), "7");
        }
    }
}

TEST_F(SchoolServer, PendingAttemptOfAnotherSchoolIsNotRedeemedWithThisKey) {
    // A saved attempt for school 8 makes Register start at "confirmation_pending" and refuse
    // before any redeem with school 7's key.
    SaveSetupPendingInstallation(state, NewPending("8"));
    auto result = Register(Input());
    ASSERT_TRUE(std::holds_alternative<Stopped>(result));
    EXPECT_EQ(std::get<Stopped>(result).message, "Zapisana proba instalacji nalezy do innej szkoly niz podany klucz.");
    EXPECT_EQ(Count("redeem"), 0u);
}

// Drives a whole installation through InstallSetupSchool with a request and replaceable steps.
// SetUp publishes only a manifest; with no package archives behind it, a default run stops at the
// damaged-archive refusal the damaged-package test expects.
class SchoolInstallation : public SchoolServer {
protected:
    void SetUp() override {
        SchoolServer::SetUp();
        downloads.Publish("stable.json", test::MakeManifest());
        request.code = SecretText::Copy(kKey);
        request.logDirectory = sandbox.Path() / "logs";
        request.auth = WipedJson(Auth());
        // Each case can replace any step; the looped test resets steps to defaults before SetUp
        // fills these again.
        steps.isAdministrator = [] { return true; };
        steps.root = sandbox.Path() / "KORVANE";
        steps.state = state;
    }

    // A successful result is returned in the same shape as a failure, so callers compare one type.
    Stopped Run() {
        try {
            Json result = InstallSetupSchool(*engine, request, steps);
            return {"(no failure)", result};
        } catch (const SetupError& error) {
            return {error.what(), error.Data()};
        }
    }

    // The ending that wrapped stops get: the setup log's path and a note that data and resume were
    // kept. The administrator and mutex refusals are compared without it.
    std::string LogSuffix() const {
        const fs::path log = GetKorvaneSetupLogContext(engine->log).path.value_or(fs::path());
        return " Log instalacji: " + log.string() + ". Zachowano dane i mozliwosc wznowienia.";
    }

    // A release of real packages for the server's whole set (the server's
    // with its database payload and, unless told otherwise, KorvaneTls.exe),
    // on the channel and as the snapshot of its version, so a run gets past
    // the package checks.
    Json PublishRealRelease(bool withTls = true) {
        // Publishes the bare manifest first and again at the end, once hashes and sizes are filled
        // in.
        Json manifest = test::MakeManifest();
        downloads.Publish("stable.json", manifest);
        const fs::path programs = sandbox.Path() / "programs";
        fs::create_directories(programs);
        // A set, because an id listed in both components and school_office is packed once; the
        // setup program itself is never packed.
        std::set<std::string> ids;
        for (const char* group : {"components", "school_office"}) {
            const Json& packages = std::string(group) == "components" ? manifest["components"]
                                                                       : manifest.value("school_office", Json::object())
                                                                             .value("components", Json::object());
            for (const auto& [id, entry] : packages.items()) {
                if (id != "KorvaneSETUP") ids.insert(id);
            }
        }
        for (const std::string& id : ids) {
            // 0100755 is a regular file with rwxr-xr-x permissions; each program reports version
            // 0.9.8 build 17.
            std::vector<test::RawZipEntry> entries{{id + ".exe", test::VersionedProgram(programs, {0, 9, 8, 17}), 0100755}};
            Json files = Json::array({id + ".exe"});
            // Only the server's package gets the database payload, and KorvaneTls.exe unless
            // withTls is false; the refusal test uses that to publish a release without the
            // server's secure identity.
            if (id == "KorvaneSRV") {
                for (const auto& file : release::DatabasePayloadFiles()) {
                    entries.push_back({file.name, file.content});
                    files.push_back(file.name);
                }
                if (withTls) {
                    entries.push_back({"KorvaneTls.exe", test::VersionedProgram(programs, {0, 9, 8, 17}), 0100755});
                    files.push_back("KorvaneTls.exe");
                }
            }
            // Lists every file in the archive with the same version and build as the manifest
            // entries.
            entries.push_back({"runtime-files.json",
                               WriteJson(Json{{"files", files}, {"version", "0.9.8"}, {"build", 17}})});
            const std::string zip = test::BuildRawZip(entries);
            // The same archive is written into each group that lists the id; the second group is
            // nullptr when the manifest has no school_office.
            for (Json* group : {&manifest["components"], manifest.contains("school_office")
                                                             ? &manifest["school_office"]["components"]
                                                             : nullptr}) {
                if (!group || !group->contains(id)) continue;
                Json& entry = (*group)[id];
                // Hash, size and build are set from the archive just built, so package
                // verification passes.
                entry["sha256"] = Sha256Hex(zip);
                entry["size"] = zip.size();
                entry["build"] = 17;
                zips[entry["file"].get<std::string>()] = zip;
            }
        }
        const std::string origin = DefaultKorvaneOrigin();
        const std::string srv = manifest["components"]["KorvaneSRV"]["sha256"];
        // The fake serves by path, so the manifest is published on the channel and as the snapshot
        // named by the server package's hash, with the origin cut off the URL.
        for (const std::string& path : {std::string("stable.json"),
                                        KorvaneSnapshotUrl(origin, "0.9.8", srv).substr(origin.size())}) {
            downloads.Publish(path, manifest);
        }
        for (const auto& [file, zip] : zips) downloads.files[file] = zip;
        // Returned so a test can store it as a saved attempt's manifest.
        return manifest;
    }

    KorvaneSchoolRequest request;
    KorvaneSchoolServerSteps steps;
    // Archives by the manifest's file name, copied into the downloads fake.
    std::map<std::string, std::string> zips;
};

// Every refusal of an installation, before the code is redeemed: the
// message, the retry state of the records found, no registration, no
// staging left behind, and a fresh computer stays without an attempt.
TEST_F(SchoolInstallation, RefusalsStopBeforeTheCodeIsUsed) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;  // without the log suffix
        const char* retry;
    };
    // savedAttempt saves an attempt whose manifest is the real release, so a run gets past the
    // package checks to the resume.
    const auto realRelease = [this] { PublishRealRelease(); };
    const auto savedAttempt = [this] {
        KorvanePendingInstallation pending = NewPending();
        pending.manifest = PublishRealRelease();
        SaveSetupPendingInstallation(state, pending);
        return pending;
    };
    // An empty message marks the unreadable free-space case; its message names the root path,
    // which is only known after SetUp.
    const Case cases[] = {
        {"a replacement the school did not allow",
         [this] { request.replaceServer = 3; },
         "Nie potwierdzono prawa do odtworzenia wskazanego serwera szkoly.", "not_submitted"},
        {"a school that already has a server",
         [this] {
             answer = [](const Json& body) -> std::optional<test::FakeReply> {
                 if (JsonString(body, "action") != "inspect") return std::nullopt;
                 // The inspect reply lists an existing, inactive server 3 for school 7, while the
                 // request names no server to replace.
                 return test::FakeReply{200, R"({"ok":true,"credential_kind":"application_key",)"
                                             R"("installation_mode":"first_install","school_id":7,)"
                                             R"("servers":[{"id":3,"aktywny":0}]})"};
             };
         },
         "Szkola ma juz SRV. Odtworzenie wymaga jawnego wyboru istniejacego serwera.", "not_submitted"},
        {"a root that is not empty",
         [this] {
             fs::create_directories(steps.root);
             test::WriteAll(steps.root / "old.txt", "x");
         },
         "Nieznany istniejacy katalog KORVANE. Nie zmieniono danych.", "not_submitted"},
        {"free space that cannot be read",
         [this, realRelease] {
             realRelease();
             // An empty optional means the free space could not be read.
             steps.freeDiskBytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
         },
         "", "not_submitted"},
        {"too little free space",
         [this, realRelease] {
             realRelease();
             // 1 << 20 is 1,048,576 bytes, 1 MiB, below what the programs, their copies and the
             // database need.
             steps.freeDiskBytes = [](const fs::path&) { return std::optional<std::uint64_t>(1 << 20); };
         },
         "Za malo wolnego miejsca na programy, ich kopie i KorvaneDB. Nie rozpoczeto instalacji bazy.",
         "not_submitted"},
        {"a release without the server's secure identity", [this] { PublishRealRelease(false); },
         "Wydanie nie zawiera bezpiecznej tozsamosci SRV. Kod nie zostal zuzyty.", "not_submitted"},
        {"a saved attempt the central platform refuses to resume",
         [this, savedAttempt] {
             savedAttempt();
             answer = [](const Json& body) -> std::optional<test::FakeReply> {
                 if (JsonString(body, "action") != "resume") return std::nullopt;
                 return test::FakeReply{403, R"({"ok":false,"code":"INSTALL_AUTH_INVALID"})"};
             };
         },
         "VPS: HTTP 403 (INSTALL_AUTH_INVALID).", "confirmation_pending"},
        {"a saved context without its tunnel key",
         [this, savedAttempt] {
             // The context is saved without wgPublicKey, which leads to the refusal that asks for
             // a controlled move to software WireGuard, with "accepted" as the retry state.
             const KorvanePendingInstallation pending = savedAttempt();
             KorvaneSchoolContext context;
             context.bootstrap = Json{{"school_id", 7}, {"server_id", 1}};
             context.identity = pending.identity;
             context.token = pending.token.Clone();
             context.tlsPort = 8788;
             context.root = steps.root;
             context.version = "0.9.8";
             context.manifest = pending.manifest;
             SaveSetupSchoolContext(state, context);
         },
         "Istniejaca instalacja wymaga kontrolowanego przejscia na software WireGuard. Zachowano konfiguracje.",
         "accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the root, logs, hook, archives, request and steps, so no case sees an earlier
        // case's files.
        TearDown();
        fs::remove_all(state);
        fs::remove_all(sandbox.Path() / "KORVANE");
        fs::remove_all(sandbox.Path() / "logs");
        seen.clear();
        answer = nullptr;
        zips.clear();
        request = KorvaneSchoolRequest{};
        steps = KorvaneSchoolServerSteps{};
        SetUp();
        // Computed before arrange: only the not_submitted cases start with no saved records.
        const bool fresh = c.retry == std::string("not_submitted");
        c.arrange();
        const Stopped stopped = Run();
        const std::string expected =
            c.message.empty() ? "Nie odczytano wolnego miejsca na dysku katalogu " + steps.root.string() +
                                    ". Nie rozpoczeto instalacji bazy."
                              : c.message;
        // Every refusal here comes after the log is opened, so each carries the log ending.
        EXPECT_EQ(stopped.message, expected + LogSuffix());
        EXPECT_EQ(stopped.data["setup_retry"], c.retry);
        // No case gets as far as using the code.
        EXPECT_EQ(Count("redeem"), 0u);
        if (fresh) {
            EXPECT_FALSE(fs::exists(state / "pending-installation.dpapi"));
        }
        // No "prepared-" staging entry is left in the state folder after any refusal.
        for (const auto& entry : fs::directory_iterator(state)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("prepared-")) << entry.path();
        }
    }
}

// The stops run one after another on the same state; each must leave nothing behind for the next.
TEST_F(SchoolInstallation, EarlyStopsChangeNothingAndCarryTheirRetryState) {
    steps.isAdministrator = [] { return false; };
    Stopped stopped = Run();
    EXPECT_EQ(stopped.message, "Instalacja serwera wymaga potwierdzenia administratora Windows.");
    EXPECT_EQ(stopped.data["setup_retry"], "not_submitted");

    steps.isAdministrator = [] { return true; };
    {
        // While this is held another installation is in progress; the scope closes before the
        // later runs, which lets them continue.
        auto held = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap");
        ASSERT_TRUE(held);
        stopped = Run();
        EXPECT_EQ(stopped.message, "Inna instalacja KORVANE jest w toku.");
        EXPECT_EQ(stopped.data["setup_retry"], "not_submitted");
    }

    // A code that can never register stops before anything is asked.
    request.code = SecretText::Copy("KOD");
    stopped = Run();
    EXPECT_EQ(stopped.message, "Wklej klucz z listy programow szkoly lub kod administratora do odtworzenia." +
                                   LogSuffix());
    EXPECT_EQ(stopped.data["setup_retry"], "not_submitted");
    // The transport is never reset in this test, so this also shows that the two earlier stops
    // sent nothing.
    EXPECT_TRUE(transport.Requests().empty());
    request.code = SecretText::Copy(kKey);

    // 0.9.3 is below the 0.9.4 the message requires, so the channel is refused before inspect,
    // with no attempt and no root created.
    downloads.Publish("stable.json", test::MakeManifest({.version = "0.9.3", .office = false}));
    stopped = Run();
    EXPECT_EQ(stopped.message,
              "Ten kanal nie zawiera jeszcze wydania obslugujacego automatyczna instalacje WireGuard i usluge SRV "
              "(wymagane 0.9.4 lub nowsze). Nie zuzyto kodu ani nie zmieniono komputera." + LogSuffix());
    EXPECT_EQ(stopped.data["setup_retry"], "not_submitted");
    EXPECT_EQ(Count("inspect"), 0u);
    EXPECT_FALSE(fs::exists(state / "pending-installation.dpapi"));
    EXPECT_FALSE(fs::exists(steps.root));
}

// The retry state follows the records the run found, not the step it
// reached: with a saved attempt a stop before any request is still
// "confirmation_pending" (the code may already be used), with a saved
// context "accepted".
TEST_F(SchoolInstallation, AStopBeforeRegisteringKeepsTheSavedAttemptsState) {
    struct Case {
        const char* name;
        bool context;
        const char* retry;
    } cases[] = {
        {"a saved attempt", false, "confirmation_pending"},
        {"a saved context", true, "accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        InitializeSetupPrivate(state);
        KorvanePendingInstallation pending = NewPending();
        // Names a server hash that no published release has, so the run cannot get its release and
        // stops before any request to the central server.
        pending.manifest = Json{{"version", "0.9.8"}, {"srv_sha256", std::string(64, 'e')}};  // no such release
        if (c.context) {
            KorvaneSchoolContext context;
            context.bootstrap = Json{{"school_id", 7}, {"server_id", 1}};
            context.identity = pending.identity;
            // Unlike the refusal test's context, this one has its tunnel key, so the stop comes
            // from the missing release.
            context.wgPublicKey = pending.wgPublicKey;
            context.token = pending.token.Clone();
            context.tlsPort = 8788;
            context.root = steps.root;
            context.version = "0.9.8";
            context.manifest = pending.manifest;
            SaveSetupSchoolContext(state, context);
        } else {
            SaveSetupPendingInstallation(state, pending);
        }
        // No TearDown here: both cases share one engine, and only the recorded requests are
        // cleared.
        seen.clear();
        const Stopped stopped = Run();
        EXPECT_NE(stopped.message, "(no failure)");
        // The state follows the saved records, even though the run stopped before any request.
        EXPECT_EQ(stopped.data["setup_retry"], c.retry) << stopped.message;
        EXPECT_EQ(Count("redeem"), 0u);
    }
}

TEST_F(SchoolInstallation, SchoolWithAFinishedServerGetsComponentsOnlyWithoutTouchingTheComputer) {
    // School 9 already has a complete installation, so the run offers components only.
    request.code = SecretText::Copy(kDoneKey);
    request.auth = WipedJson(Auth("admin@gotowa.pl", "1111"));
    const Stopped result = Run();
    ASSERT_EQ(result.message, "(no failure)") << result.data;
    EXPECT_EQ(result.data["components_only"], true);
    EXPECT_EQ(result.data["message"],
              "Szkola ma juz zakonczona instalacje. Wybierz instalacje skladnikow; nie utworzono serwera ani bazy.");
    // Neither an attempt nor a root is written, and the code is never redeemed.
    EXPECT_FALSE(fs::exists(state / "pending-installation.dpapi"));
    EXPECT_FALSE(fs::exists(steps.root));
    EXPECT_EQ(Count("redeem"), 0u);
}

// A failure wrapped with the log's path keeps every fact of the first one.
TEST_F(SchoolInstallation, WrappedFailureKeepsTheFirstFailuresFacts) {
    // The refusal comes at inspect, before any record is saved, so the state stays not_submitted.
    answer = [](const Json& body) -> std::optional<test::FakeReply> {
        if (JsonString(body, "action") != "inspect") return std::nullopt;
        return test::FakeReply{403, R"({"ok":false,"code":"INSTALL_AUTH_INVALID"})"};
    };
    Stopped stopped = Run();
    EXPECT_EQ(stopped.message, "VPS: HTTP 403 (INSTALL_AUTH_INVALID)." + LogSuffix());
    EXPECT_EQ(stopped.data["api_code"], "INSTALL_AUTH_INVALID");
    EXPECT_EQ(stopped.data["setup_retry"], "not_submitted");

    // A compatibility refusal keeps every member it carries.
    answer = nullptr;
    // The downloads fake now refuses compatibility with this code; the direct call captures the
    // data that refusal carries.
    downloads.compatibilityCode = "VPS_SCHEMA_NOT_READY";
    Json first;
    try {
        AssertKorvaneVpsCompatibility(engine->network, test::MakeManifest(), "KorvaneSRV");
    } catch (const SetupError& error) {
        first = error.Data();
    }
    // Makes sure the direct call threw; otherwise the loop below would check nothing.
    ASSERT_FALSE(first.empty());
    stopped = Run();
    // Wrapping with the log path may add members but must keep each of the first failure's members
    // unchanged.
    for (const auto& [member, value] : first.items()) EXPECT_EQ(stopped.data[member], value) << member;
    EXPECT_EQ(stopped.data["setup_retry"], "not_submitted");
}

// Every package is checked before the code is redeemed: a damaged one
// stops the run with nothing registered, and its staging folder goes.
TEST_F(SchoolInstallation, DamagedPackageStopsBeforeRegistration) {
    Stopped stopped = Run();
    // Only the manifest is published, so the downloaded archive fails verification.
    EXPECT_EQ(stopped.message, "Uszkodzone archiwum paczki." + LogSuffix());
    EXPECT_EQ(stopped.data["setup_retry"], "not_submitted");
    // Capabilities are asked once before the download; nothing is redeemed.
    EXPECT_EQ(Count("capabilities"), 1u);
    EXPECT_EQ(Count("redeem"), 0u);
    EXPECT_FALSE(fs::exists(state / "pending-installation.dpapi"));
    for (const auto& entry : fs::directory_iterator(state)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("prepared-")) << entry.path();
    }
    // The log names stages, never the key or the PIN.
    const std::string log = test::ReadAll(GetKorvaneSetupLogContext(engine->log).path.value_or(fs::path()));
    for (const char* stage : {"school-key", "service-ownership", "download-KorvaneSRV", "verify-KorvaneSRV",
                              "cleanup-staging"}) {
        EXPECT_NE(log.find(stage), std::string::npos) << stage;
    }
    // Both the typed and the stored form of the key, the PIN and the administrator's e-mail must
    // stay out of the log.
    for (const char* secret : {"abcde-12345", "ABCDE12345FGHIJ67890KLMNO", "2468", "admin@szkola.pl"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}


// The last steps after the central server accepted the installation. A run
// killed among them leaves the context not completed; the next run, told
// by the central server that the installation is complete, finishes what is
// missing for the programs this root's receipt proves installed.
class AcceptedSchool : public SchoolServer {
protected:
    // Thrown by the shortcuts step to stand for a killed process. It is not a SetupError, so it
    // escapes every wrapper that converts those.
    struct Killed {};

    // Registers for real first, then writes this root's receipt for the same installation listing
    // kInstalled, as if the files were installed and only acceptance remained.
    void SetUp() override {
        SchoolServer::SetUp();
        auto registered = Register(Input());
        ASSERT_TRUE(std::holds_alternative<KorvaneSchoolContext>(registered)) << std::get<Stopped>(registered).message;
        context = std::move(std::get<KorvaneSchoolContext>(registered));
        root = sandbox.Path() / "KORVANE";
        fs::create_directories(root);
        KorvaneSchoolReceipt receipt;
        receipt.status = "installed-awaiting-acceptance";
        receipt.installationId = context.identity.installationId;
        receipt.schoolId = "7";
        receipt.serverId = "1";
        receipt.version = "0.9.8";
        receipt.completed = kInstalled;
        receipt.databasePort = 3307;
        WriteKorvaneSchoolReceipt(root, receipt);
    }

    // Writes one program's links per call; `killAt` kills the run before it.
    KorvaneSchoolShortcutsStep Shortcuts(std::optional<std::string> killAt = std::nullopt) {
        // `linked` outlives each call, so programs linked before a kill stay linked and a later
        // run only has to add the rest.
        return [this, killAt](KorvaneEngine&, const fs::path&, const std::vector<std::string>& components) {
            ++shortcutRuns;
            for (const auto& id : components) {
                if (killAt && id == *killAt) throw Killed{};
                linked.insert(id);
            }
        };
    }

    // The next run as the installation makes it from the saved context: a
    // completed one is left alone, otherwise the central server (which
    // committed the acceptance) reports the installation complete.
    void NextRun() {
        // Calls only the completion an accepted, unfinished context needs, with shortcuts that
        // never kill.
        std::optional<KorvaneSchoolContext> saved = ReadSetupSchoolContext(state);
        ASSERT_TRUE(saved);
        if (!saved->completed) CompleteAcceptedSetupSchool(*engine, state, root, *saved, Shortcuts());
    }

    // The receipt lists KorvaneDB too, but only kPrograms are expected to get links.
    const std::vector<std::string> kInstalled{"KorvaneSRV", "KorvaneTCR", "KorvaneOffice", "KorvaneDB"};
    const std::set<std::string> kPrograms{"KorvaneSRV", "KorvaneTCR", "KorvaneOffice"};
    KorvaneSchoolContext context;
    fs::path root;
    std::set<std::string> linked;  // the programs whose links stand
    int shortcutRuns = 0;
};

TEST_F(AcceptedSchool, KilledAmongTheLastStepsTheNextRunFinishesThem) {
    // std::set orders them KorvaneOffice, KorvaneSRV, KorvaneTCR, so killing at KorvaneOffice
    // links nothing, while killing at KorvaneTCR leaves two programs linked.
    const std::vector<std::string> programs(kPrograms.begin(), kPrograms.end());
    struct Case {
        const char* name;
        bool contextSaved;                 // the accepted context reached the disk
        std::optional<std::string> killAt;  // the shortcuts are killed before this program
    } cases[] = {
        {"killed after the acceptance, before the context was saved", false, std::nullopt},
        {"killed while the shortcuts were written", true, "KorvaneTCR"},
        {"killed before the first shortcut", true, "KorvaneOffice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        linked.clear();
        shortcutRuns = 0;
        // Each case starts from the accepted, unfinished context that registration returned.
        SaveSetupSchoolContext(state, context);
        if (c.contextSaved) {
            KorvaneSchoolContext running = std::move(*ReadSetupSchoolContext(state));
            running.version = "0.9.8";
            SaveSetupSchoolContext(state, running);
            // The kill must leave the context not completed: completion is only recorded after the
            // last step.
            EXPECT_THROW(CompleteSetupSchool(*engine, state, root, running, programs, Shortcuts(c.killAt)), Killed);
            EXPECT_FALSE(ReadSetupSchoolContext(state)->completed) << "completed before its last step";
        }
        ASSERT_NO_FATAL_FAILURE(NextRun());
        // All three programs are linked, whether they were linked before the kill or by the next
        // run.
        EXPECT_EQ(linked, kPrograms);
        const auto saved = ReadSetupSchoolContext(state);
        EXPECT_TRUE(saved->completed);
        EXPECT_EQ(saved->identity.installationId, context.identity.installationId);

        // Finished: a further run writes nothing again.
        shortcutRuns = 0;
        // A completed context skips completion entirely, so the shortcut step is never called.
        ASSERT_NO_FATAL_FAILURE(NextRun());
        EXPECT_EQ(shortcutRuns, 0);
    }
}

// A failed shortcut leaves the installation to be finished by the next run.
TEST_F(AcceptedSchool, AFailingShortcutKeepsTheInstallationUnfinished) {
    // Stands for any shortcut refusal: it throws a SetupError, which escapes
    // CompleteAcceptedSetupSchool.
    const auto failing = [](KorvaneEngine&, const fs::path&, const std::vector<std::string>&) {
        throw SetupError("Istniejacy skrot KORVANE wskazuje inna instalacje. Zachowano skrot.");
    };
    // Completion is not recorded when the shortcut step fails.
    EXPECT_THROW(CompleteAcceptedSetupSchool(*engine, state, root, context, failing), SetupError);
    EXPECT_FALSE(ReadSetupSchoolContext(state)->completed);
    // The next run, with working shortcuts, links everything and records completion.
    ASSERT_NO_FATAL_FAILURE(NextRun());
    EXPECT_EQ(linked, kPrograms);
    EXPECT_TRUE(ReadSetupSchoolContext(state)->completed);
}

// Without this installation's own finished receipt the root proves nothing
// installed here: the context is completed and no link is written.
TEST_F(AcceptedSchool, OnlyThisInstallationsFinishedReceiptGetsShortcuts) {
    struct Case {
        const char* name;
        // Changes one field of an otherwise valid receipt; nullptr leaves no receipt at all.
        std::function<void(KorvaneSchoolReceipt&)> change;
    } cases[] = {
        {"interrupted", [](KorvaneSchoolReceipt& r) { r.status = "interrupted"; }},
        {"another installation", [](KorvaneSchoolReceipt& r) { r.installationId = "00000000-0000-4000-8000-000000000000"; }},
        {"another owner", [](KorvaneSchoolReceipt& r) { r.owner = "Obcy"; }},
        {"no receipt", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        linked.clear();
        SaveSetupSchoolContext(state, context);
        // Removes the receipt SetUp wrote, so the no-receipt case finds none.
        fs::remove(root / kKorvaneSchoolReceiptName);
        if (c.change) {
            KorvaneSchoolReceipt receipt;
            receipt.status = "installed-awaiting-acceptance";
            receipt.installationId = context.identity.installationId;
            receipt.schoolId = "7";
            receipt.serverId = "1";
            receipt.completed = kInstalled;
            c.change(receipt);
            WriteKorvaneSchoolReceipt(root, receipt);
        }
        ASSERT_NO_FATAL_FAILURE(NextRun());
        // With no matching receipt nothing is linked, yet the context is still completed, so later
        // runs do not retry.
        EXPECT_TRUE(linked.empty());
        EXPECT_TRUE(ReadSetupSchoolContext(state)->completed);
    }
}

}  // namespace
}  // namespace korvane
