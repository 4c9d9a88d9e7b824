/*
 * Tests the checks that decide whether a school server program (SRV) may run against a schema or a
 * live database. HasContract reads a newline-separated list of contract names from a resource
 * embedded in an executable. Each per-contract Test... function asks for one name. The two
 * Assert... gates throw a SetupError when the SQL or the database needs a contract the program
 * lacks. ProgramWithContracts builds such executables by copying /bin/true and attaching a
 * serialized resource table with objcopy. AllContracts and AllBut supply the list text with at
 * most one name left out, and MessageOf turns each outcome into a string the expectations compare.
 */
#include "common/Errors.h"
#include "modules/Compatibility/KorvaneCompatibility.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "tests/modules/DbTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace korvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the action and returns the text of a SetupError it throws, or "(no error)" when it returns
// normally. Any other exception type is not caught, so it propagates and the test fails.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SetupError& e) {
        return e.what();
    }
    return "(no error)";
}

// A real executable that carries contracts in its resource table, as the
// build puts them there; it is never run by the checks.
fs::path ProgramWithContracts(const fs::path& folder, const std::string& contracts, bool withResource = true) {
    fs::create_directories(folder);
    const fs::path exe = folder / "KorvaneSRV.exe";
    // Any real executable would do, because the checks only read it; overwrite_existing lets a
    // call reuse a folder that already holds a copy.
    fs::copy_file("/bin/true", exe, fs::copy_options::overwrite_existing);
    // With withResource false the copy carries no resource section at all, which is a different
    // case from a section holding an empty list.
    if (!withResource) return exe;
    platform::ResourceTable table;
    // The contract text goes in as raw bytes with nothing added or trimmed, so CR LF endings,
    // trailing NULs and exact lengths reach HasContract just as each case wrote them.
    table.Add("RT_RCDATA", "KORVANE_SCHOOL_CONTRACTS", Bytes(contracts.begin(), contracts.end()));
    const Bytes bytes = table.Serialize();
    // The serialized table goes through a file because objcopy takes a new section's contents from
    // a file path.
    const fs::path section = folder / "table.bin";
    std::ofstream(section, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    platform::ProcessStart start;
    start.program = KORVANE_TEST_OBJCOPY;
    // noload,readonly keeps the section out of the loaded image; the program's own behaviour is
    // left untouched.
    start.args = {"--add-section", ".korvane.rsrc=" + section.string(), "--set-section-flags",
                  ".korvane.rsrc=noload,readonly", exe.string()};
    // A failing objcopy, or one still running after 30 s, gives a non-zero result and fails the
    // test, but the path is still returned so the caller goes on.
    EXPECT_EQ(platform::Process::Start(start).Wait(30s), 0);
    return exe;
}

// Built once, on the first call, as a function-local static and shared by every test; it holds all
// 17 contract names.
const std::vector<std::string>& AllContracts() {
    static const std::vector<std::string> all = {
        "LIB_PERMANENT_EVENT_H16_V1", "LIB_RESERVATION_DEADLINE_H17_V1", "SCHOOL_DATA_NAME_H19_V1",
        "CLASS_COMPETENCE_H20_V1", "TASK_BANK_H21_V1", "PUPIL_DECLARATIONS_H23_V1", "ROOM_LAYOUT_H24_V1",
        "INITIAL_REGISTRATION_H25_V1", "TASKS_RESERVE_MAP_ACK_H26_V1", "ORDER_CANCELLATION_H27_V1",
        "TOPIC_ACCOUNTING_H2716_V1", "TOPIC_ACCOUNTING_H2717_V1", "EVENT_MEMBER_APPEND_H2719_V1",
        "END_QUIZ_H2715_V1", "ASSIGNMENT_TIME_H2714_V1", "EVENT_DRAW_H2711_V1", "TASK_DICTIONARY_H2712_V1"};
    return all;
}

// Each kept name is followed by "\n". No name is empty, so AllBut("") keeps all 17 and yields the
// full list; a name not in the list likewise removes nothing.
std::string AllBut(const std::string& missing) {
    std::string text;
    for (const auto& c : AllContracts()) {
        if (c != missing) text += c + "\n";
    }
    return text;
}

// The cases fix the reading rules. Lines split at LF with a trailing CR ignored, trailing NULs are
// ignored, and only a whole line matches. "TASK_BANK_H21_V1\n" is 17 bytes, so 1007 'x' make a
// 1,024-byte list that is still read, while 1008 make 1,025 bytes and the name is no longer found
// even though it comes first.
TEST(HasContract, ReadsTheListAsDataLineByLine) {
    TempRoot root;
    struct Case {
        std::string what;
        std::string contracts;
        std::string contract;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"first of CR LF lines", "LIB_PERMANENT_EVENT_H16_V1\r\nTASK_BANK_H21_V1", "LIB_PERMANENT_EVENT_H16_V1", true},
        {"second of CR LF lines", "LIB_PERMANENT_EVENT_H16_V1\r\nTASK_BANK_H21_V1", "TASK_BANK_H21_V1", true},
        {"trailing NUL", std::string("TASK_BANK_H21_V1\0\0", 18), "TASK_BANK_H21_V1", true},
        {"trailing blank", "TASK_BANK_H21_V1 \n", "TASK_BANK_H21_V1", false},
        {"part of a name", "TASK_BANK_H21_V12\n", "TASK_BANK_H21_V1", false},
        {"1,024 bytes", "TASK_BANK_H21_V1\n" + std::string(1024 - 17, 'x'), "TASK_BANK_H21_V1", true},
        {"1,025 bytes", "TASK_BANK_H21_V1\n" + std::string(1025 - 17, 'x'), "TASK_BANK_H21_V1", false},
        {"empty", "", "TASK_BANK_H21_V1", false},
    };
    // The counter gives each case its own folder, so no case's program shares a file with
    // another's.
    int n = 0;
    for (const auto& c : cases) {
        auto exe = ProgramWithContracts(root.Path() / std::to_string(n++), c.contracts);
        EXPECT_EQ(HasContract(exe, c.contract), c.expected) << c.what;
    }
    // A program with no resource section and a path that does not exist both answer false instead
    // of throwing.
    EXPECT_FALSE(HasContract(ProgramWithContracts(root.Path() / "bare", "", false), "TASK_BANK_H21_V1"));
    EXPECT_FALSE(HasContract(root.Path() / "missing.exe", "TASK_BANK_H21_V1"));
}

// Each check passes on the full list and fails on the full list minus its own name. Together this
// shows each one asks for its own contract and does not depend on any other.
TEST(ContractTests, EachAsksForItsOwnContract) {
    TempRoot root;
    const std::vector<std::pair<bool (*)(const fs::path&), std::string>> tests = {
        {TestKorvanePermanentLibrarySrv, "LIB_PERMANENT_EVENT_H16_V1"},
        {TestKorvaneReservationDeadlineSrv, "LIB_RESERVATION_DEADLINE_H17_V1"},
        {TestKorvaneSchoolDataSrv, "SCHOOL_DATA_NAME_H19_V1"},
        {TestKorvaneClassCompetenceSrv, "CLASS_COMPETENCE_H20_V1"},
        {TestKorvaneTaskBankSrv, "TASK_BANK_H21_V1"},
        {TestKorvanePupilDeclarationsSrv, "PUPIL_DECLARATIONS_H23_V1"},
        {TestKorvaneRoomH24Srv, "ROOM_LAYOUT_H24_V1"},
        {TestKorvaneInitialRegistrationSrv, "INITIAL_REGISTRATION_H25_V1"},
        {TestKorvaneHomeworkH26Srv, "TASKS_RESERVE_MAP_ACK_H26_V1"},
        {TestKorvaneOrderCancellationSrv, "ORDER_CANCELLATION_H27_V1"},
        {TestKorvaneTopicAccountingSrv, "TOPIC_ACCOUNTING_H2716_V1"},
        {TestKorvaneLessonEndSrv, "TOPIC_ACCOUNTING_H2717_V1"},
    };
    // One program with every contract serves all the positive checks.
    auto all = ProgramWithContracts(root.Path() / "all", AllBut(""));
    int n = 0;
    for (const auto& [test, contract] : tests) {
        EXPECT_TRUE(test(all)) << contract;
        // The negative program for each check gets its own numbered folder.
        EXPECT_FALSE(test(ProgramWithContracts(root.Path() / std::to_string(n++), AllBut(contract)))) << contract;
    }
}

// The SQL holds the marker only inside a "--" comment line. The gate therefore reacts to marker
// text anywhere in the file, not only to parsed statements.
TEST(AssertKorvaneSrvSchemaCompatibility, StopsBeforeTheImportWhenAContractIsMissing) {
    TempRoot root;
    const fs::path sql = root.Path() / "SCHOOL.sql";
    std::ofstream(sql) << "-- H27.14 weeks\nCREATE TABLE x (a INT);\n";
    // Everything but the H27.14 contract: the marker above requires exactly that one, so the gate
    // must stop with the H27.14 message.
    auto missing = ProgramWithContracts(root.Path() / "old", AllBut("ASSIGNMENT_TIME_H2714_V1"));
    EXPECT_EQ(MessageOf([&] { AssertKorvaneSrvSchemaCompatibility(missing, sql); }),
              "Pakiet SRV nie obsluguje daty przydzielenia i planowanego tygodnia H27.14. Nie rozpoczeto importu; "
              "wymagany zgodny SRV.");
    // The same SQL against the full list must pass.
    auto full = ProgramWithContracts(root.Path() / "new", AllBut(""));
    EXPECT_EQ(MessageOf([&] { AssertKorvaneSrvSchemaCompatibility(full, sql); }), "(no error)");
    // The reference release's schema needs the H27.16 and H20 contracts.
    auto [payload, manifest] = WriteTestPayload(root.Path() / "release");
    // The reference payload's own SCHOOL.sql passes with every contract granted.
    EXPECT_EQ(MessageOf([&] { AssertKorvaneSrvSchemaCompatibility(full, payload / "SCHOOL.sql"); }), "(no error)");
    // Only the substring is checked here, since the payload's file may need several contracts;
    // this proves the H20 row is among those asked for.
    EXPECT_THAT(MessageOf([&] {
                    AssertKorvaneSrvSchemaCompatibility(
                        ProgramWithContracts(root.Path() / "h20", AllBut("CLASS_COMPETENCE_H20_V1")),
                        payload / "SCHOOL.sql");
                }),
                ::testing::HasSubstr("grup klasy H20"));
}

// With every marker in the SQL, the gate names the first missing contract in
// its fixed order: a program that has the contracts of the rows before a row
// is stopped by that row.
TEST(AssertKorvaneSrvSchemaCompatibility, AsksInItsFixedOrder) {
    // One marker row: the text written into the SQL, the contract it demands, and a piece of text
    // its refusal message must contain.
    struct Row {
        const char* marker;
        const char* contract;
        const char* named;  // what the row's message names
    };
    // The rows are in the gate's asking order, and every marker is written into one file, so each
    // row's demand is active in every pass.
    const Row rows[] = {
        {"EVENT_MEMBER_APPEND_H2719_V1", "EVENT_MEMBER_APPEND_H2719_V1", "H27.19"},
        {"TOPIC_ACCOUNTING_H2717_V1", "TOPIC_ACCOUNTING_H2717_V1", "H27.17"},
        {"TOPIC_ACCOUNTING_H2716_V1", "TOPIC_ACCOUNTING_H2716_V1", "H27.16"},
        {"H27.15", "END_QUIZ_H2715_V1", "H27.15"},
        {"H27.14", "ASSIGNMENT_TIME_H2714_V1", "H27.14"},
        {"losuj_zadanie_z_wydarzenia", "EVENT_DRAW_H2711_V1", "H27.11"},
        {"test_slownik_dodaj", "TASK_DICTIONARY_H2712_V1", "H27.12"},
        {"srv_zamowienia_anulowania", "ORDER_CANCELLATION_H27_V1", "anulowania zamowien H27"},
        {"srv_zadania_wnioski", "TASKS_RESERVE_MAP_ACK_H26_V1", "ZADANIA H26"},
        {"fk_sal_sale_grupa_h24", "ROOM_LAYOUT_H24_V1", "pomieszczen H24"},
        {"korvane_rejestracja_start", "INITIAL_REGISTRATION_H25_V1", "H25"},
        {"biblioteka_klucz", "LIB_PERMANENT_EVENT_H16_V1", "stalej biblioteki"},
        {"lib_ustaw_limit_rezerwacji", "LIB_RESERVATION_DEADLINE_H17_V1", "(115)"},
        {"srv_szkola_nazwa_synchronizuj", "SCHOOL_DATA_NAME_H19_V1", "119/H19"},
        {"test_bank_hash", "TASK_BANK_H21_V1", "H21"},
        {"ck_klasyucz_grupa", "CLASS_COMPETENCE_H20_V1", "H20"},
        {"stol_deklaracje_operacje", "PUPIL_DECLARATIONS_H23_V1", "H23"},
    };
    TempRoot root;
    const fs::path sql = root.Path() / "SCHOOL.sql";
    {
        // The enclosing block closes the stream, so the file is flushed before the first check
        // reads it.
        std::ofstream out(sql);
        for (const Row& row : rows) out << "-- " << row.marker << "\n";
    }
    // granted grows by one contract per row, so the program built for row k has exactly the
    // contracts of rows 0..k-1. For example, on the first pass granted is empty and the message
    // must name H27.19; on the second it holds the H2719 contract and the message must name
    // H27.17.
    std::string granted;
    int n = 0;
    for (const Row& row : rows) {
        // Labels any failure in this pass with the row's contract.
        SCOPED_TRACE(row.contract);
        const fs::path program = ProgramWithContracts(root.Path() / ("order" + std::to_string(n++)), granted);
        EXPECT_THAT(MessageOf([&] { AssertKorvaneSrvSchemaCompatibility(program, sql); }),
                    ::testing::HasSubstr(row.named));
        granted += std::string(row.contract) + "\n";
    }
    // After the loop granted holds all 17 rows' contracts, and that program must pass.
    EXPECT_EQ(MessageOf([&] { AssertKorvaneSrvSchemaCompatibility(ProgramWithContracts(root.Path() / "all", granted), sql); }),
              "(no error)");
}

// Runs against a real installed database, whose live contents decide which contracts are needed.
// Any SetupError from the first, unwrapped call escapes and fails the test.
TEST_F(DbTest, AnInstalledProgramMustUnderstandTheLiveDatabase) {
    SeedFromTemplate();
    Install();
    auto full = ProgramWithContracts(root_.Path() / "new", AllBut(""));
    AssertKorvaneInstalledSrvCompatibility(Engine(), TestIdentity(), Root(), full);
    // The H20 column is there: a program without the contract stays stopped.
    auto old = ProgramWithContracts(root_.Path() / "old", AllBut("CLASS_COMPETENCE_H20_V1"));
    // The seeded database already has the H20 column, so a program without that contract stays
    // stopped with this exact message.
    EXPECT_EQ(MessageOf([&] { AssertKorvaneInstalledSrvCompatibility(Engine(), TestIdentity(), Root(), old); }),
              "Baza ma grupy klasy H20, a ten SRV moze je skasowac. Pozostawiono serwer zatrzymany; wymagany zgodny "
              "SRV.");
    EXPECT_EQ(MessageOf([&] {
                  AssertKorvaneInstalledSrvCompatibility(Engine(), TestIdentity(), Root(),
                                                         ProgramWithContracts(root_.Path() / "t", AllBut("TOPIC_ACCOUNTING_H2716_V1")));
              }),
              "Baza obsługuje tematy H27.16. Starszy SRV pozostaje zatrzymany; dokończ aktualizację zgodnym pakietem.");
    // Another school's identity is refused with the same sentence the plan uses for a foreign
    // installation, even with the full program.
    EXPECT_EQ(MessageOf([&] { AssertKorvaneInstalledSrvCompatibility(Engine(), OtherSchool(), Root(), full); }),
              "KorvaneDB nie jest potwierdzona instalacja tej szkoly.");
    // No client option file with a password may remain after any of these checks.
    EXPECT_TRUE(LeftOptionFiles().empty());
}

}  // namespace
}  // namespace korvane::test
