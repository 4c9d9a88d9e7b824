#include "DownloadsTestSupport.h"
#include "ModulesTestSupport.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "modules/Downloads/KorvaneCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;

const std::string kBytes = test::PackageBytes("KorvaneSRV", "0.9.8");

Json Entry() { return test::PackageEntry("KorvaneSRV", "0.9.8"); }

// The sink takes raw bytes, so the text is viewed as a span of uint8_t without copying.
void Deliver(KorvaneDownloadSink& sink, std::string_view bytes) {
    sink.Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class Cache : public test::TempFolderTest {
protected:
    fs::path cache() const { return root_ / "cache"; }
    // The place a verified package must end up: the entry's hash folder under "sha256", named by
    // the package file.
    fs::path target() const { return cache() / "sha256" / Entry()["sha256"].get<std::string>() / "KorvaneSRV-0.9.8-win32.zip"; }

    // Every file and folder below the cache root.
    std::vector<fs::path> Contents() const {
        std::vector<fs::path> found;
        std::error_code ec;
        // The error_code overloads make a missing cache folder an empty list instead of an
        // exception, which the failure tests rely on.
        for (fs::recursive_directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec)) {
            found.push_back(fs::relative(it->path(), cache()));
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // Returns the SetupError message, or an empty string when storing succeeds.
    std::string Failure(const std::function<void(KorvaneDownloadSink&)>& download) {
        try {
            StoreKorvaneArtifact(cache(), Entry(), download);
        } catch (const SetupError& error) {
            return error.what();
        }
        return {};
    }
};

TEST_F(Cache, VerifiedDownloadIsPlacedUnderItsHash) {
    fs::path path = StoreKorvaneArtifact(cache(), Entry(), [](auto& sink) { Deliver(sink, kBytes); });
    EXPECT_EQ(path, target());
    EXPECT_EQ(test::ReadAll(path), kBytes);
    EXPECT_TRUE(TestKorvaneArtifact(path, Entry()));
    // The 3 counts the sha256 folder, the hash folder and the file.
    EXPECT_EQ(Contents().size(), 3u) << "sha256, its hash folder and the file; no temporary file is left";
}

TEST_F(Cache, CachedFileIsReturnedWithoutDownloading) {
    StoreKorvaneArtifact(cache(), Entry(), [](auto& sink) { Deliver(sink, kBytes); });
    bool called = false;
    // The callback would set `called`; returning the target without invoking it shows the verified
    // copy is reused.
    EXPECT_EQ(StoreKorvaneArtifact(cache(), Entry(), [&](auto&) { called = true; }), target());
    EXPECT_FALSE(called);
}

TEST_F(Cache, FailedDownloadsLeaveTheCacheUntouched) {
    const struct {
        const char* name;
        std::function<void(KorvaneDownloadSink&)> download;
        const char* message;
    } cases[] = {
        {"broken off mid-way",
         [](auto& sink) {
             Deliver(sink, kBytes.substr(0, 500));
             // The callback's own error reaches the caller unchanged, after 500 bytes were
             // written.
             throw SetupError("Przerwa w odbieraniu pliku. Sprawdz polaczenie i ponow probe.");
         },
         "Przerwa w odbieraniu pliku. Sprawdz polaczenie i ponow probe."},
        {"one byte short", [](auto& sink) { Deliver(sink, kBytes.substr(1)); },
         "Niezgodny SHA-256; instalacja zablokowana."},
        {"one byte long", [](auto& sink) { Deliver(sink, kBytes + "x"); }, "Niezgodny SHA-256; instalacja zablokowana."},
        {"other bytes of the same size",
         [](auto& sink) {
             std::string other = kBytes;
             // Flipping one bit keeps the size, so only the hash check can catch it.
             other[10] ^= 1;
             Deliver(sink, other);
         },
         "Niezgodny SHA-256; instalacja zablokowana."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Failure(c.download), c.message) << c.name;
        // Even the sha256 folder must be absent after a failure.
        EXPECT_TRUE(Contents().empty()) << c.name << ": only the removed temporary file was ever written";
    }
}

TEST_F(Cache, ResetEmptiesTheTemporaryFile) {
    fs::path path = StoreKorvaneArtifact(cache(), Entry(), [](auto& sink) {
        Deliver(sink, "a first attempt that broke off");
        // Reset truncates the temporary file, so the broken first attempt adds nothing before the
        // full bytes.
        sink.Reset();
        EXPECT_EQ(sink.Size(), 0u);
        Deliver(sink, kBytes);
    });
    EXPECT_EQ(test::ReadAll(path), kBytes);
}

TEST_F(Cache, ChangedFileAtThePackagesPlaceIsNeverReplaced) {
    fs::create_directories(target().parent_path());
    // Bytes other than the package already sit at the target; storing must refuse before
    // downloading and leave them as they are.
    test::WriteAll(target(), "other bytes");
    bool called = false;
    EXPECT_EQ(Failure([&](auto&) { called = true; }), "Zmienione istniejace wydanie; nie nadpisano go.");
    EXPECT_FALSE(called);
    EXPECT_EQ(test::ReadAll(target()), "other bytes");
}

TEST_F(Cache, LinkAtThePackagesPlaceCountsAsChanged) {
    fs::create_directories(target().parent_path());
    test::WriteAll(root_ / "elsewhere", kBytes);
    // The link points to correct bytes, yet it is refused and TestKorvaneArtifact rejects it too,
    // so links at the target are not followed.
    fs::create_symlink(root_ / "elsewhere", target());
    EXPECT_EQ(Failure([](auto& sink) { Deliver(sink, kBytes); }), "Zmienione istniejace wydanie; nie nadpisano go.");
    EXPECT_FALSE(TestKorvaneArtifact(target(), Entry()));
}

TEST_F(Cache, LinkAnywhereOnTheCachePathIsRefused) {
    const std::string hash = Entry()["sha256"].get<std::string>();
    const struct {
        const char* name;
        fs::path linked;  // becomes a link to a folder outside that holds the verified file
    } cases[] = {
        {"hash folder", fs::path("sha256") / hash},
        {"sha256 folder", fs::path("sha256")},
        {"cache root", fs::path()},
    };
    for (const auto& c : cases) {
        fs::remove_all(cache());
        fs::remove_all(root_ / "outside");
        const fs::path outside = root_ / "outside";
        const fs::path planted = outside / fs::relative(target(), c.linked.empty() ? cache() : cache() / c.linked);
        fs::create_directories(planted.parent_path());
        test::WriteAll(planted, kBytes);
        const fs::path link = c.linked.empty() ? cache() : cache() / c.linked;
        fs::create_directories(link.parent_path());
        // Storing must refuse before the download runs and leave the planted file as it was.
        fs::create_directory_symlink(outside, link);

        bool called = false;
        const std::string message = Failure([&](auto& sink) {
            called = true;
            Deliver(sink, kBytes);
        });
        EXPECT_TRUE(message.starts_with("Niedozwolone dowiazanie w sciezce cache: ")) << c.name << ": " << message;
        EXPECT_FALSE(called) << c.name;
        EXPECT_EQ(test::ReadAll(planted), kBytes) << c.name;
    }
}

TEST_F(Cache, OnlyTheBytesWrittenThroughTheTemporaryFileArePublished) {
    // Someone with access to the cache root puts another file under the
    // temporary name once the download is through: a hard link to bytes
    // they keep control of.
    const fs::path outside = root_ / "outside";
    const struct {
        const char* name;
        std::string written;  // through the sink
        const char* message;  // start of it
    } cases[] = {
        {"right bytes written, swapped for a link to right bytes", kBytes, "Plik tymczasowy "},
        {"wrong bytes written, swapped for right bytes", "wrong bytes", "Niezgodny SHA-256; instalacja zablokowana."},
    };
    for (const auto& c : cases) {
        fs::remove_all(cache());
        test::WriteAll(outside, kBytes);
        const std::string message = Failure([&](auto& sink) {
            Deliver(sink, c.written);
            // After writing, each ".part" file is replaced by a hard link to the outside bytes.
            for (const auto& item : fs::directory_iterator(cache())) {
                if (item.path().extension() != ".part") continue;
                fs::remove(item.path());
                fs::create_hard_link(outside, item.path());
            }
        });
        // Swapped-in right bytes still fail, with a message about the temporary file. Wrong bytes
        // written through the sink fail the hash check, so the hash is taken over what the sink
        // received, not the file as renamed.
        EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
        EXPECT_FALSE(fs::exists(target())) << c.name;
        // A count of 1 shows that neither the temporary name nor the target kept a link to the
        // outside file.
        EXPECT_EQ(fs::hard_link_count(outside), 1u) << c.name << ": nothing in the cache shares the outside bytes";
    }
}

TEST_F(Cache, LoserOfARaceAcceptsTheWinnersVerifiedFile) {
    // Another process completes its rename while this one is downloading.
    fs::path path = StoreKorvaneArtifact(cache(), Entry(), [&](auto& sink) {
        Deliver(sink, kBytes);
        // Another writer puts the correct bytes at the target mid-download; they are accepted, and
        // the count of 3 shows the temporary file was removed.
        fs::create_directories(target().parent_path());
        test::WriteAll(target(), kBytes);
    });
    EXPECT_EQ(path, target());
    EXPECT_EQ(Contents().size(), 3u);
}

TEST_F(Cache, RaceLostToOtherBytesFails) {
    EXPECT_EQ(Failure([&](auto& sink) {
                  Deliver(sink, kBytes);
                  fs::create_directories(target().parent_path());
                  // Here the other writer's bytes differ, so storing fails and leaves them in
                  // place.
                  test::WriteAll(target(), "planted");
              }),
              "Zmienione istniejace wydanie; nie nadpisano go.");
    EXPECT_EQ(test::ReadAll(target()), "planted");
}

TEST_F(Cache, ConcurrentSaversAllGetTheOneVerifiedFile) {
    constexpr int kSavers = 8;
    // `ready` holds every thread until all eight are inside the callback. This relies on every
    // thread calling the download; a thread that skipped it would leave the rest spinning.
    // Exceptions are kept as text so a failing thread shows up in the comparison.
    std::atomic<int> ready{0};
    std::vector<std::string> results(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i) {
        savers.emplace_back([&, i] {
            try {
                results[i] = StoreKorvaneArtifact(cache(), Entry(), [&](auto& sink) {
                                 // Everyone downloads before anyone renames.
                                 ++ready;
                                 while (ready.load() < kSavers) std::this_thread::yield();
                                 Deliver(sink, kBytes);
                             }).string();
            } catch (const std::exception& error) {
                results[i] = std::string("failed: ") + error.what();
            }
        });
    }
    for (auto& saver : savers) saver.join();
    for (const auto& result : results) EXPECT_EQ(result, target().string());
    EXPECT_EQ(test::ReadAll(target()), kBytes);
    EXPECT_EQ(Contents().size(), 3u);
}

TEST_F(Cache, ArtifactTestChecksExistenceSizeAndHash) {
    fs::create_directories(root_);
    const fs::path file = root_ / "package.zip";
    EXPECT_FALSE(TestKorvaneArtifact(file, Entry()));
    test::WriteAll(file, kBytes);
    EXPECT_TRUE(TestKorvaneArtifact(file, Entry()));
    Json upper = Entry();
    upper["sha256"] = AsciiUpper(upper["sha256"].get<std::string>());
    // The hash comparison is case-sensitive; an upper-cased manifest hash does not match.
    EXPECT_FALSE(TestKorvaneArtifact(file, upper)) << "the manifest's hash is lower case";
    Json bigger = Entry();
    // A size one byte off fails even though the hash matches the file.
    bigger["size"] = kBytes.size() + 1;
    EXPECT_FALSE(TestKorvaneArtifact(file, bigger));
}

TEST_F(Cache, PathOutsideTheCacheIsRefused) {
    Json entry = Entry();
    // A hash of parent steps or a file name ending in a slash throws, so the path can't leave the
    // cache or name a folder.
    entry["sha256"] = "../../..";
    EXPECT_THROW(KorvaneArtifactPath(cache(), entry), SetupError);
    entry = Entry();
    entry["file"] = "releases/0.9.8/KorvaneSRV/";
    EXPECT_THROW(KorvaneArtifactPath(cache(), entry), SetupError);
}

}  // namespace
}  // namespace korvane
