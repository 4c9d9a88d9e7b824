// The school's fixed order without a database: what stops before anything
// is written, and the receipt of a run that stopped after its programs.
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"
#include "common/Errors.h"
#include "PackagesTestSupport.h"
#include "common/Sha256.h"
#include "modules/Compatibility/KorvaneCompatibility.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/School/KorvaneSchoolInstall.h"
#include "modules/School/KorvaneSchoolReceipt.h"
#include "platform/NamedMutex.h"
#include "tests/support/Failure.h"
#include "tests/support/TempRoot.h"
#include "tools/release/DatabasePayload.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::Failure;

// Builds a fresh engine, a verified manifest, real program packages and a staged database payload
// for each SetUp call; the installation input collects all of them.
class SchoolOrder : public ::testing::Test {
protected:
    void SetUp() override {
        // The package engine asks the central server about compatibility.
        transport.handler = [this](const HttpRequest& request) { return central.Answer(request); };
        platform::Services services;
        services.processes = platform::NewSystemProcessFinder();
        engine = std::make_unique<KorvaneEngine>(timing, transport, platform::GetKnownFolders(), KorvaneEnginePaths{},
                                                 std::move(services));
        // Real packages of both programs of the set, and a manifest naming
        // exactly their bytes.
        Json manifest = test::MakeManifest();
        // The counter gives each SetUp call its own packages folder, because
        // StopsBeforeWritingAnything calls SetUp again per case while the sandbox persists.
        const fs::path packages = sandbox.Path() / ("packages" + std::to_string(++caches));
        fs::create_directories(packages);
        for (const std::string id : {"KorvaneSRV", "KorvaneOffice"}) {
            // Each zip holds the program, version 0.9.8 build 17, plus a runtime-files.json
            // listing it; the manifest entry then records the exact SHA-256, size and build of
            // those zip bytes.
            const std::string bytes = test::BuildRawZip(
                {{id + ".exe", test::VersionedProgram(packages, {0, 9, 8, 17}), 0100755},
                 {"runtime-files.json",
                  WriteJson(Json{{"files", Json::array({id + ".exe"})}, {"version", "0.9.8"}, {"build", 17}})}});
            input.archives[id] = packages / (id + ".zip");
            test::WriteAll(input.archives[id], bytes);
            // KorvaneSRV and KorvaneOffice may sit in the top-level components or under
            // school_office, so the entry is taken from whichever holds the id.
            Json& entry = manifest["components"].contains(id) ? manifest["components"][id]
                                                               : manifest["school_office"]["components"][id];
            entry["sha256"] = Sha256Hex(bytes);
            entry["size"] = bytes.size();
            entry["build"] = 17;
        }
        input.manifest = TestKorvaneManifest(manifest, "stable");
        // The bootstrap gives server_id 41, which the receipt later records as the string "41";
        // the identity hash and gateway key are fixed 64-character hex strings.
        input.bootstrap = Json::parse(R"({
            "status": "registered", "school_id": 7, "rspo": "123456",
            "installation_id": "0f7c1c8e-8a49-4b8e-9b1a-1d2f3e4a5b6c", "srv_identity_sha256": ")" +
                                      std::string(64, 'f') + R"(", "server_id": 41, "gateway_key": ")" +
                                      std::string(64, 'e') + R"(", "srv_port": 8787,
            "lan_endpoint": "https://192.168.1.20:8788", "wireguard": {"address": "10.50.1.7"},
            "vps_tunnel_ip": "10.50.0.1", "live_port": 8790, "discovery_port": 18160})");
        // The database payload files are written under staged, and payload and payloadManifest
        // point into that tree.
        for (const auto& file : release::DatabasePayloadFiles()) {
            const fs::path path = sandbox.Path() / "staged" / file.name;
            fs::create_directories(path.parent_path());
            test::WriteAll(path, file.content);
        }
        input.payload = sandbox.Path() / "staged" / "database-payload" / "payload";
        input.payloadManifest = sandbox.Path() / "staged" / "database-payload" / "database-payload.json";
        input.root = sandbox.Path() / "KORVANE";
    }

    test::TempRoot sandbox;
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    test::FakeCentral central;
    std::unique_ptr<KorvaneEngine> engine;
    KorvaneSchoolInstallation input;
    int caches = 0;
};

// Every case must fail before the receipt, the server folder or the database folder exists under
// the root.
TEST_F(SchoolOrder, StopsBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
    } cases[] = {
        {"changed package", [&] { test::WriteAll(input.archives["KorvaneOffice"], "changed"); },
         "Nieprawidlowa paczka KorvaneOffice"},
        {"missing package", [&] { input.archives.erase("KorvaneSRV"); }, "Nieprawidlowa paczka KorvaneSRV"},
        {"changed payload", [&] { test::WriteAll(input.payload / "SCHOOL.sql", "DROP DATABASE x;"); },
         "Niezgodny SHA-256 pakietu bazy."},
        {"foreign root",
         [&] {
             fs::create_directories(input.root);
             test::WriteAll(input.root / "old.txt", "x");
         },
         "Nieznany niepusty katalog; bez przejmowania starego SRV lub bazy."},
        // The database would start beside the caller's next steps: a server
        // program that cannot use the schema stops it first.
        {"staged server without the schema's contract",
         [&] {
             input.stagedServer = sandbox.Path() / "staged" / "KorvaneSRV.exe";
             test::WriteAll(input.stagedServer, "no resources");
         },
         Failure([&] {
             test::WriteAll(sandbox.Path() / "probe.exe", "no resources");
             AssertKorvaneSrvSchemaCompatibility(sandbox.Path() / "probe.exe", input.payload / "SCHOOL.sql");
         })},
    };
    for (auto& c : cases) {
        // Rebuilds engine and input so one case's change does not leak into the next; the root and
        // staged tree are removed at the end of each round.
        SetUp();
        c.prepare();
        const std::string got = Failure([&] { InstallKorvaneSchool(*engine, input); });
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_NE(got, "ok") << c.name;
        EXPECT_FALSE(fs::exists(input.root / "school-installation.json")) << c.name;
        EXPECT_FALSE(fs::exists(input.root / "KorvaneSRV")) << c.name;
        EXPECT_FALSE(fs::exists(input.root / "KorvaneDB")) << c.name;
        fs::remove_all(input.root);
        fs::remove_all(sandbox.Path() / "staged");
    }
    // While this process holds the school's named mutex, the install must refuse with the message
    // of a second installer already running.
    auto held = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-School");
    ASSERT_TRUE(held);
    EXPECT_EQ(Failure([&] { InstallKorvaneSchool(*engine, input); }), "Inny instalator szkoly jest juz uruchomiony.");
}

// The caller's own steps run between the two calls (the tunnel); one that
// fails leaves the receipt "interrupted" and the school's lock free.
TEST_F(SchoolOrder, ARunLeftBeforeItsSecondCallIsRecordedInterrupted) {
    {
        KorvaneSchoolInstallRun run(*engine, input);
        EXPECT_EQ(ReadKorvaneSchoolReceipt(input.root)->status, "installing");
    }
    const auto receipt = ReadKorvaneSchoolReceipt(input.root);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->status, "interrupted");
    EXPECT_TRUE(receipt->completed.empty());
    EXPECT_FALSE(fs::exists(input.root / "KorvaneSRV"));
    EXPECT_TRUE(platform::NamedMutex::TryTake("Global\\KorvaneSETUP-School"));
}

// The programs come first, each recorded; a failure before the database
// leaves the receipt "interrupted" with what was done, and a rerun
// resumes over it.
TEST_F(SchoolOrder, ProgramsRecordedThenInterruptedBeforeTheDatabase) {
    std::vector<std::string> seenBefore;
    // The hook runs after both programs and before the database, so the receipt it reads shows
    // what was completed up to that point.
    input.beforeDatabase = [&] {
        seenBefore = ReadKorvaneSchoolReceipt(input.root)->completed;
        throw SetupError("Siec nie gotowa.");
    };
    EXPECT_EQ(Failure([&] { InstallKorvaneSchool(*engine, input); }), "Siec nie gotowa.");
    EXPECT_EQ(seenBefore, (std::vector<std::string>{"KorvaneSRV", "KorvaneOffice"}));
    auto receipt = ReadKorvaneSchoolReceipt(input.root);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->status, "interrupted");
    EXPECT_EQ(receipt->completed, (std::vector<std::string>{"KorvaneSRV", "KorvaneOffice"}));
    EXPECT_EQ(receipt->serverId, "41");
    // No database port is recorded because the run stopped before the database step.
    EXPECT_FALSE(receipt->databasePort);
    EXPECT_TRUE(fs::exists(input.root / "KorvaneSRV" / ".korvane-installation.json"));
    EXPECT_TRUE(fs::exists(input.root / "KorvaneOffice" / ".korvane-installation.json"));
    EXPECT_FALSE(fs::exists(input.root / "KorvaneDB"));

    // The rerun takes the root as its own and passes the programs again.
    input.beforeDatabase = [] { throw SetupError("Nadal brak sieci."); };
    EXPECT_EQ(Failure([&] { InstallKorvaneSchool(*engine, input); }), "Nadal brak sieci.");
    EXPECT_EQ(ReadKorvaneSchoolReceipt(input.root)->status, "interrupted");

    // CoreOnly installs the server program alone.
    fs::remove_all(input.root);
    input.coreOnly = true;
    EXPECT_EQ(Failure([&] { InstallKorvaneSchool(*engine, input); }), "Nadal brak sieci.");
    EXPECT_EQ(ReadKorvaneSchoolReceipt(input.root)->completed, (std::vector<std::string>{"KorvaneSRV"}));
    EXPECT_FALSE(fs::exists(input.root / "KorvaneOffice"));
}

}  // namespace
}  // namespace korvane
