// Admission of the tablet app's release against a central platform in memory.
#include "common/Sha256.h"
#include "onyx/uOnyxRelease.h"
#include "tests/onyx/OnyxTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace korvane::onyx {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;

// Returns the SetupError text, or "(no failure)" when the action completes. Exceptions of any
// other type propagate.
std::string Failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& error) {
        return error.what();
    }
    return "(no failure)";
}

// The code is 1,000,000 + major×10^10 + minor×10^7 + patch×10^4 + build. For example, 0.9.9 build
// 17 gives 1,000,000 + 90,000,000 + 90,000 + 17 = 91,090,017, and 922337203.685.377 build 5807
// lands exactly on the largest int64. Minor and patch stay at or below 999, build runs from 1 to
// 9999, and the version needs exactly three parts with no sign or leading zero.
TEST(OnyxVersionCode, BoundsOfTheCode) {
    struct Case {
        std::string version;
        std::int64_t build;
        std::optional<std::int64_t> code;
    };
    const Case cases[] = {
        {"0.9.9", 17, 91'090'017},
        {"0.0.0", 1, 1'000'001},
        {"0.999.999", 9999, 10'000'999'999},
        {"1.0.0", 1, 10'001'000'001},
        {"922337203.685.377", 5807, std::numeric_limits<std::int64_t>::max()},
        {"922337203.685.377", 5808, std::nullopt},  // one past the largest signed 64-bit number
        {"922337203.685.378", 1, std::nullopt},
        {"99999999999999999999.0.0", 1, std::nullopt},  // beyond any 64-bit number
        {"0.1000.0", 1, std::nullopt},                  // would be the code of 1.0.0
        {"0.0.1000", 1, std::nullopt},
        {"0.9.9", 0, std::nullopt},
        {"0.9.9", 10'000, std::nullopt},
        {"0.9.9", -1, std::nullopt},
        {"1.02.3", 1, std::nullopt},
        {"1.2", 1, std::nullopt},
        {"1.2.3.4", 1, std::nullopt},
        {"-1.2.3", 1, std::nullopt},
        {"", 1, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(OnyxVersionCode(c.version, c.build), c.code) << c.version << " " << c.build;
}

// The version's own code with build 0 is subtracted, and the rest is the build only if it lies
// from 1 to 9999; anything else gives 0. For example, 91,100,017 − 91,090,000 = 10,017, which is
// too large, so it gives 0. An invalid version or one too large to encode also gives 0.
TEST(OnyxVersionCode, BuildFromVersionCode) {
    struct Case {
        std::string version;
        std::int64_t code;
        std::int64_t build;
    };
    const Case cases[] = {
        {"0.9.9", 91'090'017, 17},
        {"0.9.9", 91'090'000, 0},  // build 0 is not a build
        {"0.9.9", 91'100'017, 0},  // another version
        {"0.9.9", 0, 0},
        {"0.9.9", -91'090'017, 0},
        {"0.9.9", 2'100'000'001, 0},
        {"0.9.9", std::numeric_limits<std::int64_t>::max(), 0},
        {"0.9.9", std::numeric_limits<std::int64_t>::min(), 0},
        {"2001.0.0", 91'090'017, 0},
        {"0.1000.0", 91'090'017, 0},
        {"99999999999999999999.0.0", 1'000'001, 0},
        {"0.09.9", 91'090'017, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(OnyxBuildFromVersionCode(c.version, c.code), c.build) << c.version << " " << c.code;
}

// SetUp publishes the default release to the in-memory central platform. Edit starts from a fresh
// manifest each time, so changes never pile up across cases.
class OnyxReleaseTest : public testing::Test {
protected:
    void SetUp() override { central.Publish(release); }
    std::string ReleaseUrl() const { return std::string(test::kOnyxBase) + "/releases/0.9.9/release.json"; }
    void Edit(const std::function<void(Json&)>& change) {
        Json manifest = test::OnyxReleaseJson(release);
        change(manifest);
        central.files[ReleaseUrl()] = FakeReply{.body = WriteJson(manifest)};
    }
    std::string ReadFailure(std::string_view version = "0.9.9") {
        return Failure([&] { ReadOnyxRelease(central.Central(), version); });
    }

    test::OnyxRelease release;
    test::OnyxCentral central;
};

TEST_F(OnyxReleaseTest, OfferOfAValidRelease) {
    // Admission returns the offer with a fixed key order and sends exactly one compatibility
    // question. The question names the component, the APK's hash, the build and a 32-character
    // nonce.
    const Json offer = ReadOnyxRelease(central.Central(), "0.9.9");
    const std::string sha = Sha256Hex(release.apk);
    std::vector<std::string> names;
    for (const auto& [name, _] : offer.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"package", "version_name", "version_code", "build", "size", "sha256",
                                               "file", "apk_file", "min_server_api", "srv_sha256",
                                               "vps_compatibility"}));
    EXPECT_EQ(offer["package"].get<std::string>().size(), 19u);
    EXPECT_EQ(offer["version_code"], 91'090'017);
    // The cached file is named after the APK's content hash, so a different APK never reuses an
    // older file's name.
    EXPECT_EQ(offer["apk_file"], "onx-" + sha + ".apk");
    EXPECT_EQ(offer["file"], "releases/0.9.9/KorvaneONX/KorvaneONX-0.9.9.apk");
    EXPECT_EQ(offer["min_server_api"], 0);
    ASSERT_EQ(central.questions.size(), 1u);
    const Json& question = central.questions[0];
    EXPECT_EQ(question["component"], "KorvaneONX");
    EXPECT_EQ(question["artifact_sha256"], sha);
    EXPECT_EQ(question["build"], 17);
    EXPECT_EQ(question["nonce"].get<std::string>().size(), 32u);
}

// Each case changes one field of a fresh manifest. Many faults in the APK entry share one
// sentence. The size limit is 150 MiB (157,286,400 bytes), and one byte more is refused. The
// version_code must be a number equal to the derived code.
TEST_F(OnyxReleaseTest, RefusedReleases) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string message;
    };
    const std::string invalid = "Nieprawidłowy opis APK.";
    const Case cases[] = {
        {"other version", [](Json& m) { m["version"] = "0.9.8"; }, "Wykaz ONX ma inną wersję niż szkoła."},
        {"version as number", [](Json& m) { m["version"] = 99; }, "Wykaz ONX ma inną wersję niż szkoła."},
        {"build 10000", [](Json& m) { m["components"]["KorvaneONX"]["build"] = 10000; }, invalid},
        {"build 0", [](Json& m) { m["components"]["KorvaneONX"]["build"] = 0; }, invalid},
        {"build as text", [](Json& m) { m["components"]["KorvaneONX"]["build"] = "17"; }, invalid},
        {"size 0", [](Json& m) { m["components"]["KorvaneONX"]["size"] = 0; }, invalid},
        {"size 150 MiB + 1", [](Json& m) { m["components"]["KorvaneONX"]["size"] = 157'286'401; }, invalid},
        {"size beyond 64 bits", [](Json& m) { m["components"]["KorvaneONX"]["size"] = 18446744073709551615ull; },
         invalid},
        {"file elsewhere",
         [](Json& m) { m["components"]["KorvaneONX"]["file"] = "releases/0.9.9/KorvaneSRV/KorvaneONX-0.9.9.apk"; },
         invalid},
        {"sha short", [](Json& m) { m["components"]["KorvaneONX"]["sha256"] = "abc"; }, invalid},
        {"no entry", [](Json& m) { m["components"].erase("KorvaneONX"); }, invalid},
        {"version code differs", [](Json& m) { m["components"]["KorvaneONX"]["version_code"] = 91'090'018; },
         "Niezgodny numer Androida w wydaniu."},
        {"version code as text", [](Json& m) { m["components"]["KorvaneONX"]["version_code"] = "91090017"; },
         "Niezgodny numer Androida w wydaniu."},
        {"no server package", [](Json& m) { m["components"].erase("KorvaneSRV"); },
         "Wykaz ONX nie zawiera paczki KorvaneSRV. Nie przygotowano APK."},
        {"no requirement", [](Json& m) { m.erase("vps_compatibility"); },
         "Brak wymagań VPS dla APK. Odśwież i ponownie zatwierdź aktualne wydanie w SETUP."},
        {"bad contract", [](Json& m) { m["vps_compatibility"]["contract"] = "VPS"; },
         "Niekompletne wymagania VPS dla APK."},
    };
    for (const Case& c : cases) {
        Edit(c.change);
        EXPECT_EQ(ReadFailure(), c.message) << c.what;
    }
    // After the refused cases, a version_code equal to the derived 91,090,017 is admitted.
    Edit([](Json& m) { m["components"]["KorvaneONX"]["version_code"] = 91'090'017; });
    EXPECT_NO_THROW(ReadOnyxRelease(central.Central(), "0.9.9"));
}

// The version string is checked before anything is read: a leading zero, a trailing space or a
// path is refused. With the highest version, build 5808 overflows the code and is refused, while
// 5807 gives exactly the largest int64.
TEST_F(OnyxReleaseTest, VersionsAtAndBeyondTheCode) {
    EXPECT_EQ(ReadFailure("1.02.3"), "Brak potwierdzonej wersji szkoły.");
    EXPECT_EQ(ReadFailure("0.9.9 "), "Brak potwierdzonej wersji szkoły.");
    EXPECT_EQ(ReadFailure("../0.9.9"), "Brak potwierdzonej wersji szkoły.");
    test::OnyxRelease huge;
    huge.version = "922337203.685.377";
    huge.build = 5808;
    central.Publish(huge);
    EXPECT_EQ(ReadFailure(huge.version),
              "Wersja 922337203.685.377 nie mieści się w numerze wersji Androida. Nie przygotowano APK.");
    huge.build = 5807;
    central.Publish(huge);
    EXPECT_EQ(ReadOnyxRelease(central.Central(), huge.version)["version_code"],
              std::numeric_limits<std::int64_t>::max());
}

// The HTTP status appears in the sentence, and a 503 is asked for only once. A manifest of
// 1,048,577 bytes, one byte over 1 MiB, is refused. A JSON array has no matching version, so it
// gets the version sentence.
TEST_F(OnyxReleaseTest, ReleaseFileFailures) {
    central.files[ReleaseUrl()] = FakeReply{.status = 404, .body = "{}"};
    EXPECT_EQ(ReadFailure(), "Nie odczytano wydania ONX (HTTP 404).");
    // One request, never the download area's retries: the operator retries.
    central.urls.clear();
    central.files[ReleaseUrl()] = FakeReply{.status = 503, .body = "{}"};
    EXPECT_EQ(ReadFailure(), "Nie odczytano wydania ONX (HTTP 503).");
    EXPECT_EQ(std::count(central.urls.begin(), central.urls.end(), ReleaseUrl()), 1);
    central.files[ReleaseUrl()] = FakeReply{.body = std::string(1'048'577, ' ')};
    EXPECT_EQ(ReadFailure(), "Wykaz wydania jest zbyt duży.");
    central.files[ReleaseUrl()] = FakeReply{.body = "[1]"};
    EXPECT_EQ(ReadFailure(), "Wykaz ONX ma inną wersję niż szkoła.");
}

// edited starts from the fake's valid Echo answer and breaks one field. The other cases send
// non-200 replies whose "code" chooses the sentence.
TEST_F(OnyxReleaseTest, CompatibilityAnswers) {
    struct Case {
        const char* what;
        std::function<FakeReply(const Json& question)> answer;
        std::string message;
    };
    auto edited = [](std::function<void(Json&)> change) {
        return [change](const Json& question) {
            Json answer = TryParseJson(test::OnyxCentral::Echo(question).body).value();
            change(answer);
            return FakeReply{.body = WriteJson(answer)};
        };
    };
    const Case cases[] = {
        {"compatible as text", edited([](Json& a) { a["compatible"] = "true"; }),
         "Nie potwierdzono zgodności VPS z APK."},
        {"ok false", edited([](Json& a) { a["ok"] = false; }), "Nie potwierdzono zgodności VPS z APK."},
        {"protocol 2", edited([](Json& a) { a["protocol"] = 2; }), "Nieznana odpowiedź kontroli VPS."},
        {"build as text", edited([](Json& a) { a["build"] = "17"; }), "Potwierdzenie VPS dotyczy innej paczki."},
        {"other nonce", edited([](Json& a) { a["nonce"] = std::string(32, '0'); }),
         "Potwierdzenie VPS dotyczy innej paczki."},
        {"no contract", edited([](Json& a) { a.erase("contract"); }), "Potwierdzenie VPS dotyczy innej paczki."},
        {"html", [](const Json&) { return FakeReply{.status = 502, .body = "<html>bad gateway</html>"}; },
         "Nie odczytano potwierdzenia zgodności VPS. APK pozostaje bez zmian."},
        {"too long", [](const Json&) { return FakeReply{.body = std::string(16'385, ' ')}; },
         "Nieprawidłowa odpowiedź kontroli VPS."},
        {"schema not ready",
         [](const Json&) { return FakeReply{.status = 409, .body = R"({"code":"VPS_SCHEMA_NOT_READY"})"}; },
         "Najpierw zaktualizuj bazę VPS i zgodne pliki WWW. Nie uruchomiono aktualizacji tabletów."},
        {"other code", [](const Json&) { return FakeReply{.status = 503, .body = R"({"code":"X"})"}; },
         "Centrala chwilowo nie potwierdziła aktualizacji. Próba zostanie ponowiona."},
    };
    // Only requests to the compatibility API are redirected. Release files are still answered by
    // the original handler.
    const auto files = central.transport.handler;
    for (const Case& c : cases) {
        // The lambda captures c by reference, which holds because ReadFailure runs within the same
        // pass of the loop.
        central.transport.handler = [&](const HttpRequest& request) {
            if (request.url != test::kOnyxApi) return files(request);
            return c.answer(TryParseJson(request.body).value());
        };
        EXPECT_EQ(ReadFailure(), c.message) << c.what;
    }
}

// One not-ready answer is asked again once and then admitted, giving 2 questions. Two in a row end
// in EOnyxUpdateAdmission with code update_vps_not_ready after exactly 2 questions and no third.
TEST_F(OnyxReleaseTest, ReleaseNotReadyIsRetriedOnceAgainstTheSnapshot) {
    const FakeReply notReady{.status = 409, .body = R"({"code":"VPS_RELEASE_NOT_READY"})"};
    central.compatibility = {notReady};
    EXPECT_NO_THROW(ReadOnyxRelease(central.Central(), "0.9.9"));
    EXPECT_EQ(central.questions.size(), 2u);

    central.questions.clear();
    central.compatibility = {notReady, notReady};
    try {
        ReadOnyxRelease(central.Central(), "0.9.9");
        ADD_FAILURE() << "admitted";
    } catch (const EOnyxUpdateAdmission& error) {
        EXPECT_EQ(error.Code, "update_vps_not_ready");
        EXPECT_STREQ(error.what(),
                     "Najpierw zaktualizuj bazę VPS i zgodne pliki WWW. Nie uruchomiono aktualizacji tabletów.");
    }
    EXPECT_EQ(central.questions.size(), 2u);
}

// The offer is admitted first. Each case then edits the server-specific snapshot,
// by-server/<srvSha>.json, that RefreshOnyxRequirements compares against the offer.
TEST_F(OnyxReleaseTest, RefreshReconcilesTheSnapshot) {
    const Json offer = ReadOnyxRelease(central.Central(), "0.9.9");
    const std::string snapshotUrl =
        std::string(test::kOnyxBase) + "/releases/0.9.9/by-server/" + release.srvSha + ".json";
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"other apk", [](Json& s) { s["components"]["KorvaneONX"]["sha256"] = std::string(64, 'f'); },
         "update_release_changed",
         "Zatwierdzony APK różni się od opublikowanego wydania. Odśwież aktualizacje tabletów w SETUP."},
        {"other build", [](Json& s) { s["components"]["KorvaneONX"]["build"] = 18; }, "update_release_changed",
         "Zatwierdzony APK różni się od opublikowanego wydania. Odśwież aktualizacje tabletów w SETUP."},
        {"no components", [](Json& s) { s.erase("components"); }, "update_release_changed",
         "Nie odczytano wydania aktualizacji."},
        {"no requirement", [](Json& s) { s.erase("vps_compatibility"); }, "update_release_changed",
         "Niekompletne wydanie aktualizacji."},
        {"other requirement", [](Json& s) { s["vps_compatibility"]["contract"] = "vps-2027"; },
         "update_release_unavailable",
         "Centrala nie potwierdziła opublikowanego wydania. Próba zostanie ponowiona."},
    };
    for (const Case& c : cases) {
        Json snapshot = test::OnyxReleaseJson(release);
        c.change(snapshot);
        central.files[snapshotUrl] = FakeReply{.body = WriteJson(snapshot)};
        try {
            RefreshOnyxRequirements(central.Central(), offer);
            ADD_FAILURE() << c.what;
        } catch (const EOnyxUpdateAdmission& error) {
            EXPECT_EQ(error.Code, c.code) << c.what;
            EXPECT_EQ(std::string(error.what()), c.message) << c.what;
        }
    }
    // A missing snapshot or one that is not JSON fails with its own sentence.
    central.files[snapshotUrl] = FakeReply{.status = 404, .body = "{}"};
    EXPECT_EQ(Failure([&] { RefreshOnyxRequirements(central.Central(), offer); }),
              "Nie odczytano bieżących wymagań zatwierdzonej aktualizacji.");
    central.files[snapshotUrl] = FakeReply{.body = "nie json"};
    EXPECT_EQ(Failure([&] { RefreshOnyxRequirements(central.Central(), offer); }),
              "Nieprawidłowa odpowiedź o wydaniu.");
}

// The cache folder is named after the offer's sha256 under a fresh temporary root.
class OnyxDownloadTest : public OnyxReleaseTest {
protected:
    void SetUp() override {
        OnyxReleaseTest::SetUp();
        offer = ReadOnyxRelease(central.Central(), "0.9.9");
        cache = root.Path() / "tablets" / offer["sha256"].get<std::string>();
    }
    std::string ApkUrl() const {
        return std::string(test::kOnyxBase) + "/releases/0.9.9/KorvaneONX/KorvaneONX-0.9.9.apk";
    }
    // Nothing but verified files: no partial download is ever left.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(cache, ec); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file()) names.push_back(it->path().filename().string());
        }
        return names;
    }

    test::TempRoot root;
    Json offer;
    fs::path cache;
};

// The second call makes no request for the APK URL and returns the same verified file. Only that
// file is left in the cache.
TEST_F(OnyxDownloadTest, DownloadsOnceAndReusesTheVerifiedCopy) {
    const fs::path apk = DownloadOnyxApk(central.Central(), offer, cache);
    EXPECT_EQ(apk.filename(), offer["apk_file"].get<std::string>());
    EXPECT_EQ(Sha256FileHex(apk), offer["sha256"]);
    central.urls.clear();
    EXPECT_EQ(DownloadOnyxApk(central.Central(), offer, cache), apk);
    EXPECT_EQ(std::count(central.urls.begin(), central.urls.end(), ApkUrl()), 0);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{apk.filename().string()});
}

// Overwriting byte 10 breaks the hash, so the next call downloads again into the same path.
TEST_F(OnyxDownloadTest, DamagedCacheIsReplaced) {
    const fs::path apk = DownloadOnyxApk(central.Central(), offer, cache);
    {
        std::fstream file(apk, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(10);
        file.put('Z');
    }
    EXPECT_EQ(DownloadOnyxApk(central.Central(), offer, cache), apk);
    EXPECT_EQ(Sha256FileHex(apk), offer["sha256"]);
}

// A body longer than the offer's size, or a longer declared length, is refused as oversized. A
// shorter body, a changed byte, a 404 or a 503 share the incomplete-or-mismatched sentence. Every
// case leaves no file and makes exactly one request.
TEST_F(OnyxDownloadTest, RefusedDownloadsLeaveNothing) {
    struct Case {
        const char* what;
        FakeReply reply;
        std::string message;
    };
    std::string changed = release.apk;
    changed[5] = 'Q';
    const Case cases[] = {
        {"longer", FakeReply{.body = release.apk + "X"}, "APK przekracza rozmiar wydania."},
        {"declared longer", FakeReply{.body = release.apk + "XY", .length = 4012}, "APK przekracza rozmiar wydania."},
        {"shorter", FakeReply{.body = release.apk.substr(1)}, "APK jest niekompletny lub niezgodny z wydaniem."},
        {"changed byte", FakeReply{.body = changed}, "APK jest niekompletny lub niezgodny z wydaniem."},
        {"missing", FakeReply{.status = 404, .body = "{}"}, "APK jest niekompletny lub niezgodny z wydaniem."},
        {"unavailable", FakeReply{.status = 503, .body = "{}"}, "APK jest niekompletny lub niezgodny z wydaniem."},
    };
    for (const Case& c : cases) {
        central.files[ApkUrl()] = c.reply;
        central.urls.clear();
        EXPECT_EQ(Failure([&] { DownloadOnyxApk(central.Central(), offer, cache); }), c.message) << c.what;
        EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.what;
        // One request, never the download area's retries: the operator retries.
        EXPECT_EQ(std::count(central.urls.begin(), central.urls.end(), ApkUrl()), 1) << c.what;
    }
}

// The offer itself is checked before any download: a file path that climbs out with "..", a size
// of 0, or a hash that is not lower-case and full length.
TEST_F(OnyxDownloadTest, RefusedOffers) {
    for (auto change : std::vector<std::function<void(Json&)>>{
             [](Json& o) { o["file"] = "releases/0.9.9/KorvaneONX/../../x.apk"; },
             [](Json& o) { o["size"] = 0; },
             [](Json& o) { o["sha256"] = "ABC"; },
         }) {
        Json bad = offer;
        change(bad);
        EXPECT_EQ(Failure([&] { DownloadOnyxApk(central.Central(), bad, cache); }),
                  "Nieprawidłowy opis pobrania APK.");
    }
}

// The wrapper answers the first check during the download by popping the leading Echo. That leaves
// the 409 for the base handler at the check before publishing.
TEST_F(OnyxDownloadTest, ConfirmationWithdrawnDuringTheDownloadPublishesNothing) {
    // Admission, the check before the download, and the one before publishing.
    central.compatibility = {test::OnyxCentral::Echo(Json::object()),
                             FakeReply{.status = 409, .body = R"({"code":"VPS_API_NOT_READY"})"}};
    central.transport.handler = [base = central.transport.handler, this](const HttpRequest& request) {
        if (request.url == test::kOnyxApi && central.compatibility.size() == 2) {
            central.compatibility.pop_front();
            return test::OnyxCentral::Echo(TryParseJson(request.body).value());
        }
        return base(request);
    };
    EXPECT_EQ(Failure([&] { DownloadOnyxApk(central.Central(), offer, cache); }),
              "Najpierw zaktualizuj bazę VPS i zgodne pliki WWW. Nie uruchomiono aktualizacji tabletów.");
    // The download had already happened, yet the cache is left empty.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane::onyx
