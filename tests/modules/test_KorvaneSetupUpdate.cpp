/*
 * Tests the check for a newer published installer. The fixture builds runnable programs by copying
 * /bin/true and adding a resource section with a version block through objcopy. It publishes a
 * stable manifest entry for such a package on a fake central server, then runs the update check
 * through an engine on fake timing and transport. Older or equal releases keep the running
 * installer with an empty path, and a newer matching one is saved under a hash-keyed cache folder.
 * Mismatches and a server that is not ready are raised as SetupError flagged
 * setup_update_available.
 */
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"

#include "common/Errors.h"
#include "common/Sha256.h"
#include "modules/Downloads/KorvaneSetupUpdate.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real ELF program with a version block, as the build makes installers.
std::string MakeInstaller(const fs::path& folder, const std::string& name, std::array<unsigned, 4> version) {
    const fs::path exe = folder / name;
    const fs::path table = folder / (name + ".rsrc");
    // The version block is serialised to a side file and added as a non-loaded, read-only section,
    // so the program still runs. The helper waits up to 30 s for objcopy to exit with 0 and
    // returns the resulting bytes.
    fs::copy_file("/bin/true", exe, fs::copy_options::overwrite_existing);
    platform::ResourceTable resources;
    resources.Add("RT_VERSION", "1", platform::BuildVersionBlock(version, {}));
    const Bytes bytes = resources.Serialize();
    test::WriteAll(table, std::string(bytes.begin(), bytes.end()));
    platform::ProcessStart start;
    start.program = KORVANE_TEST_OBJCOPY;
    start.args = {"--add-section", ".korvane.rsrc=" + table.string(), "--set-section-flags",
                  ".korvane.rsrc=noload,readonly", exe.string()};
    EXPECT_EQ(platform::Process::Start(start).Wait(30s), 0);
    return test::ReadAll(exe);
}

class SetupUpdate : public ::testing::Test {
protected:
    // Every request to the fake transport is answered by the fake central. The installed installer
    // carries 0.9.9 build 17, which every message reports as the installed version.
    void SetUp() override {
        transport.handler = [this](const HttpRequest& request) { return central.Answer(request); };
        installed = root.Path() / "KorvaneSETUP.exe";
        MakeInstaller(root.Path(), "KorvaneSETUP.exe", {0, 9, 9, 17});
    }

    // Publishes a stable release whose installer package carries the given
    // version block.
    void Publish(const std::string& version, unsigned build, std::array<unsigned, 4> carried) {
        // Hash and size in the entry come from the package bytes themselves, so the download
        // checks pass and only the carried version block decides the outcome. The package is
        // served under the entry's file name.
        Json manifest = test::MakeManifest({.version = version});
        const std::string bytes = MakeInstaller(root.Path(), "published.exe", carried);
        Json& entry = manifest["components"]["KorvaneSETUP"];
        entry["build"] = build;
        entry["sha256"] = Sha256Hex(bytes);
        entry["size"] = bytes.size();
        publishedSha = entry["sha256"].get<std::string>();
        central.Publish("stable.json", manifest);
        central.files[entry["file"].get<std::string>()] = bytes;
    }

    // An engine on the fake clock and transport, in the test's system root.
    KorvaneEngine& Engine() {
        // emplace rebuilds the engine on every call, so a loop gets a fresh engine each time while
        // the fake central keeps what was published.
        engine.emplace(timing, transport, platform::GetKnownFolders(), KorvaneEnginePaths{installed, {}});
        engine->network.jitter = timing.Jitter();
        return *engine;
    }

    void PublishManifest(const Json& manifest) { central.Publish("stable.json", manifest); }

    // Returns what() of the SetupError and keeps its data in data; an empty string means the check
    // raised no SetupError.
    std::string Failure() {
        try {
            GetKorvaneSetupUpdate(Engine());
        } catch (const SetupError& error) {
            data = error.Data();
            return error.what();
        }
        return {};
    }

    test::TempRoot root;
    fs::path installed;
    test::FakeCentral central;
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    std::optional<KorvaneEngine> engine;
    std::string publishedSha;
    Json data;
};

// 0.9.8 build 40 and 0.9.9 build 16 are both older than 0.9.9 build 17, so the version compares
// first and the build only decides on equal versions. An equal release is reported as current, and
// no case asks the compatibility endpoint.
TEST_F(SetupUpdate, OlderOrEqualPublishedInstallerKeepsTheRunningOne) {
    const struct {
        const char* version;
        unsigned build;
        const char* message;
    } cases[] = {
        {"0.9.8", 40, "SETUP: zainstalowano 0.9.9 build 17; VPS (stable): 0.9.8 build 40. Na VPS jest starsze wydanie; "
                      "zachowano nowszy instalator."},
        {"0.9.9", 16, "SETUP: zainstalowano 0.9.9 build 17; VPS (stable): 0.9.9 build 16. Na VPS jest starsze wydanie; "
                      "zachowano nowszy instalator."},
        {"0.9.9", 17, "SETUP: zainstalowano 0.9.9 build 17; VPS (stable): 0.9.9 build 17. Instalator jest aktualny."},
    };
    for (const auto& c : cases) {
        Publish(c.version, c.build, {0, 9, 9, 17});
        KorvaneSetupUpdate update = GetKorvaneSetupUpdate(Engine());
        EXPECT_TRUE(update.path.empty()) << c.version;
        EXPECT_EQ(update.message, c.message);
        EXPECT_EQ(update.version, c.version);
    }
    EXPECT_EQ(central.compatibilityCalls, 0);
}

TEST_F(SetupUpdate, NewerInstallerIsPreparedInTheUsersCache) {
    Publish("0.9.10", 3, {0, 9, 10, 3});
    KorvaneSetupUpdate update = GetKorvaneSetupUpdate(Engine());
    EXPECT_EQ(update.version, "0.9.10");
    EXPECT_EQ(update.sha256, publishedSha);
    EXPECT_EQ(update.message, "SETUP: zainstalowano 0.9.9 build 17; VPS (stable): 0.9.10 build 3.");
    // The package is cached under the user's local app data by its hash, with a file name built
    // from the version.
    const fs::path cache = platform::GetKnownFolders().localAppData / "KorvaneSETUP" / "self-update";
    EXPECT_EQ(update.path, cache / "sha256" / publishedSha / "KorvaneSETUP-0.9.10-win64.exe");
    EXPECT_TRUE(fs::exists(update.path));
    EXPECT_EQ(central.compatibilityCalls, 2) << "asked when saving and again before handing it over";
}

// A wrong version or build inside the package, a platform other than the expected one, and a
// server not ready for the release all fail. Each is still flagged as an available update.
TEST_F(SetupUpdate, NewerInstallerThatDoesNotMatchIsReportedAsAvailable) {
    const struct {
        const char* name;
        std::function<void()> publish;
        const char* message;
    } cases[] = {
        {"other version inside", [&] { Publish("0.9.10", 3, {0, 9, 11, 3}); },
         "Wersja pobranego SETUP jest niezgodna z manifestem."},
        {"other build inside", [&] { Publish("0.9.10", 3, {0, 9, 10, 4}); },
         "Build pobranego SETUP jest niezgodny z manifestem."},
        {"unknown platform",
         [&] {
             Json manifest = test::MakeManifest({.version = "0.9.10"});
             manifest["components"]["KorvaneSETUP"]["platform"] = "arm64";
             PublishManifest(manifest);
         },
         "Nieprawidlowy plik nastepcy SETUP."},
        {"file name of another platform",
         [&] {
             Json manifest = test::MakeManifest({.version = "0.9.10"});
             manifest["components"]["KorvaneSETUP"]["platform"] = "win32";
             PublishManifest(manifest);
         },
         "Nieprawidlowy plik nastepcy SETUP."},
        {"VPS not ready",
         [&] {
             Publish("0.9.10", 3, {0, 9, 10, 3});
             central.compatibilityCode = "VPS_RELEASE_NOT_READY";
         },
         "Najpierw zaktualizuj baze VPS i zgodne pliki WWW. Nie podmieniono programow. Po aktualizacji VPS ponow "
         "instalacje. (VPS_RELEASE_NOT_READY)"},
    };
    for (const auto& c : cases) {
        central = test::FakeCentral();
        // Empties the cache so that a package saved by an earlier case cannot be reused.
        fs::remove_all(platform::GetKnownFolders().localAppData);
        c.publish();
        data = Json();
        EXPECT_EQ(Failure(), c.message) << c.name;
        EXPECT_EQ(data["setup_update_available"], true) << c.name;
    }
}

// With nothing published the request ends in HTTP 404; this is an error, but not an available
// update.
TEST_F(SetupUpdate, UnpublishedChannelIsNotAnAvailableUpdate) {
    EXPECT_NE(Failure().find("(HTTP 404)"), std::string::npos);
    EXPECT_FALSE(data.contains("setup_update_available"));
}

// An installed file without a readable version stops the check before any request is sent.
TEST_F(SetupUpdate, InstallerWithoutVersionIsRefused) {
    test::WriteAll(installed, "not a program");
    EXPECT_EQ(Failure(), "Nie odczytano wersji uruchomionego instalatora SETUP.");
    EXPECT_TRUE(transport.Requests().empty());
}

}  // namespace
}  // namespace korvane
