// The tunnel between a school and a central network namespace: the engine
// creates the key, writes the configuration, installs the tunnel service and
// waits until the central health endpoint answers through the tunnel with the
// request's nonce; the service stops and starts the tunnel. Refusals: a local
// route colliding with the tunnel network, a foreign tunnel service of the
// same name, a configuration of another identity. Each namespace has its own
// WireGuard control-socket folder. Needs root, `ip netns`, wg and wireguard-go.
#include "common/Json.h"
#include "modules/WireGuard/KorvaneWireGuard.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "tests/support/Netns.h"
#include "tests/support/WireGuardNetns.h"
#include "tests/support/ServiceSweep.h"
#include "tests/support/TempRoot.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Must equal the local address that the route command expects.
constexpr const char* kSchoolAddress = "10.50.1.7";
// The central namespace's address on the link between the two namespaces. The peer endpoint uses
// port 51820 on it.
constexpr const char* kCentralLan = "10.77.0.1";
const std::string kOtherIdentity = "Istniejacy tunel nalezy do innej tozsamosci. Nie zmieniono go.";

// Returns the text up to the first newline. Without a newline, `find` gives npos and the whole
// text is returned.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Builds two network namespaces, school and central, joined by a link. Each has its own WireGuard
// socket folder. The helper always runs in the school namespace.
class WgTunnel : public testing::Test {
protected:
    // The two NEED macros skip the test when the tools or namespaces are unavailable. State and
    // socket folders are created with mode 0700 without following links.
    void SetUp() override {
        KORVANE_NEED_FACILITY(fs::exists("/usr/bin/wg") && fs::exists("/usr/bin/wireguard-go"),
                              "wireguard-tools and wireguard-go are not installed");
        KORVANE_NEED_NETNS(netns_, school_);
        ASSERT_TRUE(netns_.Add(central_));
        ASSERT_TRUE(fs::exists(test::InstallerExecutable()));
        services_ = platform::SystemServiceRecordFolder();
        // The service record folder is registered here, before any service is created; TearDown
        // sweeps that same folder.
        test::ServiceSweep::Watch(services_);

        platform::CreateDirectoriesNoLinks(state_, 0700);
        for (const auto& folder : {schoolSockets_, centralSockets_}) platform::CreateDirectoriesNoLinks(folder, 0700);
        // The mount point of the per-namespace socket folders.
        fs::create_directories("/run/wireguard");

        ASSERT_NO_FATAL_FAILURE(test::JoinSchoolAndCentral(tag_, school_, central_, kCentralLan));
    }

    // Services are swept first, then the health server and the central tunnel are terminated, and
    // the namespaces are removed last.
    void TearDown() override {
        if (fs::exists(services_)) test::ServiceSweep::Sweep(services_);
        if (health_.Valid()) health_.Terminate(0);
        if (centralTunnel_.Valid()) centralTunnel_.Terminate(0);
        netns_.RemoveAll();
    }


    // Runs the WG helper with `installer_` followed by `args` in the school namespace, with a 120
    // s limit. Reassigning `installer_` changes which installer every later call passes.
    test::CommandResult Helper(const std::vector<std::string>& args) {
        std::vector<std::string> command{KORVANE_TEST_WG_HELPER, installer_.string()};
        command.insert(command.end(), args.begin(), args.end());
        return test::RunCommand(test::InWgNetns(school_, schoolSockets_, command), 120s);
    }

    void InCentral(const std::vector<std::string>& command) {
        // ASSERT_NO_FATAL_FAILURE passes a fatal failure inside the helper on to the caller.
        ASSERT_NO_FATAL_FAILURE(test::MustRun(test::InWgNetns(central_, centralSockets_, command)));
    }

    // The central end: wireguard-go with the central address and a health endpoint.
    void StartCentral(const std::string& healthMode) {
        ASSERT_NO_FATAL_FAILURE(test::StartCentralWireGuard(central_, centralSockets_, root_.Path() / "central.key",
                                                            centralTunnel_, centralKey_));
        ASSERT_NO_FATAL_FAILURE(StartHealth(healthMode));
    }

    void StartHealth(const std::string& mode) {
        // Any running health server is ended first, so the mode can be switched in the middle of a
        // test, as with "wrong" below.
        if (health_.Valid()) health_.Terminate(0);
        ASSERT_NO_FATAL_FAILURE(test::StartReadyInNetns(
            central_, {KORVANE_TUNNEL_HELPER, "serve", "10.50.0.1", "8788", mode, requests_.string()}, health_));
    }

    // The peer description the helper's network and install commands accept. A different endpoint
    // makes a different identity, which install refuses.
    Json Peer(const std::string& endpoint = std::string(kCentralLan) + ":51820") const {
        return {{"address", kSchoolAddress},      {"vps_address", "10.50.0.1"}, {"vps_public_key", centralKey_},
                {"endpoint", endpoint},           {"allowed_ips", "10.50.0.1/32"}, {"keepalive", 25}};
    }

    std::string SchoolKey() {
        // The helper's "key" command prints the school's public key on its first line.
        const auto result = Helper({"key", state_.string()});
        EXPECT_EQ(result.exitCode, 0) << result.out;
        return FirstLine(result.out);
    }

    std::vector<std::string> TunnelRoutes() {
        std::vector<std::string> lines;
        // Lists IPv4 routes from every table in the school namespace and keeps the lines that name
        // the tunnel interface.
        std::istringstream in(test::RunCommand({"ip", "-n", school_, "-4", "route", "show", "table", "all"}).out);
        for (std::string line; std::getline(in, line);)
            if (line.find("KorvaneSchool") != std::string::npos) lines.push_back(line);
        return lines;
    }

    test::TempRoot root_;
    // `school_` and `central_` are built from `tag_`, so `tag_` must be declared, and therefore
    // initialised, before them.
    const std::string tag_ = test::UniqueNetnsTag("kvwg");
    const std::string school_ = tag_ + "-school";
    const std::string central_ = tag_ + "-central";
    const fs::path state_ = root_.Path() / "ProgramData" / "KorvaneSETUP" / "bootstrap";
    // The installer as the person started it; the service runs root's copy.
    fs::path installer_ = test::InstallerExecutable();
    // The binary path the installed service must point at, never `installer_`.
    const fs::path copy_ = root_.Path() / "ProgramFiles" / "KorvaneSETUP" / "KorvaneSETUP.exe";
    const fs::path schoolSockets_ = root_.Path() / "wg-school";
    const fs::path centralSockets_ = root_.Path() / "wg-central";
    const fs::path requests_ = root_.Path() / "health-requests.log";
    fs::path services_;
    // The value used as the central key in tests that never call StartCentral.
    std::string centralKey_ = "c2Vjb25kIGtleSBzZWNvbmQga2V5IHNlY29uZCBrZXk=";
    test::NetnsSet netns_;
    platform::Process centralTunnel_;
    platform::Process health_;
};

TEST_F(WgTunnel, CarriesTheHealthProbeAndFollowsItsService) {
    ASSERT_NO_FATAL_FAILURE(StartCentral("echo"));
    const std::string schoolKey = SchoolKey();
    // 44 characters is the base64 length of a 32-byte WireGuard key.
    ASSERT_EQ(schoolKey.size(), 44u);
    EXPECT_EQ(SchoolKey(), schoolKey) << "the key is created once";
    ASSERT_NO_FATAL_FAILURE(
        InCentral({"wg", "set", "kvps", "peer", schoolKey, "allowed-ips", std::string(kSchoolAddress) + "/32"}));

    // A run killed between writing the configuration's sibling and renaming it left the sibling.
    const fs::path stale = state_ / (std::string(kKorvaneWgConfigFile) + "." + std::string(32, 'a') + ".tmp");
    const fs::path foreign = state_ / (std::string(kKorvaneWgConfigFile) + ".notes.tmp");
    for (const auto& file : {stale, foreign}) ASSERT_TRUE(platform::CreateFileExclusive(file, "x", 0600));
    auto installed = Helper({"install", state_.string(), WriteJson(Peer()), schoolKey});
    ASSERT_EQ(installed.out, "ok\n");
    EXPECT_FALSE(fs::exists(stale)) << "the interrupted sibling stays";
    EXPECT_TRUE(fs::exists(foreign)) << "only the writer's own siblings are removed";
    // The arguments are the expected local address, the central public key and a 30 s wait. On
    // success the output is "<vps> <local>".
    auto route = Helper({"route", kSchoolAddress, centralKey_, "30"});
    ASSERT_EQ(route.out, std::string("10.50.0.1 ") + kSchoolAddress + "\n");

    // The probe went through the tunnel with a fresh nonce each time.
    const auto requests = platform::ReadFileLimited(requests_, 1 << 20);
    ASSERT_TRUE(requests);
    EXPECT_EQ(requests->rfind("/tunnel/health?nonce=", 0), 0u) << *requests;
    // The first line is the path followed by exactly 32 nonce characters.
    EXPECT_EQ(FirstLine(*requests).size(), std::string("/tunnel/health?nonce=").size() + 32) << *requests;
    // Only the central /32 is routed into the tunnel (plus the kernel's local entry of its own address).
    for (const auto& line : TunnelRoutes()) {
        EXPECT_TRUE(line.rfind("10.50.0.1 dev KorvaneSchool", 0) == 0 ||
                    line.rfind(std::string("local ") + kSchoolAddress + " dev KorvaneSchool", 0) == 0)
            << line;
    }

    // The service runs exactly this configuration; the key never reaches its log.
    auto manager = platform::NewSystemServiceManager();
    const auto service = manager->Query(kKorvaneWgService);
    ASSERT_TRUE(service);
    // The service runs root's copy with the tunnel switch and the configuration path, and nothing
    // more.
    EXPECT_EQ(platform::SplitWindowsCommandLine(service->binaryPath),
              (std::vector<std::string>{copy_.string(), "--wireguard-tunnel-service",
                                        (state_ / kKorvaneWgConfigFile).string()}));
    // This is checked only when running as root; otherwise the expression is true.
    EXPECT_TRUE(platform::OnlyRootCanChange(copy_) || ::geteuid() != 0);
    EXPECT_EQ(service->startType, platform::ServiceStartType::Automatic);
    const auto keyBlob = platform::ReadFileLimited(state_ / kKorvaneWgKeyFile, 1 << 16);
    ASSERT_TRUE(keyBlob);
    // The decrypted private key must be 44 characters long and must appear nowhere in the service
    // log.
    const std::string privateText(platform::DpapiUnprotect(Bytes(keyBlob->begin(), keyBlob->end())).View());
    ASSERT_EQ(privateText.size(), 44u);
    const auto serviceLog = platform::ReadFileLimited(manager->LogPath(kKorvaneWgService), 1 << 20);
    ASSERT_TRUE(serviceLog);
    EXPECT_NE(serviceLog->find("Tunel KorvaneSchool dziala"), std::string::npos) << *serviceLog;
    EXPECT_EQ(serviceLog->find(privateText), std::string::npos);

    // A second run with the same peer continues; a changed endpoint is refused.
    EXPECT_EQ(Helper({"install", state_.string(), WriteJson(Peer()), schoolKey}).out, "ok\n");
    // Only the endpoint changes, and that is enough for install to refuse the existing tunnel as
    // another identity.
    EXPECT_EQ(Helper({"install", state_.string(), WriteJson(Peer("10.77.0.9:51820")), schoolKey}).out,
              "error: " + kOtherIdentity + "\n");

    // The service ends the tunnel and brings it back, also when the
    // installer the person started is gone.
    const fs::path downloads = root_.Path() / "Downloads";
    fs::create_directories(downloads);
    fs::copy_file(test::InstallerExecutable(), downloads / "KorvaneSETUP.exe");
    installer_ = downloads / "KorvaneSETUP.exe";
    EXPECT_EQ(Helper({"install", state_.string(), WriteJson(Peer()), schoolKey}).out, "ok\n");
    fs::remove(installer_);
    installer_ = test::InstallerExecutable();  // the helper's own requests still need an installer
    // Stop removes the tunnel's routes and its interface, so a 1 s route wait times out without
    // finding an address.
    EXPECT_EQ(Helper({"stop"}).out, "ok\n");
    EXPECT_TRUE(TunnelRoutes().empty());
    EXPECT_NE(test::RunCommand({"ip", "-n", school_, "link", "show", "KorvaneSchool"}).exitCode, 0);
    EXPECT_EQ(Helper({"route", kSchoolAddress, centralKey_, "1"}).out,
              "error: Nie uzyskano gotowosci tunelu w ciagu 1 s mimo automatycznych ponowien. Windows nie udostepnil "
              "przypisanej trasy przez KorvaneSchool. Zachowano instalacje i klucz. Po przywroceniu polaczenia wybierz "
              "Wznow instalacje.\n");
    EXPECT_EQ(Helper({"start"}).out, "ok\n");
    EXPECT_EQ(Helper({"route", kSchoolAddress, centralKey_, "30"}).out,
              std::string("10.50.0.1 ") + kSchoolAddress + "\n");

    // An answer with another nonce stops at once.
    ASSERT_NO_FATAL_FAILURE(StartHealth("wrong"));
    // The answer carries another nonce, so the route ends with a refusal even though 120 s were
    // allowed.
    EXPECT_EQ(Helper({"route", kSchoolAddress, centralKey_, "120"}).out,
              "error: Odpowiedz VPS nie potwierdza tej proby polaczenia. Instalacja zostala bezpiecznie "
              "zatrzymana.\n");
}

TEST_F(WgTunnel, RouteCollidingWithTheTunnelNetworkStopsBeforeAnythingIsWritten) {
    // A /16 route on the namespace link covers the tunnel network. Both network and install must
    // refuse it, write no key or configuration, and leave the route in place.
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", school_, "route", "add", "10.50.0.0/16", "dev", tag_ + "s"}));
    const std::string conflict = "error: Konflikt sieci WireGuard KORVANE z trasa 10.50.0.0/16 na " + tag_ +
                                 "s. Nie zmieniono tej trasy. Administrator sieci musi usunac kolizje. Kod instalacji "
                                 "mozna zachowac lub wznowic przerwana instalacje.\n";
    EXPECT_EQ(Helper({"network", state_.string(), WriteJson(Peer())}).out, conflict);
    EXPECT_EQ(Helper({"install", state_.string(), WriteJson(Peer()), centralKey_}).out, conflict);
    EXPECT_FALSE(fs::exists(state_ / kKorvaneWgKeyFile));
    EXPECT_FALSE(fs::exists(state_ / kKorvaneWgConfigFile));
    EXPECT_NE(test::RunCommand({"ip", "-n", school_, "route", "show", "10.50.0.0/16"}).out, "");

    // A host route to the central address through the LAN router collides too.
    ASSERT_NO_FATAL_FAILURE(test::MustRun({"ip", "-n", school_, "route", "del", "10.50.0.0/16"}));
    ASSERT_NO_FATAL_FAILURE(
        test::MustRun({"ip", "-n", school_, "route", "add", "10.50.0.1/32", "via", kCentralLan, "dev", tag_ + "s"}));
    EXPECT_EQ(FirstLine(Helper({"network", state_.string()}).out),
              "error: Konflikt sieci WireGuard KORVANE z trasa 10.50.0.1/32 na " + tag_ +
                  "s. Nie zmieniono tej trasy. Administrator sieci musi usunac kolizje. Kod instalacji mozna "
                  "zachowac lub wznowic przerwana instalacje.");
}

TEST_F(WgTunnel, ForeignServiceOfTheSameNameIsKept) {
    const fs::path ours = state_ / kKorvaneWgConfigFile;
    const std::string installer = test::InstallerExecutable().string();
    const struct {
        const char* what;
        std::string binaryPath;
    } cases[] = {
        {"another installation's file",
         "\"" + installer + "\" --wireguard-tunnel-service \"/srv/other/" + kKorvaneWgConfigFile + "\""},
        {"our path as a mere prefix", "\"" + installer + "\" --wireguard-tunnel-service \"" + ours.string() + ".old\""},
        {"our path with one more argument",
         "\"" + installer + "\" --wireguard-tunnel-service \"" + ours.string() + "\" --debug"},
        {"another program's switch", "\"/usr/bin/sleep\" --tunnel \"" + ours.string() + "\""},
        {"the installer the person started, not root's copy",
         "\"" + installer + "\" --wireguard-tunnel-service \"" + ours.string() + "\""},
    };
    // For each foreign binary path, a manual service is created. Network and install must both
    // refuse it and leave it unchanged and stopped, with no configuration written. It is deleted
    // before the next case.
    auto manager = platform::NewSystemServiceManager();
    for (const auto& c : cases) {
        platform::ServiceConfig foreign;
        foreign.name = kKorvaneWgService;
        foreign.binaryPath = c.binaryPath;
        foreign.startType = platform::ServiceStartType::Manual;
        manager->Create(foreign);
        EXPECT_EQ(Helper({"network", state_.string()}).out,
                  "error: Istniejacy tunel KorvaneSchool nalezy do innej instalacji.\n")
            << c.what;
        EXPECT_EQ(Helper({"install", state_.string(), WriteJson(Peer()), centralKey_}).out,
                  "error: Istniejacy tunel KorvaneSchool nalezy do innej instalacji.\n")
            << c.what;
        const auto kept = manager->Query(kKorvaneWgService);
        ASSERT_TRUE(kept) << c.what;
        EXPECT_EQ(kept->binaryPath, c.binaryPath) << c.what;
        EXPECT_EQ(kept->startType, platform::ServiceStartType::Manual) << c.what;
        EXPECT_EQ(manager->Status(kKorvaneWgService).state, platform::ServiceState::Stopped) << c.what;
        EXPECT_FALSE(fs::exists(ours)) << c.what;
        manager->Delete(kKorvaneWgService);
    }
}

TEST_F(WgTunnel, ConfigurationOfAnotherIdentityIsRefused) {
    // Install passes the central key as the local key, so it does not match the school's own key
    // and no configuration is written.
    const std::string schoolKey = SchoolKey();
    ASSERT_EQ(schoolKey.size(), 44u);
    EXPECT_EQ(Helper({"install", state_.string(), WriteJson(Peer()), centralKey_}).out,
              "error: Niezgodna lokalna tozsamosc WireGuard.\n");
    EXPECT_FALSE(fs::exists(state_ / kKorvaneWgConfigFile));

    // A configuration encrypted under the tunnel's description but holding another private key.
    // Install must refuse it, leave the file byte for byte unchanged, and create no service.
    const std::string other = "[Interface]\nPrivateKey = x\n";
    const Bytes blob =
        platform::DpapiProtect(SecretText::Copy(other), kKorvaneWgTunnel, platform::DpapiScope::LocalMachine);
    ASSERT_TRUE(platform::CreateFileExclusive(state_ / kKorvaneWgConfigFile,
                                              std::string(blob.begin(), blob.end()), 0600));
    EXPECT_EQ(Helper({"install", state_.string(), WriteJson(Peer()), schoolKey}).out,
              "error: " + kOtherIdentity + "\n");
    EXPECT_EQ(platform::ReadFileLimited(state_ / kKorvaneWgConfigFile, 1 << 16), std::string(blob.begin(), blob.end()));
    EXPECT_FALSE(platform::NewSystemServiceManager()->Query(kKorvaneWgService));
}

}  // namespace
}  // namespace korvane
