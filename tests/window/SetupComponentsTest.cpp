/*
 * Tests the program catalogue and the list built from a release. ProgramDisplayName,
 * ProgramPictureCode and IsWorkstationProgram map an id to its caption, its picture and its
 * workstation flag. ProgramIdFromDisplay maps a caption back to an id. IsOfferedProgram decides
 * whether an id may be offered, using the components list, the school_office flag and
 * IsRelease098OrLater. ParseNameList and ParseReleaseInfo read the JSON that FillProgramList turns
 * into list items; TeacherProgram and SameComponentSet read that list back. StageDescription turns
 * installer stage names into user text.
 */
#include "window/uSetupComponents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// The ids and captions cross: KorvaneOffice is shown as the ADM caption, and KorvaneADM as the TCR
// caption with a suffix, both with the TCR picture code. Only the first eight ids count as
// workstation programs. An id outside the table, even one differing only in case, keeps its own
// text as its caption and has an empty picture code.
TEST(ProgramCatalogue, DisplayNamesPictureCodesAndWorkstationPrograms) {
    struct Case {
        std::string id, display, picture;
        bool workstation;
    };
    const std::vector<Case> cases = {
        {"KorvaneOffice", "KORVANE ADM", "ADM", true},
        {"KorvaneADM", "KORVANE TCR (starsza wersja)", "TCR", true},
        {"KorvaneTCR", "KORVANE TCR", "TCR", true},
        {"KorvaneDIR", "KORVANE DIR", "DIR", true},
        {"KorvaneLIB", "KORVANE LIB", "LIB", true},
        {"KorvaneBRD", "KORVANE BRD", "BRD", true},
        {"KorvaneTMS", "KORVANE TMS", "TMS", true},
        {"KorvaneSAL", "KORVANE SAL", "SAL", true},
        {"KorvaneSRV", "KORVANE SRV", "SRV", false},
        {"KorvaneONX", "KORVANE ONX", "ONX", false},
        {"KorvaneSETUP", "KORVANE SETUP", "SETUP", false},
        // Ids are compared exactly: anything else is its own name, without a picture.
        {"korvanetcr", "korvanetcr", "", false},
        {"KorvaneXYZ", "KorvaneXYZ", "", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ProgramDisplayName(c.id), c.display);
        EXPECT_EQ(ProgramPictureCode(c.id), c.picture);
        EXPECT_EQ(IsWorkstationProgram(c.id), c.workstation);
    }
}

TEST(ProgramCatalogue, IdFromDisplayName) {
    // Only exact catalogue captions map back to ids. An id, a lowercase caption or any other text
    // comes back unchanged, so the function can be applied to text that is already an id.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"KORVANE ADM", "KorvaneOffice"},
        {"KORVANE TCR (starsza wersja)", "KorvaneADM"},
        {"KORVANE TCR", "KorvaneTCR"},
        {"KORVANE SETUP", "KorvaneSETUP"},
        {"KorvaneBRD", "KorvaneBRD"},
        {"korvane adm", "korvane adm"},
        {"Coś innego", "Coś innego"},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(ProgramIdFromDisplay(text), id) << text;
}

TEST(ProgramCatalogue, Release098OrLater) {
    // A release needs exactly three non-empty dot-separated digit fields, compared as numbers:
    // 0.9.10 passes because 10 > 8, and 0.10.0 passes through the middle field. Two or four
    // fields, empty fields, leading or trailing dots and letters all fail. A field too large for
    // the number type, as in 0.9.99999999999, also fails.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.9.7", false}, {"0.9.8", true},   {"0.9.10", true},   {"0.10.0", true},   {"1.0.0", true},
        {"0.9", false},   {"0.9.8.1", false}, {"", false},       {"0.9.x", false},   {"a.b.c", false},
        {"0..8", false},  {"0.9.8.", false}, {".0.9.8", false}, {"0.8.99", false},  {"0.9.99999999999", false},
    };
    for (const auto& [version, expected] : cases) EXPECT_EQ(IsRelease098OrLater(version), expected) << version;
}

TEST(ProgramCatalogue, OfferedPrograms) {
    using Ids = std::optional<std::vector<std::string>>;
    struct Case {
        std::string name, id;
        Ids components;
        bool schoolOffice, release098, offered;
    };
    // An empty optional means no components list was given at all. It offers nothing, unlike a
    // list that simply leaves the id out.
    const Ids none;
    // Rules traced by the cases: SRV and ONX are never offered. Without the office catalogue only
    // the legacy ADM teacher program is offered, never TCR. With the office catalogue ADM is never
    // offered, and Office needs that catalogue. Before 0.9.8 an office release offers Office when
    // SRV is listed and TCR when ADM is listed. From 0.9.8 on, each must be listed under its own
    // id.
    const std::vector<Case> cases = {
        {"no components at all", "KorvaneBRD", none, false, true, false},
        {"listed workstation program", "KorvaneBRD", Ids{{"KorvaneBRD"}}, false, true, true},
        {"not listed", "KorvaneTMS", Ids{{"KorvaneBRD"}}, false, true, false},
        {"server never offered", "KorvaneSRV", Ids{{"KorvaneSRV"}}, true, true, false},
        {"tablet app never offered", "KorvaneONX", Ids{{"KorvaneONX"}}, true, true, false},
        {"0.9.7 without office: legacy teacher program", "KorvaneADM", Ids{{"KorvaneADM"}}, false, false, true},
        {"0.9.7 without office: TCR never", "KorvaneTCR", Ids{{"KorvaneTCR", "KorvaneADM"}}, false, false, false},
        {"office release: legacy ADM never", "KorvaneADM", Ids{{"KorvaneADM"}}, true, true, false},
        {"0.9.6 office: Office inside SRV", "KorvaneOffice", Ids{{"KorvaneSRV"}}, true, false, true},
        {"0.9.6 office: TCR inside ADM", "KorvaneTCR", Ids{{"KorvaneADM"}}, true, false, true},
        {"0.9.8 office: Office needs its own package", "KorvaneOffice", Ids{{"KorvaneSRV"}}, true, true, false},
        {"0.9.8 office: TCR needs its own package", "KorvaneTCR", Ids{{"KorvaneADM"}}, true, true, false},
        {"0.9.8 office: own package", "KorvaneOffice", Ids{{"KorvaneOffice"}}, true, true, true},
        {"Office without office catalogue", "KorvaneOffice", Ids{{"KorvaneOffice"}}, false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsOfferedProgram(c.id, c.components, c.schoolOffice, c.release098), c.offered) << c.name;
    }
}

TEST(ProgramCatalogue, NameListsKeepTextsAndNoteTheRest) {
    // A null pointer and a JSON object both report given as false. Only an array counts as a list.
    EXPECT_FALSE(ParseNameList(nullptr).given);
    const Json object = Json::object();
    EXPECT_FALSE(ParseNameList(&object).given);
    // Non-text elements are dropped, not turned into text. allTexts reports that something was
    // dropped, while the strings keep their order.
    const Json mixed = Json::parse(R"(["KorvaneBRD", 5, null, "KorvaneONX"])");
    const TNameList list = ParseNameList(&mixed);
    EXPECT_TRUE(list.given);
    EXPECT_FALSE(list.allTexts);
    EXPECT_EQ(list.names, (std::vector<std::string>{"KorvaneBRD", "KorvaneONX"}));
}

// Both texts must be valid JSON. The text "null" parses to a JSON null, which the parsers then
// treat as not given.
TProgramList FillFromJson(const std::string& release, const std::string& components) {
    const Json releaseJson = Json::parse(release), componentsJson = Json::parse(components);
    return FillProgramList(ParseReleaseInfo(&releaseJson), ParseNameList(&componentsJson));
}

struct ListLine {
    std::string caption, id, picture;
    bool enabled;
};

// Flattens items to ListLine values so whole lists compare in one EXPECT. It also checks that
// FillProgramList leaves every line unticked.
std::vector<ListLine> Lines(const TProgramList& list) {
    std::vector<ListLine> lines;
    for (const auto& item : list.items) {
        EXPECT_FALSE(item.checked) << item.caption;
        lines.push_back({item.caption, item.id, item.pictureCode, item.enabled});
    }
    return lines;
}

// Lets EXPECT_EQ compare vectors of ListLine.
bool operator==(const ListLine& a, const ListLine& b) {
    return a.caption == b.caption && a.id == b.id && a.picture == b.picture && a.enabled == b.enabled;
}

// gtest finds this overload next to the type and uses it to print ListLine values in failure
// messages.
void PrintTo(const ListLine& line, std::ostream* os) {
    *os << "{" << line.caption << ", " << line.id << ", " << line.picture << ", " << line.enabled << "}";
}

TEST(ProgramList, FilledFromTheRelease) {
    struct Case {
        std::string name, release, components;
        std::vector<ListLine> lines;
        bool onyx;
    };
    // SRV always leads and is never enabled. TCR and the Office line (shown as ADM) come only with
    // the office catalogue. DIR and LIB come only from 0.9.8, and a line may be shown yet disabled
    // when its id is not listed, as LIB is here. BRD, TMS and SAL keep their ids as captions.
    // onyxAllowed holds only in the first case, where ONX is listed.
    const std::vector<Case> cases = {
        {"office catalogue, 0.9.8",
         R"({"school_office":true,"profile":"full","version":"0.9.8"})",
         R"(["KorvaneSRV","KorvaneTCR","KorvaneOffice","KorvaneDIR","KorvaneBRD","KorvaneSAL","KorvaneONX"])",
         {{"KorvaneSRV", "KorvaneSRV", "SRV", false},
          {"KORVANE TCR", "KorvaneTCR", "TCR", true},
          {"KORVANE ADM", "KorvaneOffice", "ADM", true},
          {"KORVANE DIR", "KorvaneDIR", "DIR", true},
          {"KORVANE LIB", "KorvaneLIB", "LIB", false},
          {"KorvaneBRD", "KorvaneBRD", "BRD", true},
          {"KorvaneTMS", "KorvaneTMS", "TMS", false},
          {"KorvaneSAL", "KorvaneSAL", "SAL", true}},
         true},
        {"office catalogue before 0.9.8: no DIR and LIB, packages stand in",
         R"({"school_office":true,"version":"0.9.6"})",
         R"(["KorvaneSRV","KorvaneADM","KorvaneBRD"])",
         {{"KorvaneSRV", "KorvaneSRV", "SRV", false},
          {"KORVANE TCR", "KorvaneTCR", "TCR", true},
          {"KORVANE ADM", "KorvaneOffice", "ADM", true},
          {"KorvaneBRD", "KorvaneBRD", "BRD", true},
          {"KorvaneTMS", "KorvaneTMS", "TMS", false},
          {"KorvaneSAL", "KorvaneSAL", "SAL", false}},
         false},
        {"teaching release",
         R"({"school_office":true,"profile":"teaching","version":"1.2.3"})",
         R"(["KorvaneTCR","KorvaneBRD"])",
         {{"KorvaneSRV", "KorvaneSRV", "SRV", false},
          {"KORVANE TCR", "KorvaneTCR", "TCR", true},
          {"KorvaneBRD", "KorvaneBRD", "BRD", true}},
         false},
        {"without the office catalogue",
         R"({"school_office":false,"version":"0.9.7"})",
         R"(["KorvaneADM","KorvaneTCR","KorvaneTMS"])",
         {{"KorvaneSRV", "KorvaneSRV", "SRV", false},
          {"KORVANE TCR (starsza wersja)", "KorvaneADM", "TCR", true},
          {"KorvaneBRD", "KorvaneBRD", "BRD", false},
          {"KorvaneTMS", "KorvaneTMS", "TMS", true},
          {"KorvaneSAL", "KorvaneSAL", "SAL", false}},
         false},
        {"school_office must be the value true",
         R"({"school_office":"true","version":"0.9.9"})",
         R"(["KorvaneADM"])",
         {{"KorvaneSRV", "KorvaneSRV", "SRV", false},
          {"KORVANE TCR (starsza wersja)", "KorvaneADM", "TCR", true},
          {"KorvaneBRD", "KorvaneBRD", "BRD", false},
          {"KorvaneTMS", "KorvaneTMS", "TMS", false},
          {"KorvaneSAL", "KorvaneSAL", "SAL", false}},
         false},
        {"no release object and no components",
         "null",
         "null",
         {{"KorvaneSRV", "KorvaneSRV", "SRV", false},
          {"KORVANE TCR (starsza wersja)", "KorvaneADM", "TCR", false},
          {"KorvaneBRD", "KorvaneBRD", "BRD", false},
          {"KorvaneTMS", "KorvaneTMS", "TMS", false},
          {"KorvaneSAL", "KorvaneSAL", "SAL", false}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = FillFromJson(c.release, c.components);
        EXPECT_EQ(Lines(list), c.lines);
        EXPECT_EQ(list.onyxAllowed, c.onyx);
    }
}

TEST(ProgramList, TeacherProgramFollowsTheList) {
    // An empty components list is enough: the teacher id depends only on whether the list was
    // built from the office catalogue.
    const auto office = FillFromJson(R"({"school_office":true})", "[]");
    const auto legacy = FillFromJson(R"({"school_office":false})", "[]");
    EXPECT_EQ(TeacherProgram(office), "KorvaneTCR");
    EXPECT_EQ(TeacherProgram(legacy), "KorvaneADM");
}

TEST(ProgramList, SameComponentSet) {
    struct Case {
        std::string name, selected, installed, teacher;
        bool same;
    };
    // The selection is a comma-separated string and the installed list is JSON. They must match as
    // sets, in any order. The one allowed extra is the teacher id passed in, and only when BRD is
    // selected. Repeated, empty, comma-holding or non-text ids, an empty selection or an empty
    // selected part, and a missing or non-array installed list all give false.
    const std::vector<Case> cases = {
        {"exactly the chosen", "KorvaneBRD,KorvaneTMS", R"(["KorvaneTMS","KorvaneBRD"])", "KorvaneTCR", true},
        {"teacher comes with the whiteboard", "KorvaneBRD", R"(["KorvaneBRD","KorvaneTCR"])", "KorvaneTCR", true},
        {"legacy teacher comes with the whiteboard", "KorvaneBRD", R"(["KorvaneBRD","KorvaneADM"])", "KorvaneADM",
         true},
        {"teacher without the whiteboard", "KorvaneTMS", R"(["KorvaneTMS","KorvaneTCR"])", "KorvaneTCR", false},
        // Only the teacher program may arrive unselected, not any other program.
        {"other unselected program with the whiteboard", "KorvaneBRD", R"(["KorvaneBRD","KorvaneTMS"])", "KorvaneTCR",
         false},
        {"the other teacher program is not the teacher", "KorvaneBRD", R"(["KorvaneBRD","KorvaneADM"])", "KorvaneTCR",
         false},
        {"chosen program missing", "KorvaneBRD,KorvaneSAL", R"(["KorvaneBRD"])", "KorvaneTCR", false},
        {"repeated id", "KorvaneBRD", R"(["KorvaneBRD","KorvaneBRD"])", "KorvaneTCR", false},
        {"empty id", "KorvaneBRD", R"(["KorvaneBRD",""])", "KorvaneTCR", false},
        {"id with a comma", "KorvaneBRD", R"(["KorvaneBRD","KorvaneTCR,KorvaneBRD"])", "KorvaneTCR", false},
        {"non-text element", "KorvaneBRD", R"(["KorvaneBRD",7])", "KorvaneTCR", false},
        {"nothing selected", "", R"([])", "KorvaneTCR", false},
        {"installed missing", "KorvaneBRD", "null", "KorvaneTCR", false},
        {"installed not an array", "KorvaneBRD", R"({"KorvaneBRD":1})", "KorvaneTCR", false},
        {"empty selected part", "KorvaneBRD,", R"(["KorvaneBRD"])", "KorvaneTCR", false},
    };
    for (const auto& c : cases) {
        const Json installed = Json::parse(c.installed);
        EXPECT_EQ(SameComponentSet(c.selected, ParseNameList(&installed), c.teacher), c.same) << c.name;
    }
}

TEST(StageDescriptions, FirstMatchingRuleWins) {
    // Prefixes such as download-, runtime-, client-, update-, restore-program- and verify- put the
    // display name of the rest after a fixed verb, and an unknown rest such as X stays as it is.
    // Exact names such as restore-check-point are matched before their prefix rule. acceptance-vps
    // is exact, so a longer acceptance name falls to the general final-check text. Unknown names,
    // and names in a different case, come back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"download-KorvaneTCR", "Pobieranie KORVANE TCR"},
        {"download-KorvaneOffice", "Pobieranie KORVANE ADM"},
        {"runtime-X", "Instalowanie X"},
        {"runtime-KorvaneSRV", "Instalowanie KORVANE SRV"},
        {"client-KorvaneSAL", "Konfigurowanie KORVANE SAL"},
        {"update-KorvaneBRD", "Sprawdzanie i aktualizacja KORVANE BRD"},
        {"restore-program-KorvaneADM", "Przywracanie KORVANE TCR (starsza wersja)"},
        {"restore-check-point", "Sprawdzanie plików punktu powrotu"},
        {"restore-check-updater", "Sprawdzanie ochrony przed ponowną instalacją wycofanej poprawki"},
        {"restore-database", "Odtwarzanie bazy i jej konfiguracji"},
        {"verify-KorvaneSRV", "Sprawdzanie KORVANE SRV"},
        {"verify-database-payload", "Sprawdzanie plików bazy danych"},
        {"verify-server-contract", "Sprawdzanie zgodności serwera z bazą"},
        {"upgrade-acceptance", "Sprawdzanie działania po aktualizacji"},
        {"acceptance-vps", "Sprawdzanie połączenia centrali ze szkołą"},
        {"acceptance-extra", "Końcowe sprawdzanie instalacji"},
        {"acceptance-srv-database-lan-vps", "Końcowe sprawdzanie instalacji"},
        {"school-key", "Sprawdzanie dostępu do szkoły"},
        {"school-authorization", "Sprawdzanie dostępu do szkoły"},
        {"tunnel-http-before-database", "Sprawdzanie odpowiedzi serwera przez tunel"},
        {"database", "Przygotowanie bazy szkolnej"},
        {"installation", "Instalacja KORVANE"},
        {"shortcuts", "Tworzenie skrótów do programów"},
        {"cleanup-staging", "Porządkowanie plików roboczych"},
        {"close-programs", "Zamykanie programów przed instalacją"},
        // Exact names are case-sensitive; unknown names stand as they are.
        {"Shortcuts", "Shortcuts"},
        {"database-plan", "database-plan"},
        {"rollback-KorvaneTCR", "rollback-KorvaneTCR"},
        {"", ""},
    };
    for (const auto& [stage, description] : cases) EXPECT_EQ(StageDescription(stage), description) << stage;
}

}  // namespace
}  // namespace korvane
