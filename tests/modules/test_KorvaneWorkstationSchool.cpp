/*
 * Integration tests of the workstation side of setup against a faked network. WorkstationSchool
 * answers the school server's LAN identity and the central platform's installer API through
 * transport_.handler and a FakeCentral. Against them it checks how a school is resolved, which
 * manifest is used, and what the resume inspection, the local inspection and start-up maintenance
 * on the server report or refuse. WorkstationInstall builds real zip packages into the central's
 * files and drives full installs and syncs into a per-user root. ElevatedWorkstation runs only as
 * root and hands the user's part to a process of another account. Tests swap the handler and reset
 * fixture fields per case, and services_ fields must be set before Engine() for the engine to use
 * them.
 */
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "PackagesTestSupport.h"
#include "common/Sha256.h"
#include "ProfilesTestSupport.h"
#include "common/Errors.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "common/Encoding.h"
#include "modules/Workstation/KorvaneWorkstationInspection.h"
#include "modules/School/KorvaneServerIdentity.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Profiles/KorvaneDesktopEntry.h"
#include "modules/Workstation/KorvaneProgramSync.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"
#include "modules/Workstation/KorvaneWorkstationPlan.h"
#include "platform/NamedMutex.h"
#include "platform/CertificateStore.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ProcessFinder.h"
#include "platform/ServiceManager.h"
#include "modules/Workstation/KorvaneWorkstationSchool.h"
#include "modules/AutoUpdate/KorvaneInstalledMaintenance.h"
#include "modules/Packages/KorvanePackageTransaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using List = KorvaneProgramList;

// The school server's LAN endpoint: its identity is asked at kLan plus /api/v1/installer/identity,
// and setup identities are made for its host address.
constexpr const char* kLan = "https://192.168.50.10:8788";

// The central platform answers "identity" and the release files; the school
// server answers its pinned identity when the computer is on its network.
class WorkstationSchool : public test::ProfilesTest {
protected:
    // Publishes the snapshot, then prepares three answers that must agree: identity from the
    // central platform, pinned from the LAN server, and an inspection naming server 7 as the only
    // active one with the same release. Refusal tests break one of these agreements at a time.
    void SetUp() override {
        ProfilesTest::SetUp();
        snapshot = TestKorvaneManifest(test::MakeManifest(), "stable");
        const std::string origin = DefaultKorvaneOrigin();
        // The snapshot URL is keyed by version 0.9.8 and the KorvaneSRV digest, and the origin
        // prefix is cut off to leave the path published on the fake central.
        central.Publish(KorvaneSnapshotUrl(origin, "0.9.8", Srv(snapshot)).substr(origin.size()), snapshot);
        identity = Json{{"server_id", 7},          {"school_id", 3},
                        {"rspo", "123456"},        {"school_name", "SP 1"},
                        {"lan_endpoint", kLan},    {"fingerprint", School().fingerprint},
                        {"certificate", School().certificate}, {"aktywny", 1}};
        pinned = Json{{"server_id", 7}, {"rspo", "123456"}, {"release", {{"version", "0.9.8"}, {"srv_sha256", Srv(snapshot)}}}};
        inspection = Json{{"credential_kind", "application_key"},
                          {"installation_mode", "components"},
                          {"school_id", 3},
                          {"school_name", "SP 1"},
                          {"rspo", "123456"},
                          {"servers", Json::array({Json{{"id", 6}, {"aktywny", 0}}, Json{{"id", 7}, {"aktywny", 1}}})},
                          {"release", {{"version", "0.9.8"}, {"srv_sha256", Srv(snapshot)}}}};
        // The lambda captures this, so later changes to atSchool, pinned or identity take effect
        // on the next request.
        transport_.handler = [this](const HttpRequest& request) { return Answer(request); };
    }

    // The KorvaneSRV digest, which snapshot URLs and every release's srv_sha256 are keyed by.
    static std::string Srv(const Json& manifest) { return manifest["components"]["KorvaneSRV"]["sha256"]; }

    // While away from school, the LAN identity request fails with a send failure; at school it
    // returns pinned with the school's certificate. The central's identity action returns identity
    // plus ok, and every other request goes to central.
    test::FakeReply Answer(const HttpRequest& request) {
        if (request.url == std::string(kLan) + "/api/v1/installer/identity") {
            if (!atSchool) return {.sendFailure = std::string("Nie polaczono (Windows 12029)")};
            return {.status = 200, .body = WriteJson(pinned), .certificate = School().certificate};
        }
        if (request.method == "POST" && request.url == KorvaneInstallerApiUrl(DefaultKorvaneOrigin())) {
            const Json question = *TryParseJson(request.body);
            if (JsonString(question, "action") == "identity") {
                Json reply = identity;
                reply["ok"] = true;
                return {.status = 200, .body = WriteJson(reply)};
            }
        }
        return central.Answer(request);
    }

    // "inspect" answers the fixture's inspection, "resume" what resume holds
    // at the time; the server on the LAN shows certificate (empty: the
    // school's).
    void AnswerResume(const Json& resume, const std::string& certificate = {}) {
        // resume is captured by reference, so a test can change the Json it passed between cases
        // and each request sees its current value; that Json must outlive the handler's use. A
        // nonempty certificate makes the LAN server present it instead of the school's. Installer
        // actions other than inspect and resume get an empty object plus ok.
        transport_.handler = [this, &resume, certificate](const HttpRequest& request) {
            if (!certificate.empty() && request.url == std::string(kLan) + "/api/v1/installer/identity") {
                return test::FakeReply{.status = 200, .body = WriteJson(pinned), .certificate = certificate};
            }
            if (request.method == "POST" && request.url == KorvaneInstallerApiUrl(DefaultKorvaneOrigin())) {
                const std::string action = JsonString(*TryParseJson(request.body), "action");
                Json reply = action == "inspect" ? inspection : action == "resume" ? resume : Json::object();
                reply["ok"] = true;
                return test::FakeReply{.status = 200, .body = WriteJson(reply)};
            }
            return Answer(request);
        };
    }

    // The server's own identity, its key in the machine's store: it signs
    // the "resume" request and the server answers with its certificate.
    KorvaneServerIdentity NewServerIdentity() {
        // Opening the store before the engine is made lets NewSetupIdentity keep its key there;
        // the address is kLan's host.
        services_.certificates = platform::OpenCertificateStore(System() / "certificates");
        return NewSetupIdentity(Engine(), "192.168.50.10");
    }
    // The store and the services of the server, for the next engine made.
    void OpenServerServices() {
        // Set before Engine() so the engine made next uses this store and a service manager rooted
        // in System()/services.
        services_.certificates = platform::OpenCertificateStore(System() / "certificates");
        services_.serviceManager = platform::NewLinuxServiceManager(System() / "services");
    }
    // The saved context of this school's server installed at root.
    void SaveServerContext(const KorvaneServerIdentity& server, const fs::path& state, const fs::path& root,
                           bool completed) {
        // The private state is initialised before the context is written into it. The saved ids
        // match identity and pinned (server 7, school 3, rspo 123456), so saved context and fake
        // answers agree unless a case changes one of them.
        InitializeSetupPrivate(state);
        KorvaneSchoolContext context;
        context.bootstrap = Json{{"server_id", 7}, {"school_id", 3}, {"rspo", "123456"}, {"school_name", "SP 1"},
                                 {"installation_id", server.installationId}};
        context.identity = server;
        // A 64 'a' token, which the local inspection test checks never appears in an answer.
        context.wgPublicKey = Base64Encode(std::string(32, 'k'));
        context.token = SecretText(std::string(64, 'a'));
        context.tlsPort = 8788;
        context.root = root;
        context.version = "0.9.8";
        context.manifest = snapshot;
        context.completed = completed;
        SaveSetupSchoolContext(state, context);
    }

    // The central platform's "resume" answer for the completed server.
    static Json CompleteResume(const KorvaneServerIdentity& server) {
        // installation_id and srv_identity_sha256 come from the server identity, which ties the
        // central's answer to the identity NewServerIdentity made.
        return Json{{"status", "complete"}, {"server_id", 7}, {"school_id", 3}, {"rspo", "123456"},
                    {"installation_id", server.installationId}, {"school_name", "SP 1"},
                    {"lan_endpoint", kLan}, {"srv_identity_sha256", server.fingerprint}};
    }

    // Resolves with the fixture's inspection as it stands, so cases change inspection before they
    // call this.
    KorvaneWorkstationSchool Resolve(const List& selected) {
        return GetSetupAuthorizedSchool(Engine(), inspection, selected);
    }

    // Passes only when Resolve throws SetupError with exactly message.
    void ExpectRefused(const List& selected, const std::string& message) {
        try {
            Resolve(selected);
            ADD_FAILURE() << "resolved, expected: " << message;
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }

public:
    test::FakeCentral central;
    // Shared answers the handlers read at request time; tests change them and, in loops, restore
    // them.
    Json snapshot, identity, pinned, inspection;
    // False makes the LAN identity request fail as if the server were unreachable.
    bool atSchool = true;
};

TEST_F(WorkstationSchool, OnTheSchoolNetworkThePinnedIdentityServes) {
    // On the school network, a selection with KorvaneBRD and KorvaneTMS resolves, and the school's
    // snapshot becomes the manifest. The server id comes back as the string "7" although identity
    // carries the number.
    const KorvaneWorkstationSchool school = Resolve({"KorvaneBRD", "KorvaneTMS"});
    EXPECT_TRUE(school.schoolNetwork);
    EXPECT_EQ(school.serverId, "7");
    EXPECT_EQ(school.rspo, "123456");
    EXPECT_EQ(school.lanEndpoint, kLan);
    EXPECT_EQ(school.identity.certificate, School().certificate);
    EXPECT_EQ(school.identity.identity["server_id"], 7);
    EXPECT_EQ(school.manifest, snapshot);
}

TEST_F(WorkstationSchool, AtHomeOnlyTheOfficeProgramsWithThePublishedCertificate) {
    // Away from school, the certificate and fingerprint come from the identity the central
    // platform publishes. KorvaneTCR and KorvaneLIB resolve, while any selection with KorvaneBRD,
    // KorvaneTMS or KorvaneSAL is refused, even alongside an allowed program.
    atSchool = false;
    const KorvaneWorkstationSchool school = Resolve({"KorvaneTCR", "KorvaneLIB"});
    EXPECT_FALSE(school.schoolNetwork);
    EXPECT_EQ(school.identity.certificate, School().certificate);
    EXPECT_EQ(school.identity.fingerprint, School().fingerprint);

    for (const List& selected : {List{"KorvaneTCR", "KorvaneBRD"}, List{"KorvaneTMS"}, List{"KorvaneSAL"}}) {
        ExpectRefused(selected,
                      "BRD, TMS i SAL wymagaja polaczenia z siecia szkoly. ADM, DIR, LIB i TCR mozna zainstalowac "
                      "rowniez w domu.");
    }
}

// A server answering on the LAN address with another identity is not the
// school's: the computer counts as away from the school network.
TEST_F(WorkstationSchool, AnotherServerOnTheLanAddressIsNotTheSchoolNetwork) {
    // A LAN answer for server 8 instead of 7 counts as no answer, so the away-from-school rules
    // apply.
    pinned["server_id"] = 8;
    EXPECT_FALSE(Resolve({"KorvaneTCR"}).schoolNetwork);
    ExpectRefused({"KorvaneBRD"},
                  "BRD, TMS i SAL wymagaja polaczenia z siecia szkoly. ADM, DIR, LIB i TCR mozna zainstalowac rowniez "
                  "w domu.");
}

// Each case changes one fixture value and expects its refusal for a plain KorvaneTCR selection.
// Afterwards it restores inspection, identity and atSchool, so cases stay independent.
TEST_F(WorkstationSchool, RefusalsBeforeAnythingIsInstalled) {
    struct Case {
        const char* name;
        std::function<void(WorkstationSchool&)> change;
        const char* message;
    };
    // By default only server 7 is active, so turning server 6 on gives two active servers and
    // turning server 7 off gives none. The certificate case runs away from school, where the
    // published fingerprint is what decides.
    const Case cases[] = {
        {"two active servers", [](auto& t) { t.inspection["servers"][0]["aktywny"] = 1; },
         "Nie potwierdzono jednego aktywnego serwera szkoly."},
        {"no active server", [](auto& t) { t.inspection["servers"][1]["aktywny"] = 0; },
         "Nie potwierdzono jednego aktywnego serwera szkoly."},
        {"identity of another school", [](auto& t) { t.identity["rspo"] = "999999"; },
         "Tozsamosc serwera nie odpowiada szkole wskazanej kluczem."},
        {"identity of another server", [](auto& t) { t.identity["server_id"] = 6; },
         "Tozsamosc serwera nie odpowiada szkole wskazanej kluczem."},
        {"no release", [](auto& t) { t.inspection.erase("release"); },
         "Szkolny SRV nie podaje jeszcze wydania. Nie wybrano przypadkowej wersji programow."},
        {"published certificate does not match",
         [](auto& t) {
             t.atSchool = false;
             t.identity["fingerprint"] = std::string(64, 'a');
         },
         "Brak potwierdzonego certyfikatu szkoly."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json savedInspection = inspection, savedIdentity = identity;
        c.change(*this);
        ExpectRefused({"KorvaneTCR"}, c.message);
        inspection = savedInspection;
        identity = savedIdentity;
        atSchool = true;
    }
}

// The current set replaces the snapshot only when three server builds agree: the one the LAN
// identity proves, the school's release and the current set's KorvaneSRV. Any mismatch ends in the
// same server-first refusal.
TEST_F(WorkstationSchool, CurrentSetOnlyForTheVeryServerBuild) {
    const std::string origin = DefaultKorvaneOrigin();
    const std::string currentPath = KorvaneCurrentSetUrl(origin, "0.9.8").substr(origin.size());
    const std::string serverFirst =
        "Te programy wymagaja aktualizacji serwera szkoly. Na komputerze z KorvaneSRV uruchom SETUP i wybierz "
        "Aktualizuj szkole. Po jej zakonczeniu ponow instalacje programow. Obecne programy pozostawiono bez zmian.";
    Json current = test::MakeManifest({.currentOnly = true});
    // The current set takes the snapshot's KorvaneSRV entry, so the first call can accept it.
    current["components"]["KorvaneSRV"] = snapshot["components"]["KorvaneSRV"];
    central.Publish(currentPath, current);

    KorvaneWorkstationSchool school = Resolve({"KorvaneTCR"});
    // Accepted: the returned manifest is the current set, recognised by current_only.
    EXPECT_TRUE(JsonIsTrue(GetSetupCurrentProgramsManifest(Engine(), school), "current_only"));

    // The server proves another build than the school's release names.
    school.identity.identity["release"]["srv_sha256"] = std::string(64, 'b');
    try {
        GetSetupCurrentProgramsManifest(Engine(), school);
        ADD_FAILURE() << "accepted a server of another build";
    } catch (const SetupError& error) {
        EXPECT_EQ(std::string(error.what()), serverFirst);
    }

    // The current set carries another server build than the school runs.
    Json other = test::MakeManifest({.currentOnly = true});
    other["components"]["KorvaneSRV"]["sha256"] = std::string(64, 'c');
    central.Publish(currentPath, other);
    // Resolving again undoes the identity change above, so now only the current set's digest
    // differs.
    school = Resolve({"KorvaneTCR"});
    try {
        GetSetupCurrentProgramsManifest(Engine(), school);
        ADD_FAILURE() << "accepted a current set of another server build";
    } catch (const SetupError& error) {
        EXPECT_EQ(std::string(error.what()), serverFirst);
    }

    // Before 0.9.8 the school's snapshot stands unchanged.
    school.manifest = TestKorvaneManifest(test::MakeManifest({.version = "0.9.7"}), "stable");
    EXPECT_EQ(GetSetupCurrentProgramsManifest(Engine(), school), school.manifest);
}

// Wrong selections and keys stop before the central platform is asked.
TEST_F(WorkstationSchool, InstallationRefusesSelectionAndKeyFirst) {
    struct Case {
        List components;
        std::string code;
        const char* message;
    };
    const std::string key = "ABCDE-12345-FGHIJ-67890-KLMNO";
    // The first three rows fail on the selection: nothing selected, the server KorvaneSRV, or an
    // unknown program. The last three fail on the code: a 40-character string, one group of five,
    // or nothing. key shows the accepted shape, five dash-separated groups of five.
    const Case cases[] = {
        {{}, key, "Wybierz programy stanowiska: ADM, DIR, LIB, TCR, BRD, TMS lub SAL."},
        {{"KorvaneTCR", "KorvaneSRV"}, key, "Wybierz programy stanowiska: ADM, DIR, LIB, TCR, BRD, TMS lub SAL."},
        {{"KorvaneONX"}, key, "Wybierz programy stanowiska: ADM, DIR, LIB, TCR, BRD, TMS lub SAL."},
        {{"KorvaneTCR"}, std::string(40, 'a'), "Wklej staly klucz z listy programow szkoly."},
        {{"KorvaneTCR"}, "ABCDE", "Wklej staly klucz z listy programow szkoly."},
        {{"KorvaneTCR"}, "", "Wklej staly klucz z listy programow szkoly."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + std::string(" / ") + c.code);
        // The code is copied into a SecretText and the auth wrapped in WipedJson; the log folder
        // is left empty.
        KorvaneWorkstationRequest request{SecretText::Copy(c.code), WipedJson(Json{{"mode", "teacher"}}), c.components, {}};
        try {
            InstallSetupWorkstation(Engine(), request, {.state = System() / "state", .userRoot = System() / "user"});
            ADD_FAILURE() << "accepted";
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
            // not_started tells the caller that nothing changed and a retry starts afresh.
            EXPECT_EQ(error.Data().value("setup_retry", Json()), "not_started");
        }
    }
    // No case reached the network at all.
    EXPECT_TRUE(transport_.Requests().empty());
}

// The window's resume check of an interrupted server installation: the
// central platform must still see it in "resume" mode, the attempt must be
// saved on this computer for the same school, and "resume" must confirm it.
TEST_F(WorkstationSchool, ResumeInspectionAnswersOnlyForTheSavedAttempt) {
    const fs::path state = System() / "state";
    Json resumeReply;
    // resumeReply starts empty; each case assigns its own reply before inspecting, and the handler
    // reads it by reference.
    AnswerResume(resumeReply);
    // The server identity's key lives in the machine's certificate store.
    const auto withStore = [this]() -> KorvaneEngine& {
        services_.certificates = platform::OpenCertificateStore(System() / "certificates");
        return Engine();
    };
    // Saves an interrupted server installation for schoolId with a server identity, ports, key,
    // token and the school's snapshot. The answer must report that snapshot's release.
    const auto savePending = [&](const std::string& schoolId) {
        InitializeSetupPrivate(state);
        KorvanePendingInstallation pending;
        pending.lan = "192.168.50.10";
        pending.identity = NewSetupIdentity(withStore(), pending.lan);
        pending.ports = {8787, 8788, 8789, 18160};
        pending.wgPublicKey = Base64Encode(std::string(32, 'k'));
        pending.token = SecretText(std::string(64, 'a'));
        pending.components = {"KorvaneSRV"};
        pending.schoolId = schoolId;
        pending.manifest = snapshot;
        SaveSetupPendingInstallation(state, pending);
    };
    const auto inspect = [&] {
        return GetSetupResumeInspection(withStore(), SecretText::Copy("ABCDE-12345-FGHIJ-67890-KLMNO"),
                                        Json{{"mode", "teacher"}}, {.state = state});
    };

    struct Case {
        const char* name;
        std::string mode;
        std::optional<std::string> savedFor;  // nothing: no attempt saved here
        Json reply;
        std::string message;  // empty: answered
    };
    // The central's confirmation of server 7 for school 3. Failing rows use a reply with no
    // server, with school 4, or with server 99, which the school's inspection does not list.
    const Json confirmed{{"server_id", 7}, {"school_id", 3}};
    // Failures come from a school mode other than resume, no attempt saved here, an attempt saved
    // for school 4, or a confirmation that does not match.
    const Case cases[] = {
        {"the attempt is confirmed", "resume", "3", confirmed, ""},
        {"the school's state changed", "components", "3", confirmed,
         "Stan szkoly ulegl zmianie. Sprawdz klucz ponownie."},
        {"nothing saved on this computer", "resume", std::nullopt, confirmed,
         "Wznow instalacje na komputerze, na ktorym zostala rozpoczeta."},
        {"saved for another school", "resume", "4", confirmed, "Zapisana instalacja nalezy do innej szkoly."},
        {"no server confirmed", "resume", "3", Json{{"school_id", 3}},
         "Serwer centralny nie potwierdzil zapisanej instalacji."},
        {"confirmed for another school", "resume", "3", Json{{"server_id", 7}, {"school_id", 4}},
         "Serwer centralny nie potwierdzil zapisanej instalacji."},
        {"confirmed with a server the school does not have", "resume", "3", Json{{"server_id", 99}, {"school_id", 3}},
         "Serwer centralny nie potwierdzil zapisanej instalacji."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with no saved state, so an earlier row's attempt cannot answer for it.
        fs::remove_all(state);
        if (c.savedFor) savePending(*c.savedFor);
        inspection["installation_mode"] = c.mode;
        inspection["release"] = Json{{"version", "0.9.9"}};  // the platform's newest, not the attempt's
        resumeReply = c.reply;
        try {
            const Json answer = inspect();
            // Reached only by the answered row; in any other row it fails because message is not
            // empty.
            EXPECT_EQ(c.message, "") << "answered";
            // The release reported is the saved attempt's snapshot, not the 0.9.9 the inspection
            // names.
            EXPECT_EQ(answer["release"], GetSetupReleaseSummary(snapshot));
            EXPECT_EQ(answer["school_name"], "SP 1");
            EXPECT_EQ(answer["installation_mode"], "resume");
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// The window's inspection on the school server: the school this computer
// was installed for, confirmed by the central platform and by the server's
// own pinned identity, with its programs and a newer published release.
TEST_F(WorkstationSchool, LocalInspectionOfTheInstalledServer) {
    const fs::path state = System() / "state";
    const fs::path machineRoot = System() / "ProgramFiles" / "KORVANE";
    const std::string origin = DefaultKorvaneOrigin();
    const std::string channel = KorvaneChannelPointerUrl(origin, "stable").substr(origin.size());
    Json resumeReply;
    // The inspection authorises upgrades, and the answer must carry that on as upgrade_authorized.
    inspection["upgrade_authorized"] = true;
    const KorvaneServerIdentity server = NewServerIdentity();
    // The LAN server answers with the new server identity's certificate, as the installed server
    // would.
    AnswerResume(resumeReply, server.certificate);
    const auto saveContext = [&](bool completed) { SaveServerContext(server, state, machineRoot, completed); };
    // Services are reopened before each inspection so the engine sees the server's certificate
    // store and service manager; isAdministrator returns the case's value.
    const auto inspect = [&](bool administrator) {
        OpenServerServices();
        return GetSetupLocalInspection(Engine(), SecretText::Copy("ABCDE-12345-FGHIJ-67890-KLMNO"),
                                       Json{{"mode", "teacher"}},
                                       {.isAdministrator = [administrator] { return administrator; }, .state = state});
    };

    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool administrator;
        std::string message;  // empty: answered
        Json upgrade;
        bool returnPoint;
    };
    // complete and newer are built once; each row restores complete, and only the newer-release
    // rows publish newer.
    const Json complete = CompleteResume(server);
    Json newer = test::MakeManifest({.version = "0.9.9"});
    // An upgrade is offered only when the channel points to a newer release and that release's
    // snapshot, keyed by its own KorvaneSRV digest, is published. The offer then reads version
    // 0.9.9 with pending false. A return-point file in the state folder turns return_point on.
    // Each failing row ends with its own sentence: no consent, no saved context, an unfinished
    // context, an unconfirmed resume, or a foreign LAN server.
    const Case cases[] = {
        {"installed, nothing newer", [&] { saveContext(true); }, true, "", nullptr, false},
        // Without the snapshot of its server build a pointer offers nothing.
        {"a newer pointer without its snapshot",
         [&] {
             saveContext(true);
             central.Publish(channel, newer);
         },
         true, "", nullptr, false},
        {"a newer release is published",
         [&] {
             saveContext(true);
             central.Publish(channel, newer);
             central.Publish(KorvaneSnapshotUrl(origin, "0.9.9", JsonString(newer["components"]["KorvaneSRV"], "sha256"))
                                 .substr(origin.size()),
                             newer);
         },
         true, "", Json{{"version", "0.9.9"}, {"pending", false}}, false},
        {"a return point is kept",
         [&] {
             saveContext(true);
             test::WriteAll(state / "return-point.dpapi", "x");
         },
         true, "", nullptr, true},
        {"without the administrator's consent", [&] { saveContext(true); }, false,
         "Potwierdz zgode Windows na dokonczenie instalacji na tym serwerze.", nullptr, false},
        {"no server installed here", [] {}, true,
         "Na tym komputerze nie ma zapisanej instalacji serwera. Wybierz logowanie nauczyciela.", nullptr, false},
        {"the server installation is unfinished", [&] { saveContext(false); }, true,
         "Najpierw wznow i zakoncz instalacje serwera szkoly.", nullptr, false},
        {"the central platform does not confirm it",
         [&] {
             saveContext(true);
             resumeReply["status"] = "pending";
         },
         true, "VPS nie potwierdzil tozsamosci zakonczonej instalacji tego serwera.", nullptr, false},
        {"another server answers on the LAN",
         [&] {
             saveContext(true);
             pinned["server_id"] = 8;
         },
         true, "Lokalny SRV nie nalezy do potwierdzonej szkoly.", nullptr, false},
    };
    // pinned is saved once and restored for every row, since the last row changes it.
    const Json savedPinned = pinned;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        // The pointer goes back to the school's snapshot, so an earlier row's newer release does
        // not carry over.
        central.Publish(channel, snapshot);
        resumeReply = complete;
        pinned = savedPinned;
        c.arrange();
        try {
            const Json answer = inspect(c.administrator);
            EXPECT_EQ(c.message, "") << "answered";
            EXPECT_EQ(answer["school_name"], "SP 1");
            // Only server 7 is listed, with a string id.
            EXPECT_EQ(answer["servers"], Json::array({Json{{"id", "7"}}}));
            EXPECT_EQ(answer["release"], GetSetupReleaseSummary(snapshot));
            EXPECT_EQ(answer["upgrade"], c.upgrade);
            EXPECT_EQ(answer["upgrade_authorized"], true);
            EXPECT_EQ(answer["return_point"], c.returnPoint);
            EXPECT_EQ(answer["local_server"], true);
            // Programs offered here include KorvaneTCR and never KorvaneSRV.
            const Json& offered = answer["components"];
            EXPECT_NE(std::find(offered.begin(), offered.end(), "KorvaneTCR"), offered.end());
            EXPECT_EQ(std::find(offered.begin(), offered.end(), "KorvaneSRV"), offered.end());
            // Display data only.
            const std::string text = WriteJson(answer);
            // Neither the saved context's 64 'a' token nor the school key may appear anywhere in
            // the answer.
            EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos);
            EXPECT_EQ(text.find("ABCDE-12345"), std::string::npos);
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// Start-up maintenance on the school server, the upgrade replaced: a started
// restore stops it, a started upgrade is finished first, a newer build of
// the school's version goes through the upgrade as the local administrator
// without any key and with no answer about a return point, never the
// correction a restore held back, and another version only with the owner's
// password, which the central platform checks.
TEST_F(WorkstationSchool, MaintenanceOnTheServerUpdatesItsBuildThroughTheUpgrade) {
    const fs::path state = System() / "state";
    const fs::path machineRoot = System() / "ProgramFiles" / "KORVANE";
    const fs::path logs = System() / "logs";
    const std::string origin = DefaultKorvaneOrigin();
    const std::string channel = KorvaneChannelPointerUrl(origin, "stable").substr(origin.size());
    const KorvaneServerIdentity server = NewServerIdentity();
    const std::string ownerPassword = "Haslo-Szkoly-1";
    int resumes = 0;
    // Answers the LAN identity with the server's certificate and counts every resume request. A
    // resume reply authorises an upgrade only when the request's auth.school_upgrade.password
    // equals ownerPassword.
    transport_.handler = [&](const HttpRequest& request) -> test::FakeReply {
        if (request.url == std::string(kLan) + "/api/v1/installer/identity") {
            return {.status = 200, .body = WriteJson(pinned), .certificate = server.certificate};
        }
        if (request.method == "POST" && request.url == KorvaneInstallerApiUrl(origin)) {
            const Json question = *TryParseJson(request.body);
            if (JsonString(question, "action") == "resume") {
                ++resumes;
                Json reply = CompleteResume(server);
                reply["ok"] = true;
                // auth may be missing or not an object; either way the reply carries no upgrade
                // authorisation instead of throwing.
                const Json auth = question.value("auth", Json::object());
                const Json upgrade = auth.is_object() ? auth.value("school_upgrade", Json::object()) : Json();
                reply["upgrade_authorized"] = upgrade.is_object() && JsonString(upgrade, "password") == ownerPassword;
                return {.status = 200, .body = WriteJson(reply)};
            }
        }
        return Answer(request);
    };

    struct Upgrade {
        Json auth;
        bool withKey = false, administrator = false;
        fs::path root, state, logs;
    };
    std::vector<Upgrade> upgrades;
    std::optional<std::string> upgradeFailure;
    KorvaneMaintenanceSeams seams;
    // The process counts as an administrator acting for itself, with the test's state and machine
    // root.
    seams.steps.isAdministrator = [] { return true; };
    seams.steps.actsForAnotherUser = [] { return false; };
    seams.steps.state = state;
    seams.steps.machineRoot = machineRoot;
    // Replaces the real upgrade with a recorder of how it was asked: the auth, whether a key came
    // along, whether it ran as administrator, and its root, state and log folders. With
    // upgradeFailure set it throws that sentence marked upgrade_pending; otherwise it returns the
    // finished sentence.
    seams.upgrade = [&](KorvaneEngine&, KorvaneUpgradeRequest& request, const KorvaneUpgradeSteps& steps) {
        upgrades.push_back({request.auth.value, !request.code.Empty(), steps.isAdministrator && steps.isAdministrator(),
                            steps.root, steps.state, request.logDirectory});
        if (upgradeFailure) throw SetupError(*upgradeFailure).With("setup_retry", "upgrade_pending");
        return Json{{"message", "Szkola zostala zaktualizowana."}};
    };

    Json newerBuild = snapshot;
    // A newer build of the school's own version: another KorvaneSRV digest, and a build one above
    // the snapshot's (a snapshot without a build gives 1).
    newerBuild["components"]["KorvaneSRV"]["sha256"] = std::string(64, 'e');
    newerBuild["components"]["KorvaneSRV"]["build"] = newerBuild["components"]["KorvaneSRV"].value("build", 0) + 1;
    // set is taken by value, so marking it current_only leaves the caller's Json unchanged.
    const auto publishCurrent = [&](const std::string& version, Json set) {
        set["current_only"] = true;
        central.Publish(KorvaneCurrentSetUrl(origin, version).substr(origin.size()), set);
    };
    // The auth maintenance passes to an upgrade when the case gives none.
    const Json defaultAuth{{"mode", "installed"}, {"login", ""}, {"password", ""}, {"keep_good", false}};
    // approved asks for version 0.9.9 with the owner's password under school_upgrade; unapproved
    // is the same with a guessed password, which the handler refuses.
    Json approved = defaultAuth;
    approved["target_version"] = "0.9.9";
    approved["keep_good"] = true;
    approved["school_upgrade"] = {{"rspo", "123456"}, {"password", ownerPassword}};
    Json unapproved = approved;
    unapproved["school_upgrade"]["password"] = "zgadywane";
    const std::string finished = "Szkola zostala zaktualizowana.";
    const std::string resumeElsewhere = "Aktualizacje wznow tym samym kluczem szkoly i loginem, ktorym ja rozpoczeto.";

    struct Case {
        const char* name;
        std::function<void()> arrange;
        Json auth;              // null: the maintenance's own
        std::string failure;    // empty: maintained
        std::vector<Json> upgradedWith;  // the auth of each upgrade run
        // The sentence expected before the SRV line; empty when there is none.
        std::string firstLine;
        // The expected upgrade.version in the result; null when nothing is offered.
        Json offer;
        // The expected number of resume requests.
        int resolutions = 2;
    };
    // A newer build of 0.9.8 runs the upgrade with the default auth and takes a third resume. A
    // version change with the owner's password also takes a third resume. A hold naming
    // newerBuild's digest blocks the upgrade. An upgrade.dpapi file makes maintenance finish that
    // upgrade first, and its failure ends maintenance. A restore.dpapi file refuses before any
    // upgrade. A newer 0.9.9 release on the channel is only offered.
    const Case cases[] = {
        {"the build is current", [] {}, nullptr, "", {}, "", nullptr},
        {"a newer release is only offered",
         [&] { central.Publish(channel, test::MakeManifest({.version = "0.9.9"})); }, nullptr, "", {}, "",
         "0.9.9"},
        {"a newer build of the version", [&] { publishCurrent("0.9.8", newerBuild); }, nullptr, "", {defaultAuth},
         finished, nullptr, 3},
        {"the correction a restore held back",
         [&] {
             publishCurrent("0.9.8", newerBuild);
             fs::create_directories(machineRoot / "KorvaneSRV");
             packages::WritePackageJson(machineRoot / "KorvaneSRV" / ".korvane-installation.json",
                                        Json{{"owner", "KorvaneSETUP"}, {"component", "KorvaneSRV"},
                                             {"update_hold_sha256", std::string(64, 'e')}});
         },
         nullptr, "", {}, "", nullptr},
        {"a started upgrade is finished first", [&] { test::WriteAll(state / "upgrade.dpapi", "x"); }, nullptr, "",
         {defaultAuth}, finished, nullptr},
        {"a started upgrade that only its starter may resume",
         [&] {
             test::WriteAll(state / "upgrade.dpapi", "x");
             upgradeFailure = resumeElsewhere;
         },
         nullptr, resumeElsewhere, {defaultAuth}, "", nullptr},
        {"a failed build update stops the maintenance",
         [&] {
             publishCurrent("0.9.8", newerBuild);
             upgradeFailure = "Brak miejsca.";
         },
         nullptr, "Brak miejsca.", {defaultAuth}, "", nullptr},
        {"a started restore", [&] { test::WriteAll(state / "restore.dpapi", "x"); }, nullptr,
         "Dokoncz rozpoczęte przywracanie przed aktualizacja.", {}, "", nullptr},
        {"another version with the owner's password",
         [&] { publishCurrent("0.9.9", test::MakeManifest({.version = "0.9.9"})); }, approved, "", {approved},
         finished, nullptr, 3},
        {"another version without it", [&] { publishCurrent("0.9.9", test::MakeManifest({.version = "0.9.9"})); },
         unapproved, "Zmiana wersji wymaga hasla administratora serwera szkolnego.", {}, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a completed server context, with the channel and the 0.9.8 current
        // set at the snapshot, no SRV folder, no recorded upgrade, no failure and zero resumes.
        // arrange then changes one thing.
        fs::remove_all(state);
        fs::remove_all(machineRoot / "KorvaneSRV");
        SaveServerContext(server, state, machineRoot, true);
        central.Publish(channel, snapshot);
        publishCurrent("0.9.8", snapshot);
        upgrades.clear();
        upgradeFailure.reset();
        resumes = 0;
        c.arrange();
        // Opened after arrange and before the engine is made in the call below.
        OpenServerServices();
        try {
            // A null c.auth lets maintenance use its own auth.
            const Json result = InvokeSetupInstalledMaintenance(Engine(), c.auth, logs, seams);
            EXPECT_EQ(c.failure, "") << "maintained";
            const Json& lines = result["messages"];
            // At least the SRV line and the closing line must be present.
            ASSERT_GE(lines.size(), 2u) << lines;
            std::size_t srvLine = 0;
            if (!c.firstLine.empty()) {
                EXPECT_EQ(lines[0], c.firstLine);
                srvLine = 1;
            }
            // The SRV line comes first, or second after the upgrade's finished sentence.
            EXPECT_TRUE(lines[srvLine].get<std::string>().starts_with("KORVANE SRV: ")) << lines;
            // Every maintained case ends with this same ONYX line.
            EXPECT_EQ(lines.back(), "ONYX: Sprawdzanie aktualizacji ONYX wymaga SRV 0.9.9 build 32 lub nowszego.");
            EXPECT_EQ(result["school_name"], "SP 1");
            EXPECT_EQ(result["rspo"], "123456");
            // Compares the offered version, or null when nothing is offered.
            EXPECT_EQ(result["upgrade"].is_null() ? Json() : result["upgrade"]["version"], c.offer);
            // Once for the server, again after its build changed, once for the tablets.
            EXPECT_EQ(resumes, c.resolutions);
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), c.failure);
            // When the upgrade ran and failed, its upgrade_pending mark must reach the caller; a
            // refusal before any upgrade skips this check.
            if (!upgrades.empty()) {
                EXPECT_EQ(error.Data().value("setup_retry", ""), "upgrade_pending");
            }
        }
        // Checked whether maintenance succeeded or failed: the upgrade ran exactly as often as
        // expected, with the expected auth, with no key, as administrator, and on the test's root,
        // state and logs.
        ASSERT_EQ(upgrades.size(), c.upgradedWith.size());
        for (std::size_t i = 0; i < upgrades.size(); ++i) {
            EXPECT_EQ(upgrades[i].auth, c.upgradedWith[i]);
            EXPECT_FALSE(upgrades[i].withKey) << "no key: the local administrator maintains the server";
            EXPECT_TRUE(upgrades[i].administrator);
            EXPECT_EQ(upgrades[i].root, machineRoot);
            EXPECT_EQ(upgrades[i].state, state);
            EXPECT_EQ(upgrades[i].logs, logs);
        }
    }
}

// Real packages of TCR and BRD in the school's snapshot and current set.
class WorkstationInstall : public WorkstationSchool {
protected:
    void SetUp() override {
        WorkstationSchool::SetUp();
        // Every installation test starts with real packages of KorvaneTCR and KorvaneBRD at build
        // 17.
        Publish({{"KorvaneTCR", 17}, {"KorvaneBRD", 17}});
    }

    // The school's release 0.9.8 with real packages of these programs at
    // these builds, as its snapshot and its current set. The station's
    // program can be started and keeps running.
    void Publish(const std::map<std::string, unsigned>& builds) {
        // For each program, builds a zip holding an executable, mode 0100755, whose version block
        // reads 0.9.8 and the build, plus an inventory, and records the package in the manifest. A
        // program in sleepers is built over /bin/sleep and the others over /bin/true.
        Json raw = test::MakeManifest();
        for (const auto& [id, build] : builds) {
            const std::string exe = id + ".exe";
            const fs::path folder = System() / "programs" / (id + "-" + std::to_string(build));
            fs::create_directories(folder);
            const std::string zip = test::BuildRawZip(
                {{exe, test::VersionedProgram(folder, {0, 9, 8, build}, sleepers.contains(id) ? "/bin/sleep" : "/bin/true"),
                  0100755},
                 {"runtime-files.json",
                  WriteJson(Json{{"files", Json::array({exe})}, {"version", "0.9.8"}, {"build", build}})}});
            // The file name holds no build, so republishing a program at another build reuses its
            // name; this is why Steps gives each run a fresh cache.
            const std::string file = "releases/0.9.8/" + id + "/" + id + "-0.9.8-win32.zip";
            test::SetManifestPackage(raw, id, file, zip, build);
            // zips keeps packages from earlier calls as well, and all of them are served below,
            // though only programs in builds enter the manifest.
            zips[file] = zip;
        }
        // snapshot keeps the processed manifest that tests compare against, while central gets the
        // raw one at the snapshot and current-set paths.
        snapshot = TestKorvaneManifest(raw, "stable");
        const std::string origin = DefaultKorvaneOrigin();
        central.Publish(KorvaneSnapshotUrl(origin, "0.9.8", Srv(snapshot)).substr(origin.size()), raw);
        Json current = raw;
        current["current_only"] = true;
        central.Publish(KorvaneCurrentSetUrl(origin, "0.9.8").substr(origin.size()), current);
        for (const auto& [file, zip] : zips) central.files[file] = zip;
    }

    // Every inspection answers the same school key.
    void AnswerInspections() {
        // Wraps whatever handler is in place, copying it into the new lambda. Calling this again
        // adds another layer, and the outermost layer always answers inspect.
        const auto api = transport_.handler;
        transport_.handler = [this, api](const HttpRequest& request) {
            if (request.method == "POST" && request.url == KorvaneInstallerApiUrl(DefaultKorvaneOrigin()) &&
                JsonString(*TryParseJson(request.body), "action") == "inspect") {
                Json reply = inspection;
                reply["ok"] = true;
                return test::FakeReply{.status = 200, .body = WriteJson(reply)};
            }
            return api(request);
        };
    }

    KorvaneWorkstationRequest Request(const List& components) {
        return KorvaneWorkstationRequest{
            SecretText::Copy("ABCDE-12345-FGHIJ-67890-KLMNO"),
            WipedJson(Json{{"mode", "teacher"}, {"login", "jan.nauczyciel"}, {"password", "Tajne-Haslo-2026"}}),
            components, System() / "logs"};
    }

    Json Install(const List& components, bool administrator = false) {
        // The request carries the key, the teacher's login and password, and the log folder, none
        // of which the log may contain.
        KorvaneWorkstationRequest request = Request(components);
        // Set before Engine() so the installation sees real processes and a service manager rooted
        // in System()/services.
        services_.processes = platform::NewSystemProcessFinder();
        services_.serviceManager = platform::NewLinuxServiceManager(System() / "services");
        return InstallSetupWorkstation(Engine(), request, Steps(administrator));
    }

    Json Sync() {
        // A sync authenticates with the key and the login only.
        KorvaneSyncRequest request{SecretText::Copy("ABCDE-12345-FGHIJ-67890-KLMNO"),
                                   WipedJson(Json{{"mode", "teacher"}, {"login", "jan.nauczyciel"}}), System() / "logs"};
        services_.processes = platform::NewSystemProcessFinder();
        services_.serviceManager = platform::NewLinuxServiceManager(System() / "services");
        return SyncSetupPrograms(Engine(), request, Steps(false));
    }

    // A fresh download cache each run: a republished package keeps its name.
    KorvaneWorkstationSteps Steps(bool administrator) {
        // ++runs gives each run its own cache folder, so a package republished under the same name
        // is downloaded again instead of being taken from an earlier run.
        return {.isAdministrator = [administrator] { return administrator; },
                .actsForAnotherUser = [] { return false; },
                .state = System() / "state",
                .userRoot = UserRoot(),
                .cache = System() / ("cache-" + std::to_string(++runs))};
    }

    // The build recorded in the installed inventory, or null when the inventory is missing or
    // unreadable.
    static Json BuildOf(const fs::path& folder) {
        const std::optional<Json> files = TryParseJson(test::ReadAll(folder / "runtime-files.json"));
        return files ? (*files)["build"] : Json();
    }

    fs::path UserRoot() const { return System() / "user" / "KORVANE"; }

    std::map<std::string, std::string> zips;
    // Starts with KorvaneSAL only; tests add more before publishing.
    std::set<std::string> sleepers{"KorvaneSAL"};  // programs that can be started and keep running
    // Counter behind the per-run cache folders.
    int runs = 0;
};

// The teacher program comes along with BRD once; the next selection of BRD
// finds it current and only writes the school's profile for it.
TEST_F(WorkstationInstall, BrdBringsTheTeacherProgramThenRetainsIt) {
    AnswerInspections();

    // The first install pulls KorvaneTCR in after KorvaneBRD, into the user root.
    Json first = Install({"KorvaneBRD"});
    EXPECT_EQ(first["installed_components"], Json::array({"KorvaneBRD", "KorvaneTCR"}));
    EXPECT_EQ(first["retained_components"], Json::array());
    EXPECT_EQ(first["root"], UserRoot().string());
    for (const char* id : {"KorvaneBRD", "KorvaneTCR"}) {
        EXPECT_TRUE(fs::exists(UserRoot() / id / (std::string(id) + ".exe"))) << id;
        EXPECT_TRUE(TestSetupInstalledDependency(snapshot, id, UserRoot())) << id;
    }
    EXPECT_TRUE(JsonString(first, "message").starts_with("Zainstalowano programy 0.9.8 dla SP 1. Katalog: "))
        << first["message"];

    // Removing only KorvaneBRD leaves KorvaneTCR usable, so the second run retains it; an
    // unchanged timestamp shows the file was not rewritten.
    fs::remove_all(UserRoot() / "KorvaneBRD");
    const fs::file_time_type tcrTime = fs::last_write_time(UserRoot() / "KorvaneTCR" / "KorvaneTCR.exe");
    Json second = Install({"KorvaneBRD"});
    EXPECT_EQ(second["installed_components"], Json::array({"KorvaneBRD"}));
    EXPECT_EQ(second["retained_components"], Json::array({"KorvaneTCR"}));
    EXPECT_EQ(fs::last_write_time(UserRoot() / "KorvaneTCR" / "KorvaneTCR.exe"), tcrTime);
    const std::string log = test::ReadAll(JsonString(second, "log_path"));
    EXPECT_NE(log.find("Zachowano zgodny, zainstalowany program: KorvaneTCR"), std::string::npos) << log;
    // The log may name programs but never the key, the password or the login.
    for (const char* secret : {"ABCDE-12345-FGHIJ-67890-KLMNO", "Tajne-Haslo-2026", "jan.nauczyciel"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// Refusals of the school, the login or the machine come before any program
// is touched: an installation and a sync both report "not_started" (the
// command line's "nothing changed"), never a resumable state; a failure
// while a program is replaced reports its own state.
TEST_F(WorkstationInstall, RefusalsBeforeAnyChangeAreNotStarted) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool sync;
        List components;
        std::string message;
        std::string retry;
    };
    // Wraps the current handler so inspect fails with status 403 and code AUTH; the expected
    // sentence is built from that status and code.
    const auto refuseLogin = [this] {
        transport_.handler = [api = transport_.handler](const HttpRequest& request) {
            if (request.method == "POST" && request.url == KorvaneInstallerApiUrl(DefaultKorvaneOrigin()) &&
                JsonString(*TryParseJson(request.body), "action") == "inspect") {
                return test::FakeReply{.status = 403,
                                       .body = R"({"ok":false,"code":"AUTH","error":"Nieprawidlowe haslo."})"};
            }
            return api(request);
        };
    };
    // A resume mode means the school's server installation is not finished.
    const auto unfinished = [this] { inspection["installation_mode"] = "resume"; };
    // Installation and sync word the unfinished-school refusal differently. KorvaneSAL needs an
    // administrator, and Install runs without one by default. Clearing the central's files makes
    // the download fail; that sentence is not checked, only that nothing was started.
    const Case cases[] = {
        {"the login is refused", refuseLogin, false, {"KorvaneBRD"}, "VPS: HTTP 403 (AUTH).", "not_started"},
        {"the login is refused (sync)", refuseLogin, true, {}, "VPS: HTTP 403 (AUTH).", "not_started"},
        {"the school is unfinished", unfinished, false, {"KorvaneBRD"},
         "Najpierw zakoncz pelna instalacje serwera szkoly.", "not_started"},
        {"the school is unfinished (sync)", unfinished, true, {}, "Najpierw zakoncz instalacje serwera szkoly.",
         "not_started"},
        {"SAL without the administrator", [] {}, false, {"KorvaneSAL"},
         "Instalacja SAL wymaga zgody administratora Windows.", "not_started"},
        {"a package is missing from the download area", [this] { central.files.clear(); },
         false, {"KorvaneBRD"}, "", "not_started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json savedInspection = inspection;
        // Each case adds the inspect layer and publishes KorvaneSAL too before arrange.
        // refuseLogin is applied after them, so its 403 layer is outermost and wins.
        AnswerInspections();
        Publish({{"KorvaneTCR", 17}, {"KorvaneBRD", 17}, {"KorvaneSAL", 17}});
        c.arrange();
        try {
            c.sync ? Sync() : Install(c.components);
            ADD_FAILURE() << "accepted";
        } catch (const SetupError& error) {
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
            EXPECT_EQ(error.Data().value("setup_retry", Json()), c.retry) << error.what();
        }
        // Nothing may appear under the user root, which no case created beforehand.
        EXPECT_FALSE(fs::exists(UserRoot())) << "a program was touched";
        // Only inspection is restored; the handler layers remain, but the next case's
        // AnswerInspections again sits outside them.
        inspection = savedInspection;
    }
}

// A whole sync against the school's release: an outdated program is
// updated, a current one left alone, a running station deferred with its
// sentence, and a higher build of the same version never taken down.
TEST_F(WorkstationInstall, SyncUpdatesKeepsDefersAndNeverGoesDown) {
    AnswerInspections();
    Publish({{"KorvaneTCR", 17}, {"KorvaneBRD", 17}, {"KorvaneSAL", 17}});
    // Installed as administrator so KorvaneSAL can go in; it lands under Root(), the other
    // programs under the user root.
    const Json installed = Install({"KorvaneBRD", "KorvaneSAL"}, true);
    ASSERT_EQ(installed["installed_components"], Json::array({"KorvaneBRD", "KorvaneSAL", "KorvaneTCR"}));
    const fs::path station = Root() / "KorvaneSAL" / "KorvaneSAL.exe";
    ASSERT_TRUE(fs::exists(station));
    const fs::file_time_type brdTime = fs::last_write_time(UserRoot() / "KorvaneBRD" / "KorvaneBRD.exe");

    struct Step {
        const char* name;
        std::map<std::string, unsigned> release;
        Json installed;
        Json deferred;
        unsigned tcrBuild;
    };
    // First KorvaneTCR and KorvaneSAL move to build 18: KorvaneTCR is updated and the running
    // KorvaneSAL is deferred. Then the release names KorvaneTCR 17 again: the installed 18 stays,
    // and KorvaneSAL is still deferred at 17.
    const Step steps[] = {
        {"a newer build of TCR and SAL is published", {{"KorvaneTCR", 18}, {"KorvaneBRD", 17}, {"KorvaneSAL", 18}},
         Json::array({"KorvaneTCR"}), Json::array({"KorvaneSAL"}), 18},
        {"the release names the lower build again", {{"KorvaneTCR", 17}, {"KorvaneBRD", 17}, {"KorvaneSAL", 18}},
         Json::array(), Json::array({"KorvaneSAL"}), 18},
    };
    struct Station {
        platform::Process process;
        ~Station() { process.Terminate(1); }  // also when an expectation fails
    } guard{platform::Process::Start({.program = station, .args = {"600"}})};
    platform::Process& running = guard.process;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Publish(step.release);
        const Json answer = Sync();
        EXPECT_EQ(answer["installed_components"], step.installed);
        EXPECT_EQ(answer["deferred_components"], step.deferred);
        // deferred_reasons maps each deferred program to its sentence, and the message repeats
        // that sentence.
        EXPECT_EQ(answer["deferred_reasons"], Json({{"KorvaneSAL", std::string(kKorvaneSalDeferred)}}));
        EXPECT_NE(JsonString(answer, "message").find(std::string(kKorvaneSalDeferred)), std::string::npos);
        EXPECT_EQ(BuildOf(UserRoot() / "KorvaneTCR"), step.tcrBuild);
        EXPECT_EQ(BuildOf(Root() / "KorvaneSAL"), 17);
        EXPECT_TRUE(running.Running()) << "the station was stopped";
        // KorvaneBRD stays current throughout and is never rewritten.
        EXPECT_EQ(fs::last_write_time(UserRoot() / "KorvaneBRD" / "KorvaneBRD.exe"), brdTime);
    }
}

// The legacy teacher program hands over to TCR in a sync: TCR comes as its
// successor, the "KORVANE TCR" link follows it and the legacy label goes.
TEST_F(WorkstationInstall, SyncInstallsTcrAsTheSuccessorOfTheLegacyTeacherProgram) {
    AnswerInspections();
    Publish({{"KorvaneADM", 17}, {"KorvaneTCR", 17}});
    // Only KorvaneADM is selected, yet its install writes the KORVANE TCR desktop link pointing at
    // its own executable.
    ASSERT_EQ(Install({"KorvaneADM"})["installed_components"], Json::array({"KorvaneADM"}));
    const fs::path desktop = platform::GetKnownFolders().desktop;
    const fs::path legacy = UserRoot() / "KorvaneADM" / "KorvaneADM.exe";
    // Reads the .desktop file named by label and returns the program it launches, or "(none)" when
    // the file is absent or unparsable.
    const auto linkTarget = [&](const std::string& label) {
        const fs::path file = desktop / (label + ".desktop");
        const std::optional<DesktopEntry> entry =
            fs::exists(file) ? ParseDesktopEntry(test::ReadAll(file)) : std::nullopt;
        return entry ? entry->program : std::string("(none)");
    };
    ASSERT_EQ(linkTarget("KORVANE TCR"), legacy.string());
    // An earlier installer's label of the same program.
    WriteDesktopEntry(desktop / "KorvaneADM.desktop", {"KorvaneADM", "KorvaneADM", legacy.string(), {}, "/", "/"});

    // The sync installs KorvaneTCR, which was never selected, as the successor of the installed
    // KorvaneADM.
    const Json answer = Sync();
    EXPECT_EQ(answer["installed_components"], Json::array({"KorvaneTCR"}));
    EXPECT_EQ(BuildOf(UserRoot() / "KorvaneTCR"), 17);
    EXPECT_EQ(linkTarget("KORVANE TCR"), (UserRoot() / "KorvaneTCR" / "KorvaneTCR.exe").string());
    EXPECT_EQ(linkTarget("KorvaneADM"), "(none)");
    EXPECT_TRUE(fs::exists(legacy));  // the legacy package stays until it is removed on purpose

    // Done once: the next sync finds TCR current.
    EXPECT_EQ(Sync()["installed_components"], Json::array());
}

// While the legacy teacher program runs, a sync defers its successor and
// leaves the running program, its link and its label alone.
TEST_F(WorkstationInstall, SyncDefersTcrWhileTheLegacyTeacherProgramRuns) {
    AnswerInspections();
    // Added to sleepers before publishing, so KorvaneADM's package is built to keep running.
    sleepers.insert("KorvaneADM");
    Publish({{"KorvaneADM", 17}, {"KorvaneTCR", 17}});
    ASSERT_EQ(Install({"KorvaneADM"})["installed_components"], Json::array({"KorvaneADM"}));
    const fs::path desktop = platform::GetKnownFolders().desktop;
    const fs::path legacy = UserRoot() / "KorvaneADM" / "KorvaneADM.exe";
    WriteDesktopEntry(desktop / "KorvaneADM.desktop", {"KorvaneADM", "KorvaneADM", legacy.string(), {}, "/", "/"});
    // Byte copies of the link and the label, to show the sync leaves both untouched.
    const std::string link = test::ReadAll(desktop / "KORVANE TCR.desktop");
    const std::string label = test::ReadAll(desktop / "KorvaneADM.desktop");
    struct Running {
        platform::Process process;
        ~Running() { process.Terminate(1); }  // also when an expectation fails
    } running{platform::Process::Start({.program = legacy, .args = {"600"}})};
    // Waits up to 500 polls of 10 ms, about five seconds, until the process finder sees the legacy
    // program, so the sync finds it running.
    for (int i = 0; i < 500 && platform::NewSystemProcessFinder()->ProcessesRunning(legacy).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const Json answer = Sync();
    EXPECT_EQ(answer["installed_components"], Json::array());
    // KorvaneTCR is deferred rather than installed, and its folder is never created.
    EXPECT_EQ(answer["deferred_components"], Json::array({"KorvaneTCR"}));
    EXPECT_FALSE(fs::exists(UserRoot() / "KorvaneTCR"));
    EXPECT_EQ(test::ReadAll(desktop / "KORVANE TCR.desktop"), link);
    EXPECT_EQ(test::ReadAll(desktop / "KorvaneADM.desktop"), label);
    EXPECT_TRUE(running.process.Running()) << "the legacy program was stopped";
}

// An elevated run acting for "nobody": root resolves the school and
// downloads; the user's programs are put in place by a process of that user,
// under the same system root.
class ElevatedWorkstation : public WorkstationInstall {
protected:
    void SetUp() override {
        // Skips unless run as root, and skips when account 65534 does not exist.
        if (::geteuid() != 0) GTEST_SKIP() << "starting the user's part needs root";
        WorkstationInstall::SetUp();
        std::optional<platform::UserAccount> nobody = platform::LookUpAccount(65534);
        if (!nobody) GTEST_SKIP() << "no account 65534";
        account = *nobody;
        AnswerInspections();
        // The user reaches its own folders and nothing else of the root.
        const auto open = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
        // The account may pass through System() and Users but not list them; its home is moved
        // under System()/Users and kept to the account alone.
        fs::permissions(System(), open);
        fs::create_directories(System() / "Users");
        fs::permissions(System() / "Users", open);
        account.home = System() / "Users" / account.name;
        fs::create_directories(account.home);
        // The home must belong to the account so the account's own process can create folders
        // there.
        ASSERT_EQ(::chown(account.home.c_str(), account.uid, account.gid), 0);
        fs::permissions(account.home, fs::perms::owner_all);
    }

    Json InstallAsUser(const List& components, const fs::path& program = KORVANE_TEST_USER_PART) {
        KorvaneWorkstationRequest request = Request(components);
        // Only the process finder is set before the engine is made here.
        services_.processes = platform::NewSystemProcessFinder();
        return InstallSetupWorkstation(Engine(), request, AsUser(program));
    }

    KorvaneWorkstationSteps AsUser(const fs::path& program = KORVANE_TEST_USER_PART) {
        // An administrator acting for account. The user's part is program, started with run
        // folders under System()/user-part and ended after userPartLimit. System()/cache is given
        // as the cache, and tests check root never creates it.
        return {.isAdministrator = [] { return true; },
                .actsForAnotherUser = [] { return true; },
                .state = System() / "state",
                .cache = System() / "cache",
                .user = account,
                .userPartProgram = program,
                .userPartFolder = System() / "user-part",
                .userPartLimit = userPartLimit};
    }

    Json SyncAsUser() {
        KorvaneSyncRequest request{SecretText::Copy("ABCDE-12345-FGHIJ-67890-KLMNO"),
                                   WipedJson(Json{{"mode", "teacher"}}), System() / "logs"};
        services_.processes = platform::NewSystemProcessFinder();
        return SyncSetupPrograms(Engine(), request, AsUser());
    }

    // Passes only when installing as the user, with program as the user's part, throws exactly
    // message.
    void ExpectInstallFails(const List& components, const fs::path& program, const std::string& message) {
        try {
            const Json answer = InstallAsUser(components, program);
            ADD_FAILURE() << "installed: " << WriteJson(answer);
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }

    // Where the user's programs land, inside the account's home.
    fs::path UsersRoot() const { return account.home / "AppData" / "Local" / "KORVANE"; }

    // An executable that answers in place of the user's part.
    fs::path Script(const std::string& name, const std::string& body) {
        // Written under System(), which the account can traverse, and made readable and executable
        // by everyone so the account's process can run it.
        const fs::path file = System() / name;
        test::WriteAll(file, "#!/bin/sh\n" + body + "\n");
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return file;
    }

    // lstat reports the owner of a link itself, not of its target; a failed lstat gives ~0u, which
    // fails the owner comparison.
    static unsigned OwnerOf(const fs::path& path) {
        struct stat info{};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : ~0u;
    }

    platform::UserAccount account;
    // Time limit for the user's part; one test lowers it to reach the timeout quickly.
    std::chrono::milliseconds userPartLimit = kKorvaneUserPartLimit;
};

TEST_F(ElevatedWorkstation, TheUsersProgramsAreInstalledByTheUsersOwnProcess) {
    // What a killed run left behind goes with the next one.
    fs::create_directories(System() / "user-part" / "0123456789abcdef0123456789abcdef");
    // The user's part installs KorvaneBRD and the KorvaneTCR it brings along under the account's
    // home.
    const Json first = InstallAsUser({"KorvaneBRD"});
    EXPECT_EQ(first["installed_components"], Json::array({"KorvaneBRD", "KorvaneTCR"}));
    EXPECT_EQ(first["root"], UsersRoot().string());
    // The message starts with the school sentence and the user root, then a CR LF before the next
    // part.
    EXPECT_TRUE(JsonString(first, "message").starts_with("Zainstalowano programy 0.9.8 dla SP 1. Katalog: " +
                                                        UsersRoot().string() + "\r\nKORVANE"))
        << first["message"];
    std::size_t files = 0;
    // Every entry under the programs, desktop and start menu belongs to the account; more than
    // four entries shows real content was checked.
    for (const fs::path& folder : {UsersRoot(), account.home / "Desktop", account.home / "StartMenu"}) {
        ASSERT_TRUE(fs::exists(folder)) << folder;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            EXPECT_EQ(OwnerOf(entry.path()), account.uid) << entry.path();
            ++files;
        }
    }
    EXPECT_GT(files, 4u);
    for (const char* id : {"KorvaneBRD", "KorvaneTCR"}) {
        EXPECT_TRUE(TestSetupInstalledDependency(snapshot, id, UsersRoot())) << id;
    }
    // Root kept the packages in the run's folder, gone afterwards, and never
    // wrote a cache or a program for the user.
    EXPECT_TRUE(fs::is_empty(System() / "user-part"));
    EXPECT_FALSE(fs::exists(System() / "cache"));

    // The user's process reads what is installed: TCR is retained.
    fs::remove_all(UsersRoot() / "KorvaneBRD");
    // Runs in the user's process again, which reads what that user has installed.
    const Json second = InstallAsUser({"KorvaneBRD"});
    EXPECT_EQ(second["installed_components"], Json::array({"KorvaneBRD"}));
    EXPECT_EQ(second["retained_components"], Json::array({"KorvaneTCR"}));

    // A sync of the elevated run updates the user's TCR as the user.
    Publish({{"KorvaneTCR", 18}, {"KorvaneBRD", 17}});
    const Json synced = SyncAsUser();
    EXPECT_EQ(synced["installed_components"], Json::array({"KorvaneTCR"}));
    EXPECT_EQ(BuildOf(UsersRoot() / "KorvaneTCR"), 18);
    // The update is again written by the account, down to every file.
    for (const auto& entry : fs::recursive_directory_iterator(UsersRoot())) {
        EXPECT_EQ(OwnerOf(entry.path()), account.uid) << entry.path();
    }
    EXPECT_FALSE(fs::exists(System() / "cache"));
    EXPECT_TRUE(fs::is_empty(System() / "user-part"));
}

// A link the user planted in its own folder is met by the user's process,
// which could not write through it anyway, and its refusal is the
// installation's; whatever else the user's process answers is checked.
TEST_F(ElevatedWorkstation, NothingTheUserPlantsOrAnswersSteersRoot) {
    // A root-only folder the planted links point at; it must stay empty throughout.
    const fs::path secret = System() / "root-only";
    fs::create_directories(secret);
    fs::permissions(secret, fs::perms::owner_all);
    // lchown changes the link or folder itself, so the account owns what it planted without owning
    // the target.
    const auto own = [this](const fs::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), account.uid, account.gid), 0) << path;
    };
    // The folders down to UsersRoot belong to the account, as in a real home.
    for (const fs::path& folder : {account.home / "AppData", UsersRoot().parent_path(), UsersRoot()}) {
        fs::create_directories(folder);
        own(folder);
    }
    struct Planted {
        fs::path link;
        std::string message;
    };
    // One link replaces the program folder and one replaces the desktop folder; each refusal
    // sentence comes from the user's process.
    const Planted planted[] = {
        {UsersRoot() / "KorvaneTCR", "Dowiazanie w katalogu instalacji."},
        {account.home / "Desktop", "Nie utworzono folderu " + (account.home / "Desktop").string() + ": " +
                                       (account.home / "Desktop").string() + " jest dowiązaniem symbolicznym."},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.link);
        // Created fresh for each plant and removed afterwards, so only one link exists at a time.
        fs::create_directory_symlink(secret, p.link);
        own(p.link);
        ExpectInstallFails({"KorvaneTCR"}, KORVANE_TEST_USER_PART, p.message);
        EXPECT_TRUE(fs::is_empty(secret));
        fs::remove(p.link);
    }

    struct Case {
        const char* name;
        std::string script;
        std::string message;
    };
    const std::string noAnswer = "Proces uzytkownika " + account.name + " nie zakonczyl instalacji jego programow (";
    const std::string notReported = "). Nie zgloszono ich jako zainstalowanych.";
    // Each script drains its request first. A nonzero exit or an answer that is not JSON gives the
    // generic sentence with the exit code. A plan naming KorvaneSRV or the machine's KorvaneSAL,
    // neither of which this KorvaneTCR request offers the user's part, is an invalid plan. A
    // failure sentence passes through unless it contains a control character, and success claimed
    // with exit code 1 is rejected.
    const Case cases[] = {
        {"ends without an answer", "exit 3", noAnswer + "kod 3" + notReported},
        {"answers what is not JSON", "echo nic", noAnswer + "kod 0" + notReported},
        {"plans a program nobody offered",
         R"(echo '{"ok":true,"answer":{"install":["KorvaneSRV"],"retained":[]}}')",
         noAnswer + "nieprawidlowy plan" + notReported},
        {"plans the machine's station",
         R"(echo '{"ok":true,"answer":{"install":["KorvaneSAL"],"retained":[]}}')",
         noAnswer + "nieprawidlowy plan" + notReported},
        {"fails with its sentence", R"(echo '{"ok":false,"message":"Brak miejsca na dysku."}'; exit 1)",
         "Brak miejsca na dysku."},
        {"fails with a control character", R"(printf '{"ok":false,"message":"a\\u001bb"}'; exit 1)",
         noAnswer + "kod 1" + notReported},
        {"claims success but exits with an error",
         R"(echo '{"ok":true,"answer":{"install":["KorvaneTCR"],"retained":[]}}'; exit 1)",
         noAnswer + "kod 1" + notReported},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each script gets its own numbered file.
        ExpectInstallFails({"KorvaneTCR"}, Script("part" + std::to_string(++n), "cat >/dev/null; " + c.script),
                           c.message);
    }

    // A process of the user's that never answers, or that its user stops
    // before it reads its request, holds root (and the installation lock)
    // only until the limit: then it is ended and the installation fails.
    userPartLimit = std::chrono::milliseconds(300);
    const std::string ended = "Proces uzytkownika " + account.name +
                              " nie odpowiedzial w wyznaczonym czasie i zostal zakonczony. Nie zgloszono jego "
                              "programow jako zainstalowanych.";
    // One script reads its request and then sleeps; the other stops itself with SIGSTOP before
    // reading anything.
    for (const char* script : {"cat >/dev/null; exec sleep 600", "kill -STOP $$"}) {
        SCOPED_TRACE(script);
        ExpectInstallFails({"KorvaneTCR"}, Script("part" + std::to_string(++n), script), ended);
        // The installation lock can be taken after the failure, so the run released it.
        EXPECT_TRUE(platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap").has_value());
    }
    EXPECT_TRUE(fs::is_empty(secret));
    // No run folder is left behind after any of the failures.
    EXPECT_TRUE(fs::is_empty(System() / "user-part"));
}

// Where root acting for a user would find the user's own download cache,
// the user plants the release's package name: other bytes, a link to a file
// only root may read, a FIFO. Root never takes, opens or changes any of them:
// it downloads into its own run folder.
TEST_F(ElevatedWorkstation, APackagePlantedInTheUsersCacheIsNeverTaken) {
    // The user's own download cache; planted is where the release's KorvaneTCR package would sit
    // in it.
    const fs::path cache = account.home / "AppData" / "Local" / "KorvaneSETUP" / "cache";
    const fs::path planted = KorvaneArtifactPath(cache, snapshot["components"]["KorvaneTCR"]);
    const fs::path secret = System() / "root-only.txt";
    test::WriteAll(secret, "root only");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    // Climbs from the package's folder up to the home, creating each folder and handing it to the
    // account, as a user-owned cache would be.
    for (fs::path folder = planted.parent_path(); folder != account.home; folder = folder.parent_path()) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), account.uid, account.gid), 0) << folder;
    }
    struct Plant {
        const char* name;
        std::function<void()> make;
    };
    // Other bytes under the package's name, a symlink to the root-only file, and a FIFO, whose
    // opening for reading waits for a writer.
    const Plant plants[] = {
        {"other bytes", [&] { test::WriteAll(planted, "PK not the release's program"); }},
        {"a link to a root-only file", [&] { fs::create_symlink(secret, planted); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0); }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        fs::remove_all(UsersRoot());
        plant.make();
        // The plant itself belongs to the account, a link included.
        ASSERT_EQ(::lchown(planted.c_str(), account.uid, account.gid), 0);
        // lstat before and after looks at the plant itself, so following a link cannot hide a
        // change.
        struct stat before{};
        ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

        KorvaneWorkstationRequest request = Request({"KorvaneTCR"});
        services_.processes = platform::NewSystemProcessFinder();
        KorvaneWorkstationSteps steps = AsUser();
        // Root is pointed at the user's cache explicitly.
        steps.cache = cache;
        const Json answer = InstallSetupWorkstation(Engine(), request, steps);
        EXPECT_EQ(answer["installed_components"], Json::array({"KorvaneTCR"}));
        // Build 17 shows the installed package came from the release, not from the plant.
        EXPECT_EQ(BuildOf(UsersRoot() / "KorvaneTCR"), 17) << "the release's own package";

        struct stat after{};
        ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
        // The same inode and modification time show the plant was neither replaced nor written.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(test::ReadAll(secret), "root only");
        // Everything in the cache belongs to the account, so root created nothing there.
        for (const auto& entry : fs::recursive_directory_iterator(cache)) {
            EXPECT_EQ(OwnerOf(entry.path()), account.uid) << entry.path() << " was made by root";
        }
        // Removes the plant so the next one can take the same name.
        fs::remove(planted);
    }
    // Root's run folders are gone after all three runs.
    EXPECT_TRUE(fs::is_empty(System() / "user-part"));
}

}  // namespace
}  // namespace korvane
