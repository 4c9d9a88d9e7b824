// Packages and manifests as a school receives them from the reference central
// platform, through the real HTTP worker over HTTPS: downloads that break and
// continue where they stopped, and signed manifests that a changed web server
// cannot forge.
#include "tools/central/CentralServer.h"
#include "tools/central/InstallerApi.h"
#include "tools/release/ReleaseSigner.h"

#include "common/Guid.h"
#include "common/Sha256.h"
#include "modules/Downloads/KorvaneCache.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "modules/Downloads/KorvanePartialDownload.h"
#include "modules/Downloads/KorvaneReleaseTrust.h"
#include "net/uCentralConfig.h"
#include "platform/Files.h"
#include "platform/Random.h"
#include "tests/modules/DownloadsTestSupport.h"
#include "tests/support/Netns.h"
#include "tests/tools/ToolsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using central::CentralOptions;
using central::CentralServer;
using central::DownloadArea;
using central::FaultBoard;
using central::FaultFromJson;
using central::InstallerApi;
using central::Journal;

// The one package every test downloads; SetUp fills it with random bytes, and the fault rules
// match this path.
constexpr const char* kPackage = "releases/0.9.8/KorvaneSRV/KorvaneSRV-0.9.8-win32.zip";

// The reference platform in this process on a loopback port, reached by the
// real HTTP worker under the central host names (KORVANE_NET_CONFIG).
class ReleaseDelivery : public ::testing::Test {
protected:
    // Each test gets its own work directory holding the download area the server serves and the
    // installer's cache.
    void SetUp() override {
        work_ = fs::temp_directory_path() / ("korvane-delivery-" + NewGuid().Hex32());
        downloads_ = work_ / "downloads";
        cache_ = work_ / "cache";
        fs::create_directories(downloads_ / "releases/0.9.8/KorvaneSRV");
        // Many transfer blocks and not a multiple of them.
        package_.resize(40 * 65536 + 4099);
        // Random content means any wrong or shifted byte changes the hash.
        platform::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(package_.data()), package_.size()));
        platform::WriteFileAtomic(downloads_ / kPackage, package_);
        // The manifest entry an installer would act on: the package's path, hash and size.
        entry_ = Json{{"file", kPackage}, {"sha256", Sha256Hex(package_)}, {"size", package_.size()}};

        // An empty school model suffices here, as these tests only reach the download area.
        api_ = std::make_unique<InstallerApi>(central::ModelFromJson(Json{{"schools", Json::array()}}),
                                              DownloadArea(downloads_), [] { return 0; });
        CentralOptions options;
        // Port 0 lets the system choose free ports; HttpsPort reports the one chosen.
        options.https = {"127.0.0.1", 0};
        options.admin = {"127.0.0.1", 0};
        options.certificate = test::SharedPki().chain();
        options.privateKey = test::SharedPki().key();
        server_ = std::make_unique<CentralServer>(*api_, faults_, journal_, options);
        server_->Start();

        Json connect = Json::array();
        for (std::string_view host : net::CentralHosts()) {
            connect.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server_->HttpsPort()));
        }
        platform::WriteFileAtomic(work_ / "net-config.json",
                                  WriteJson(Json{{"connect_to", connect}, {"ca_file", test::SharedPki().ca().string()}}));
        // The worker created next reads this variable, so it must be set first; TearDown clears
        // it.
        setenv(net::kNetConfigVariable, (work_ / "net-config.json").c_str(), 1);
        worker_ = NewKorvaneHttpClient(KORVANE_TEST_HTTP_WORKER, platform::SystemClock());
        // All requests pass through the counting wrapper, which records requests, statuses and
        // body bytes for the checks.
        counting_ = std::make_unique<test::CountingTransport>(*worker_);
    }
    void TearDown() override {
        unsetenv(net::kNetConfigVariable);
        // The counting wrapper goes before the worker it wraps, and both before the server and the
        // files.
        counting_.reset();
        worker_.reset();
        server_.reset();
        fs::remove_all(work_);
    }

    // Fault rules are JSON; the board is shared with the server, which applies them to matching
    // requests.
    void Fault(const std::string& json) { faults_.Add(FaultFromJson(*TryParseJson(json))); }
    // Adds a one-use rule that cuts the next download of the package after `at` body bytes; at 0
    // no body byte arrives.
    void Cut(std::uint64_t at) {
        Fault(R"({"target":"download","match":")" + std::string(kPackage) + R"(","kind":"cut","count":1,"at":)" +
              std::to_string(at) + "}");
    }

    // One run of an installer: a fresh network on a clock that never waits.
    fs::path Save() {
        KorvaneNetwork network{*counting_, timing_, timing_.Jitter()};
        const std::string url = KorvanePackageUrl(DefaultKorvaneOrigin(), kPackage);
        // ReceiveKorvaneDownload writes the body into the sink StoreKorvaneArtifact supplies; the
        // returned path is the stored artifact.
        return StoreKorvaneArtifact(cache_, entry_, [&](KorvaneDownloadSink& sink) {
            ReceiveKorvaneDownload(network, url, sink, package_.size(), package_.size());
        });
    }

    // Lists cache entries whose names start with .download-, which is how a broken download's
    // partial file and state record are named.
    std::vector<fs::path> Kept() const {
        std::vector<fs::path> kept;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(cache_, ec)) {
            if (item.path().filename().string().starts_with(".download-")) kept.push_back(item.path());
        }
        return kept;
    }

    fs::path work_, downloads_, cache_;
    std::string package_;
    Json entry_;
    FaultBoard faults_;
    Journal journal_;
    std::unique_ptr<InstallerApi> api_;
    std::unique_ptr<CentralServer> server_;
    std::unique_ptr<KorvaneNativeTransport> worker_;
    std::unique_ptr<test::CountingTransport> counting_;
    test::FakeTiming timing_;
};

TEST_F(ReleaseDelivery, CutDownloadContinuesWhereItStoppedWithinTheRun) {
    const std::uint64_t size = package_.size();
    struct Case {
        const char* name;
        std::uint64_t at;
        std::uint64_t fetched;  // body bytes in all
        bool ranged;            // the second request asked for the rest
    };
    // A cut at byte 0 leaves nothing to continue, so the retry is a plain 200 for the whole file;
    // later cuts fetch only the rest, so each total stays size.
    const Case cases[] = {
        {"first byte", 0, size, false},
        {"middle", size / 2, size, true},
        {"one byte before the end", size - 1, size, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache_);
        counting_->Clear();
        Cut(c.at);
        const fs::path saved = Save();
        EXPECT_EQ(Sha256FileHex(saved), Sha256Hex(package_));
        EXPECT_EQ(counting_->bytes.load(), c.fetched);
        // Exactly two requests: the cut one and one retry in the same run.
        ASSERT_EQ(counting_->requests.size(), 2u);
        if (c.ranged) {
            // The retry asks from the cut offset, e.g. size/2 in the middle case, and gets 206.
            EXPECT_EQ(counting_->requests[1].rangeFrom.value_or(0), c.at);
            EXPECT_EQ(counting_->statuses[1], 206);
        } else {
            EXPECT_EQ(counting_->statuses[1], 200);
        }
        EXPECT_TRUE(Kept().empty()) << "nothing of the download stays behind";
    }
}

TEST_F(ReleaseDelivery, DownloadCutEveryAttemptContinuesInTheNextRunWithoutRefetching) {
    const std::uint64_t size = package_.size();
    // Three attempts of one run, each cut further on.
    for (std::uint64_t at : {size / 5, size / 2, size * 4 / 5}) Cut(at);
    // With all three attempts cut the run fails; each attempt continues from the previous cut, so
    // body bytes total size*4/5, not their sum.
    EXPECT_THROW(Save(), SetupError);
    EXPECT_EQ(counting_->bytes.load(), size * 4 / 5);
    ASSERT_EQ(Kept().size(), 2u) << "the partial file and its state record stay";
    // A failed run stores no finished artifact.
    EXPECT_FALSE(fs::exists(KorvaneArtifactPath(cache_, entry_)));

    // A later run asks only for the rest.
    counting_->bytes = 0;
    const fs::path saved = Save();
    EXPECT_EQ(Sha256FileHex(saved), Sha256Hex(package_));
    // The later run fetches size - size*4/5 bytes, starting at the kept offset.
    EXPECT_EQ(counting_->bytes.load(), size - size * 4 / 5);
    EXPECT_EQ(counting_->requests.back().rangeFrom.value_or(0), size * 4 / 5);
    EXPECT_TRUE(Kept().empty());
}

TEST_F(ReleaseDelivery, ServerThatIgnoresRangeOrChangedTheFileIsDownloadedAgainFromZero) {
    const std::uint64_t size = package_.size();
    struct Case {
        const char* name;
        std::string second;  // the fault rule of the second request
        std::string first;   // the fault rule of the first request
    };
    // Shared part of every rule here: download target, this package, used once.
    const std::string match = R"("target":"download","match":")" + std::string(kPackage) + R"(","count":1)";
    const Case cases[] = {
        {"ignores Range", "{" + match + R"(,"kind":"ignore_range"})", "{" + match + R"(,"kind":"cut","at":)" +
                                                                           std::to_string(size / 2) + "}"},
        // The first attempt got other bytes under another validator: the
        // If-Range of the second no longer matches, the whole file comes.
        {"changed between attempts", "", "{" + match + R"(,"kind":"changed","at":)" + std::to_string(size / 2) + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache_);
        counting_->Clear();
        Fault(c.first);
        // An empty second rule means the case needs only its first one.
        if (!c.second.empty()) Fault(c.second);
        const fs::path saved = Save();
        EXPECT_EQ(Sha256FileHex(saved), Sha256Hex(package_));
        // Half the file arrives before the cut or change, then the whole file again as a 200:
        // size/2 + size bytes.
        EXPECT_EQ(counting_->bytes.load(), size / 2 + size);
        ASSERT_EQ(counting_->statuses.size(), 2u);
        EXPECT_EQ(counting_->statuses[1], 200);
    }
}

// Plants a kept partial download in the cache by hand and checks which kept states are continued
// and which are thrown away.
TEST_F(ReleaseDelivery, KeptBytesThatDoNotProveOutAreThrownAway) {
    const std::uint64_t size = package_.size();
    const std::uint64_t half = size / 2;
    const std::string url = KorvanePackageUrl(DefaultKorvaneOrigin(), kPackage);

    // What a kept download of the first half looks like on disk.
    const std::string stem = ".download-" + Sha256Hex(package_).substr(0, 32);
    auto keep = [&](const std::string& bytes, KorvanePartialRecord record) {
        fs::remove_all(cache_);
        fs::create_directories(cache_);
        platform::WriteFileAtomic(cache_ / (stem + ".part"), bytes);
        platform::WriteFileAtomic(cache_ / (stem + ".state"), WriteKorvanePartialRecord(record));
    };
    // The server's own validator, as a resumable request reads it.
    std::string etag;
    {
        HttpRequest probe;
        probe.url = url;
        probe.proxy = true;
        probe.rangeFrom = 0;
        etag = worker_->Send(probe, std::chrono::seconds(10)).head.etag;
    }
    ASSERT_FALSE(etag.empty());
    const std::string firstHalf = package_.substr(0, half);
    // Built from the URL, the total size, the package hash, the bytes written (half), the ETag and
    // the hash of those bytes.
    const KorvanePartialRecord sound{url, size, Sha256Hex(package_), half, etag, Sha256Hex(firstHalf)};

    std::string otherBytes = firstHalf;
    // One flipped bit at offset 10 gives bytes of the same length that differ from the package.
    otherBytes[10] = static_cast<char>(otherBytes[10] ^ 1);
    struct Case {
        const char* name;
        std::string bytes;
        KorvanePartialRecord record;
        std::uint64_t fetched;
    };
    KorvanePartialRecord longer = sound, otherUrl = sound, wrongHash = sound;
    longer.written = half + 100;
    otherUrl.url = url + "x";
    wrongHash.sha256SoFar = Sha256Hex(std::string("x"));
    // A sound record fetches only the missing half; a record that does not match the file, the URL
    // or its hash starts over with size bytes; in the last case the mismatch shows only at the
    // final hash, so (size - half) + size arrive.
    const Case cases[] = {
        {"sound record continues", firstHalf, sound, size - half},
        {"record longer than the file", firstHalf, longer, size},
        {"record of another address", firstHalf, otherUrl, size},
        {"record hash edited by hand", firstHalf, wrongHash, size},
        // The record was rewritten to fit changed bytes: only the final
        // hash can tell, and then everything comes again.
        {"bytes and record changed together", otherBytes,
         KorvanePartialRecord{url, size, Sha256Hex(package_), half, etag, Sha256Hex(otherBytes)}, (size - half) + size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keep(c.bytes, c.record);
        counting_->bytes = 0;
        const fs::path saved = Save();
        EXPECT_EQ(Sha256FileHex(saved), Sha256Hex(package_));
        EXPECT_EQ(counting_->bytes.load(), c.fetched);
        // In every case nothing named .download- remains.
        EXPECT_TRUE(Kept().empty());
    }
    // A record that is not JSON at all.
    keep(firstHalf, sound);
    // A record that does not parse also leads to a full download from zero.
    platform::WriteFileAtomic(cache_ / (stem + ".state"), "{not a record");
    counting_->bytes = 0;
    EXPECT_EQ(Sha256FileHex(Save()), Sha256Hex(package_));
    EXPECT_EQ(counting_->bytes.load(), size);
}

// Manifests published by a release build signed with the test PKI's
// release key; the installer carries its public half.
class SignedRelease : public ReleaseDelivery {
protected:
    // Creates two key pairs under work_/keys: release, which the installer trusts, and stranger,
    // which it does not unless a test adds it.
    void SetUp() override {
        ReleaseDelivery::SetUp();
        ASSERT_EQ(test::RunCommand({"/bin/bash", (test::SourceDir() / "tools/pki/make-release-key.sh").string(),
                                    (work_ / "keys").string(), "release"})
                      .exitCode,
                  0);
        ASSERT_EQ(test::RunCommand({"/bin/bash", (test::SourceDir() / "tools/pki/make-release-key.sh").string(),
                                    (work_ / "keys").string(), "stranger"})
                      .exitCode,
                  0);
        trust_ = std::make_shared<KorvaneReleaseTrust>();
        // The trust holds the public keys read from release.keys.txt and the shared rollback
        // store.
        trust_->keys = ParseReleaseKeys(*platform::ReadFileLimited(work_ / "keys/release.keys.txt", 4096)).value();
        trust_->rollback = rollback_;
        Publish("stable.json", test::MakeManifest({.version = "0.9.8", .channel = "stable"}));
        Publish("beta.json", test::MakeManifest({.version = "0.9.9", .channel = "beta"}));
        // Signs the published manifests with the release key, producing the .sig files the tests
        // later copy, replace or remove.
        SignAll();
    }

    // In-memory rollback store: one version per channel, set by Accept; tests also read and preset
    // the map directly.
    struct MemoryRollback : KorvaneRollbackStore {
        std::map<std::string, std::string, std::less<>> channels;
        std::optional<std::string> Accepted(std::string_view channel) override {
            auto it = channels.find(channel);
            if (it == channels.end()) return std::nullopt;
            return it->second;
        }
        void Accept(std::string_view channel, std::string_view version) override {
            channels[std::string(channel)] = std::string(version);
        }
    };

    void Publish(const std::string& relative, const Json& manifest) {
        fs::create_directories((downloads_ / relative).parent_path());
        platform::WriteFileAtomic(downloads_ / relative, WriteJson(manifest));
    }
    // Signing time is the fake clock plus shift, so a negative shift back-dates it; -40 days makes
    // the signature expired.
    void SignAll(const std::string& key = "release", std::int64_t shift = 0) {
        release::SigningOptions options;
        options.keys = {work_ / "keys" / (key + ".key")};
        options.now = platform::UnixTime(timing_) + shift;
        release::SignReleaseManifests(downloads_, options);
    }
    Json Pointer(const std::string& channel) {
        KorvaneNetwork network{*counting_, timing_, timing_.Jitter()};
        network.trust = trust_;
        return GetKorvaneManifest(network, channel);
    }
    // Returns the refusal message, or "(accepted)" when the pointer passes, so a test can search
    // it for an expected sentence.
    std::string Refusal(const std::string& channel) {
        try {
            Pointer(channel);
        } catch (const SetupError& error) {
            return error.what();
        }
        return "(accepted)";
    }

    std::shared_ptr<MemoryRollback> rollback_ = std::make_shared<MemoryRollback>();
    std::shared_ptr<KorvaneReleaseTrust> trust_;
};

TEST_F(SignedRelease, SignedPointerIsAcceptedAndRecordedForRollback) {
    EXPECT_EQ(JsonString(Pointer("stable"), "version"), "0.9.8");
    // Each accepted pointer records its version under its channel.
    EXPECT_EQ(rollback_->channels["stable"], "0.9.8");
    EXPECT_EQ(JsonString(Pointer("beta"), "version"), "0.9.9");
    EXPECT_EQ(rollback_->channels["beta"], "0.9.9");
}

TEST_F(SignedRelease, TamperedServerIsRefusedWithItsSentence) {
    const fs::path stable = downloads_ / "stable.json";
    struct Threat {
        const char* name;
        std::function<void()> apply;
        const char* sentence;
    };
    // Each threat changes served files, signatures or the rollback store after a fresh signed
    // publication, and names the sentence the refusal must contain.
    const Threat threats[] = {
        {"manifest changed on the server",
         [&] {
             Json changed = *TryParseJson(*platform::ReadFileLimited(stable, 65536));
             // One changed hash makes the served manifest differ from the signed one.
             changed["components"]["KorvaneSRV"]["sha256"] = std::string(64, 'e');
             Publish("stable.json", changed);
         },
         "Manifest wydania rozni sie od podpisanego (stable.json)."},
        {"old signed manifest replayed (rollback)",
         [&] { rollback_->channels["stable"] = "0.9.9"; },
         "Serwer podaje wydanie 0.9.8 kanalu STABLE, starsze niz przyjete juz wczesniej 0.9.9."},
        {"signed manifest kept from being updated (freeze)",
         [&] { SignAll("release", -40 * 24 * 3600); },
         "Podpis manifestu wydania wygasl"},
        {"another channel's signed manifest served for this one",
         [&] {
             // Beta's manifest and its genuine signature replace stable's, so the signature is
             // valid but names another file.
             fs::copy_file(downloads_ / "beta.json", stable, fs::copy_options::overwrite_existing);
             fs::copy_file(downloads_ / "beta.json.sig", downloads_ / "stable.json.sig",
                           fs::copy_options::overwrite_existing);
         },
         "Podpis dotyczy innego pliku wydania (beta.json) niz pobrany (stable.json); nie pobrano paczek."},
        {"signature by an unknown key", [&] { SignAll("stranger"); },
         "Manifest wydania podpisano kluczem, ktorego ten instalator nie zna"},
        {"signature missing", [&] { fs::remove(downloads_ / "stable.json.sig"); },
         "Brak podpisu manifestu wydania (stable.json)."},
        {"signature file damaged", [&] { platform::WriteFileAtomic(downloads_ / "stable.json.sig", "{}"); },
         "Nieprawidlowy plik podpisu manifestu wydania (stable.json); nie pobrano paczek."},
    };
    for (const Threat& threat : threats) {
        SCOPED_TRACE(threat.name);
        // Each threat starts from an empty rollback store and newly published and signed
        // manifests, so an earlier threat leaves nothing behind.
        rollback_->channels.clear();
        Publish("stable.json", test::MakeManifest({.version = "0.9.8", .channel = "stable"}));
        Publish("beta.json", test::MakeManifest({.version = "0.9.9", .channel = "beta"}));
        SignAll();
        threat.apply();
        EXPECT_NE(Refusal("stable").find(threat.sentence), std::string::npos) << Refusal("stable");
        // A refused manifest must not be recorded; in the rollback threat the store keeps the
        // preset 0.9.9.
        EXPECT_NE(rollback_->channels["stable"], "0.9.8") << "nothing refused is recorded";
    }
}

// Two by-server snapshots with identical content are signed; a request picks one by the server
// package hash.
TEST_F(SignedRelease, SnapshotOfAnotherServerBuildIsRefusedEvenWhenSigned) {
    Json snapshot = test::MakeManifest({.version = "0.9.8", .channel = "stable"});
    const std::string srv = JsonString(snapshot["components"]["KorvaneSRV"], "sha256");
    const std::string other(64, 'a');
    Publish("releases/0.9.8/by-server/" + srv + ".json", snapshot);
    Publish("releases/0.9.8/by-server/" + other + ".json", snapshot);
    SignAll();
    KorvaneNetwork network{*counting_, timing_, timing_.Jitter()};
    network.trust = trust_;
    EXPECT_EQ(JsonString(GetKorvaneReleaseManifest(network, "0.9.8", srv), "version"), "0.9.8");
    // The web server answers the asked snapshot with another one and its signature.
    fs::copy_file(downloads_ / ("releases/0.9.8/by-server/" + srv + ".json.sig"),
                  downloads_ / ("releases/0.9.8/by-server/" + other + ".json.sig"),
                  fs::copy_options::overwrite_existing);
    // With the genuine snapshot's signature copied over the other's, asking for the other must
    // fail, since the signature names a different file.
    try {
        GetKorvaneReleaseManifest(network, "0.9.8", other);
        ADD_FAILURE() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_NE(std::string(error.what()).find("Podpis dotyczy innego pliku wydania"), std::string::npos)
            << error.what();
    }
}

TEST_F(SignedRelease, RotatedKeyIsTrustedBeforeTheOldOneGoes) {
    // The next installer carries both keys; the builder signs with both while
    // installers that know only the old one are still about.
    trust_->keys.push_back(
        ParseReleaseKeys(*platform::ReadFileLimited(work_ / "keys/stranger.keys.txt", 4096)).value().front());
    // Signs with both keys at once, so an installer trusting either key accepts the manifests.
    release::SigningOptions options;
    options.keys = {work_ / "keys/stranger.key", work_ / "keys/release.key"};
    options.now = platform::UnixTime(timing_);
    release::SignReleaseManifests(downloads_, options);
    EXPECT_EQ(JsonString(Pointer("stable"), "version"), "0.9.8");
    // Then the old key is dropped from the installer and from the builder.
    trust_->keys.erase(trust_->keys.begin());
    SignAll("stranger");
    EXPECT_EQ(JsonString(Pointer("stable"), "version"), "0.9.8");
}

// Compares the release trust embedded in the built setup program with the key made during the
// build; the worker program has no such resource and yields an empty key list.
TEST(ReleaseKeys, TheBuiltInstallerCarriesTheBuildsReleaseKey) {
    const auto carried = LoadKorvaneReleaseTrust(fs::path(KORVANE_TEST_BUILD_DIR) / "KorvaneSETUP.exe",
                                                 platform::GetKnownFolders());
    const auto built = ParseReleaseKeys(
        *platform::ReadFileLimited(fs::path(KORVANE_TEST_BUILD_DIR) / "release-key/release.keys.txt", 4096));
    ASSERT_TRUE(built.has_value());
    ASSERT_EQ(carried->keys.size(), 1u);
    EXPECT_EQ(carried->keys.front().id, built->front().id);
    EXPECT_TRUE(LoadKorvaneReleaseTrust(KORVANE_TEST_HTTP_WORKER, platform::GetKnownFolders())->keys.empty())
        << "a program without the resource checks nothing";
}

}  // namespace
}  // namespace korvane
