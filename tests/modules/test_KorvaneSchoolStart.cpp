// The school server taken into service: ownership of the services, ports
// and firewall rules, the start, the wait for a ready database, the LAN
// address repair and the four acceptance checks. The central platform is
// the reference installer API in this process (its own proof checks); the
// service manager and the school server's answers are stand-ins.
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/Bootstrap/KorvaneInstallationApi.h"
#include "modules/Bootstrap/KorvaneSchoolLanRepair.h"
#include "modules/Bootstrap/KorvaneSchoolStart.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/DB/KorvaneDB.h"
#include "net/uSrvTunnel.h"
#include "platform/CertificateStore.h"
#include "tests/support/TempRoot.h"
#include "tools/central/InstallerApi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The installation id is used in the certificate's name, the registration identity and the direct
// "complete" call of the activation test; it must match the id in the redemption's bootstrap.
constexpr std::string_view kInstallationId = "3c1d6b1e-2a4f-4c55-8d0e-7f1a2b3c4d5e";
// The school key that the redemption in SetUp presents; it equals the key of school 7 in the
// central model built in SetUp, so the central API accepts the registration.
constexpr std::string_view kKey = "ABCDE12345FGHIJ67890KLMNO";

// Runs the action and returns the text of a SetupError it throws, or the "(no failure)" marker
// when it returns normally; tests compare against that marker for passing cases, and any other
// exception type escapes and fails the test.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& error) {
        return error.what();
    }
    return "(no failure)";
}

// Services in memory: what the engine registered, started and stopped.
class FakeServiceManager : public platform::ServiceManager {
public:
    // Registered configurations keyed by service name; Query, Create, List and Delete work on this
    // map, and tests may also insert entries directly so that no call is logged.
    std::map<std::string, platform::ServiceConfig> services;
    // Running flags per name; Status reads through operator[], so an unknown name is inserted as
    // false and reports Stopped.
    std::map<std::string, bool> running;
    // Log of the changing calls only (create, start type, failure settings, start, stop); Query,
    // Status, List and Delete add nothing, which lets a test read an empty log as "nothing was
    // registered, started or stopped".
    std::vector<std::string> calls;
    // Optional hook run after a start has already marked the service running; no test in this
    // document sets it.
    std::function<void(std::string_view)> onStart;

    // Returns a copy of the stored configuration, or nullopt for a name never created.
    std::optional<platform::ServiceConfig> Query(std::string_view name) override {
        const auto it = services.find(std::string(name));
        if (it == services.end()) return std::nullopt;
        return it->second;
    }
    // A duplicate name throws before anything is logged or stored, so a second registration leaves
    // both the map and the call log unchanged.
    void Create(const platform::ServiceConfig& config) override {
        if (services.contains(config.name)) throw SetupError("exists");
        calls.push_back("create " + config.name);
        services[config.name] = config;
    }
    // Uses at(), so setting the start type of a service that was never created throws
    // std::out_of_range; the log entry reads "auto <name>".
    void SetStartType(std::string_view name, platform::ServiceStartType type) override {
        services.at(std::string(name)).startType = type;
        calls.push_back("auto " + std::string(name));
    }
    // The delays and reset period are ignored; only the fact of the call is logged.
    void SetFailureActions(std::string_view name, const std::vector<unsigned>&, unsigned) override {
        calls.push_back("failure actions " + std::string(name));
    }
    void SetFailureActionsOnNonCrash(std::string_view name, bool) override {
        calls.push_back("failure flag " + std::string(name));
    }
    // Logs first, then marks running, then runs the hook, so a hook already sees the service as
    // running.
    void Start(std::string_view name) override {
        calls.push_back("start " + std::string(name));
        running[std::string(name)] = true;
        if (onStart) onStart(name);
    }
    // The stop time-out is ignored; the service is marked stopped at once.
    void Stop(std::string_view name, std::chrono::milliseconds) override {
        calls.push_back("stop " + std::string(name));
        running[std::string(name)] = false;
    }
    // Running or Stopped from the flag map, always with exit code 0.
    platform::ServiceStatus Status(std::string_view name) override {
        return {running[std::string(name)] ? platform::ServiceState::Running : platform::ServiceState::Stopped, 0};
    }
    // Erases without logging, and leaves the running flag as it was.
    void Delete(std::string_view name) override { services.erase(std::string(name)); }
    // Names come out in the map's sorted key order.
    std::vector<std::string> List() override {
        std::vector<std::string> names;
        for (const auto& [name, config] : services) names.push_back(name);
        return names;
    }
    // No log file is ever reported.
    fs::path LogPath(std::string_view) override { return {}; }
};

// A port nobody listens on right now (the kernel's choice).
int FreePort(int type) {
    // Binding port 0 makes the kernel choose an unused port; the socket is closed before
    // returning, so the port is only known to be free at that moment.
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // getsockname reports the chosen port in network byte order; ntohs turns it into the host
    // number the tests write into the bootstrap.
    return ntohs(address.sin_port);
}

// Builds the health reply body; with the defaults it is the one reply every check accepts, and
// each failing case changes exactly one field.
Json Health(std::string server = "ready", std::string database = "ok", std::string service = "KorvaneSRV",
            bool ok = true) {
    return {{"ok", ok}, {"service", service}, {"server_status", server}, {"database_status", database}};
}

// Each test gets an engine whose service manager is kept in memory and whose firewall rules and
// scheduled tasks are file-backed under the temporary root; every HTTP request goes through
// Answer, which serves health and identity itself and passes all other calls to an in-process
// central InstallerApi.
class SchoolStart : public test::TempFolderTest {
protected:
    // The certificate is created once for the whole suite and kept behind static pointers; it is
    // issued for the installation id and the registered LAN address, and TearDownTestSuite deletes
    // the store folder and both pointers.
    static void SetUpTestSuite() {
        storeFolder_ = new fs::path(fs::temp_directory_path() / ("korvane-start-store-" + GetSetupRandom(8)));
        certificate_ = new platform::StoredCertificate(
            platform::OpenCertificateStore(*storeFolder_)
                ->CreateServerCertificate("KorvaneSRV-" + std::string(kInstallationId), "192.168.1.10"));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*storeFolder_);
        delete storeFolder_;
        delete certificate_;
    }

    // The base SetUp runs first so that root_ exists before any path below is built from it.
    void SetUp() override {
        TempFolderTest::SetUp();
        // Created before the engine and reset in TearDown before the base teardown, so it lives
        // exactly as long as one test.
        systemRoot = std::make_unique<test::TempRoot>();
        root = root_ / "KORVANE";
        // The KorvaneSRV folder must exist because tests write KorvaneSRV.ini into it and the
        // start code works from it.
        fs::create_directories(root / "KorvaneSRV");
        platform::Services services;
        // The raw pointer is taken before ownership moves into the engine; it stays valid as long
        // as the engine lives and lets tests read the registered services and the call log.
        auto manager = std::make_unique<FakeServiceManager>();
        serviceManager = manager.get();
        services.serviceManager = std::move(manager);
        // Opens the same folder as SetUpTestSuite, so the engine finds the suite's server
        // certificate by its thumbprint.
        services.certificates = platform::OpenCertificateStore(*storeFolder_);
        services.firewall = platform::OpenFirewallRules(root_ / "firewall");
        services.tasks = platform::OpenScheduledTasks(root_ / "tasks");
        // timing and transport are declared before engine, so they are built first and destroyed
        // after it.
        engine = std::make_unique<KorvaneEngine>(timing, transport, platform::GetKnownFolders(), KorvaneEnginePaths{},
                                                 std::move(services));

        // The fingerprint is the SHA-256 hex of the certificate's DER bytes; Answer requires
        // identity requests to be pinned to it, and the school profiles carry it as
        // tls_cert_sha256.
        const std::string der(reinterpret_cast<const char*>(certificate_->der.data()), certificate_->der.size());
        fingerprint = Sha256Hex(der);
        const Json identity = {{"installation_id", kInstallationId},
                               {"thumbprint", certificate_->thumbprint},
                               {"fingerprint", fingerprint},
                               {"certificate", Base64Encode(certificate_->der)}};
        const std::string token = GetSetupRandom();
        // The registration payload: the LAN address, the four server ports, a 32-byte WireGuard
        // public key, the random token and replace 0.
        const Json pending = {{"identity", identity},
                              {"lan", "192.168.1.10"},
                              {"ports", {{"http", 8787}, {"tls", 8788}, {"live", 8789}, {"discovery", 18160}}},
                              {"wg_public_key", Base64Encode(std::string(32, 'k'))},
                              {"token", token},
                              {"replace", 0}};
        // One school with id 7; its key equals kKey and its admin e-mail and installer PIN equal
        // the "first" authentication built below, so the redemption is accepted.
        Json model = Json::parse(R"({"schools": [{"school_id": 7, "name": "Szkoła", "rspo": "123",
            "key": "ABCDE12345FGHIJ67890KLMNO", "admin_email": "admin@szkola.pl", "installer_pin": "2468"}]})");
        // The central API reads time from the engine's clock, so its timestamps follow the same
        // clock that the tests advance.
        central = std::make_unique<central::InstallerApi>(central::ModelFromJson(model),
                                                          central::DownloadArea(root_ / "downloads"),
                                                          [this] { return KorvaneUnixTime(timing); });
        // From here on every request of the engine, including the redemption just below, is
        // answered by Answer.
        transport.handler = [this](const HttpRequest& request) { return Answer(request); };

        const Json auth = {{"mode", "first"}, {"email", "admin@szkola.pl"}, {"pin", "2468"}};
        // Redeems the key once against the central API; the parsed reply becomes the bootstrap
        // that every later step reads.
        Json bootstrap = RequireKorvaneApiReply(InvokeKorvaneInstallationApi(
            engine->network, NewSetupTunnelRedemption(*engine, SecretText::Copy(kKey), pending, 0, auth).value));
        // The start code reads the VPS tunnel address, the live port and the discovery port from
        // these bootstrap keys; they are copied from the WireGuard block and from the ports
        // registered above (8789 and 18160).
        bootstrap["vps_tunnel_ip"] = bootstrap["wireguard"]["vps_address"];
        bootstrap["live_port"] = 8789;
        bootstrap["discovery_port"] = 18160;
        // Kept as JSON so that a test can rebuild a clean context with ContextOf after a case has
        // changed it; completed false makes acceptance go through resume and complete.
        contextRecord = {{"bootstrap", bootstrap}, {"identity", identity},  {"token", token},
                         {"tls_port", 8788},       {"root", root.string()}, {"completed", false}};
        context = ContextOf(contextRecord);
        // Answer returns this id from the identity endpoint; a test changes it to make the LAN
        // address answer as another server.
        identityServerId = bootstrap["server_id"].get<std::int64_t>();
        // The seam reports this as the local tunnel address and WriteSrvIni writes it; changing it
        // alone makes the tunnel check see a different route.
        tunnelAddress = JsonString(bootstrap["wireguard"], "address");
        // The schema check only counts its calls, so a test can assert that the start ran it
        // exactly once.
        seams.assertSchema = [this](KorvaneEngine&, const fs::path&, const KorvaneSchoolContext&) {
            schemaChecks++;
        };
        seams.tunnelAddress = [this](std::string_view) { return std::optional<std::string>(tunnelAddress); };
        // Short waits keep tests fast; these seconds are counted on the engine's clock, not the
        // wall clock.
        seams.tunnelWaitSeconds = 5;
        seams.identityWaitSeconds = 2;
        seams.lan.identityWaitSeconds = 2;
        // Reads the member on each call, so a test changes the machine's addresses simply by
        // assigning addresses after SetUp.
        seams.lan.addresses = [this] { return addresses; };
        // A default route via the gateway and an on-link /24 both on eth0; the second function
        // lists the current addresses of one interface from addresses.
        seams.lan.lan = KorvaneLanView{
            {{"0.0.0.0/0", "192.168.1.1", "eth0"}, {"192.168.1.0/24", "0.0.0.0", "eth0"}},
            [this](std::string_view alias) {
                std::vector<std::string> found;
                for (const auto& entry : addresses) {
                    if (entry.interfaceAlias == alias) found.push_back(entry.address);
                }
                return found;
            }};
        // By default eth0 holds the registered LAN address, so no test sees a moved server unless
        // it changes this.
        addresses = {{"lo", "127.0.0.1"}, {"eth0", "192.168.1.10"}};
        apiRequests.clear();  // the registration above
    }
    // The temporary root is released before the base class removes the test folder.
    void TearDown() override {
        systemRoot.reset();
        TempFolderTest::TearDown();
    }

    // Requests are routed by URL in this order: local health, tunnel health, installer identity,
    // and everything else as a central API call with a JSON body.
    test::FakeReply Answer(const HttpRequest& request) {
        seenUrls.push_back(request.url);
        // A send failure wins over a hang, and both win over queued or steady answers, so a test
        // only needs to set one flag.
        if (request.url.ends_with("/api/v1/health")) {
            if (healthFailure) return {.sendFailure = "Polaczenie odrzucone (Windows 12029)."};
            if (healthHangs) return {.headerTimeout = true};
            // Queued answers are used front first, one per question; once the queue is empty the
            // steady health reply repeats for every later question.
            const Json body = healthAnswers.empty() ? health : healthAnswers.front();
            if (!healthAnswers.empty()) healthAnswers.erase(healthAnswers.begin());
            return {healthStatus, WriteJson(body)};
        }
        // The nonce is everything after "nonce=" in the URL and is echoed back, so the tunnel
        // check's nonce comparison passes.
        if (request.url.starts_with(net::kTunnelHealthUrl)) {
            const std::string nonce = request.url.substr(request.url.find("nonce=") + 6);
            return {200, WriteJson(Json{{"ok", true}, {"service", "korvane-wg-health-v1"}, {"nonce", nonce}})};
        }
        // Each identity URL is recorded so tests can see which LAN address and port were asked.
        if (request.url.ends_with("/api/v1/installer/identity")) {
            identityUrls.push_back(request.url);
            EXPECT_EQ(request.pin, fingerprint) << "the identity is asked pinned to the server's certificate";
            return {200, WriteJson(Json{{"ok", true}, {"server_id", identityServerId}, {"rspo", "123"}})};
        }
        // Any other request is a central API call; it is logged before any override so Actions()
        // lists it even when apiAnswer replies.
        const Json body = Json::parse(request.body);
        apiRequests.push_back(body);
        // An override returning nullopt falls through to the real central handler, so a test can
        // alter a single action.
        if (apiAnswer) {
            if (auto own = apiAnswer(body)) return *own;
        }
        const central::ApiReply reply = central->Handle(body);
        return {reply.status, WriteJson(reply.body)};
    }

    // Builds a context field by field from the record; the token is wrapped in SecretText and the
    // root is taken from its string form.
    static KorvaneSchoolContext ContextOf(const Json& record) {
        KorvaneSchoolContext c;
        c.bootstrap = record["bootstrap"];
        c.identity = KorvaneServerIdentityFromJson(record["identity"]);
        c.token = SecretText(record["token"].get<std::string>());
        c.tlsPort = record["tls_port"].get<int>();
        c.root = record["root"].get<std::string>();
        c.completed = record["completed"].get<bool>();
        return c;
    }

    // The identity the database module is planned with: the school id as decimal text, the RSPO,
    // the installation id and the SRV identity hash, all from the bootstrap.
    KorvaneDbIdentity DbIdentity() const {
        const Json& b = context.bootstrap;
        return {std::to_string(b["school_id"].get<std::int64_t>()), JsonString(b, "rspo"),
                JsonString(b, "installation_id"), JsonString(b, "srv_identity_sha256")};
    }

    // The "action" field of every logged central request, in the order sent.
    std::vector<std::string> Actions() const {
        std::vector<std::string> actions;
        for (const auto& request : apiRequests) actions.push_back(JsonString(request, "action"));
        return actions;
    }

    // Writes the server configuration with LF line ends; it carries the LAN endpoint, the tunnel
    // address and the server id that the LAN repair compares against.
    void WriteSrvIni(const std::string& endpoint) {
        test::WriteAll(root / "KorvaneSRV" / "KorvaneSRV.ini",
                       "[server]\nbind=0.0.0.0\nport=8787\n[installation]\nlan_endpoint=" + endpoint +
                           "\nwg_address=" + tunnelAddress + "\n[vps]\nserver_id=" + std::to_string(identityServerId) +
                           "\n");
    }
    // A client profile with CRLF line ends; the repair rewrites only profiles whose server id and
    // certificate pin match this server, and must keep the CRLF endings.
    std::string Profile(const std::string& url, std::int64_t serverId, const std::string& pin) {
        return "[srv]\r\nurl=" + url + "\r\nserver_id=" + std::to_string(serverId) + "\r\ntls_cert_sha256=" + pin +
               "\r\ntls_public_key=ABCDEF\r\n";
    }

    // Shared by every test of the suite; set in SetUpTestSuite, freed in TearDownTestSuite.
    static fs::path* storeFolder_;
    static platform::StoredCertificate* certificate_;

    std::unique_ptr<test::TempRoot> systemRoot;
    fs::path root;
    // Declared before transport because transport is built with it.
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    // Non-owning; the engine owns the object.
    FakeServiceManager* serviceManager = nullptr;
    std::unique_ptr<KorvaneEngine> engine;
    std::unique_ptr<central::InstallerApi> central;
    Json contextRecord;
    KorvaneSchoolContext context;
    std::string fingerprint;
    std::string tunnelAddress;
    std::int64_t identityServerId = 0;
    KorvaneSchoolStartSeams seams;
    std::vector<platform::InterfaceIpv4Address> addresses;
    // Incremented by the schema seam; zero until a start reaches that step.
    int schemaChecks = 0;

    // The steady health reply, used whenever healthAnswers is empty.
    Json health = Health();
    std::vector<Json> healthAnswers;  // answered first, one each
    // The HTTP status sent with every health body; a value other than 200 fails the first
    // acceptance check.
    int healthStatus = 200;
    bool healthFailure = false;
    bool healthHangs = false;  // every health question uses its whole time-out
    // When set, it may answer a central request itself; a nullopt result passes the request on to
    // the central API.
    std::function<std::optional<test::FakeReply>(const Json&)> apiAnswer;
    std::vector<std::string> seenUrls, identityUrls;
    std::vector<Json> apiRequests;
};

// Static members get their storage here; they stay null until SetUpTestSuite runs.
fs::path* SchoolStart::storeFolder_ = nullptr;
platform::StoredCertificate* SchoolStart::certificate_ = nullptr;

// --- Ownership of the services on the machine --------------------------------

TEST_F(SchoolStart, ServicesOfAnotherInstallationAreNeverTaken) {
    // The expected refusal texts are kept exactly as the module produces them.
    constexpr std::string_view kForeignSrv =
        "Istniejaca usluga KorvaneSRV nie nalezy do tej instalacji. Nie zmieniono jej.";
    constexpr std::string_view kForeignDb = "Brak potwierdzenia wlasnosci KorvaneDB. Nie zmieniono istniejacej bazy.";
    // Each case describes what is already on the machine before the ownership check runs.
    struct Case {
        std::string name;
        std::optional<std::string> srvCommand;  // a registered KorvaneSRV with this command line
        bool withContext;
        bool dbService, dbFolder, dbReceipt;
        std::string expected;  // empty: passes
        std::string dbFile;    // a file in the database folder
    };
    // The exact command line the module registers for this root; only an exact match counts as
    // this installation's server.
    const std::string own = KorvaneSrvServiceCommand(root);
    // An exact own command passes only with a context, while another letter case or an extra
    // argument is refused; a database folder passes only with a context and either a matching
    // receipt, nothing at all, or just the receipt's unfinished .tmp copy, while a data file
    // without a receipt is refused.
    const std::vector<Case> cases = {
        {"nothing registered, first installation", std::nullopt, false, false, false, false, ""},
        {"nothing registered, with context", std::nullopt, true, false, false, false, ""},
        {"own server", own, true, false, false, false, ""},
        {"own server but no context proves it", own, false, false, false, false, std::string(kForeignSrv)},
        {"server of another root", "\"/opt/other/KorvaneSRV/KorvaneSRV.exe\" -service", true, false, false, false,
         std::string(kForeignSrv)},
        {"own path in another letter case", "\"" + KorvaneSrvExecutable(root).string() + "\" -SERVICE", true, false,
         false, false, std::string(kForeignSrv)},
        {"own path with more arguments", own + " -debug", true, false, false, false, std::string(kForeignSrv)},
        {"database folder without context", std::nullopt, false, false, true, true, std::string(kForeignDb)},
        {"database service without receipt", std::nullopt, true, true, false, false, std::string(kForeignDb)},
        // A creation of this installation killed before its receipt.
        {"empty database folder", std::nullopt, true, false, true, false, ""},
        {"only the receipt's unfinished copy", std::nullopt, true, false, true, false, "", "installation.json.tmp"},
        {"empty database folder without context", std::nullopt, false, false, true, false, std::string(kForeignDb)},
        {"database folder with data but no receipt", std::nullopt, true, false, true, false, std::string(kForeignDb),
         "ibdata1"},
        {"database of this school", own, true, true, true, true, ""},
    };
    // The command line the database module registers for this root.
    const std::string dbCommand =
        GetKorvaneDbPlan(DbIdentity(), root / "KorvaneDB", std::nullopt, std::nullopt, [] { return 3307; }).command;
    // Each case starts from no services and no database folder; the call log is never cleared
    // here, so the last expectation covers all cases together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serviceManager->services.clear();
        fs::remove_all(root / "KorvaneDB");
        // Inserted straight into the map, bypassing Create, so no call is logged.
        if (c.srvCommand) serviceManager->services["KorvaneSRV"] = {.name = "KorvaneSRV", .binaryPath = *c.srvCommand};
        const fs::path dbRoot = root / "KorvaneDB";
        // The folder is created when the case has a folder or a receipt; the receipt also needs
        // the folder to exist.
        if (c.dbFolder || c.dbReceipt) fs::create_directories(dbRoot);
        if (!c.dbFile.empty()) test::WriteAll(dbRoot / c.dbFile, "{");
        // The receipt carries this school's identity from DbIdentity and port 3307, the same port
        // the plan's command was built with.
        if (c.dbReceipt) {
            const KorvaneDbIdentity identity = DbIdentity();
            test::WriteAll(dbRoot / "installation.json",
                           WriteJson(Json{{"created_by", "KorvaneSETUP"},
                                          {"service", "KorvaneDB"},
                                          {"root", dbRoot.string()},
                                          {"status", "ready"},
                                          {"school_id", identity.schoolId},
                                          {"rspo", identity.rspo},
                                          {"installation_id", identity.installationId},
                                          {"srv_identity_sha256", identity.srvIdentitySha256},
                                          {"port", 3307},
                                          {"database", "school_123"}}));
        }
        // The database service is registered with the module's own planned command, so only the
        // receipt decides ownership.
        if (c.dbService) serviceManager->services["KorvaneDB"] = {.name = "KorvaneDB", .binaryPath = dbCommand};
        // Without a context, null is passed, as on a first installation.
        const std::string message =
            MessageOf([&] { AssertSetupServiceOwnership(*engine, root, c.withContext ? &context : nullptr); });
        EXPECT_EQ(message, c.expected.empty() ? "(no failure)" : c.expected);
        EXPECT_TRUE(serviceManager->calls.empty()) << "the check changes nothing";
    }
}

// A receipt whose identity fields match this school except for the RSPO is refused with its own
// message.
TEST_F(SchoolStart, ADatabaseReceiptOfAnotherSchoolIsRefused) {
    fs::create_directories(root / "KorvaneDB");
    const KorvaneDbIdentity identity = DbIdentity();
    test::WriteAll(root / "KorvaneDB" / "installation.json",
                   WriteJson(Json{{"owner", "KorvaneSETUP"},
                                  {"school_id", identity.schoolId},
                                  {"rspo", "999"},
                                  {"installation_id", identity.installationId},
                                  {"srv_identity_sha256", identity.srvIdentitySha256}}));
    EXPECT_EQ(MessageOf([&] { AssertSetupServiceOwnership(*engine, root, &context); }),
              "KorvaneDB nie jest potwierdzona instalacja tej szkoly.");
}

// --- Ports and firewall rules ----------------------------------------------

class SchoolNetwork : public SchoolStart {
protected:
    // All four ports are replaced with ones the kernel reports free, so the port-in-use check
    // passes unless a test binds one itself; discovery is UDP, so its port is chosen with a
    // datagram socket.
    void SetUp() override {
        SchoolStart::SetUp();
        context.bootstrap["srv_port"] = FreePort(SOCK_STREAM);
        context.tlsPort = FreePort(SOCK_STREAM);
        context.bootstrap["live_port"] = FreePort(SOCK_STREAM);
        context.bootstrap["discovery_port"] = FreePort(SOCK_DGRAM);
    }
    // The engine's own firewall rules, the same store the preparation writes.
    platform::FirewallRules& Rules() { return *engine->services.firewall; }
};

// Four rules are expected: the gateway rule is limited to the VPS tunnel address, the
// KorvaneSchool interface and the local tunnel address; TLS belongs to KorvaneTls.exe; live and
// discovery are open only to the local subnet.
TEST_F(SchoolNetwork, OpensExactlyTheFourRulesOfTheServer) {
    PrepareSetupSchoolNetwork(*engine, root, context);
    const std::string srv = (root / "KorvaneSRV" / "KorvaneSRV.exe").string();
    struct Expected {
        std::string name, display, program, protocol;
        int port;
        std::vector<std::string> remote;
        std::string alias, local;
    };
    const Json& b = context.bootstrap;
    const std::vector<Expected> expected = {
        {"KorvaneSETUP-SRV-gateway", "KorvaneSETUP-SRV-gateway", srv, "TCP", b["srv_port"].get<int>(),
         {JsonString(b, "vps_tunnel_ip")}, "KorvaneSchool", tunnelAddress},
        {"KorvaneSETUP-SRV-TLS", "KorvaneSETUP-SRV-TLS", (root / "KorvaneSRV" / "KorvaneTls.exe").string(), "TCP",
         context.tlsPort, {"LocalSubnet"}, "", ""},
        {"KorvaneSETUP-SRV-live", "KorvaneSETUP-SRV-live", srv, "TCP", b["live_port"].get<int>(), {"LocalSubnet"}, "",
         ""},
        {"KorvaneSETUP-discovery", "KorvaneSETUP discovery", srv, "UDP", b["discovery_port"].get<int>(),
         {"LocalSubnet"}, "", ""},
    };
    // Exactly four rules, so no other port gets a rule.
    EXPECT_EQ(Rules().List().size(), expected.size()) << "the database port is never opened";
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const auto rule = Rules().Find(e.name);
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->displayName, e.display);
        EXPECT_EQ(rule->program, e.program);
        EXPECT_EQ(rule->protocol, e.protocol);
        EXPECT_EQ(rule->localPorts, std::vector<int>{e.port});
        EXPECT_EQ(rule->remoteAddresses, e.remote);
        EXPECT_EQ(rule->profiles, "Any");
        EXPECT_EQ(rule->direction, "Inbound");
        EXPECT_EQ(rule->action, "Allow");
        EXPECT_EQ(rule->interfaceAlias, e.alias);
        EXPECT_EQ(rule->localAddress, e.local);
    }
    // A second preparation recreates its own rules, whatever they hold now.
    auto stale = *Rules().Find("KorvaneSETUP-SRV-live");
    Rules().Remove(stale.name);
    stale.localPorts = {1};
    stale.program = AsciiUpper(stale.program);  // the program is compared without regard to case
    Rules().Create(stale);
    PrepareSetupSchoolNetwork(*engine, root, context);
    // After the rerun the live rule holds the bootstrap's live port again.
    EXPECT_EQ(Rules().Find("KorvaneSETUP-SRV-live")->localPorts, std::vector<int>{b["live_port"].get<int>()});
    EXPECT_EQ(Rules().Find("KorvaneSETUP-SRV-live")->program, srv);
}

// For each rule name, a rule with that name but another program must stop the preparation before
// any rule is created or replaced.
TEST_F(SchoolNetwork, ARuleOfAnotherProgramStopsBeforeAnyRuleChanges) {
    struct Case {
        std::string rule;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"KorvaneSETUP-SRV-gateway", "Istniejaca regula firewalla nalezy do innej instalacji."},
        {"KorvaneSETUP-SRV-TLS", "Istniejaca regula firewalla nalezy do innej instalacji."},
        {"KorvaneSETUP-SRV-live", "Istniejaca regula firewalla nalezy do innej instalacji."},
        {"KorvaneSETUP-discovery", "Regula wykrywania nalezy do innej instalacji."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Clears all rules so only the one foreign rule exists in each case.
        for (const auto& rule : Rules().List()) Rules().Remove(rule.name);
        platform::FirewallRule foreign;
        foreign.name = c.rule;
        foreign.displayName = c.rule;
        foreign.program = "/opt/other/KorvaneSRV/KorvaneSRV.exe";
        foreign.protocol = "TCP";
        foreign.localPorts = {4444};
        Rules().Create(foreign);
        // The discovery rule has its own refusal text; the three TCP rules share one.
        EXPECT_EQ(MessageOf([&] { PrepareSetupSchoolNetwork(*engine, root, context); }), c.expected);
        const auto rules = Rules().List();
        // Still only the foreign rule exists, unchanged in program and port.
        ASSERT_EQ(rules.size(), 1u) << "no rule of ours was created or replaced";
        EXPECT_EQ(rules.front().program, foreign.program);
        EXPECT_EQ(rules.front().localPorts, std::vector<int>{4444});
    }
}

// For each port in turn, a socket holds that port while the preparation runs; the failure must
// name the protocol and port and come before any firewall rule.
TEST_F(SchoolNetwork, APortInUseStopsWithTheSocketError) {
    struct Case {
        std::string name;
        int type;
        // Returns a reference so the case can overwrite its slot with the busy port and restore it
        // afterwards.
        std::function<int&()> port;
    };
    // Local copies of the three bootstrap ports; they are written back into the bootstrap before
    // and after each call because the cases change them through references.
    int ports[3] = {context.bootstrap["srv_port"].get<int>(), context.bootstrap["live_port"].get<int>(),
                    context.bootstrap["discovery_port"].get<int>()};
    const std::vector<Case> cases = {
        {"server port", SOCK_STREAM, [&]() -> int& { return ports[0]; }},
        {"TLS port", SOCK_STREAM, [&]() -> int& { return context.tlsPort; }},
        {"live port", SOCK_STREAM, [&]() -> int& { return ports[1]; }},
        {"discovery port", SOCK_DGRAM, [&]() -> int& { return ports[2]; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::socket(AF_INET, c.type, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Only a TCP socket needs to listen; a bound UDP socket already holds its port.
        if (c.type == SOCK_STREAM) ::listen(fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        const int port = ntohs(address.sin_port);
        int& slot = c.port();
        // The free port is saved and restored after the call, so later cases only see their own
        // port busy.
        const int saved = slot;
        slot = port;
        context.bootstrap["srv_port"] = ports[0];
        context.bootstrap["live_port"] = ports[1];
        context.bootstrap["discovery_port"] = ports[2];
        // The socket is closed only after the call, so the port is busy for the whole preparation.
        const std::string message = MessageOf([&] { PrepareSetupSchoolNetwork(*engine, root, context); });
        ::close(fd);
        slot = saved;
        context.bootstrap["srv_port"] = ports[0];
        context.bootstrap["live_port"] = ports[1];
        context.bootstrap["discovery_port"] = ports[2];
        // The expected text carries "TCP " or "UDP " and the number the kernel chose.
        EXPECT_EQ(message, std::string("Port ") + (c.type == SOCK_STREAM ? "TCP " : "UDP ") + std::to_string(port) +
                               " jest zajęty przez inny program (EADDRINUSE).");
        EXPECT_TRUE(Rules().List().empty()) << "no rule before the ports are free";
    }
}

// --- Waiting for the server ------------------------------------------------

TEST_F(SchoolStart, TheWaitForReadinessCountsAttemptsOnTheEnginesClock) {
    struct Case {
        std::string name;
        std::vector<Json> before;  // answers before the steady one
        Json steady;
        bool failFirst39 = false;
        std::string expected;
        std::size_t pauses;
    };
    const std::vector<Case> cases = {
        {"ready at once", {}, Health(), false, "", 0},
        {"database starting, then ready", {Health("ready", "starting"), Health("starting", "starting")}, Health(),
         false, "", 2},
        {"database starting throughout", {}, Health("ready", "starting"), false,
         "SRV nie osiagnal gotowosci bazy szkolnej.", 99},
        {"ok false throughout", {}, Health("ready", "ok", "KorvaneSRV", false), false,
         "SRV nie osiagnal gotowosci bazy szkolnej.", 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock's pause list grows across cases, so each case counts only the pauses added
        // after this point.
        const std::size_t before = timing.Pauses().size();
        healthAnswers = c.before;
        health = c.steady;
        const std::string message = MessageOf([&] { WaitSetupLocalReady(*engine, 8787); });
        EXPECT_EQ(message, c.expected.empty() ? "(no failure)" : c.expected);
        const auto pauses = timing.Pauses();
        EXPECT_EQ(std::vector<std::chrono::milliseconds>(pauses.begin() + static_cast<std::ptrdiff_t>(before),
                                                         pauses.end()),
                  std::vector<std::chrono::milliseconds>(c.pauses, 250ms));
    }
}

// Half a minute of the engine's clock bounds the wait (here the pauses alone
// would allow 120 questions); only the last question's error is passed on.
TEST_F(SchoolStart, OnlyTheLastAttemptsErrorIsPassedOn) {
    // Every send fails, so all 100 questions go out and the message carries the text of the last
    // one.
    healthFailure = true;
    EXPECT_THAT(MessageOf([&] { WaitSetupLocalReady(*engine, 8787); }), HasSubstr("(Windows 12029)"));
    EXPECT_EQ(std::count_if(seenUrls.begin(), seenUrls.end(),
                            [](const auto& url) { return url == "http://127.0.0.1:8787/api/v1/health"; }),
              100);
    // Each health question is allowed 2 s for its response headers.
    EXPECT_EQ(transport.HeaderTimeouts().back(), 2s);

    // A server that listens but never answers: each question costs its 2 s,
    // so half a minute holds 14 of them (2 s + 250 ms apart), not 100.
    healthFailure = false;
    healthHangs = true;
    seenUrls.clear();
    const auto started = timing.Ticks();
    EXPECT_EQ(MessageOf([&] { WaitSetupLocalReady(*engine, 8787); }),
              "Serwer nie odpowiedzial w wyznaczonym czasie. Ponow probe.");
    EXPECT_EQ(seenUrls.size(), 14u);
    // The whole wait stays under 33 s of the engine's clock.
    EXPECT_LT(timing.Ticks() - started, 33s);
}

// --- Acceptance --------------------------------------------------------------

TEST_F(SchoolStart, AcceptanceOfACompletedServerAsksTheCentralPlatformToActivate) {
    // The installation is already complete on the central platform, so acceptance only asks for
    // activation, with the gateway key from the bootstrap as the key.
    context.completed = true;
    central->Handle({{"action", "complete"},
                     {"installation_id", kInstallationId},
                     {"bootstrap_token", std::string(context.token.View())}});
    const Json result = TestSetupSchoolCore(*engine, context, seams);
    EXPECT_EQ(result, KorvaneAcceptanceResult());
    // The LAN field of the result reads LOCAL_ONLY.
    EXPECT_EQ(JsonString(result, "lan"), "LOCAL_ONLY");
    EXPECT_EQ(Actions(), std::vector<std::string>{"activate"});
    EXPECT_EQ(apiRequests.back()["key"], context.bootstrap["gateway_key"]);
    // The identity is asked exactly once, at the LAN address over the TLS port 8788.
    EXPECT_EQ(identityUrls, std::vector<std::string>{"https://192.168.1.10:8788/api/v1/installer/identity"});
}

TEST_F(SchoolStart, AcceptanceOfANewServerResumesAndCompletes) {
    // With completed false, acceptance sends resume then complete, and the central platform
    // records the installation as complete.
    EXPECT_EQ(TestSetupSchoolCore(*engine, context, seams), KorvaneAcceptanceResult());
    EXPECT_EQ(Actions(), (std::vector<std::string>{"resume", "complete"}));
    EXPECT_EQ(central->Snapshot().schools.at(0).installations.at(0).status, "complete");
}

// Each case breaks one thing and expects its own text; no answer and a 503 share one text, and
// another service name, a starting server and ok false share another.
TEST_F(SchoolStart, EachAcceptanceCheckFailsWithItsOwnMessage) {
    struct Case {
        std::string name;
        std::function<void()> breakIt;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"server does not answer", [&] { healthFailure = true; }, "KorvaneSRV nie odpowiada na kontrole gotowosci."},
        {"server answers 503", [&] { healthStatus = 503; }, "KorvaneSRV nie odpowiada na kontrole gotowosci."},
        {"another service", [&] { health = Health("ready", "ok", "Other"); }, "KorvaneSRV nie potwierdzil gotowosci."},
        {"server starting", [&] { health = Health("starting", "ok"); }, "KorvaneSRV nie potwierdzil gotowosci."},
        {"ok false", [&] { health = Health("ready", "ok", "KorvaneSRV", false); },
         "KorvaneSRV nie potwierdzil gotowosci."},
        {"database down", [&] { health = Health("ready", "unavailable"); },
         "Szkolna baza nie potwierdzila polaczenia przez SRV."},
        {"route through another address", [&] { tunnelAddress = "10.99.0.7"; },
         "Polaczenie nie przeszlo przez lokalny tunel KorvaneSchool."},
        {"LAN address answers as another server", [&] { identityServerId = 424242; },
         "Adres LAN nie odpowiada tozsamosci szkolnego serwera."},
        {"central platform cannot reach back",
         [&] {
             // Only the "complete" call gets a 502 with a reverse-connection error code; every
             // other action still reaches the central API.
             apiAnswer = [](const Json& request) -> std::optional<test::FakeReply> {
                 if (JsonString(request, "action") != "complete") return std::nullopt;
                 return test::FakeReply{502, R"({"ok":false,"code":"INSTALL_REVERSE_UNREACHABLE"})"};
             };
         },
         "VPS nie potwierdzil polaczenia powrotnego do szkolnego SRV."},
    };
    // Every knob is reset before each case, since each breakIt changes fixture state that would
    // otherwise carry over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        health = Health();
        healthStatus = 200;
        healthFailure = false;
        // The tunnel address and server id are taken back from the bootstrap, the values the
        // checks expect.
        tunnelAddress = JsonString(context.bootstrap["wireguard"], "address");
        identityServerId = context.bootstrap["server_id"].get<std::int64_t>();
        apiAnswer = nullptr;
        c.breakIt();
        EXPECT_EQ(MessageOf([&] { TestSetupSchoolCore(*engine, context, seams); }), c.expected);
    }
}

// A 500 fails the first check; the log names that step, no later step shows up, and the gateway
// key never appears in the log.
TEST_F(SchoolStart, TheFailedStepIsNamedInTheLog) {
    const fs::path log = StartKorvaneSetupLog(engine->log, root_ / "logs");
    healthStatus = 500;
    EXPECT_THROW(TestSetupSchoolCore(*engine, context, seams), SetupError);
    const std::string text = test::ReadAll(log);
    EXPECT_THAT(text, HasSubstr("acceptance-local-srv"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("acceptance-tunnel"))) << "later checks do not run";
    EXPECT_THAT(text, ::testing::Not(HasSubstr(JsonString(context.bootstrap, "gateway_key"))));
}

// --- Start -------------------------------------------------------------------

TEST_F(SchoolStart, StartRegistersTheServiceAppendsTlsOnceAndAccepts) {
    // An earlier start-up task running our own executable with -service is put in place; the start
    // must remove it.
    WriteSrvIni("https://192.168.1.10:8788");
    platform::ScheduledTask task;
    task.name = "KorvaneSETUP-SRV";
    task.actions = {{"\"" + KorvaneSrvExecutable(root).string() + "\"", "-service"}};
    engine->services.tasks->Create(task);

    // The start registers the server, runs the schema check once and passes acceptance.
    const Json result = StartSetupSchool(*engine, root, context, seams);
    EXPECT_EQ(result, KorvaneAcceptanceResult());
    EXPECT_EQ(schemaChecks, 1);
    EXPECT_FALSE(engine->services.tasks->Find("KorvaneSETUP-SRV")) << "the older start-up task is removed";
    const auto& service = serviceManager->services.at("KorvaneSRV");
    EXPECT_EQ(service.binaryPath, "\"" + (root / "KorvaneSRV/KorvaneSRV.exe").string() + "\" -service");
    EXPECT_EQ(service.displayName, "KorvaneSRV");
    EXPECT_EQ(service.startType, platform::ServiceStartType::Automatic);
    // The server depends on the database service and on the KorvaneSchool WireGuard tunnel
    // service.
    EXPECT_EQ(service.dependencies, (std::vector<std::string>{"KorvaneDB", "WireGuardTunnel$KorvaneSchool"}));
    EXPECT_EQ(service.failureRestartMs, 5'000u) << "a crashed server comes back by itself";
    // No "failure actions" entry is logged, so the 5 s restart arrives with the created
    // configuration itself.
    EXPECT_EQ(serviceManager->calls,
              (std::vector<std::string>{"create KorvaneSRV", "auto KorvaneSRV", "start KorvaneSRV"}));

    // The TLS section with the certificate thumbprint and port 8788 is appended at the end of the
    // configuration.
    const std::string ini = test::ReadAll(root / "KorvaneSRV" / "KorvaneSRV.ini");
    EXPECT_TRUE(ini.ends_with("[tls]\nthumbprint=" + certificate_->thumbprint + "\nport=8788\n")) << ini;
    // A second start must leave the configuration byte for byte the same.
    StartSetupSchool(*engine, root, context, seams);
    EXPECT_EQ(test::ReadAll(root / "KorvaneSRV" / "KorvaneSRV.ini"), ini) << "the section is appended only once";
}

// A start-up task that is not exactly our one action, or a service with another command line,
// stops the start before any service call and is left as found.
TEST_F(SchoolStart, StartLeavesAForeignTaskOrServiceUntouched) {
    WriteSrvIni("https://192.168.1.10:8788");
    struct Case {
        std::string name;
        std::vector<platform::ScheduledTaskAction> actions;  // empty: no task
        std::optional<std::string> service;
        std::string expected;
    };
    const std::string own = KorvaneSrvExecutable(root).string();
    // Three task variants are refused: another program, our action followed by a second one, and
    // our action twice.
    const std::vector<Case> cases = {
        {"task of another program", {{"/opt/other/KorvaneSRV.exe", ""}}, std::nullopt,
         "Istniejace zadanie uruchamiania SRV nalezy do innej instalacji."},
        {"task with a second action", {{own, "-service"}, {"/usr/bin/other", ""}}, std::nullopt,
         "Istniejace zadanie uruchamiania SRV nalezy do innej instalacji."},
        {"task whose first action is ours but not alone", {{own, ""}, {own, ""}}, std::nullopt,
         "Istniejace zadanie uruchamiania SRV nalezy do innej instalacji."},
        {"service of another root", {}, "\"/opt/other/KorvaneSRV.exe\" -service",
         "Istniejaca usluga KorvaneSRV nalezy do innej instalacji."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Task, services and call log are reset so each case sees only its own foreign object.
        engine->services.tasks->Remove("KorvaneSETUP-SRV");
        serviceManager->services.clear();
        serviceManager->calls.clear();
        if (!c.actions.empty()) {
            platform::ScheduledTask task;
            task.name = "KorvaneSETUP-SRV";
            task.actions = c.actions;
            engine->services.tasks->Create(task);
        }
        if (c.service) serviceManager->services["KorvaneSRV"] = {.name = "KorvaneSRV", .binaryPath = *c.service};
        EXPECT_EQ(MessageOf([&] { StartSetupSchool(*engine, root, context, seams); }), c.expected);
        EXPECT_TRUE(serviceManager->calls.empty());
        if (!c.actions.empty()) {
            // The task keeps all of its actions.
            EXPECT_EQ(engine->services.tasks->Find("KorvaneSETUP-SRV")->actions.size(), c.actions.size());
        }
        if (c.service) {
            EXPECT_EQ(serviceManager->services.at("KorvaneSRV").binaryPath, *c.service);
        }
    }
}

// --- LAN address ---------------------------------------------------------------

TEST(KorvaneIniValue, ReplacesExactlyOneValueInsideItsSection) {
    struct Case {
        std::string name, text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"plain", "[srv]\nurl=https://a:1\n", "[srv]\nurl=NEW\n"},
        {"CR LF kept", "[srv]\r\nurl=https://a:1\r\nserver_id=5\r\n", "[srv]\r\nurl=NEW\r\nserver_id=5\r\n"},
        {"section and key in another case", "[SRV]\nURL=x\n", "[SRV]\nURL=NEW\n"},
        {"later in the section, blank lines between", "[srv]\nserver_id=5\n\nurl=x\nother=1\n",
         "[srv]\nserver_id=5\n\nurl=NEW\nother=1\n"},
        {"key of another section left", "[other]\nurl=x\n[srv]\nurl=y\n", "[other]\nurl=x\n[srv]\nurl=NEW\n"},
        {"only in another section", "[srv]\nserver_id=5\n[other]\nurl=x\n", std::nullopt},
        {"twice", "[srv]\nurl=x\n[srv]\nurl=y\n", std::nullopt},
        {"blank around the equals sign is another key", "[srv]\nurl = x\n", std::nullopt},
        {"no section", "url=x\n", std::nullopt},
        {"empty value", "[srv]\nurl=\n", "[srv]\nurl=NEW\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplaceKorvaneIniValue(c.text, "srv", "url", "NEW"), c.expected) << c.name;
    }
    // Dollar signs in the new value are written literally.
    EXPECT_EQ(ReplaceKorvaneIniValue("[srv]\nurl=x\n", "srv", "url", "a$1b$$"), "[srv]\nurl=a$1b$$\n")
        << "the value is written as given";
}

// The server now answers at a new LAN address; one signed resume must move the server
// configuration, the context, the saved state and every profile of this server, whatever the
// letter case of its pin, while another school's profile and the loopback client file stay
// untouched.
TEST_F(SchoolStart, AServerThatMovedIsCorrectedAfterOneSignedConfirmation) {
    WriteSrvIni("https://192.168.1.10:8788");
    const std::int64_t server = identityServerId;
    const std::string old = "https://192.168.1.10:8788";
    fs::create_directories(root / "schools");
    // KorvaneSAL is created with no profile in it.
    for (const char* id : {"KorvaneADM", "KorvaneTCR", "KorvaneTMS", "KorvaneSAL"}) fs::create_directories(root / id);
    test::WriteAll(root / "schools" / (std::to_string(server) + ".ini"), Profile(old, server, fingerprint));
    test::WriteAll(root / "KorvaneADM" / "KorvaneADM.ini", Profile(old, server, AsciiUpper(fingerprint)));
    test::WriteAll(root / "KorvaneTMS" / "Korvane_TMS.ini", Profile(old, server, fingerprint));
    // Another school's profile and the loopback client file stay as they are.
    const std::string other = Profile("https://192.168.1.10:9999", server + 1, std::string(64, 'e'));
    test::WriteAll(root / "KorvaneTCR" / "KorvaneTCR.ini", other);
    test::WriteAll(root / "KorvaneTMS" / "KorvaneTMS.ini", "[srv]\nurl=http://127.0.0.1:8787\n");

    // eth0 now holds a new address, so the configured endpoint no longer matches the machine.
    addresses = {{"lo", "127.0.0.1"}, {"eth0", "192.168.1.20"}};
    const std::string moved = "https://192.168.1.20:8788";
    EXPECT_TRUE(RepairSetupSchoolLan(*engine, root, context, seams.lan));

    // Exactly one central request: a resume carrying the previous and the new endpoint.
    ASSERT_EQ(Actions(), std::vector<std::string>{"resume"});
    EXPECT_EQ(apiRequests[0]["lan_update"], (Json{{"previous", old}, {"endpoint", moved}}));
    EXPECT_EQ(central->Snapshot().schools.at(0).installations.at(0).lanEndpoint, moved)
        << "the central platform checked the signed address";
    EXPECT_EQ(identityUrls, std::vector<std::string>{moved + "/api/v1/installer/identity"});
    EXPECT_THAT(test::ReadAll(root / "KorvaneSRV" / "KorvaneSRV.ini"), HasSubstr("lan_endpoint=" + moved + "\n"));
    // Each rewritten profile keeps its CRLF line ends, and no .lan-new temporary file is left next
    // to it.
    for (const fs::path& profile : {root / "schools" / (std::to_string(server) + ".ini"),
                                   root / "KorvaneADM" / "KorvaneADM.ini", root / "KorvaneTMS" / "Korvane_TMS.ini"}) {
        EXPECT_THAT(test::ReadAll(profile), HasSubstr("url=" + moved + "\r\n")) << profile;
        EXPECT_FALSE(fs::exists(profile.string() + ".lan-new"));
    }
    EXPECT_EQ(test::ReadAll(root / "KorvaneTCR" / "KorvaneTCR.ini"), other);
    EXPECT_EQ(test::ReadAll(root / "KorvaneTMS" / "KorvaneTMS.ini"), "[srv]\nurl=http://127.0.0.1:8787\n");
    EXPECT_EQ(JsonString(context.bootstrap, "lan_endpoint"), moved);
    // The corrected endpoint is also in the saved setup state, not only in memory.
    const auto saved = ReadSetupSchoolContext(GetSetupLocations().stateFolder);
    ASSERT_TRUE(saved);
    EXPECT_EQ(JsonString(saved->bootstrap, "lan_endpoint"), moved);

    // Once corrected nothing is left to do.
    apiRequests.clear();
    // A second repair finds nothing to change, returns false and sends no request.
    EXPECT_FALSE(RepairSetupSchoolLan(*engine, root, context, seams.lan));
    EXPECT_TRUE(apiRequests.empty());
}

// The server's configuration already holds the current address, but one profile still points to an
// older one; it is rewritten without asking the central platform.
TEST_F(SchoolStart, AProfileLeftByAnInterruptedRepairIsCorrectedWithoutAnotherRequest) {
    const std::string current = "https://192.168.1.10:8788";
    WriteSrvIni(current);
    fs::create_directories(root / "KorvaneSAL");
    test::WriteAll(root / "KorvaneSAL" / "KorvaneSAL.ini",
                   Profile("https://192.168.1.5:8788", identityServerId, fingerprint));
    // Returns false because the server's own configuration did not change, even though a profile
    // did.
    EXPECT_FALSE(RepairSetupSchoolLan(*engine, root, context, seams.lan)) << "the server's own file did not change";
    EXPECT_TRUE(apiRequests.empty());
    EXPECT_THAT(test::ReadAll(root / "KorvaneSAL" / "KorvaneSAL.ini"), HasSubstr("url=" + current + "\r\n"));
}

// Each case makes the move impossible to prove; the server configuration, the ADM profile and the
// context's endpoint must stay exactly as they were.
TEST_F(SchoolStart, ARepairThatCannotBeProvenChangesNoFile) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string expected;
    };
    const std::int64_t server = identityServerId;
    // Writes an ADM profile that the repair would otherwise correct.
    auto profile = [&](const std::string& text) {
        fs::create_directories(root / "KorvaneADM");
        test::WriteAll(root / "KorvaneADM" / "KorvaneADM.ini", text);
    };
    const std::vector<Case> cases = {
        {"context of another root", [&] { context.root = "/opt/other"; },
         "Konfiguracja nalezy do innej instalacji serwera."},
        {"configuration with two addresses",
         [&] {
             // Two sections with the same endpoint key make the address ambiguous.
             test::WriteAll(root / "KorvaneSRV" / "KorvaneSRV.ini",
                            "[installation]\nlan_endpoint=a\n[installation]\nlan_endpoint=b\n");
         },
         "Nie znaleziono jednoznacznego adresu w konfiguracji SRV. Zachowano plik."},
        {"profile pinned to another certificate",
         [&] { profile(Profile("https://192.168.1.10:8788", server, std::string(64, 'a'))); },
         "Profil szkoly ma inny certyfikat. Zachowano konfiguracje."},
        {"profile without an address in [srv]",
         [&] { profile("[srv]\nserver_id=" + std::to_string(server) + "\ntls_cert_sha256=" + fingerprint + "\n"); },
         "Nie znaleziono jednoznacznego adresu w profilu szkoly."},
        {"new address answers as another server", [&] { identityServerId = server + 5; },
         "Aktualny adres LAN nalezy do innego serwera. Nie zmieniono konfiguracji."},
        {"central reply without the address",
         [&] {
             // The reply is ok but carries no lan_endpoint, so the move is not confirmed.
             apiAnswer = [](const Json&) -> std::optional<test::FakeReply> {
                 return test::FakeReply{200, R"({"ok":true,"installation_id":"x","server_id":1,"school_id":7})"};
             };
         },
         "VPS nie potwierdzil korekty adresu. Zaktualizuj plik InstallationTunnel.php na VPS i wznow aktualizacje."},
        {"central reply with another address",
         [&] {
             // The central platform handles the request for real, but the endpoint in its reply is
             // replaced with another one.
             apiAnswer = [this](const Json& request) -> std::optional<test::FakeReply> {
                 const central::ApiReply reply = central->Handle(request);
                 Json body = reply.body;
                 body["lan_endpoint"] = "https://192.168.1.99:8788";
                 return test::FakeReply{reply.status, WriteJson(body)};
             };
         },
         "VPS nie potwierdzil wlasciwego adresu i tozsamosci szkoly. Zachowano stan do ponowienia."},
    };
    // A copy taken before the loop, since the first case changes the context's root.
    const Json original = contextRecord;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A clean context for each case from the saved record.
        context = ContextOf(original);
        identityServerId = server;
        apiAnswer = nullptr;
        fs::remove_all(root / "KorvaneADM");
        WriteSrvIni("https://192.168.1.10:8788");
        // Only eth0, holding a new address, so every case would need a repair.
        addresses = {{"eth0", "192.168.1.20"}};
        c.arrange();
        // Snapshots are taken after arrange, so they hold what the case itself wrote.
        const std::string ini = test::ReadAll(root / "KorvaneSRV" / "KorvaneSRV.ini");
        const std::string adm = fs::exists(root / "KorvaneADM" / "KorvaneADM.ini")
                                    ? test::ReadAll(root / "KorvaneADM" / "KorvaneADM.ini")
                                    : std::string();
        EXPECT_EQ(MessageOf([&] { RepairSetupSchoolLan(*engine, root, context, seams.lan); }), c.expected);
        EXPECT_EQ(test::ReadAll(root / "KorvaneSRV" / "KorvaneSRV.ini"), ini);
        // The ADM profile is compared only when the case wrote one.
        if (!adm.empty()) {
            EXPECT_EQ(test::ReadAll(root / "KorvaneADM" / "KorvaneADM.ini"), adm);
        }
        EXPECT_EQ(JsonString(context.bootstrap, "lan_endpoint"),
                  JsonString(original["bootstrap"], "lan_endpoint"));
    }
}

// During a start the moved server is repaired, then stopped and started once more so it runs with
// the corrected address, and acceptance asks the identity at that new address.
TEST_F(SchoolStart, AMovedServerIsRestartedOnceDuringTheStart) {
    WriteSrvIni("https://192.168.1.10:8788");
    addresses = {{"eth0", "192.168.1.20"}};
    EXPECT_EQ(StartSetupSchool(*engine, root, context, seams), KorvaneAcceptanceResult());
    EXPECT_EQ(serviceManager->calls,
              (std::vector<std::string>{"create KorvaneSRV", "auto KorvaneSRV", "start KorvaneSRV", "stop KorvaneSRV",
                                        "start KorvaneSRV"}));
    EXPECT_EQ(identityUrls.back(), "https://192.168.1.20:8788/api/v1/installer/identity")
        << "the acceptance asks the corrected address";
}

}  // namespace
}  // namespace korvane
