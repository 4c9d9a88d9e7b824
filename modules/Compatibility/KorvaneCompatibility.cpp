/*
 * Decides, without running it, whether a school server program declares the schema contracts that
 * a SCHOOL.sql needs. HasContract reads the program's resource table and takes the
 * KORVANE_SCHOOL_CONTRACTS data. It requires that data to be ASCII and at most kMaxContracts
 * bytes, then looks for a line equal to the contract. Each Test function asks for one contract.
 * AssertKorvaneSrvSchemaCompatibility reads the SQL and walks kGates in order, throwing the
 * message of the first gate whose marker occurs in the SQL while the program lacks its contract.
 */
#include "modules/Compatibility/KorvaneCompatibility.h"

#include "common/Errors.h"
#include "platform/Files.h"
#include "platform/Resources.h"

#include <string>

namespace korvane {
namespace {

// A resource longer than this is rejected whole, not read in part.
constexpr std::size_t kMaxContracts = 1024;

// marker is searched for as plain text in the SQL, contract is the line the program must list, and
// message is what the gate throws. Several gates use the contract name itself as the marker.
struct Gate {
    const char* marker;
    const char* contract;
    const char* message;
};

// In the order the gate asks.
constexpr Gate kGates[] = {
    {"EVENT_MEMBER_APPEND_H2719_V1", "EVENT_MEMBER_APPEND_H2719_V1",
     "Pakiet SRV nie obsługuje dopisywania uczestników H27.19. Nie rozpoczęto importu; wymagany zgodny SRV, ADM i WWW."},
    {"TOPIC_ACCOUNTING_H2717_V1", "TOPIC_ACCOUNTING_H2717_V1",
     "Pakiet SRV nie obsługuje zakończenia lekcji H27.17. Nie rozpoczęto importu; wymagany zgodny SRV, BRD, TCR i Onyx."},
    {"TOPIC_ACCOUNTING_H2716_V1", "TOPIC_ACCOUNTING_H2716_V1",
     "Pakiet SRV nie obsługuje rozliczania tematów H27.16. Nie rozpoczęto importu; wymagany zgodny SRV, BRD, TCR i Onyx."},
    {"H27.15", "END_QUIZ_H2715_V1",
     "Pakiet SRV nie obsluguje osobnej kartkowki koncowej H27.15. Nie rozpoczeto importu; wymagany zgodny SRV."},
    {"H27.14", "ASSIGNMENT_TIME_H2714_V1",
     "Pakiet SRV nie obsluguje daty przydzielenia i planowanego tygodnia H27.14. Nie rozpoczeto importu; wymagany "
     "zgodny SRV."},
    {"losuj_zadanie_z_wydarzenia", "EVENT_DRAW_H2711_V1",
     "Pakiet SRV nie obsluguje losowania pojedynczego zadania H27.11. Nie rozpoczeto importu; wymagany zgodny SRV i WWW."},
    {"test_slownik_dodaj", "TASK_DICTIONARY_H2712_V1",
     "Pakiet SRV nie obsluguje tematow i tematyki H27.12. Nie rozpoczeto importu; wymagany zgodny SRV i TCR."},
    {"srv_zamowienia_anulowania", "ORDER_CANCELLATION_H27_V1",
     "Pakiet SRV nie obsluguje anulowania zamowien H27. Nie rozpoczeto importu; wymagany zgodny SRV i ADM."},
    {"srv_zadania_wnioski", "TASKS_RESERVE_MAP_ACK_H26_V1",
     "Pakiet SRV nie obsluguje ZADANIA H26. Nie rozpoczeto importu; wymagany zgodny SRV, ADM i TCR."},
    {"fk_sal_sale_grupa_h24", "ROOM_LAYOUT_H24_V1",
     "Pakiet SRV nie obsluguje pomieszczen H24. Nie rozpoczeto importu; wymagany zgodny SRV, ADM i DIR."},
    {"korvane_rejestracja_start", "INITIAL_REGISTRATION_H25_V1",
     "Pakiet SRV nie obsluguje nadawania kodow uczniow i rodzicow H25. Nie rozpoczeto importu; wymagany zgodny SRV i "
     "ADM."},
    {"biblioteka_klucz", "LIB_PERMANENT_EVENT_H16_V1",
     "Pakiet SRV nie obsluguje stalej biblioteki. Aktualizacja bazy wymaga zgodnego SRV; zachowano dane i "
     "dotychczasowy program."},
    {"lib_ustaw_limit_rezerwacji", "LIB_RESERVATION_DEADLINE_H17_V1",
     "Pakiet SRV nie obsluguje nowego terminu waznosci rezerwacji (115). Nie rozpoczeto aktualizacji bazy. Wymagany "
     "jest zgodny, przetestowany SRV."},
    {"srv_szkola_nazwa_synchronizuj", "SCHOOL_DATA_NAME_H19_V1",
     "Pakiet SRV nie obsluguje danych szkoly 119/H19. Nie rozpoczeto importu. Wymagany zgodny SRV."},
    {"test_bank_hash", "TASK_BANK_H21_V1",
     "Pakiet SRV nie obsluguje banku zadan H21. Nie rozpoczeto importu; wymagany zgodny SRV oraz TCR."},
    {"ck_klasyucz_grupa", "CLASS_COMPETENCE_H20_V1",
     "Pakiet SRV nie obsluguje grup klasy H20. Nie rozpoczeto importu; wymagany zgodny SRV zachowujacy czlonkostwa."},
    {"stol_deklaracje_operacje", "PUPIL_DECLARATIONS_H23_V1",
     "Pakiet SRV nie obsluguje kartoteki i deklaracji posilkow H23. Nie rozpoczeto importu; wymagany zgodny SRV i ADM."},
};

// Only CR and NUL are trimmed, so a CRLF list still matches. "ROOM_LAYOUT_H24_V1\r" matches, while
// " ROOM_LAYOUT_H24_V1" with a leading space does not.
std::string_view StripEnds(std::string_view line) {
    auto strip = [](char c) { return c == '\r' || c == '\0'; };
    while (!line.empty() && strip(line.front())) line.remove_prefix(1);
    while (!line.empty() && strip(line.back())) line.remove_suffix(1);
    return line;
}

}  // namespace

bool HasContract(const std::filesystem::path& file, std::string_view contract) {
    std::error_code ec;
    auto table = platform::ReadResourceTable(std::filesystem::absolute(file, ec));
    // A file that cannot be read as a resource table answers false rather than throwing.
    if (!table) return false;
    auto data = table->Find("RT_RCDATA", "KORVANE_SCHOOL_CONTRACTS");
    // Missing, empty or oversized data answers false.
    if (!data || data->empty() || data->size() > kMaxContracts) return false;
    std::string text;
    for (auto byte : *data) {
        // A single byte above 127 rejects the whole list.
        if (byte > 127) return false;  // not ASCII
        text += static_cast<char>(byte);
    }
    std::string_view rest = text;
    // Checks each LF-separated line; the last line has no LF and is substr(0, npos), the
    // remainder. With "A\nB" and contract "B", "A" fails and then "B" matches. A final LF leaves
    // an empty last line, which never equals a non-empty contract.
    for (;;) {
        auto end = rest.find('\n');
        if (StripEnds(rest.substr(0, end)) == contract) return true;
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
}

// Each wrapper asks for one fixed contract name, the same name kGates uses for the matching gate.
bool TestKorvanePermanentLibrarySrv(const std::filesystem::path& f) { return HasContract(f, "LIB_PERMANENT_EVENT_H16_V1"); }
bool TestKorvaneReservationDeadlineSrv(const std::filesystem::path& f) { return HasContract(f, "LIB_RESERVATION_DEADLINE_H17_V1"); }
bool TestKorvaneSchoolDataSrv(const std::filesystem::path& f) { return HasContract(f, "SCHOOL_DATA_NAME_H19_V1"); }
bool TestKorvaneClassCompetenceSrv(const std::filesystem::path& f) { return HasContract(f, "CLASS_COMPETENCE_H20_V1"); }
bool TestKorvaneTaskBankSrv(const std::filesystem::path& f) { return HasContract(f, "TASK_BANK_H21_V1"); }
bool TestKorvanePupilDeclarationsSrv(const std::filesystem::path& f) { return HasContract(f, "PUPIL_DECLARATIONS_H23_V1"); }
bool TestKorvaneRoomH24Srv(const std::filesystem::path& f) { return HasContract(f, "ROOM_LAYOUT_H24_V1"); }
bool TestKorvaneInitialRegistrationSrv(const std::filesystem::path& f) { return HasContract(f, "INITIAL_REGISTRATION_H25_V1"); }
bool TestKorvaneHomeworkH26Srv(const std::filesystem::path& f) { return HasContract(f, "TASKS_RESERVE_MAP_ACK_H26_V1"); }
bool TestKorvaneOrderCancellationSrv(const std::filesystem::path& f) { return HasContract(f, "ORDER_CANCELLATION_H27_V1"); }
bool TestKorvaneTopicAccountingSrv(const std::filesystem::path& f) { return HasContract(f, "TOPIC_ACCOUNTING_H2716_V1"); }
bool TestKorvaneLessonEndSrv(const std::filesystem::path& f) { return HasContract(f, "TOPIC_ACCOUNTING_H2717_V1"); }

void AssertKorvaneSrvSchemaCompatibility(const std::filesystem::path& executable, const std::filesystem::path& sqlPath) {
    // The SQL is read whole with a 256 MiB limit. When ReadFileLimited yields nothing, the import
    // stops before any gate is asked.
    auto sql = platform::ReadFileLimited(sqlPath, 256u * 1024 * 1024);
    if (!sql) throw SetupError("Brak pliku SCHOOL.sql do sprawdzenia zgodnosci SRV.");
    for (const auto& gate : kGates) {
        // The marker test is a plain substring search, so a marker counts wherever it appears in
        // the SQL, comments included. Only the first failing gate in kGates order is reported.
        if (sql->find(gate.marker) != std::string::npos && !HasContract(executable, gate.contract)) {
            throw SetupError(gate.message);
        }
    }
}

}  // namespace korvane
