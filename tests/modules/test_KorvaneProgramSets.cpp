/*
 * Tests the functions that pick programs from a release manifest. A parameterized table checks
 * which components and which narrower program list a school gets for a release and a list of
 * package ids, using the release's own ids when the list is empty. A separate test checks that
 * ResolveKorvaneProgramSelection keeps the selection's order, drops duplicates and appends
 * dependencies that differ by release.
 */
#include "DownloadsTestSupport.h"

#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneProgramSets.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using List = KorvaneProgramList;
using test::ManifestOptions;

// Builds a test manifest from the options and reads its "stable" release.
Json Release(const ManifestOptions& options) { return TestKorvaneManifest(test::MakeManifest(options), "stable"); }

// components is what GetKorvaneSchoolComponents must return for the ids, and programs is what
// GetKorvaneSchoolPrograms must return.
struct Case {
    const char* name;
    ManifestOptions options;
    List ids;  // empty: the release's own package ids
    List components;
    List programs;
};

// Duplicate ids collapse, so TCR given twice appears once. The teaching profile drops ids outside
// its set, as SAL, Office and SETUP are dropped when officeListsOffice is false.
const Case kCases[] = {
    {"Release094", {.version = "0.9.4"}, {},
     {"KorvaneSRV", "KorvaneADM", "KorvaneBRD", "KorvaneTMS", "KorvaneONX", "KorvaneSETUP"},
     {"KorvaneSRV", "KorvaneADM", "KorvaneTMS"}},
    {"Release097WithoutOffice", {.version = "0.9.7", .office = false}, {},
     {"KorvaneSRV", "KorvaneADM", "KorvaneBRD", "KorvaneTMS", "KorvaneONX", "KorvaneSETUP", "KorvaneSAL"},
     {"KorvaneSRV", "KorvaneADM", "KorvaneTMS"}},
    {"Release097WithOffice", {.version = "0.9.7"}, {},
     {"KorvaneSRV", "KorvaneTCR", "KorvaneBRD", "KorvaneTMS", "KorvaneONX", "KorvaneSETUP", "KorvaneSAL",
      "KorvaneOffice"},
     {"KorvaneSRV", "KorvaneTCR", "KorvaneTMS"}},
    {"Release097OfficeComesWithTheServerOnly", {.version = "0.9.7"}, {"KorvaneADM", "KorvaneBRD"},
     {"KorvaneTCR", "KorvaneBRD"}, {"KorvaneTCR"}},
    {"Release098", {}, {},
     {"KorvaneSRV", "KorvaneADM", "KorvaneBRD", "KorvaneTMS", "KorvaneONX", "KorvaneSETUP", "KorvaneSAL",
      "KorvaneTCR", "KorvaneOffice", "KorvaneDIR", "KorvaneLIB"},
     {"KorvaneSRV", "KorvaneOffice"}},
    {"Release098WithoutServer", {}, {"KorvaneTCR", "KorvaneTCR", "KorvaneLIB"}, {"KorvaneTCR", "KorvaneLIB"}, {}},
    {"Teaching", {.profile = "teaching"}, {},
     {"KorvaneSRV", "KorvaneBRD", "KorvaneONX", "KorvaneTCR", "KorvaneOffice"}, {"KorvaneSRV", "KorvaneOffice"}},
    {"TeachingWithoutOffice", {.profile = "teaching", .officeListsOffice = false}, {},
     {"KorvaneSRV", "KorvaneBRD", "KorvaneONX", "KorvaneTCR"}, {"KorvaneSRV"}},
    {"TeachingDropsOthers", {.profile = "teaching", .officeListsOffice = false},
     {"KorvaneSAL", "KorvaneOffice", "KorvaneTCR", "KorvaneSETUP"}, {"KorvaneTCR"}, {}},
};

class ProgramSets : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramSets, WhatASchoolReceivesAndWhatComesWithTheServer) {
    const Case& c = GetParam();
    const Json release = Release(c.options);
    // An empty ids list in the table means the release's own package ids.
    const List ids = c.ids.empty() ? KorvanePackageIds(release) : c.ids;
    EXPECT_EQ(GetKorvaneSchoolComponents(release, ids), c.components);
    EXPECT_EQ(GetKorvaneSchoolPrograms(release, ids), c.programs);
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Table, ProgramSets, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Dependencies follow the selection and depend on the release. KorvaneONX brings BRD and TCR when
// the release has Office, and BRD and ADM when it does not. Repeats are removed, LIB and SRV add
// nothing, and an empty selection stays empty.
TEST(ProgramSelection, DependenciesComeAfterTheSelection) {
    const Json withOffice = Release({});
    const Json withoutOffice = Release({.version = "0.9.7", .office = false});
    EXPECT_EQ(ResolveKorvaneProgramSelection(withOffice, {"KorvaneONX"}),
              (List{"KorvaneONX", "KorvaneBRD", "KorvaneTCR"}));
    EXPECT_EQ(ResolveKorvaneProgramSelection(withoutOffice, {"KorvaneONX"}),
              (List{"KorvaneONX", "KorvaneBRD", "KorvaneADM"}));
    EXPECT_EQ(ResolveKorvaneProgramSelection(withOffice, {"KorvaneBRD", "KorvaneBRD", "KorvaneTCR"}),
              (List{"KorvaneBRD", "KorvaneTCR"}));
    EXPECT_EQ(ResolveKorvaneProgramSelection(withOffice, {"KorvaneLIB", "KorvaneSRV"}),
              (List{"KorvaneLIB", "KorvaneSRV"}))
        << "dependencies never add anything else";
    EXPECT_EQ(ResolveKorvaneProgramSelection(withOffice, {}), List{});
}

}  // namespace
}  // namespace korvane
