// The tablet address rule, and the preparation of the APK against a central
// platform in memory. The transfer itself runs against a reference tablet in
// a network namespace (BooxDropNetnsTest.cpp).
#include "common/Sha256.h"
#include "onyx/uSetupBooxDrop.h"
#include "tests/onyx/OnyxTestSupport.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

namespace korvane::onyx {
namespace {

namespace fs = std::filesystem;

std::string Normalized(std::string_view typed, std::string_view reference = "https://10.1.5.2:8443") {
    try {
        return NormalizeBooxDropAddress(typed, reference);
    } catch (const SetupError& error) {
        return std::string("! ") + error.what();
    }
}

TEST(BooxDropAddress, TypedAddresses) {
    const std::string type = "! Wpisz lokalny adres BOOXDrop, np. http://10.1.5.106:8085.";
    const std::string bad = "! Nieprawidłowy adres tabletu.";
    const std::string outside = "! BOOXDrop musi być dostępny w lokalnej sieci szkoły.";
    const std::pair<std::string, std::string> cases[] = {
        {"106", "http://10.1.5.106:8085"},
        {" 106 ", "http://10.1.5.106:8085"},
        {"1", "http://10.1.5.1:8085"},
        {"254", "http://10.1.5.254:8085"},
        {"255", type},   // not a last byte, and one part is no address
        {"0", type},
        {"0106", type},  // a last byte never starts with a zero
        {"10.1.5.106:9000", "http://10.1.5.106:9000"},
        {"10.1.5.106:9000/", "http://10.1.5.106:9000"},
        {"http://10.1.5.106", "http://10.1.5.106:8085"},
        {"http://10.1.5.106:", "http://10.1.5.106:8085"},
        {"http://10.1.5.106:80", "http://10.1.5.106:80"},
        {"http://10.1.5.106:8085/", "http://10.1.5.106:8085"},
        {"192.168.0.1", "http://192.168.0.1:8085"},
        {"172.31.0.5", "http://172.31.0.5:8085"},
        {"172.16.0.5", "http://172.16.0.5:8085"},
        {"127.0.0.1:8085", "http://127.0.0.1:8085"},
        {"172.32.0.5", outside},
        {"172.15.0.5", outside},
        {"192.169.1.1", outside},
        {"8.8.8.8", outside},
        {"11.1.5.106", outside},
        {"10.1.5.300", bad},
        {"10.1.5.256", bad},
        {"010.1.5.6", bad},  // read as octal elsewhere: 8.1.5.6
        {"10.1.5.06", bad},
        {"10.01.5.6", bad},
        {"10..5.6", bad},
        {"0x0a.1.5.6", bad},
        {"10.1.5.-6", bad},
        {"10.1.5", type},
        {"10.1.5.6.7", type},
        {"https://10.1.5.106:8085", type},
        {"HTTP://10.1.5.106:8085", type},
        {"ftp://10.1.5.106", type},
        {"http://10.1.5.106:8085/api", type},
        {"http://user@10.1.5.106:8085", type},
        {"http://user:pass@10.1.5.106:8085", type},
        {"http://10.1.5.106:8085?x=1", type},
        {"http://10.1.5.106:8085#top", type},
        {"10.1.5.106:0", type},
        {"10.1.5.106:65536", type},
        {"10.1.5.106:99999999999", type},
        {"10.1.5.106:80a", type},
        {"", type},
        {"[::1]:8085", type},
        {"tablet.local.school.pl", bad},
    };
    for (const auto& [typed, expected] : cases) EXPECT_EQ(Normalized(typed), expected) << typed;
}

TEST(BooxDropAddress, LastByteNeedsAFourPartReference) {
    EXPECT_EQ(Normalized("106", "https://szkola.local:8443"), "! Wpisz pełny adres pokazany przez BOOXDrop.");
    EXPECT_EQ(Normalized("106", ""), "! Wpisz pełny adres pokazany przez BOOXDrop.");
    EXPECT_EQ(Normalized("106", "https://192.168.7.2"), "http://192.168.7.106:8085");
    // The reference completes the address; the private rule still applies.
    EXPECT_EQ(Normalized("106", "https://81.2.3.4:8443"), "! BOOXDrop musi być dostępny w lokalnej sieci szkoły.");
}

TEST(BooxDropAddress, TransferRefusesAnAddressThatIsNotNormal) {
    test::TempRoot root;
    const fs::path apk = root.Path() / "KorvaneONX.apk";
    for (const char* address : {"10.1.5.106", "http://10.1.5.106", "http://010.1.5.106:8085", "http://8.8.8.8:8085"}) {
        try {
            SendApkToBooxDrop(address, apk, [](const std::string&) {});
            ADD_FAILURE() << address;
        } catch (const SetupError& error) {
            EXPECT_STREQ(error.what(), "Nieprawidłowy adres BOOXDrop.") << address;
        }
    }
    try {
        SendApkToBooxDrop("http://10.1.5.106:8085", apk, [](const std::string&) {});
        ADD_FAILURE();
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Brak sprawdzonego APK.");
    }
}

TEST(BooxDropPrepare, CachedApkIsCopiedUnderTheNameTheTabletShows) {
    test::TempRoot root;
    test::OnyxRelease release;
    test::OnyxCentral central;
    central.Publish(release);
    std::vector<std::string> progress;
    const fs::path cache = root.Path() / "tablets";
    const fs::path apk =
        PrepareOnyxApk(central.Central(), "0.9.9", [&](const std::string& text) { progress.push_back(text); }, cache);
    EXPECT_EQ(apk, cache / Sha256Hex(release.apk) / "KorvaneONX.apk");
    EXPECT_EQ(Sha256FileHex(apk), Sha256Hex(release.apk));
    EXPECT_EQ(progress, (std::vector<std::string>{"Pobieranie wykazu aplikacji 0.9.9…",
                                                  "Pobieranie KORVANE ONX 0.9.9, build 17…"}));
    // Again: the verified copy is reused and the sent copy refreshed.
    EXPECT_EQ(PrepareOnyxApk(central.Central(), "0.9.9", [](const std::string&) {}, cache), apk);
}

TEST(BooxDropPrepare, TransferFailureIsOneSentence) {
    test::TempRoot root;
    test::OnyxCentral central;
    const auto error = RunOnyxTransfer(central.Central(), "0.9.9", "http://10.1.5.106:8085", root.Path(),
                                       [](const std::string&) {});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              "Nie przesłano aplikacji: Nie odczytano wydania ONX (HTTP 404). Porównaj adres i port z ekranem "
              "BOOXDrop; tablet musi pozostać wybudzony.");
}

}  // namespace
}  // namespace korvane::onyx
