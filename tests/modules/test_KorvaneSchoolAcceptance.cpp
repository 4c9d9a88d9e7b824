// The school server taken into service between a school and a central
// network namespace: a real tunnel, the reference central platform (which
// reaches back through the tunnel for "activate" and "complete") and the
// reference school server started by the engine as a service with its
// certificate from the machine store. The acceptance passes, and each check
// fails with its own message when its part is broken; a moved server is
// corrected with one signed request. Needs root, `ip netns`, wg and
// wireguard-go; every service and namespace goes with the test.
#include "common/Encoding.h"
#include "common/Json.h"
#include "platform/CertificateStore.h"
#include "platform/Process.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "tests/support/Netns.h"
#include "tests/support/WireGuardNetns.h"
#include "tests/support/ServiceSweep.h"
#include "tests/support/TempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The LAN address of the central end; the school's default route points at it, and the central
// platform and its net-config entry listen on it at port 18443.
constexpr const char* kCentralLan = "10.77.0.1";
constexpr const char* kHosts = "platforma.korvane.pl;pobieranie.korvane.pl";
constexpr const char* kKey = "KORVANEAKCEPTACJA2026ABCD";
// These four ports go into both the server's ini (InstallServer) and the register call's ports
// JSON, so the helper and the running server agree on them; 8788 also reappears in the expected
// [tls] section and in the certificate error text.
constexpr int kSrvPort = 8787, kTlsPort = 8788, kLivePort = 8789, kDiscoveryPort = 18160;

// Gives the whole text when there is no newline, since npos as the count takes everything; the
// helper's verdict is read from this first line only.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class SchoolAcceptance : public testing::Test {
protected:
    // The facility and namespace checks come first so a machine without WireGuard tools or network
    // namespaces skips before anything is created; everything later depends on the tunnel and the
    // central platform being up.
    void SetUp() override {
        KORVANE_NEED_FACILITY(fs::exists("/usr/bin/wg") && fs::exists("/usr/bin/wireguard-go"),
                              "wireguard-tools and wireguard-go are not installed");
        KORVANE_NEED_NETNS(netns_, school_);
        ASSERT_TRUE(netns_.Add(central_));
        ASSERT_TRUE(fs::exists(test::InstallerExecutable()));
        services_ = platform::SystemServiceRecordFolder();
        test::ServiceSweep::Watch(services_);
        // Both socket folders and the work folder are made with mode 0700 before any tunnel or
        // file is placed in them.
        for (const auto& folder : {schoolSockets_, centralSockets_, work_}) {
            platform::CreateDirectoriesNoLinks(folder, 0700);
        }
        fs::create_directories("/run/wireguard");

        // Joins the two namespaces under the run's unique tag; the school's default route then
        // goes via the central LAN address so traffic from the school leaves through the central
        // side.
        ASSERT_NO_FATAL_FAILURE(test::JoinSchoolAndCentral(tag_, school_, central_, kCentralLan));
        ASSERT_NO_FATAL_FAILURE(
            test::MustRun({"ip", "-n", school_, "route", "add", "default", "via", kCentralLan}));
        ASSERT_NO_FATAL_FAILURE(StartCentral());
        // Set only after StartCentral, because net-config.json is written there; the helper's
        // child processes find the config through this variable.
        setenv("KORVANE_NET_CONFIG", (work_ / "net-config.json").c_str(), 1);
    }

    // Services are swept while their records still exist, then the central platform and its tunnel
    // are stopped, and only then are the namespaces removed.
    void TearDown() override {
        unsetenv("KORVANE_NET_CONFIG");
        if (fs::exists(services_)) test::ServiceSweep::Sweep(services_);
        if (central_process_.Valid()) central_process_.Terminate(0);
        if (centralTunnel_.Valid()) centralTunnel_.Terminate(0);
        netns_.RemoveAll();
    }


    // Runs a command inside the central namespace with the central WireGuard socket folder and
    // fails the test on a nonzero result.
    void InCentral(const std::vector<std::string>& command) {
        ASSERT_NO_FATAL_FAILURE(test::MustRun(test::InWgNetns(central_, centralSockets_, command)));
    }

    // The central end: its tunnel, then the reference platform on the central
    // LAN address with the tunnel health endpoint and the way back.
    void StartCentral() {
        // Filled by StartCentralWireGuard and written into the platform data as the vps
        // public_key, so the school tunnel set up by register can pair with this end.
        std::string publicKey;
        ASSERT_NO_FATAL_FAILURE(
            test::StartCentralWireGuard(central_, centralSockets_, work_ / "central.key", centralTunnel_, publicKey));

        const fs::path pki = work_ / "pki";
        // Builds a test PKI whose server certificate covers the names in kHosts; ca.pem then goes
        // into the net config and central-chain.pem plus central.key are handed to the platform.
        ASSERT_NO_FATAL_FAILURE(
            test::MustRun({"bash", (test::SourceDir() / "tools/pki/make-test-pki.sh").string(), pki.string(), kHosts}));
        ASSERT_NO_FATAL_FAILURE(test::MustRun({"bash", (test::SourceDir() / "tools/netns/write-net-config.sh").string(),
                                               (work_ / "net-config.json").string(), kHosts, kCentralLan, "18443",
                                               (pki / "ca.pem").string()}));
        fs::create_directories(work_ / "downloads");
        // Seeds the central platform with one school whose key, admin e-mail and installer PIN
        // match the arguments later passed to register, so registration succeeds against this
        // data.
        const Json data = {
            {"public_site", "platforma.korvane.pl"},
            {"vps", {{"public_key", publicKey}, {"endpoint", std::string(kCentralLan) + ":51820"}}},
            {"schools",
             {{{"school_id", 31},
               {"name", "Szkoła Podstawowa nr 31"},
               {"rspo", "313131"},
               {"key", kKey},
               {"recovery_codes", Json::array()},
               {"admin_email", "sekretariat@sp31.pl"},
               {"installer_pin", "731731"},
               {"channel", "stable"},
               {"teachers", Json::array()},
               {"installations", Json::array()}}}}};
        platform::WriteFileAtomic(work_ / "central-data.json", WriteJson(data));
        const auto command = test::InWgNetns(
            central_, centralSockets_,
            {KORVANE_TEST_CENTRAL, "--data",
             (work_ / "central-data.json").string(), "--downloads", (work_ / "downloads").string(), "--cert",
             (pki / "central-chain.pem").string(), "--key", (pki / "central.key").string(), "--listen",
             std::string(kCentralLan) + ":18443", "--health", "10.50.0.1:8788", "--wg-interface", "kvps",
             "--journal", (work_ / "journal.jsonl").string(), "--ready-file", (work_ / "central-ready.json").string(),
             "--owner-pid", std::to_string(platform::CurrentProcessId())});
        platform::ProcessStart central;
        central.program = command.front();
        central.args.assign(command.begin() + 1, command.end());
        // Started without waiting; readiness is signalled only by the ready file polled below.
        central_process_ = platform::Process::Start(central);
        // Polls every 50 ms for at most 200 rounds, so the platform gets about 10 s to write its
        // ready file.
        for (int i = 0; i < 200 && !fs::exists(work_ / "central-ready.json"); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(work_ / "central-ready.json")) << "the reference platform did not start";
    }

    // Runs the school helper with the installer executable as its first argument, inside the
    // school namespace, with a 240 s limit per call.
    test::CommandResult Helper(const std::vector<std::string>& args) {
        std::vector<std::string> command{KORVANE_TEST_SCHOOL_HELPER, test::InstallerExecutable().string()};
        command.insert(command.end(), args.begin(), args.end());
        return test::RunCommand(test::InWgNetns(school_, schoolSockets_, command), 240s);
    }
    std::string HelperSays(const std::vector<std::string>& args) { return FirstLine(Helper(args).out); }

    Json Context() {
        // Reads at most 1 MiB; a missing or unreadable file gives a null Json, so a later lookup
        // into the bootstrap section fails instead of parsing an empty string.
        const auto text = platform::ReadFileLimited(contextFile_, 1 << 20);
        return text ? Json::parse(*text) : Json();
    }

    // A school server installed in the root as the installer leaves it
    // before its first start: the program and its configuration.
    void InstallServer() {
        // The bootstrap section comes from the context file that the register call wrote, so this
        // must run after a successful register.
        const Json context = Context();
        const Json& bootstrap = context["bootstrap"];
        fs::create_directories(root_ / "KorvaneSRV");
        fs::copy_file(KORVANE_TEST_SRV,
                      root_ / "KorvaneSRV" / "KorvaneSRV.exe");
        const std::string key = bootstrap["gateway_key"].get<std::string>();
        // The gateway key is protected at machine scope and stored base64 encoded behind a dpapi:
        // prefix under key_dpapi.
        const Bytes keyBlob =
            platform::DpapiProtect(SecretText::Copy(key), {}, platform::DpapiScope::LocalMachine);
        // The ini has no [tls] section here; the start step appends one with the certificate
        // thumbprint, which the first test checks after start.
        srvIni_ = "[server]\nbind=0.0.0.0\nport=" + std::to_string(kSrvPort) + "\nlive_port=" +
                  std::to_string(kLivePort) + "\ndiscovery_port=" + std::to_string(kDiscoveryPort) +
                  "\n[installation]\nlan_endpoint=" + bootstrap["lan_endpoint"].get<std::string>() +
                  "\nwg_address=" + bootstrap["wireguard"]["address"].get<std::string>() + "\n[vps]\nserver_id=" +
                  std::to_string(bootstrap["server_id"].get<std::int64_t>()) +
                  "\n[lumora_gateway]\nenabled=1\norigin=https://platforma.korvane.pl\ntrusted_ips=10.50.0.1\n"
                  "key_dpapi=dpapi:" + Base64Encode(keyBlob) + "\n[reference]\ndatabase_check=0\nstartup_ms=0\n";
        platform::WriteFileAtomic(root_ / "KorvaneSRV" / "KorvaneSRV.ini", srvIni_);
        // The database service the server depends on: a stand-in that only runs.
        platform::NewSystemServiceManager()->Create(
            {.name = "KorvaneDB", .binaryPath = "/bin/sleep 100000", .displayName = "KorvaneDB"});
    }

    std::string Journal() {
        const auto text = platform::ReadFileLimited(work_ / "journal.jsonl", 1 << 22);
        return text ? *text : std::string();
    }

    test::TempRoot system_;
    // A unique tag per run names both namespaces and the school interface (tag_ + "s"), so
    // parallel or leftover runs do not collide.
    const std::string tag_ = test::UniqueNetnsTag("kvsa");
    const std::string school_ = tag_ + "-school";
    const std::string central_ = tag_ + "-central";
    const fs::path work_ = system_.Path() / "work";
    const fs::path root_ = system_.Path() / "ProgramFiles" / "KORVANE";
    const fs::path contextFile_ = system_.Path() / "work" / "context.json";
    const fs::path schoolSockets_ = system_.Path() / "wg-school";
    const fs::path centralSockets_ = system_.Path() / "wg-central";
    fs::path services_;
    std::string srvIni_;
    test::NetnsSet netns_;
    // Both processes are checked for validity before Terminate in TearDown, so a SetUp that failed
    // early leaves nothing to stop.
    platform::Process centralTunnel_;
    platform::Process central_process_;
};

TEST_F(SchoolAcceptance, PassesForARealServerAndNamesEachBrokenPart) {
    // The ports object is serialized and passed to register alongside the school's LAN address
    // 10.77.0.2.
    const Json ports = {{"http", kSrvPort}, {"tls", kTlsPort}, {"live", kLivePort}, {"discovery", kDiscoveryPort}};
    ASSERT_EQ(HelperSays({"register", contextFile_.string(), root_.string(), "10.77.0.2", WriteJson(ports), kKey,
                          "sekretariat@sp31.pl", "731731"}),
              "ok");
    ASSERT_NO_FATAL_FAILURE(InstallServer());
    EXPECT_EQ(HelperSays({"network", contextFile_.string(), root_.string()}), "ok");

    // LAN is LOCAL_ONLY and not PASS because the check runs only from the server's own computer;
    // the accept calls after each mend must reproduce this exact text.
    const std::string pass = R"({"server":"PASS","database":"PASS","vps":"PASS","lan":"LOCAL_ONLY","lan_detail":)"
                             R"("Adres HTTPS szkoly dziala na tym komputerze. Dostep z innego stanowiska wymaga )"
                             R"(proby w sieci szkoly."})";
    ASSERT_EQ(HelperSays({"start", contextFile_.string(), root_.string()}), pass);
    // The central platform logs "complete" only after it has reached back through the tunnel, so
    // this shows the reverse path worked during start.
    EXPECT_THAT(Journal(), HasSubstr(R"("action":"complete")"));
    // The server found its certificate by the thumbprint the start appended.
    const auto ini = platform::ReadFileLimited(root_ / "KorvaneSRV" / "KorvaneSRV.ini", 1 << 20);
    ASSERT_TRUE(ini);
    // The thumbprint in the context and the one written to the ini must match exactly, followed by
    // the TLS port 8788.
    EXPECT_THAT(*ini, HasSubstr("[tls]\nthumbprint=" + Context()["identity"]["thumbprint"].get<std::string>() +
                                "\nport=8788\n"));

    const std::string server = "KorvaneSRV";
    const std::string tunnel = "WireGuardTunnel$KorvaneSchool";
    const std::string srvIniPath = (root_ / "KorvaneSRV" / "KorvaneSRV.ini").string();
    struct Case {
        std::string name;
        std::function<void()> breakIt, mendIt;
        std::string expected;  // the start of the message
    };
    // Cases run in order against one installation, so each mend must restore a fully passing state
    // or the next case's break cannot be isolated.
    const std::vector<Case> cases = {
        {"server stopped", [&] { EXPECT_EQ(HelperSays({"service", "stop", server}), "ok"); },
         [&] { EXPECT_EQ(HelperSays({"service", "start", server}), "ok"); },
         "error: KorvaneSRV nie odpowiada na kontrole gotowosci."},
        {"tunnel dropped", [&] { EXPECT_EQ(HelperSays({"service", "stop", tunnel}), "ok"); },
         [&] { EXPECT_EQ(HelperSays({"service", "start", tunnel}), "ok"); },
         "error: Nie uzyskano gotowosci tunelu w ciagu 5 s"},
        {"certificate changed",
         [&] {
             // Another certificate of the store in the server's configuration.
             auto text = *platform::ReadFileLimited(srvIniPath, 1 << 20);
             // 11 is the length of "thumbprint=", so at points at the value, and the 40 characters
             // there are overwritten with the new certificate's thumbprint.
             const auto at = text.find("thumbprint=") + 11;
             text.replace(at, 40, platform::OpenCertificateStore(platform::MachineCertificateStoreFolder())
                                      ->CreateServerCertificate("KorvaneSRV-obcy", "10.77.0.2")
                                      .thumbprint);
             platform::WriteFileAtomic(srvIniPath, text);
             // The server reads its ini only on start, so a stop and start is needed for the new
             // certificate to take effect; the mend does the same.
             EXPECT_EQ(HelperSays({"service", "stop", server}), "ok");
             EXPECT_EQ(HelperSays({"service", "start", server}), "ok");
         },
         [&] {
             // Writes back the ini text read right after start, captured by reference from the
             // test body.
             platform::WriteFileAtomic(srvIniPath, *ini);
             EXPECT_EQ(HelperSays({"service", "stop", server}), "ok");
             EXPECT_EQ(HelperSays({"service", "start", server}), "ok");
         },
         "error: Nie potwierdzono bezpiecznej tozsamosci serwera szkoly pod adresem https://10.77.0.2:8788."},
        {"reverse path blocked",
         [&] {
             // Answers from the server's port towards the platform find no route;
             // the school's own requests through the tunnel still pass.
             ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", school_, "route", "add", "prohibit", "10.50.0.1/32",
                                                    "table", "77"}));
             ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", school_, "rule", "add", "sport",
                                                    std::to_string(kSrvPort), "table", "77", "priority", "77"}));
         },
         [&] {
             ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", school_, "rule", "del", "priority", "77"}));
         },
         "error: VPS nie potwierdzil polaczenia powrotnego do szkolnego SRV."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.breakIt());
        // Accept with a limit of 5 must fail with the broken part's message, the tunnel case's
        // text naming those 5 s; after mending, a limit of 30 gives the restarted parts time to
        // come back.
        EXPECT_THAT(HelperSays({"accept", contextFile_.string(), "5"}), StartsWith(c.expected));
        ASSERT_NO_FATAL_FAILURE(c.mendIt());
        EXPECT_EQ(HelperSays({"accept", contextFile_.string(), "30"}), pass) << "mended";
    }
}

TEST_F(SchoolAcceptance, AMovedServerIsCorrectedWithOneSignedRequest) {
    const Json ports = {{"http", kSrvPort}, {"tls", kTlsPort}, {"live", kLivePort}, {"discovery", kDiscoveryPort}};
    ASSERT_EQ(HelperSays({"register", contextFile_.string(), root_.string(), "10.77.0.2", WriteJson(ports), kKey,
                          "sekretariat@sp31.pl", "731731"}),
              "ok");
    ASSERT_NO_FATAL_FAILURE(InstallServer());
    // Read before the move so the profiles hold the server id and TLS fingerprint that register
    // stored in the context.
    const std::int64_t serverId = Context()["bootstrap"]["server_id"].get<std::int64_t>();
    const std::string fingerprint = Context()["identity"]["fingerprint"].get<std::string>();
    fs::create_directories(root_ / "schools");
    fs::create_directories(root_ / "KorvaneADM");
    // The same profile is written for the school and for the admin program, both pointing at the
    // old address .2; the start must rewrite each.
    const std::string profile = "[srv]\nurl=https://10.77.0.2:8788\nserver_id=" + std::to_string(serverId) +
                                "\ntls_cert_sha256=" + fingerprint + "\n";
    platform::WriteFileAtomic(root_ / "schools" / (std::to_string(serverId) + ".ini"), profile);
    platform::WriteFileAtomic(root_ / "KorvaneADM" / "KorvaneADM.ini", profile);

    // The computer moves from .2 to .3 in its network before the first start.
    // The old address goes first: deleting a primary address takes its
    // secondaries (and the default route) with it.
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", school_, "addr", "del", "10.77.0.2/24", "dev", tag_ + "s"}));
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", school_, "addr", "add", "10.77.0.3/24", "dev", tag_ + "s"}));
    // Deleting the old primary address dropped the default route, so it is put back, or the school
    // could not reach the central end at all.
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", school_, "route", "replace", "default", "via", kCentralLan}));

    // Only the start of the result is checked, because the LAN verdict of a moved server is not
    // fixed by this test.
    const std::string result = HelperSays({"start", contextFile_.string(), root_.string()});
    EXPECT_THAT(result, StartsWith(R"({"server":"PASS")"));
    const std::string moved = "https://10.77.0.3:8788";
    EXPECT_EQ(Context()["bootstrap"]["lan_endpoint"], moved);
    for (const fs::path& file : {root_ / "schools" / (std::to_string(serverId) + ".ini"),
                                 root_ / "KorvaneADM" / "KorvaneADM.ini", root_ / "KorvaneSRV" / "KorvaneSRV.ini"}) {
        // Each of the three files must now carry the new endpoint as a whole value ending its
        // line.
        EXPECT_THAT(*platform::ReadFileLimited(file, 1 << 20), HasSubstr("=" + moved + "\n")) << file;
    }
    const std::string journal = Journal();
    std::size_t updates = 0;
    // Counts every occurrence of "lan_update" in the journal, searching from one past the last hit
    // so the same match is not counted twice.
    for (std::size_t at = journal.find("\"lan_update\""); at != std::string::npos;
         at = journal.find("\"lan_update\"", at + 1)) {
        ++updates;
    }
    // Exactly one update means the move was corrected with a single signed request and no retry or
    // repeat.
    EXPECT_EQ(updates, 1u) << journal;
}

}  // namespace
}  // namespace korvane
