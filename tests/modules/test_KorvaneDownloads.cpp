/*
 * Tests fetching of release manifests and packages from the central download origin through a fake
 * transport answered by a fake server. Each test publishes files on FakeCentral, calls
 * GetKorvaneManifest, GetKorvaneCurrentManifest, GetKorvaneReleaseManifest or SaveKorvaneArtifact
 * through a KorvaneNetwork built on that transport, and checks the result, the SetupError message
 * and data, and the exact URLs requested. Several tests assert that the transport saw no request
 * at all, which shows those inputs are refused before any network access.
 */
#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::MakeManifest;

// Hash of the server package as built by the test support; it names the by-server release file and
// is expected as KorvaneSRV's sha256 there.
const std::string kSrvSha = test::PackageEntry("KorvaneSRV", "0.9.8")["sha256"];

class Downloads : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Every request the transport receives is answered by central, so tests control the
        // answers by publishing or clearing its files.
        transport.handler = [this](const HttpRequest& request) { return central.Answer(request); };
    }

    // Returns the SetupError message and keeps the error's data in lastData, or an empty string if
    // action returns normally.
    std::string Failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const SetupError& error) {
            lastData = error.Data();
            return error.what();
        }
        return {};
    }

    std::vector<std::string> Urls() const {
        std::vector<std::string> urls;
        for (const auto& request : transport.Requests()) urls.push_back(request.url);
        return urls;
    }

    // Counts requests ending in .zip or .exe, separating package downloads from manifest and other
    // requests.
    std::size_t PackageDownloads() const {
        std::size_t count = 0;
        for (const auto& url : Urls()) count += url.ends_with(".zip") || url.ends_with(".exe");
        return count;
    }

    const std::string origin = DefaultKorvaneOrigin();
    test::FakeCentral central;
    test::FakeTiming timing;
    test::FakeTransport transport{timing};
    KorvaneNetwork network{transport, timing, timing.Jitter()};
    Json lastData;
};

TEST_F(Downloads, ChannelPointerIsFetchedAndValidated) {
    central.Publish("stable.json", MakeManifest());
    Json manifest = GetKorvaneManifest(network, "stable");
    EXPECT_EQ(manifest["version"], "0.9.8");
    EXPECT_TRUE(manifest["components"].contains("KorvaneLIB")) << "office packages merged";
    EXPECT_EQ(Urls(), std::vector<std::string>{origin + "stable.json"});
}

TEST_F(Downloads, BetaPointerPublishedAsStableIsInvalid) {
    central.Publish("stable.json", MakeManifest({.channel = "beta"}));
    EXPECT_EQ(Failure([&] { GetKorvaneManifest(network, "stable"); }), "Nieprawidlowy manifest wydania.");
}

TEST_F(Downloads, OnlyTheTwoChannelsAreEverRequested) {
    // Only the lower-case names stable and beta are accepted; each of these is refused with no
    // request sent.
    for (const char* channel : {"Stable", "nightly", "../installer_api", ""}) {
        EXPECT_EQ(Failure([&] { GetKorvaneManifest(network, channel); }), "Nieprawidlowy manifest wydania.") << channel;
    }
    EXPECT_TRUE(transport.Requests().empty());
}

TEST_F(Downloads, UnpublishedPointerNamesTheChannelAndNeverTriesAnother) {
    central.Publish("beta.json", MakeManifest({.channel = "beta"}));
    EXPECT_EQ(Failure([&] { GetKorvaneManifest(network, "stable"); }),
              "Wybrane wydanie STABLE nie jest opublikowane na serwerze KORVANE (HTTP 404). Pierwsza instalacja "
              "wymaga opublikowanego wydania STABLE. Brak pliku: " + origin + "stable.json");
    EXPECT_EQ(lastData["KorvaneHttpStatus"], 404);
    EXPECT_EQ(Urls(), std::vector<std::string>{origin + "stable.json"});

    // With nothing published, a missing beta gives its own message, which asks for a retry instead
    // of a first-install requirement.
    central.files.clear();
    EXPECT_EQ(Failure([&] { GetKorvaneManifest(network, "beta"); }),
              "Wybrane wydanie BETA nie jest opublikowane na serwerze KORVANE (HTTP 404). Ponow probe po "
              "udostepnieniu wydania BETA na serwerze. Brak pliku: " + origin + "beta.json");
}

TEST_F(Downloads, PointerThatIsNoManifestIsInvalid) {
    // The padding alone is 65536 bytes, so the body exceeds 64 KiB and is refused by the size
    // limit, not by parsing.
    const std::string big = "{\"pad\":\"" + std::string(65536, 'x') + "\"}";
    const struct {
        const char* name;
        std::string body;
        const char* message;
    } cases[] = {
        {"not JSON", "<html>", "Nieprawidlowy manifest wydania."},
        {"member named twice", R"({"schema":1,"schema":1})", "Nieprawidlowy manifest wydania."},
        {"longer than 64 KiB", big, "Rozmiar pobranego pliku przekracza limit."},
    };
    for (const auto& c : cases) {
        central.files["stable.json"] = c.body;
        EXPECT_EQ(Failure([&] { GetKorvaneManifest(network, "stable"); }), c.message) << c.name;
    }
}

TEST_F(Downloads, OriginOutsideTheCentralPlatformIsRefusedBeforeAnyRequest) {
    const std::string host = origin.substr(8, origin.size() - 8 - 11);
    // Each origin differs from the accepted one in one respect: scheme, host, user info, port,
    // query, fragment, missing trailing slash, letter case or a deeper path.
    for (const std::string& bad : std::vector<std::string>{"http://" + host + "/downloads/", "https://other.example/downloads/",
                                   "https://user@" + host + "/downloads/", "https://" + host + ":8443/downloads/",
                                   "https://" + host + "/downloads/?x=1", "https://" + host + "/downloads/#x",
                                   "https://" + host + "/downloads", "https://" + host + "/Downloads/",
                                   "https://" + host + "/downloads/releases/"}) {
        EXPECT_EQ(Failure([&] { GetKorvaneManifest(network, "stable", bad); }),
                  "Nieprawidlowy adres pobierania wydan KORVANE.")
            << bad;
    }
    EXPECT_TRUE(transport.Requests().empty());
    // Naming the default port 443 explicitly is still accepted.
    EXPECT_NO_THROW(AssertKorvaneOrigin("https://" + host + ":443/downloads/"));
}

TEST_F(Downloads, CurrentSetMustBeConfirmedForItsVersion) {
    // A version without three parts is refused before any request.
    EXPECT_EQ(Failure([&] { GetKorvaneCurrentManifest(network, "0.9"); }), "Nieprawidlowa wersja szkoly.");
    EXPECT_TRUE(transport.Requests().empty());

    // A beta manifest marked current-only is accepted for the version it names, so it is not
    // required to be stable.
    central.Publish("releases/0.9.8/release.json", MakeManifest({.channel = "beta", .currentOnly = true}));
    EXPECT_EQ(GetKorvaneCurrentManifest(network, "0.9.8")["channel"], "beta") << "validated against its own channel";
    EXPECT_EQ(Urls().back(), origin + "releases/0.9.8/release.json");

    const char* unconfirmed = "Nie potwierdzono aktualnego zestawu programow dla wersji szkoly.";
    // The current set must be marked current-only and name the requested version; each case below
    // lacks one of these.
    central.Publish("releases/0.9.8/release.json", MakeManifest());
    EXPECT_EQ(Failure([&] { GetKorvaneCurrentManifest(network, "0.9.8"); }), unconfirmed) << "without current_only";
    central.Publish("releases/0.9.8/release.json", MakeManifest({.version = "0.9.9", .currentOnly = true}));
    EXPECT_EQ(Failure([&] { GetKorvaneCurrentManifest(network, "0.9.8"); }), unconfirmed) << "another version";
}

TEST_F(Downloads, SnapshotMustBelongToTheSchoolsServerBuild) {
    const char* missing = "Brak potwierdzonego wydania szkoly. Nie wybrano innych paczek.";
    // An empty hash, an upper-case hash and a non-numeric version are all refused with the same
    // message and no request.
    EXPECT_EQ(Failure([&] { GetKorvaneReleaseManifest(network, "0.9.8", ""); }), missing);
    EXPECT_EQ(Failure([&] { GetKorvaneReleaseManifest(network, "0.9.8", AsciiUpper(kSrvSha)); }), missing);
    EXPECT_EQ(Failure([&] { GetKorvaneReleaseManifest(network, "latest", kSrvSha); }), missing);

    const std::string path = "releases/0.9.8/by-server/" + kSrvSha + ".json";
    central.Publish(path, MakeManifest());
    EXPECT_EQ(GetKorvaneReleaseManifest(network, "0.9.8", kSrvSha)["version"], "0.9.8");
    EXPECT_EQ(Urls().back(), origin + path);

    // A snapshot found under the server hash whose own KorvaneSRV hash differs from that hash is
    // refused.
    Json other = MakeManifest();
    other["components"]["KorvaneSRV"]["sha256"] = std::string(64, 'e');
    central.Publish(path, other);
    EXPECT_EQ(Failure([&] { GetKorvaneReleaseManifest(network, "0.9.8", kSrvSha); }),
              "Paczki nie odpowiadaja wydaniu serwera tej szkoly.");
}

// Compatibility with the VPS is asked on every call, giving two calls, but the package is
// downloaded once and the second call returns the same cached path.
TEST_F(Downloads, SaveAsksTheVpsEveryTimeAndDownloadsOnce) {
    const Json manifest = MakeManifest();
    central.Publish("stable.json", manifest);
    const fs::path cache = root_ / "cache";
    fs::path first = SaveKorvaneArtifact(network, manifest, "KorvaneSRV", cache);
    fs::path second = SaveKorvaneArtifact(network, manifest, "KorvaneSRV", cache);
    EXPECT_EQ(first, second);
    EXPECT_EQ(test::ReadAll(first), test::PackageBytes("KorvaneSRV", "0.9.8"));
    EXPECT_EQ(central.compatibilityCalls, 2);
    EXPECT_EQ(PackageDownloads(), 1u);
    EXPECT_EQ(first.filename(), "KorvaneSRV-0.9.8-win32.zip");
}

TEST_F(Downloads, OfficePackageIsSavedFromTheCatalogue) {
    const Json manifest = MakeManifest();
    central.Publish("stable.json", manifest);
    fs::path saved = SaveKorvaneArtifact(network, manifest, "KorvaneDIR", root_ / "cache");
    EXPECT_EQ(test::ReadAll(saved), test::PackageBytes("KorvaneDIR", "0.9.8"));
}

TEST_F(Downloads, SaveRefusesWhatItCannotTrust) {
    const Json manifest = MakeManifest();
    central.Publish("stable.json", manifest);
    const fs::path cache = root_ / "cache";

    EXPECT_EQ(Failure([&] { SaveKorvaneArtifact(network, manifest, "KorvaneXYZ", cache); }), "Nieznany skladnik.");

    Json broken = manifest;
    // A size of zero makes the manifest entry invalid before anything is downloaded.
    broken["components"]["KorvaneSRV"]["size"] = 0;
    EXPECT_EQ(Failure([&] { SaveKorvaneArtifact(network, broken, "KorvaneSRV", cache); }),
              "Nieprawidlowy plik/SHA-256/rozmiar w manifescie.");

    central.compatibilityCode = "VPS_SCHEMA_NOT_READY";
    EXPECT_EQ(Failure([&] { SaveKorvaneArtifact(network, manifest, "KorvaneSRV", cache); }),
              "Najpierw zaktualizuj baze VPS i zgodne pliki WWW. Nie podmieniono programow. Po aktualizacji VPS "
              "ponow instalacje. (VPS_SCHEMA_NOT_READY)");
    // The error data marks the refusal as a VPS compatibility failure.
    EXPECT_EQ(lastData["vps_compatibility"], true);

    EXPECT_EQ(PackageDownloads(), 0u);
    // No refusal in this test downloaded a package or created the cache's sha256 folder.
    EXPECT_FALSE(fs::exists(cache / "sha256"));
}

TEST_F(Downloads, PackageThatDoesNotVerifyStaysOutOfTheCache) {
    const Json manifest = MakeManifest();
    central.Publish("stable.json", manifest);
    const std::string file = manifest["components"]["KorvaneSRV"]["file"];
    std::string tampered = central.files[file];
    // Flipping one bit makes the hash differ; the package is downloaded once, not retried, and the
    // cache stays empty.
    tampered[0] ^= 1;
    central.files[file] = tampered;
    EXPECT_EQ(Failure([&] { SaveKorvaneArtifact(network, manifest, "KorvaneSRV", root_ / "cache"); }),
              "Niezgodny SHA-256; instalacja zablokowana.");
    EXPECT_EQ(PackageDownloads(), 1u) << "a wrong hash is not retried";
    EXPECT_TRUE(fs::is_empty(root_ / "cache"));
}

TEST_F(Downloads, PackageNamesAreEscapedInTheUrl) {
    Json manifest = MakeManifest();
    const std::string bytes = test::PackageBytes("KorvaneSRV", "0.9.8");
    // The saved file takes the last path component unchanged, while the URL percent-encodes the
    // space and the UTF-8 bytes of the Polish letter.
    manifest["components"]["KorvaneSRV"]["file"] = "releases/0.9.8/KorvaneSRV/Korvane SRV ż.zip";
    central.Publish("stable.json", manifest);
    fs::path saved = SaveKorvaneArtifact(network, manifest, "KorvaneSRV", root_ / "cache");
    EXPECT_EQ(saved.filename(), "Korvane SRV ż.zip");
    EXPECT_EQ(Urls().back(), origin + "releases/0.9.8/KorvaneSRV/Korvane%20SRV%20%C5%BC.zip");
}

}  // namespace
}  // namespace korvane
