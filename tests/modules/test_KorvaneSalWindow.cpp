#include "ModulesTestSupport.h"
#include "PackagesTestSupport.h"
#include "ProfilesTestSupport.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/Profiles/KorvaneDesktopEntry.h"
#include "modules/Profiles/KorvaneSalWindow.h"
#include "platform/NamedMutex.h"
#include "platform/ProcessFinder.h"
#include "../support/ServiceSweep.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path StandInSal() { return fs::path(KORVANE_TEST_BUILD_DIR) / "tools" / "programs" / "KorvaneSAL.exe"; }

// A stick as ADM prepares it: profile, manifest and SAL package, and a
// school server at its address whose installation window is open.
class SalWindow : public test::ProfilesTest {
protected:
    void SetUp() override {
        ProfilesTest::SetUp();
        // The skip comes before records_ is set, so TearDown sweeps nothing.
        if (::geteuid() != 0) GTEST_SKIP() << "SAL is installed for every user by root";
        records_ = System() / "services";
        test::ServiceSweep::Watch(records_);
        stick_ = System() / "stick";
        fs::create_directories(stick_);
        const fs::path programs = System() / "programs";
        fs::create_directories(programs);
        const std::string capabilities = R"({"schema":1,"machine_identity":true,"windows_watchdog":true,"automatic_updates":true})";
        // The exe entry carries an executable regular-file mode, and runtime-files.json lists both
        // files of the package.
        package_ = test::BuildRawZip({
            {"KorvaneSAL.exe", test::ReadAll(StandInSal()), 0100755},
            {"sal-capabilities.json", capabilities},
            {"runtime-files.json", WriteJson(Json{{"files", {"KorvaneSAL.exe", "sal-capabilities.json"}},
                                                 {"version", "0.9.8"},
                                                 {"build", 1}})},
        });
        manifest_ = test::MakeManifest();
        // The SAL component's hash, size and build are taken from this package, so the stick
        // matches the manifest until a case alters package_.
        manifest_["components"]["KorvaneSAL"]["sha256"] = Sha256Hex(package_);
        manifest_["components"]["KorvaneSAL"]["size"] = package_.size();
        manifest_["components"]["KorvaneSAL"]["build"] = 1;  // the stand-in's file version is 0.9.8.1
        // This is the SRV hash a matching school must report as release srv_sha256.
        srvSha256_ = JsonString(manifest_["components"]["KorvaneSRV"], "sha256");
        // Every request the engine makes goes through Answer.
        transport_.handler = [this](const HttpRequest& request) { return Answer(request); };
    }
    void TearDown() override {
        if (!records_.empty()) test::ServiceSweep::Sweep(records_);
        ProfilesTest::TearDown();
    }

    test::FakeReply Answer(const HttpRequest& request) {
        // The central platform's compatibility check of the package.
        if (request.url.find("10.0.0.5") == std::string::npos) return central_.Answer(request);
        // Only school-server requests are recorded, so requests_ stays empty when nothing reached
        // the school.
        requests_.push_back(request);
        // A wrong pin fails as a send error, before any body is answered.
        if (request.pin != School().fingerprint) return {.sendFailure = "pin"};
        if (request.url == "https://10.0.0.5:8443/api/v1/installer/identity" && request.method == "GET") {
            return {.body = WriteJson(identity_), .certificate = School().certificate};
        }
        // The status call must be a POST with an empty JSON object as its body; anything else gets
        // a 404.
        if (request.url == "https://10.0.0.5:8443/api/v1/sal/install/status" && request.method == "POST" &&
            request.body == "{}") {
            return {.status = statusCode_, .body = WriteJson(status_)};
        }
        return {.status = 404};
    }

    // Writes the stick; the profile text can be given whole.
    fs::path Stick(std::optional<std::string> profile = std::nullopt) {
        const std::string manifest = WriteJson(manifest_);
        test::WriteAll(stick_ / "release.json", manifest);
        test::WriteAll(stick_ / "KorvaneSAL.zip", package_);
        if (!profile) {
            // The default profile pins the upper-cased fingerprint and gives the URL with a
            // trailing slash.
            profile = "[sal_install]\nschema=117\nrelease=0.9.8\nmanifest_sha256=" + Sha256Hex(manifest) +
                      "\nschool_name=SP 7\n[srv]\nserver_id=41\nurl=https://10.0.0.5:8443/\ntls_cert_sha256=" +
                      AsciiUpper(School().fingerprint) + "\n";
        }
        test::WriteAll(stick_ / "KorvaneSAL-install.ini", *profile);
        return stick_ / "KorvaneSAL-install.ini";
    }
    KorvaneEngine& WindowEngine() {
        services_.serviceManager = platform::NewLinuxServiceManager(records_);
        services_.processes = platform::NewSystemProcessFinder();
        return Engine();
    }
    Json Install(const fs::path& profile, std::vector<std::string> components = {"KorvaneSAL"}) {
        return InstallSetupSalWindow(WindowEngine(), profile, components, {5s, 15s});
    }

    fs::path records_, stick_;
    std::string package_, srvSha256_;
    Json manifest_;
    Json identity_{{"server_id", 41}, {"rspo", "123"}, {"release", {{"version", "0.9.8"}}}};
    Json status_{{"open", true}, {"server_id", 41}};
    int statusCode_ = 200;
    std::vector<HttpRequest> requests_;
    test::FakeCentral central_;
};

TEST_F(SalWindow, InstallsTheStationFromTheStick) {
    // The school reports the same SRV hash that the manifest holds, which the install needs to
    // accept the package.
    identity_["release"]["srv_sha256"] = srvSha256_;
    const Json result = Install(Stick());
    EXPECT_EQ(result, (Json{{"root", Root().string()}, {"installed_components", {"KorvaneSAL"}}, {"server_id", 41}}));

    EXPECT_TRUE(fs::is_regular_file(Root() / "KorvaneSAL" / "KorvaneSAL.exe"));
    // The ini keeps the URL without its trailing slash and the pin in School().fingerprint's own
    // case, although the profile gave it upper-cased; the school's public key is added.
    EXPECT_EQ(test::ReadAll(Root() / "KorvaneSAL" / "KorvaneSAL.ini"),
              "[srv]\nurl=https://10.0.0.5:8443\nserver_id=41\ntls_cert_sha256=" + School().fingerprint +
                  "\ntls_public_key=" + SchoolModulus() + "\n");
    const platform::KnownFolders folders = platform::GetKnownFolders();
    EXPECT_EQ(ParseDesktopEntry(test::ReadAll(folders.commonStartup / "KORVANE SAL.desktop"))->program,
              (Root() / "KorvaneSAL" / "KorvaneSAL.exe").string());
    // The station identity is made as part of the same install.
    EXPECT_TRUE(fs::is_regular_file(System() / "ProgramData" / "KorvaneSAL" / "station" / "device-id.txt"));
    auto services = platform::NewLinuxServiceManager(records_);
    EXPECT_EQ(services->Status(kSalWatchdogName).state, platform::ServiceState::Running);

    // Installed again over a running station: the watchdog is stopped around
    // the files and runs again afterwards.
    Install(Stick());
    EXPECT_EQ(services->Status(kSalWatchdogName).state, platform::ServiceState::Running);
}

// Each refusal names its reason, and nothing is installed.
TEST_F(SalWindow, RefusedSticks) {
    const std::string base = "[sal_install]\nschema=117\nrelease=0.9.8\nmanifest_sha256=";
    // Builds a profile from the [sal_install] lines and the [srv] lines given.
    const auto profile = [&](const std::string& sal, const std::string& srv) {
        return "[sal_install]\n" + sal + "[srv]\n" + srv;
    };
    const std::string pin = "tls_cert_sha256=" + School().fingerprint + "\n";
    // The hash is a lambda so that it follows manifest_ as it stands when the case runs.
    const auto manifestHash = [&] { return "manifest_sha256=" + Sha256Hex(WriteJson(manifest_)) + "\n"; };
    const std::string sal = "schema=117\nrelease=0.9.8\n";
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> prepare;  // the profile text, or nothing for the usual one
        const char* message;
        std::vector<std::string> components = {"KorvaneSAL"};
    } cases[] = {
        {"another program", [] { return std::nullopt; }, "Okno instalacji pozwala instalowac tylko SAL.",
         {"KorvaneBRD"}},
        {"SAL and another program", [] { return std::nullopt; }, "Okno instalacji pozwala instalowac tylko SAL.",
         {"KorvaneSAL", "KorvaneBRD"}},
        {"schema 116", [&] { return profile("schema=116\nrelease=0.9.8\n" + manifestHash(), "server_id=41\nurl=https://10.0.0.5:8443\n" + pin); },
         "Nieprawidlowa tozsamosc szkoly."},
        {"no server id", [&] { return profile(sal + manifestHash(), "url=https://10.0.0.5:8443\n" + pin); },
         "Nieprawidlowa tozsamosc szkoly."},
        {"server id 041", [&] { return profile(sal + manifestHash(), "server_id=041\nurl=https://10.0.0.5:8443\n" + pin); },
         "Nieprawidlowa tozsamosc szkoly."},
        {"two release lines", [&] { return profile(sal + "release=0.9.9\n" + manifestHash(), "server_id=41\nurl=https://10.0.0.5:8443\n" + pin); },
         "Powtorzone pole profilu SAL."},
        {"a URL with the path /app", [&] { return profile(sal + manifestHash(), "server_id=41\nurl=https://10.0.0.5:8443/app\n" + pin); },
         "SAL wymaga bezposredniego HTTPS szkolnego SRV."},
        {"a plain HTTP URL", [&] { return profile(sal + manifestHash(), "server_id=41\nurl=http://10.0.0.5:8443\n" + pin); },
         "SAL wymaga bezposredniego HTTPS szkolnego SRV."},
        {"a URL with a user", [&] { return profile(sal + manifestHash(), "server_id=41\nurl=https://a@10.0.0.5:8443\n" + pin); },
         "SAL wymaga bezposredniego HTTPS szkolnego SRV."},
        {"a bracket in the URL", [&] { return profile(sal + manifestHash(), "server_id=41\nurl=https://10.0.0.5:8443]\n" + pin); },
         "SAL wymaga bezposredniego HTTPS szkolnego SRV."},
        {"a CR inside the URL", [&] { return profile(sal + manifestHash(), "server_id=41\nurl=https://10.0.0.5\r:8443\n" + pin); },
         "SAL wymaga bezposredniego HTTPS szkolnego SRV."},
        {"a profile over 16 KiB", [&] { return profile(sal + manifestHash(), "server_id=41\nurl=https://10.0.0.5:8443\n" + pin) + std::string(16'384, '#'); },
         "Nieprawidlowy profil SAL."},
        {"another server at the address", [&] { identity_["server_id"] = 42; return std::nullopt; },
         "Pod wskazanym adresem jest inny serwer."},
        {"a changed manifest", [&] { return profile(sal + "manifest_sha256=" + std::string(64, 'a') + "\n", "server_id=41\nurl=https://10.0.0.5:8443\n" + pin); },
         "Zmieniony manifest pendrive."},
        {"the stick of another release", [&] { identity_["release"]["version"] = "0.9.9"; return std::nullopt; },
         "Pendrive ma inne wydanie niz szkolny SRV. Przygotuj go ponownie w ADM."},
        {"the profile of another release", [&] { return profile("schema=117\nrelease=0.9.7\n" + manifestHash(), "server_id=41\nurl=https://10.0.0.5:8443\n" + pin); },
         "Pendrive ma inne wydanie niz szkolny SRV. Przygotuj go ponownie w ADM."},
        {"a server of another SRV build", [&] { identity_["release"]["srv_sha256"] = std::string(64, 'e'); return std::nullopt; },
         "Nie potwierdzono zgodnosci paczki SAL z zainstalowanym SRV. Przygotuj aktualny nosnik w ADM po aktualizacji szkoly."},
        {"a changed package", [&] { package_.back() ^= 1; return std::nullopt; },
         "Zmieniona lub niepelna paczka SAL na pendrive."},
        {"SAL of another school", [&] {
             // The existing ini names server 77, not 41, so the install must leave it alone.
             fs::create_directories(Root() / "KorvaneSAL");
             test::WriteAll(Root() / "KorvaneSAL" / "KorvaneSAL.ini", "[srv]\nserver_id=77\n");
             return std::nullopt; },
         "Istniejace SAL nalezy do innej szkoly. Nie zmieniono instalacji."},
        {"the installation window closed", [&] { status_["open"] = false; return std::nullopt; },
         "Okno instalowania SAL jest zamkniete. Wlacz je w ADM."},
        {"the window of another school", [&] { status_["server_id"] = 42; return std::nullopt; },
         "Okno instalowania SAL jest zamkniete. Wlacz je w ADM."},
        {"the server refuses the window", [&] { statusCode_ = 403; return std::nullopt; },
         "SRV nie potwierdzil okna instalowania SAL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string keptPackage = package_;
        // Every case starts from a matching server, an open window, status 200 and no root, so
        // only the case's own change causes its refusal.
        identity_ = Json{{"server_id", 41}, {"rspo", "123"}, {"release", {{"version", "0.9.8"}, {"srv_sha256", srvSha256_}}}};
        status_ = Json{{"open", true}, {"server_id", 41}};
        statusCode_ = 200;
        fs::remove_all(Root());
        // prepare runs after the reset, so its changes to identity_, status_, statusCode_ or
        // package_ apply to this case only.
        const std::optional<std::string> text = c.prepare();
        const fs::path path = Stick(text);
        try {
            Install(path, c.components);
            ADD_FAILURE() << "accepted";
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // Whatever the reason for refusal, neither the SAL program nor the station data may exist
        // afterwards.
        EXPECT_FALSE(fs::exists(Root() / "KorvaneSAL" / "KorvaneSAL.exe"));
        EXPECT_FALSE(fs::exists(System() / "ProgramData" / "KorvaneSAL"));
        // package_ is restored after every case, because "a changed package" flips a bit of its
        // last byte.
        package_ = keptPackage;
    }
}

TEST_F(SalWindow, OnlyTheStickProfileAndOneInstallationAtATime) {
    identity_["release"]["srv_sha256"] = srvSha256_;
    const fs::path profile = Stick();
    // An identical copy named other.ini is refused, so the file name counts as well as the
    // content.
    fs::copy_file(profile, stick_ / "other.ini");
    try {
        Install(stick_ / "other.ini");
        ADD_FAILURE() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Nieprawidlowy profil SAL.");
    }
    // Holding this named mutex stands for another installation in progress.
    auto held = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap");
    ASSERT_TRUE(held);
    try {
        Install(profile);
        ADD_FAILURE() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Inna instalacja KORVANE jest w toku.");
    }
    // Neither refused install got as far as the school server.
    EXPECT_TRUE(requests_.empty());
}

}  // namespace
}  // namespace korvane
