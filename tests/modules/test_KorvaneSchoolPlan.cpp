// The school plan and what it writes: the bootstrap's rules, the root and
// its school receipt, the server configuration written once with the
// gateway key only protected, the loopback client files, the version
// summary and the release of a saved attempt.
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "common/Encoding.h"
#include "common/Errors.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/School/KorvaneSchoolConfig.h"
#include "modules/School/KorvaneSchoolPlan.h"
#include "modules/School/KorvaneSchoolReceipt.h"
#include "modules/School/KorvaneSchoolVersions.h"
#include "platform/Dpapi.h"
#include "tests/support/Failure.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::Failure;

// Both are 64 hex characters. The cases below refuse a 63-character fingerprint and a key of
// non-hex letters, so the length and the digits matter.
const std::string kGatewayKey(64, 'e');
const std::string kFingerprint(64, 'f');
constexpr const char* kNoBootstrap = "Brak potwierdzonego bootstrapu i rejestracji SRV na VPS.";
constexpr const char* kNoPortPlan = "Brak potwierdzonego planu portow nowej instalacji SRV.";

// A bootstrap the plan accepts. Each rule case changes one member of it, and the fingerprint and
// key are spliced into the raw JSON text.
Json GoodBootstrap() {
    return Json::parse(R"({
        "status": "registered", "school_id": 7, "rspo": "123456", "installation_id": "0f7c1c8e-8a49-4b8e-9b1a-1d2f3e4a5b6c",
        "srv_identity_sha256": ")" + kFingerprint + R"(", "server_id": 41, "gateway_key": ")" + kGatewayKey + R"(",
        "srv_port": 8787, "lan_endpoint": "https://192.168.1.20:8788",
        "wireguard": {"address": "10.50.1.7", "vps_address": "10.50.0.1", "vps_public_key": "x", "endpoint": "vpn:51820",
                      "allowed_ips": "10.50.0.1/32", "keepalive": 25},
        "school_name": "Szkoła", "vps_tunnel_ip": "10.50.0.1", "live_port": 8790, "discovery_port": 18160})");
}

// A receipt that matches GoodBootstrap's school, installation, fingerprint and server.
// KorvaneIdText turns the numeric ids into text, so 7 becomes "7", the form compared later.
KorvaneSchoolReceipt ReceiptOf(const Json& bootstrap) {
    KorvaneSchoolReceipt receipt;
    receipt.status = "installing";
    receipt.schoolId = KorvaneIdText(bootstrap["school_id"]);
    receipt.rspo = bootstrap["rspo"];
    receipt.installationId = bootstrap["installation_id"];
    receipt.srvIdentitySha256 = bootstrap["srv_identity_sha256"];
    receipt.serverId = KorvaneIdText(bootstrap["server_id"]);
    receipt.version = "0.9.8";
    return receipt;
}

class SchoolPlan : public test::TempFolderTest {
protected:
    fs::path Root() { return root_ / "KORVANE"; }
};

// The cases cover several kinds of refusal. Ids given as digit strings are accepted, but a port
// given as text is refused. Missing or out-of-range live or discovery ports give kNoPortPlan, and
// clashing ports have a failure of their own.
TEST_F(SchoolPlan, BootstrapRules) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string expected;
    } cases[] = {
        {"as given", [](Json&) {}, "ok"},
        {"ids as digits", [](Json& b) { b["school_id"] = "7"; b["server_id"] = "41"; }, "ok"},
        {"school id zero", [](Json& b) { b["school_id"] = 0; }, kNoBootstrap},
        {"school id missing", [](Json& b) { b.erase("school_id"); }, kNoBootstrap},
        {"rspo with letters", [](Json& b) { b["rspo"] = "12a"; }, kNoBootstrap},
        {"rspo of 21 digits", [](Json& b) { b["rspo"] = std::string(21, '1'); }, kNoBootstrap},
        {"installation id upper case", [](Json& b) { b["installation_id"] = "0F7C1C8E-8A49-4B8E-9B1A-1D2F3E4A5B6C"; },
         kNoBootstrap},
        {"fingerprint short", [](Json& b) { b["srv_identity_sha256"] = std::string(63, 'f'); }, kNoBootstrap},
        {"server id negative", [](Json& b) { b["server_id"] = -4; }, kNoBootstrap},
        {"gateway key not hex", [](Json& b) { b["gateway_key"] = std::string(64, 'z'); }, kNoBootstrap},
        {"lan endpoint plain http", [](Json& b) { b["lan_endpoint"] = "http://192.168.1.20:8788"; }, kNoBootstrap},
        {"no wireguard", [](Json& b) { b.erase("wireguard"); }, kNoBootstrap},
        {"vps address no IPv4", [](Json& b) { b["vps_tunnel_ip"] = "vps.example"; }, "Nieprawidlowy prywatny adres VPS."},
        {"vps address public", [](Json& b) { b["vps_tunnel_ip"] = "8.8.8.8"; },
         "VPS musi byc osiagalny przez prywatna trase WireGuard."},
        {"srv port low", [](Json& b) { b["srv_port"] = 80; }, "Nieprawidlowy port SRV."},
        {"srv port text", [](Json& b) { b["srv_port"] = "8787"; }, "Nieprawidlowy port SRV."},
        {"no live port", [](Json& b) { b.erase("live_port"); }, kNoPortPlan},
        {"discovery port high", [](Json& b) { b["discovery_port"] = 70000; }, kNoPortPlan},
        {"live equals srv", [](Json& b) { b["live_port"] = 8787; }, "Porty nowego SRV nie moga sie pokrywac."},
        {"discovery equals live", [](Json& b) { b["discovery_port"] = 8790; }, "Porty nowego SRV nie moga sie pokrywac."},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh bootstrap, so exactly one change is applied and no earlier
        // change carries over.
        Json bootstrap = GoodBootstrap();
        c.change(bootstrap);
        EXPECT_EQ(Failure([&] { GetKorvaneSchoolPlan(bootstrap, test::MakeManifest(), Root(), std::nullopt); }),
                  c.expected)
            << c.name;
    }
    // The accepted plan: the database sits under the root with its first port at 3307, the server
    // configuration is staged under private/server-config, and the components follow the default
    // manifest.
    const KorvaneSchoolPlan plan = GetKorvaneSchoolPlan(GoodBootstrap(), test::MakeManifest(), Root(), std::nullopt);
    EXPECT_EQ(plan.root, Root());
    EXPECT_EQ(plan.databaseRoot, Root() / "KorvaneDB");
    EXPECT_EQ(plan.configStage, Root() / "private" / "server-config");
    EXPECT_EQ(plan.components, (std::vector<std::string>{"KorvaneSRV", "KorvaneOffice"}));
    EXPECT_EQ(plan.version, "0.9.8");
    EXPECT_EQ(plan.databaseFirstPort, 3307);
    // The gateway key is held as a secret whose View() gives back the original text.
    EXPECT_EQ(plan.bootstrap.gatewayKey.View(), kGatewayKey);
    EXPECT_EQ(plan.bootstrap.schoolId, "7");
}

// A missing or empty root is accepted. A non-empty root needs a receipt of this installer for this
// same school, server and identity. A symbolic link anywhere on the path is refused.
TEST_F(SchoolPlan, RootAndItsReceipt) {
    const Json bootstrap = GoodBootstrap();
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<void(std::optional<KorvaneSchoolReceipt>&)> change;
        std::string expected;
    } cases[] = {
        {"absent root", [] {}, [](auto&) {}, "ok"},
        {"empty root", [&] { fs::create_directories(Root()); }, [](auto&) {}, "ok"},
        {"unknown files", [&] { fs::create_directories(Root()); test::WriteAll(Root() / "old.txt", "x"); }, [](auto&) {},
         "Nieznany niepusty katalog; bez przejmowania starego SRV lub bazy."},
        {"own receipt", [&] { fs::create_directories(Root()); test::WriteAll(Root() / "old.txt", "x"); },
         [&](auto& r) { r = ReceiptOf(bootstrap); }, "ok"},
        {"foreign owner", [] {}, [&](auto& r) { r = ReceiptOf(bootstrap); r->owner = "Other"; },
         "Obcy katalog instalacji."},
        {"other school", [] {}, [&](auto& r) { r = ReceiptOf(bootstrap); r->schoolId = "8"; },
         "Katalog nalezy do innej instalacji szkoly."},
        {"other server", [] {}, [&](auto& r) { r = ReceiptOf(bootstrap); r->serverId = "42"; },
         "Katalog nalezy do innej instalacji szkoly."},
        {"other identity", [] {}, [&](auto& r) { r = ReceiptOf(bootstrap); r->srvIdentitySha256 = std::string(64, 'a'); },
         "Katalog nalezy do innej instalacji szkoly."},
        {"link on the path",
         [&] {
             fs::create_directories(root_ / "elsewhere");
             fs::create_symlink(root_ / "elsewhere", Root());
         },
         [](auto&) {}, "Dowiazania w sciezce instalacji sa niedozwolone."},
    };
    for (const auto& c : cases) {
        // Both paths are cleared before each case so files or the link left by an earlier case
        // cannot change the outcome; the link case would otherwise leave Root() as a link.
        fs::remove_all(Root());
        fs::remove_all(root_ / "elsewhere");
        c.prepare();
        std::optional<KorvaneSchoolReceipt> receipt;
        c.change(receipt);
        EXPECT_EQ(Failure([&] { GetKorvaneSchoolPlan(bootstrap, test::MakeManifest(), Root(), receipt); }), c.expected)
            << c.name;
    }
    // The root of the disk itself is refused, even with no receipt.
    EXPECT_EQ(Failure([&] { GetKorvaneSchoolPlan(bootstrap, test::MakeManifest(), "/", std::nullopt); }),
              "Katalog instalacji nie moze byc korzeniem dysku.");
}

TEST_F(SchoolPlan, ReceiptMembersInOrderAndReadBack) {
    fs::create_directories(Root());
    // Before any receipt is written, reading gives an empty optional.
    EXPECT_FALSE(ReadKorvaneSchoolReceipt(Root()));
    KorvaneSchoolReceipt receipt = ReceiptOf(GoodBootstrap());
    receipt.completed = {"KorvaneSRV", "KorvaneOffice"};
    WriteKorvaneSchoolReceipt(Root(), receipt);
    // The exact text: owner comes first, the members follow in a fixed order, school_id and
    // server_id are written as numbers though held as text, and there is no whitespace.
    // databasePort, not yet set, does not appear.
    EXPECT_EQ(test::ReadAll(Root() / "school-installation.json"),
              R"({"owner":"KorvaneSETUP","status":"installing","school_id":7,"rspo":"123456",)"
              R"("installation_id":"0f7c1c8e-8a49-4b8e-9b1a-1d2f3e4a5b6c","srv_identity_sha256":")" +
                  kFingerprint + R"(","server_id":41,"version":"0.9.8","completed":["KorvaneSRV","KorvaneOffice"]})");
    receipt.status = "installed-awaiting-acceptance";
    receipt.completed.push_back("KorvaneDB");
    receipt.databasePort = 3307;
    WriteKorvaneSchoolReceipt(Root(), receipt);
    const auto read = ReadKorvaneSchoolReceipt(Root());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, "installed-awaiting-acceptance");
    EXPECT_EQ(read->completed.back(), "KorvaneDB");
    EXPECT_EQ(read->databasePort, 3307);
    EXPECT_EQ(read->schoolId, "7");
    // After two writes no .tmp file is left next to the receipt.
    EXPECT_FALSE(fs::exists(Root() / "school-installation.json.tmp"));
    // Whatever is not a receipt of ours reads as a foreign one.
    test::WriteAll(Root() / "school-installation.json", "[1,2]");
    // JSON that is not an object reads back with an empty owner, which the plan treats as a
    // foreign owner and refuses.
    EXPECT_EQ(ReadKorvaneSchoolReceipt(Root())->owner, "");
}

TEST_F(SchoolPlan, ServerConfigurationWrittenOnceWithTheKeyProtected) {
    const KorvaneSchoolPlan plan = GetKorvaneSchoolPlan(GoodBootstrap(), test::MakeManifest(), Root(), std::nullopt);
    fs::create_directories(plan.configStage);
    fs::create_directories(Root() / "KorvaneSRV");
    // Without the configuration staged by the database install, the call fails and the SRV folder
    // stays unchanged.
    EXPECT_EQ(Failure([&] { WriteSetupSrvIni(plan, "korvane.example"); }),
              "Brak konfiguracji SRV przygotowanej przez instalacje KorvaneDB. Nie zmieniono SRV.");
    test::WriteAll(plan.configStage / "KorvaneSRV.ini", "[instance]\nmode=production\n");
    fs::permissions(plan.configStage / "KorvaneSRV.ini", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(WriteSetupSrvIni(plan, "korvane.example"));
    const std::string text = test::ReadAll(Root() / "KorvaneSRV" / "KorvaneSRV.ini");
    const std::string keyLine = "key_dpapi=dpapi:";
    const std::size_t key = text.find(keyLine);
    ASSERT_NE(key, std::string::npos);
    EXPECT_EQ(text.substr(0, key),
              "[instance]\nmode=production\n"
              "[server]\nbind=0.0.0.0\nport=8787\nlive_port=8790\ndiscovery_port=18160\n"
              "[installation]\nlan_endpoint=https://192.168.1.20:8788\nwg_address=10.50.1.7\n"
              "[vps]\nserver_id=41\n"
              "[lumora_gateway]\nenabled=1\norigin=https://korvane.example\ntrusted_ips=10.50.0.1\n");
    // The plain key appears nowhere in the file; only the protected form does.
    EXPECT_EQ(text.find(kGatewayKey), std::string::npos);
    // The protected key runs from just after "key_dpapi=dpapi:" to just before the final newline,
    // so one is taken off the remaining length.
    const std::string protectedKey = text.substr(key + keyLine.size(), text.size() - key - keyLine.size() - 1);
    const auto blob = Base64Decode(protectedKey);
    ASSERT_TRUE(blob);
    // Base64-decoding and then unprotecting gives back the original key.
    EXPECT_EQ(platform::DpapiUnprotect(*blob).View(), kGatewayKey);
    EXPECT_EQ(text.back(), '\n');
    struct stat info{};
    ::stat((Root() / "KorvaneSRV" / "KorvaneSRV.ini").c_str(), &info);
    // The written file is readable and writable by its owner only, mode 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Written once: a later run leaves the file as it is.
    test::WriteAll(Root() / "KorvaneSRV" / "KorvaneSRV.ini", "edited\n");
    // When the file already exists the call returns false and keeps the edited text.
    EXPECT_FALSE(WriteSetupSrvIni(plan, "korvane.example"));
    EXPECT_EQ(test::ReadAll(Root() / "KorvaneSRV" / "KorvaneSRV.ini"), "edited\n");
}

TEST_F(SchoolPlan, LoopbackClientFilesOnlyForThePlansProgramsAndOnlyWhenMissing) {
    // A release before 0.9.8 without the office catalogue brings ADM and TMS.
    const Json manifest = test::MakeManifest({.version = "0.9.7", .office = false});
    const KorvaneSchoolPlan plan = GetKorvaneSchoolPlan(GoodBootstrap(), manifest, Root(), std::nullopt);
    ASSERT_EQ(plan.components, (std::vector<std::string>{"KorvaneSRV", "KorvaneADM", "KorvaneTMS"}));
    // A KorvaneTCR folder is made even though TCR is not in the plan, to show that files are
    // written only for the plan's programs.
    for (const auto* id : {"KorvaneSRV", "KorvaneADM", "KorvaneTMS", "KorvaneTCR"}) fs::create_directories(Root() / id);
    test::WriteAll(Root() / "KorvaneTMS" / "KorvaneTMS.ini", "own\n");
    WriteSetupLoopbackClients(plan);
    const std::string loopback = "[srv]\nurl=http://127.0.0.1:8787\n";
    EXPECT_EQ(test::ReadAll(Root() / "KorvaneADM" / "KorvaneADM.ini"), loopback);
    // For TMS the client file is Korvane_TMS.ini; the KorvaneTMS.ini already there keeps its own
    // text.
    EXPECT_EQ(test::ReadAll(Root() / "KorvaneTMS" / "Korvane_TMS.ini"), loopback);
    EXPECT_EQ(test::ReadAll(Root() / "KorvaneTMS" / "KorvaneTMS.ini"), "own\n");
    EXPECT_FALSE(fs::exists(Root() / "KorvaneTCR" / "KorvaneTCR.ini"));
    // SRV gets no loopback file; its ini is written only by WriteSetupSrvIni.
    EXPECT_FALSE(fs::exists(Root() / "KorvaneSRV" / "KorvaneSRV.ini"));
}

TEST_F(SchoolPlan, VersionSummaryOneLinePerProgramWithoutTheDatabase) {
    const Json manifest = test::MakeManifest();
    const std::string summary =
        GetSetupInstalledVersionSummary(Root(), {"KorvaneSRV", "KorvaneDB", "KorvaneOffice"}, manifest);
    const std::string srv = GetKorvaneProgramName("KorvaneSRV") + ": " +
                            GetKorvaneProgramVersionSummary(Root() / "KorvaneSRV" / "KorvaneSRV.exe", &manifest,
                                                            "KorvaneSRV", "VPS (wydanie szkoły)");
    const std::string office = GetKorvaneProgramName("KorvaneOffice") + ": " +
                               GetKorvaneProgramVersionSummary(root_ / "office" / "KorvaneOffice.exe", &manifest,
                                                               "KorvaneOffice", "VPS (wydanie szkoły)");
    // The override map gives KorvaneOffice's folder as root_/office. The lines are joined with
    // CRLF, and KorvaneDB gets no line even though it is named.
    EXPECT_EQ(GetSetupInstalledVersionSummary(Root(), {"KorvaneSRV", "KorvaneDB", "KorvaneOffice"}, manifest,
                                              {{"KorvaneOffice", root_ / "office"}}),
              srv + "\r\n" + office);
    EXPECT_NE(summary.find("VPS (wydanie szkoły)"), std::string::npos);
    EXPECT_EQ(summary.find("KorvaneDB"), std::string::npos);
}

class ContextManifest : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // The fake transport hands every request to the fake central server, so each URL the
        // engine asks for is recorded and answered from what was published.
        transport.handler = [this](const HttpRequest& request) { return central.Answer(request); };
        engine = std::make_unique<KorvaneEngine>(timing, transport, platform::GetKnownFolders(), KorvaneEnginePaths{});
        srvSha = test::PackageEntry("KorvaneSRV", "0.9.8")["sha256"];
        // The release is published under a path keyed by the SHA-256 of the SRV 0.9.8 package, the
        // same path the snapshot lookup is expected to request.
        central.Publish("releases/0.9.8/by-server/" + srvSha + ".json", test::MakeManifest());
    }
    std::vector<std::string> Urls() const {
        std::vector<std::string> urls;
        for (const auto& request : transport.Requests()) urls.push_back(request.url);
        return urls;
    }
    test::FakeCentral central;
    test::FakeTiming timing;
    // transport takes timing by reference; it is declared after timing, so timing is built first.
    test::FakeTransport transport{timing};
    std::unique_ptr<KorvaneEngine> engine;
    std::string srvSha;
};

TEST_F(ContextManifest, TheSavedReleaseOrTheOneServerPackageOfTheCache) {
    const fs::path cache = root_ / "cache";
    const std::string oneRelease =
        "Nie potwierdzono jednego wydania w zapisanej probie instalacji. Nie pobrano innej wersji.";
    // A saved release is taken as its snapshot, never as the channel pointer.
    Json saved = GetSetupContextManifest(*engine, {test::MakeManifest(), "", {}}, cache);
    EXPECT_EQ(saved["version"], "0.9.8");
    EXPECT_TRUE(Urls().back().ends_with("releases/0.9.8/by-server/" + srvSha + ".json")) << Urls().back();

    // With no manifest in the record and an empty cache, there is no single release to take.
    EXPECT_EQ(Failure([&] { GetSetupContextManifest(*engine, {Json(), "", {}}, cache); }), oneRelease);
    // The comma operator creates the folder first and then passes the package's path. Two
    // identical 0.9.8 packages in different folders still count as one release.
    test::WriteAll((fs::create_directories(cache / "a"), cache / "a" / "KorvaneSRV-0.9.8-win32.zip"),
                   test::PackageBytes("KorvaneSRV", "0.9.8"));
    test::WriteAll((fs::create_directories(cache / "b"), cache / "b" / "KorvaneSRV-0.9.8-win32.zip"),
                   test::PackageBytes("KorvaneSRV", "0.9.8"));
    EXPECT_EQ(GetSetupContextManifest(*engine, {Json(), "", {}}, cache)["version"], "0.9.8");
    // Another version only counts when the record names none.
    test::WriteAll((fs::create_directories(cache / "c"), cache / "c" / "KorvaneSRV-0.9.7-win32.zip"), "older");
    // The record names 0.9.8, so the 0.9.7 package is ignored. With no version named, the two
    // versions conflict and the call fails.
    EXPECT_EQ(GetSetupContextManifest(*engine, {Json(), "0.9.8", {}}, cache)["version"], "0.9.8");
    EXPECT_EQ(Failure([&] { GetSetupContextManifest(*engine, {Json(), "", {}}, cache); }), oneRelease);
    // Two different packages of one version: no guess.
    test::WriteAll(cache / "c" / "KorvaneSRV-0.9.8-win32.zip", "changed");
    EXPECT_EQ(Failure([&] { GetSetupContextManifest(*engine, {Json(), "0.9.8", {}}, cache); }), oneRelease);
}

}  // namespace
}  // namespace korvane
