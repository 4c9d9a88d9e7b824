// A started school upgrade given up for the server it replaces: only while
// nothing of the target reached the school and only when the target cannot
// be installed; the old server is then checked, started and accepted and the
// journal closed as a finished operation closes it.
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "ProfilesTestSupport.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "modules/Bootstrap/KorvaneSchoolStart.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Restore/KorvaneReturnPoint.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/School/KorvaneSchoolUpgrade.h"
#include "modules/School/KorvaneServerIdentity.h"
#include "modules/School/KorvaneUpgradeRules.h"
#include "platform/CertificateStore.h"
#include "platform/ServiceManager.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// School key sent with every run, and also the input to the journal's binding, so Run's key
// matches the binding unless a case overwrites that binding.
constexpr const char* kKey = "ABCDE-12345-FGHIJ-67890-KLMNO";
// Operation id shared by the journal and the return point; SetupUpdateFolder(State(), kOperation)
// is where the completed record is looked for.
constexpr const char* kOperation = "0123456789abcdef0123456789abcdef";

// Each test starts from a school fully set up on the source version, an installed old-server
// marker and an unsaved journal of an upgrade halted in backup; a test edits the journal, stores
// it with ProtectSetupRecord, then calls Run or Abandon.
class UpgradeAbandon : public test::ProfilesTest {
protected:
    void SetUp() override {
        ProfilesTest::SetUp();
        source = TestKorvaneManifest(test::MakeManifest({.version = "0.9.8"}), "stable");
        target = TestKorvaneManifest(test::MakeManifest({.version = "0.9.10", .currentOnly = true}), "stable");
        // Every HTTP request goes to central, so what central publishes (PublishTarget) and its
        // compatibilityCode decide whether the target still counts as installable.
        transport_.handler = [this](const HttpRequest& request) { return central.Answer(request); };

        services_.certificates = platform::OpenCertificateStore(System() / "certificates");
        // The identity's installation id is reused in the bootstrap, the journal and the return
        // point so every record names the same installation.
        const KorvaneServerIdentity server = NewSetupIdentity(Engine(), "192.168.50.10");
        installationId = server.installationId;
        InitializeSetupPrivate(State());
        KorvaneSchoolContext context;
        context.bootstrap = Json{{"server_id", 7}, {"school_id", 3}, {"rspo", "123456"}, {"school_name", "SP 1"},
                                 {"installation_id", installationId}};
        context.identity = server;
        context.wgPublicKey = Base64Encode(std::string(32, 'k'));
        context.token = SecretText(std::string(64, 'a'));
        context.tlsPort = 8788;
        context.root = Root();
        context.version = "0.9.8";
        context.manifest = source;
        // Marks the school as completed on 0.9.8, the version the abandon must leave running.
        context.completed = true;
        SaveSetupSchoolContext(State(), context);

        // The old server as installed.
        fs::create_directories(Root() / "KorvaneSRV");
        // The marker's sha256 comes from the same source manifest the journal carries, so the two
        // agree until a case rewrites the journal's source hash ("another server build
        // installed"), which turns the abandon into a refusal.
        test::WriteAll(Root() / "KorvaneSRV" / ".korvane-installation.json",
                       WriteJson(Json{{"owner", "KorvaneSETUP"},
                                      {"component", "KorvaneSRV"},
                                      {"version", "0.9.8"},
                                      {"sha256", KorvaneSrvSha256(source)},
                                      {"files", {"KorvaneSRV.exe"}}}));
        // Earliest point of an upgrade: phase backup, schema upgrade not started, no return point
        // kept; each refusal case moves one field past it. The binding is derived from kKey and
        // Auth(), the same pair Run sends.
        journal = Json{{"owner", "KorvaneSETUP"},
                       {"id", kOperation},
                       {"root", Root().string()},
                       {"installation_id", installationId},
                       {"binding", GetSetupUpgradeBinding(SecretText(kKey), Auth(), true, installationId)},
                       {"source", source},
                       {"target", target},
                       {"components", {"KorvaneSRV"}},
                       {"phase", "backup"},
                       {"schema_upgrade", "not-started"},
                       {"keep_good", false},
                       {"backup_skipped", true}};
    }

public:
    fs::path State() const { return System() / "state"; }
    // Teacher credentials for a resume; Abandon adds the abandon flag on top of them.
    static Json Auth() { return Json{{"mode", "teacher"}, {"login", "nauczyciel.demo"}}; }

    // Central is keyed by path, so the origin prefix is cut off the current-set URL: a URL of
    // origin + "/p" is published as "/p".
    void PublishTarget() {
        const std::string origin = DefaultKorvaneOrigin();
        central.Publish(KorvaneCurrentSetUrl(origin, "0.9.10").substr(origin.size()), target);
    }

    // Runs the upgrade; the answer or the refusal.
    std::string Run(Json auth) {
        // A fresh service manager on each run, kept under System()/services.
        services_.serviceManager = platform::NewLinuxServiceManager(System() / "services");
        KorvaneUpgradeRequest request{SecretText(kKey), WipedJson(std::move(auth)), System() / "logs"};
        KorvaneUpgradeSteps steps;
        // Always reports administrator rights so only the abandon rules decide the outcome.
        steps.isAdministrator = [] { return true; };
        steps.root = Root();
        steps.state = State();
        // Records each root whose schema is checked; a non-empty schemaFailure makes the check
        // throw, standing for an old schema that does not verify.
        steps.verifySchema = [this](KorvaneEngine&, const fs::path& root, const KorvaneSchoolContext&) {
            verified.push_back(root);
            if (!schemaFailure.empty()) throw SetupError(schemaFailure);
        };
        // Counts starts; the test never increments it elsewhere, so started is the number of times
        // the old server was started and accepted.
        steps.startAndAccept = [this](KorvaneEngine&, const fs::path&, KorvaneSchoolContext&) {
            ++started;
            return KorvaneAcceptanceResult();
        };
        // On success the answer lands in result and "" is returned; retry is only written on a
        // refusal, so it keeps the previous value after a success.
        try {
            result = UpdateSetupSchool(Engine(), request, steps);
            return "";
        } catch (const SetupError& error) {
            retry = JsonString(error.Data(), "setup_retry");
            return error.what();
        }
    }
    // Same run as a resume, with "abandon": true added to the credentials.
    std::string Abandon() {
        Json auth = Auth();
        auth["abandon"] = true;
        return Run(auth);
    }
    // The refusal without the log's place.
    static std::string Without(const std::string& message) {
        // Messages without the log marker come back whole; otherwise everything from the marker on
        // is dropped, e.g. "X Log instalacji: /p" becomes "X".
        const auto at = message.find(" Log instalacji: ");
        return at == std::string::npos ? message : message.substr(0, at);
    }

    test::FakeCentral central;
    Json source, target, journal, result;
    std::string installationId, schemaFailure, retry;
    // Roots handed to verifySchema, in call order.
    std::vector<fs::path> verified;
    int started = 0;
};

// Target unpublished and a known-good return point under the operation's id: the abandon is
// allowed and the operation folder survives to hold the completed record.
TEST_F(UpgradeAbandon, AWithdrawnTargetGivesTheSchoolItsOldServerBack) {
    // The snapshot had become the return point before the upgrade stopped:
    // its folder stays, with the operation's closing record.
    journal["keep_good"] = true;
    // Without backup_skipped and with keep_good set, the journal matches the return point record
    // written next.
    journal.erase("backup_skipped");
    ProtectSetupRecord(State() / kKorvaneUpgradeRecord, journal);
    ProtectSetupRecord(State() / kKorvaneReturnPointRecord,
                       Json{{"owner", "KorvaneSETUP"}, {"kind", "known-good"}, {"id", kOperation},
                            {"root", Root().string()}, {"installation_id", installationId}});
    // The current set of 0.9.10 is no longer published.
    ASSERT_EQ(Abandon(), "");
    EXPECT_EQ(started, 1) << "the old server is started and accepted";
    // Exactly one schema check, against the school root.
    EXPECT_EQ(verified, std::vector<fs::path>{Root()}) << "its schema is checked first";
    // Closing removes the journal and writes a completed record with phase complete and the
    // abandoned flag into the operation folder.
    EXPECT_FALSE(fs::exists(State() / kKorvaneUpgradeRecord));
    const auto completed = ReadSetupRecord(SetupUpdateFolder(State(), kOperation) / kKorvaneCompletedRecord);
    ASSERT_TRUE(completed);
    EXPECT_EQ(JsonString(*completed, "phase"), "complete");
    EXPECT_TRUE(JsonIsTrue(*completed, "abandoned"));
    EXPECT_FALSE(JsonIsTrue(result, "upgraded"));
    EXPECT_TRUE(JsonIsTrue(result, "abandoned"));
    EXPECT_EQ(JsonString(result, "version"), "0.9.8");
    EXPECT_TRUE(JsonString(result, "message").starts_with("Porzucono rozpoczeta aktualizacje do 0.9.10 ("))
        << JsonString(result, "message");
    EXPECT_NE(JsonString(result, "message").find("Dotychczasowy serwer szkoly w wersji 0.9.8 zostal sprawdzony i "
                                                 "uruchomiony; baza szkoly nie zostala zmieniona."),
              std::string::npos);

    EXPECT_TRUE(JsonIsTrue(result, "return_point"));

    // Nothing left to give up.
    EXPECT_EQ(Without(Abandon()), "Nie ma rozpoczetej aktualizacji szkoly do porzucenia.");
    EXPECT_EQ(retry, "not_started");
    EXPECT_EQ(started, 1);
}

// The target is published, but central reports the schema not ready, so the resume fails and the
// abandon is allowed.
TEST_F(UpgradeAbandon, APlatformThatIsNotReadyAllowsIt) {
    PublishTarget();
    central.compatibilityCode = "VPS_SCHEMA_NOT_READY";
    ProtectSetupRecord(State() / kKorvaneUpgradeRecord, journal);
    // The resume itself says the way back.
    const std::string resumed = Run(Auth());
    EXPECT_NE(resumed.find("rozpoczeta aktualizacje mozna porzucic: dotychczasowy serwer zostanie sprawdzony i "
                           "uruchomiony bez zmian w bazie."),
              std::string::npos)
        << resumed;
    EXPECT_EQ(retry, "upgrade_pending");
    EXPECT_EQ(started, 0);
    ASSERT_EQ(Abandon(), "");
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(fs::exists(State() / kKorvaneUpgradeRecord));
    // Without a return point the closed operation's folder is cleaned up at once.
    EXPECT_FALSE(fs::exists(SetupUpdateFolder(State(), kOperation)));
}

// Refusals leave the journal and the stopped server as they were.
TEST_F(UpgradeAbandon, RefusedWhileTheTargetCanStillBeInstalledOrTheSchemaMayHaveChanged) {
    const char* kCannot =
        "Tej aktualizacji nie mozna juz porzucic: nowa wersja mogla juz zmienic baze lub programy szkoly. Wznow "
        "aktualizacje.";
    struct Case {
        const char* what;
        std::function<void(Json& journal, UpgradeAbandon& test)> arrange;
        std::string refusal;
    };
    // Each case moves exactly one fact past the abandonable state; only the first and last two
    // give their own refusal text, the rest share kCannot.
    const std::vector<Case> cases = {
        {"the target is published and the platform ready", [](Json&, UpgradeAbandon& t) { t.PublishTarget(); },
         "Wydanie docelowe jest nadal opublikowane, a centrala je potwierdza: wznow aktualizacje zamiast ja "
         "porzucac."},
        {"the new SQL has started", [](Json& j, UpgradeAbandon&) { j["schema_upgrade"] = "started"; }, kCannot},
        {"the schema upgraded", [](Json& j, UpgradeAbandon&) { j["phase"] = "database"; }, kCannot},
        {"the programs installed", [](Json& j, UpgradeAbandon&) { j["phase"] = "programs"; }, kCannot},
        {"another server build installed",
         [](Json& j, UpgradeAbandon&) { j["source"]["components"]["KorvaneSRV"]["sha256"] = std::string(64, 'b'); },
         kCannot},
        {"the old schema does not check",
         [](Json&, UpgradeAbandon& t) { t.schemaFailure = "Brak potwierdzonego importu SCHOOL.sql."; },
         "Brak potwierdzonego importu SCHOOL.sql."},
        {"another teacher's key and login",
         [](Json& j, UpgradeAbandon&) { j["binding"] = std::string(64, 'c'); },
         "Aktualizacje wznow tym samym kluczem szkoly i loginem, ktorym ja rozpoczeto."},
    };
    // Every case starts from the fixture's journal, clears the schema failure and resets central,
    // so neither a publication nor a failure leaks into the next case; started is never reset and
    // must stay 0 throughout.
    for (const auto& c : cases) {
        Json j = journal;
        schemaFailure.clear();
        central = {};
        c.arrange(j, *this);
        // Overwrites the journal left by the previous case.
        ProtectSetupRecord(State() / kKorvaneUpgradeRecord, j);
        EXPECT_EQ(Without(Abandon()), c.refusal) << c.what;
        EXPECT_EQ(retry, "upgrade_pending") << c.what;
        EXPECT_EQ(started, 0) << c.what;
        const auto kept = ReadSetupRecord(State() / kKorvaneUpgradeRecord);
        ASSERT_TRUE(kept) << c.what;
        // A refusal must leave the journal byte-for-byte as written, and no completed record may
        // appear.
        EXPECT_EQ(*kept, j) << c.what << ": the journal is kept as it was";
        EXPECT_FALSE(fs::exists(SetupUpdateFolder(State(), kOperation) / kKorvaneCompletedRecord)) << c.what;
    }
}

}  // namespace
}  // namespace korvane
