/*
 * Checks TestKorvaneManifest with a table of cases. It validates a release manifest for a
 * requested channel and throws SetupError with the message of the first rule that fails; on
 * success it returns a merged copy. Each Case builds a valid manifest with test::MakeManifest from
 * ManifestOptions, applies its change lambda, then expects either acceptance or that exact
 * message. Rows named ...Before... fix the order in which the rules are checked. Further tests
 * cover how school_office packages join components, TestKorvaneTeachingProfile, and KorvaneVersion
 * parsing and comparison.
 */
#include "DownloadsTestSupport.h"

#include "common/Errors.h"
#include "modules/Downloads/KorvaneManifest.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

using test::MakeManifest;
using test::ManifestOptions;

// The texts the validator throws, one per rule, compared exactly with what().
constexpr const char* kInvalid = "Nieprawidlowy manifest wydania.";
constexpr const char* kProtocol = "To wydanie wymaga nowszego mechanizmu SETUP. Pobierz aktualny instalator.";
// Thrown for any profile except the exact lower-case texts full and teaching, including a number,
// and before the office rules are reached.
constexpr const char* kProfile = "Nieznany zakres wydania.";
constexpr const char* kTeaching = "Zestaw lekcyjny wymaga wersji 0.9.8.";
// Thrown when school_office is missing at 0.9.8 or later. 0.9.10 counts as later, so versions
// compare part by part as numbers.
constexpr const char* kNeedsOffice = "Wydanie 0.9.8 wymaga kompletu TCR, ADM, DIR i LIB.";
constexpr const char* kOffice = "Niekompletny zestaw programow nauczyciela i administracji szkoly.";
constexpr const char* kConflict = "Sprzeczne paczki programu w manifescie.";
constexpr const char* kSet = "Wydanie nie zawiera zgodnego kompletu programow.";
// Each entry is checked for its build before its file, hash and size. An entry that is not an
// object therefore fails with kBuild from 0.9.5, where a build is required, but with kEntry at
// 0.9.4, where it is not.
constexpr const char* kBuild = "Brak prawidlowego numeru buildu programu.";
constexpr const char* kEntry = "Nieprawidlowy plik/SHA-256/rozmiar w manifescie.";

// A nullptr message means the manifest must be accepted. options.channel goes into MakeManifest,
// while channel goes to TestKorvaneManifest, so a row can make the two disagree.
struct Case {
    const char* name;
    ManifestOptions options;
    std::function<void(Json&)> change;
    const char* message;  // nullptr: accepted
    const char* channel = "stable";
};

// Reference to the KorvaneSRV entry, which most rule-7 rows change.
Json& Srv(Json& m) { return m["components"]["KorvaneSRV"]; }

// The rows show that schema must be the integer 1 and that channel compares case-sensitively.
// version needs exactly three parts with no leading zeros and nothing trailing. An absent
// installer_protocol passes, but null or 2 fails. A school_office catalogue is refused below
// 0.9.5. build must be an integer from 1 to 9999 and is required from 0.9.5. size must be an
// integer from 1 to 5368709120 (5 GiB). file must stay under releases/<version>/<package>/ without
// dot segments, backslashes, %, :, ? or #.
const Case kCases[] = {
    // Rule 1: schema, channel and version.
    {"Valid098", {}, [](Json&) {}, nullptr},
    {"NotAnObject", {}, [](Json& m) { m = Json::array(); }, kInvalid},
    {"Schema2", {}, [](Json& m) { m["schema"] = 2; }, kInvalid},
    {"SchemaAsText", {}, [](Json& m) { m["schema"] = "1"; }, kInvalid},
    {"SchemaAsFloat", {}, [](Json& m) { m["schema"] = 1.0; }, kInvalid},
    {"SchemaMissing", {}, [](Json& m) { m.erase("schema"); }, kInvalid},
    {"BetaPointerAskedAsStable", {.channel = "beta"}, [](Json&) {}, kInvalid},
    {"ChannelCaseDiffers", {}, [](Json& m) { m["channel"] = "Stable"; }, kInvalid},
    {"UnknownChannelBothSides", {.channel = "nightly"}, [](Json&) {}, kInvalid, "nightly"},
    {"BetaAskedAsBeta", {.channel = "beta"}, [](Json&) {}, nullptr, "beta"},
    {"VersionTwoParts", {}, [](Json& m) { m["version"] = "0.9"; }, kInvalid},
    {"VersionLeadingZero", {}, [](Json& m) { m["version"] = "0.09.8"; }, kInvalid},
    {"VersionTrailingLineFeed", {}, [](Json& m) { m["version"] = "0.9.8\n"; }, kInvalid},
    {"VersionNumber", {}, [](Json& m) { m["version"] = 98; }, kInvalid},
    {"InvalidBeforeProtocol", {}, [](Json& m) { m["schema"] = 2; m["installer_protocol"] = 2; }, kInvalid},
    // Rule 2: installer protocol.
    {"Protocol2", {}, [](Json& m) { m["installer_protocol"] = 2; }, kProtocol},
    {"ProtocolNull", {}, [](Json& m) { m["installer_protocol"] = nullptr; }, kProtocol},
    {"ProtocolAbsent", {}, [](Json& m) { m.erase("installer_protocol"); }, nullptr},
    {"ProtocolBeforeProfile", {}, [](Json& m) { m["installer_protocol"] = 2; m["profile"] = "x"; }, kProtocol},
    // Rule 3: profile.
    {"ProfileFull", {.profile = "full"}, [](Json&) {}, nullptr},
    {"ProfileCaseDiffers", {}, [](Json& m) { m["profile"] = "Teaching"; }, kProfile},
    {"ProfileNotText", {}, [](Json& m) { m["profile"] = 5; }, kProfile},
    {"Teaching098", {.profile = "teaching"}, [](Json&) {}, nullptr},
    {"TeachingWithoutOffice", {.profile = "teaching", .officeListsOffice = false}, [](Json&) {}, nullptr},
    {"Teaching097", {.version = "0.9.7", .profile = "teaching"}, [](Json&) {}, kTeaching},
    {"ProfileBeforeOffice", {.version = "0.9.8"}, [](Json& m) { m["profile"] = "x"; m.erase("school_office"); }, kProfile},
    // Rule 4: the office catalogue from 0.9.8.
    {"Office098Missing", {}, [](Json& m) { m.erase("school_office"); }, kNeedsOffice},
    {"Office0910Missing", {.version = "0.9.10"}, [](Json& m) { m.erase("school_office"); }, kNeedsOffice},
    {"Release100", {.version = "1.0.0"}, [](Json&) {}, nullptr},
    // Rule 5: the office catalogue.
    {"Office094", {.version = "0.9.4"},
     [](Json& m) { m["school_office"] = MakeManifest({.version = "0.9.5"})["school_office"]; }, kOffice},
    {"Office095", {.version = "0.9.5"}, [](Json&) {}, nullptr},
    {"NoOffice095", {.version = "0.9.5", .office = false}, [](Json&) {}, nullptr},
    {"Release094", {.version = "0.9.4"}, [](Json&) {}, nullptr},
    {"OfficeNull", {}, [](Json& m) { m["school_office"] = nullptr; }, kOffice},
    {"OfficeSchema2", {}, [](Json& m) { m["school_office"]["schema"] = 2; }, kOffice},
    {"OfficeWithoutLib", {}, [](Json& m) { m["school_office"]["components"].erase("KorvaneLIB"); }, kOffice},
    {"OfficeWithSal", {},
     [](Json& m) { m["school_office"]["components"]["KorvaneSAL"] = m["components"]["KorvaneSAL"]; }, kOffice},
    {"Office097WithDir", {.version = "0.9.7"},
     [](Json& m) { m["school_office"]["components"]["KorvaneDIR"] = test::PackageEntry("KorvaneDIR", "0.9.7"); },
     kOffice},
    {"OfficeConflicts", {},
     [](Json& m) {
         // The office TCR entry is copied into components with a different build, so one package
         // id appears twice with different contents.
         m["components"]["KorvaneTCR"] = m["school_office"]["components"]["KorvaneTCR"];
         m["components"]["KorvaneTCR"]["build"] = 18;
     },
     kConflict},
    {"OfficeSameInBoth", {},
     [](Json& m) { m["components"]["KorvaneTCR"] = m["school_office"]["components"]["KorvaneTCR"]; }, nullptr},
    {"OfficeMemberOrderDiffers", {},
     [](Json& m) {
         // Same members and values as the office TCR entry, inserted in another order. The row
         // still expects kConflict, so entries are compared together with their member order.
         Json reordered = Json::object();
         const Json& entry = m["school_office"]["components"]["KorvaneTCR"];
         // All four members of a package entry are copied, so only their order differs.
         for (const char* key : {"sha256", "file", "size", "build"}) reordered[key] = entry[key];
         m["components"]["KorvaneTCR"] = reordered;
     },
     kConflict},
    // Rule 6: the required package set.
    {"WithoutSal", {}, [](Json& m) { m["components"].erase("KorvaneSAL"); }, kSet},
    {"ExtraPackage", {}, [](Json& m) { m["components"]["KorvaneXYZ"] = Srv(m); }, kSet},
    {"ComponentsMissing", {.version = "0.9.4"}, [](Json& m) { m.erase("components"); }, kSet},
    {"ComponentsArray", {}, [](Json& m) { m["components"] = Json::array(); }, kSet},
    {"Tcr097WithoutOffice", {.version = "0.9.7", .office = false},
     [](Json& m) { m["components"]["KorvaneTCR"] = test::PackageEntry("KorvaneTCR", "0.9.7"); }, kSet},
    {"TeachingWithAdm", {.profile = "teaching"},
     [](Json& m) { m["components"]["KorvaneADM"] = test::PackageEntry("KorvaneADM", "0.9.8"); }, kSet},
    {"TeachingOfficeNotListed", {.profile = "teaching", .officeListsOffice = false},
     [](Json& m) { m["components"]["KorvaneOffice"] = test::PackageEntry("KorvaneOffice", "0.9.8"); }, kSet},
    // Rule 7: every package entry.
    {"Build0", {}, [](Json& m) { Srv(m)["build"] = 0; }, kBuild},
    {"Build10000", {}, [](Json& m) { Srv(m)["build"] = 10000; }, kBuild},
    {"Build9999", {}, [](Json& m) { Srv(m)["build"] = 9999; }, nullptr},
    {"BuildAsText", {}, [](Json& m) { Srv(m)["build"] = "17"; }, kBuild},
    {"BuildAsFloat", {}, [](Json& m) { Srv(m)["build"] = 17.0; }, kBuild},
    {"BuildBeyond32Bits", {}, [](Json& m) { Srv(m)["build"] = 4294967313LL; }, kBuild},
    {"BuildMissing095", {.version = "0.9.5"}, [](Json& m) { Srv(m).erase("build"); }, kBuild},
    {"BuildMissing094", {.version = "0.9.4"}, [](Json&) {}, nullptr},
    {"EntryNotObject", {}, [](Json& m) { Srv(m) = "x"; }, kBuild},
    {"EntryNotObject094", {.version = "0.9.4"}, [](Json& m) { Srv(m) = "x"; }, kEntry},
    {"FileDotDotSegment", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/../KorvaneSRV/a.zip"; }, kEntry},
    {"FileDotSegment", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/./a.zip"; }, kEntry},
    {"FileBackslash", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/a\\b.zip"; }, kEntry},
    {"FilePercent", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/a%2e.zip"; }, kEntry},
    {"FileColon", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/c:a.zip"; }, kEntry},
    {"FileQuestionMark", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/a.zip?x"; }, kEntry},
    {"FileNumberSign", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/a.zip#x"; }, kEntry},
    {"FileOtherPackage", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneADM/a.zip"; }, kEntry},
    {"FileOtherVersion", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.7/KorvaneSRV/a.zip"; }, kEntry},
    {"FilePrefixCase", {}, [](Json& m) { Srv(m)["file"] = "Releases/0.9.8/KorvaneSRV/a.zip"; }, kEntry},
    {"FileWithoutName", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/"; }, kEntry},
    {"FileNamingASubfolder", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/win/"; }, kEntry},
    {"FileDotDotAtTheEnd", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/win/.."; }, kEntry},
    {"FileDotAtTheEnd", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/."; }, kEntry},
    {"FileNotText", {}, [](Json& m) { Srv(m)["file"] = 5; }, kEntry},
    {"FileMissing", {}, [](Json& m) { Srv(m).erase("file"); }, kEntry},
    {"ShaMissing", {}, [](Json& m) { Srv(m).erase("sha256"); }, kEntry},
    {"SizeMissing", {}, [](Json& m) { Srv(m).erase("size"); }, kEntry},
    {"SizeAsFloat", {}, [](Json& m) { Srv(m)["size"] = 1000.0; }, kEntry},
    {"FileInSubfolder", {}, [](Json& m) { Srv(m)["file"] = "releases/0.9.8/KorvaneSRV/win/a.zip"; }, nullptr},
    {"ShaUpperCase", {},
     [](Json& m) { Srv(m)["sha256"] = std::string(64, 'A'); }, kEntry},
    {"Sha63", {}, [](Json& m) { Srv(m)["sha256"] = std::string(63, 'a'); }, kEntry},
    {"ShaTrailingLineFeed", {}, [](Json& m) { Srv(m)["sha256"] = std::string(64, 'a') + "\n"; }, kEntry},
    {"Size0", {}, [](Json& m) { Srv(m)["size"] = 0; }, kEntry},
    {"SizeNegative", {}, [](Json& m) { Srv(m)["size"] = -1; }, kEntry},
    {"SizeAsText", {}, [](Json& m) { Srv(m)["size"] = "1000"; }, kEntry},
    {"Size5GiB", {}, [](Json& m) { Srv(m)["size"] = 5368709120LL; }, nullptr},
    {"SizeAbove5GiB", {}, [](Json& m) { Srv(m)["size"] = 5368709121LL; }, kEntry},
    {"BuildCheckedBeforeFile", {}, [](Json& m) { Srv(m)["build"] = 0; Srv(m)["size"] = 0; }, kBuild},
    // Packages are checked one after the other: the first bad one speaks.
    {"FirstBadPackageSpeaks", {},
     [](Json& m) {
         // Both KorvaneSRV and KorvaneADM are broken, yet SRV's size fault (kEntry) is reported
         // instead of ADM's build fault. All rules for one package are therefore finished before
         // the next package is looked at.
         Srv(m)["size"] = 0;
         m["components"]["KorvaneADM"]["build"] = 0;
     },
     kEntry},
    {"OfficeEntryChecked", {}, [](Json& m) { m["school_office"]["components"]["KorvaneLIB"]["size"] = 0; }, kEntry},
};

// No state; each row of kCases becomes one test.
class ManifestRules : public ::testing::TestWithParam<Case> {};

TEST_P(ManifestRules, FirstFailingRuleGivesItsMessage) {
    const Case& c = GetParam();
    // A fresh manifest per row, so no change leaks into another row.
    Json manifest = MakeManifest(c.options);
    c.change(manifest);
    if (c.message == nullptr) {
        EXPECT_NO_THROW(TestKorvaneManifest(manifest, c.channel));
        return;
    }
    // Accepting the manifest reaches FAIL(), and an exception of another type escapes the catch
    // and fails the test too.
    try {
        TestKorvaneManifest(manifest, c.channel);
        FAIL() << "accepted";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.what(), std::string(c.message));
    }
}

// The row name becomes the test name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ManifestRules, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At 0.9.5 the office packages TCR and Office are appended after the release's own packages, and
// the merged TCR entry equals the office one. The input keeps no TCR in components, so the merge
// works on a copy.
TEST(ManifestMerge, OfficePackagesJoinComponentsAfterTheOthers) {
    const Json manifest = MakeManifest({.version = "0.9.5"});
    const Json merged = TestKorvaneManifest(manifest, "stable");
    EXPECT_EQ(KorvanePackageIds(merged),
              (std::vector<std::string>{"KorvaneSRV", "KorvaneADM", "KorvaneBRD", "KorvaneTMS", "KorvaneONX",
                                        "KorvaneSETUP", "KorvaneSAL", "KorvaneTCR", "KorvaneOffice"}));
    EXPECT_EQ(merged["components"]["KorvaneTCR"], manifest["school_office"]["components"]["KorvaneTCR"]);
    EXPECT_FALSE(manifest["components"].contains("KorvaneTCR")) << "the input stays as it was";
}

// A teaching release has no ADM, TMS or SAL, and only TCR and Office are added from the office
// catalogue.
TEST(ManifestMerge, TeachingReleaseKeepsItsSmallSet) {
    const Json merged = TestKorvaneManifest(MakeManifest({.profile = "teaching"}), "stable");
    EXPECT_EQ(KorvanePackageIds(merged), (std::vector<std::string>{"KorvaneSRV", "KorvaneBRD", "KorvaneONX",
                                                                   "KorvaneSETUP", "KorvaneTCR", "KorvaneOffice"}));
}

// Only profile teaching gives true, and an absent profile counts as not teaching. A teaching
// profile below 0.9.8 throws instead of answering.
TEST(TeachingProfile, TellsTeachingFromFullAndAbsent) {
    EXPECT_TRUE(TestKorvaneTeachingProfile(MakeManifest({.profile = "teaching"})));
    EXPECT_FALSE(TestKorvaneTeachingProfile(MakeManifest({.profile = "full"})));
    EXPECT_FALSE(TestKorvaneTeachingProfile(MakeManifest()));
    EXPECT_THROW(TestKorvaneTeachingProfile(MakeManifest({.version = "0.9.7", .profile = "teaching"})), SetupError);
}

TEST(Versions, CompareAsNumbersOfAnyLength) {
    // Dereferences without a check, so only valid texts may go through v.
    auto v = [](const char* text) { return *KorvaneVersion::Parse(text); };
    EXPECT_LT(v("0.9.9"), v("0.9.10"));
    EXPECT_LT(v("0.9.8"), v("1.0.0"));
    EXPECT_EQ(v("0.9.8"), KorvaneVersion::Of(0, 9, 8));
    // Twenty-digit parts are beyond the 64-bit range, yet they still compare by numeric value.
    EXPECT_LT(v("99999999999999999999.0.0"), v("100000000000000000000.0.0"));
    // Parse and IsKorvaneVersion must refuse the same texts. These include wrong part counts,
    // leading zeros, signs, blanks, line feeds, letters, and trailing bytes that are not valid
    // UTF-8.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.-3", " 1.2.3", "1.2.3 ", "1.2.3\n", "a.b.c",
                            "0.9.8\xff", "0.9.8\xc3", "1.2.3\xed\xa0\x80"}) {
        EXPECT_FALSE(KorvaneVersion::Parse(bad)) << bad;
        EXPECT_FALSE(IsKorvaneVersion(bad)) << bad;
    }
}

}  // namespace
}  // namespace korvane
