// Whether an installed server program understands the live school database.
#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/Compatibility/KorvaneCompatibility.h"
#include "modules/DB/KorvaneDB.h"
#include "modules/DB/KorvaneDbProcess.h"
#include "modules/DB/KorvaneDbSchema.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// count is the FROM clause of a COUNT(*) over information_schema that finds one newer schema
// feature; contract is what the executable must declare when that feature exists; the two messages
// cover an unreadable count and a program lacking the contract.
struct InstalledProbe {
    std::string count;  // what is counted in the school database
    const char* contract;
    const char* notConfirmed;
    const char* olderProgram;
};

// extra is appended to the WHERE clause, e.g. " AND is_nullable='YES'" counts the column only
// where it accepts NULL.
std::string Column(const char* table, const char* column, const char* extra = "") {
    return "information_schema.columns WHERE table_schema=DATABASE() AND table_name='" + std::string(table) +
           "' AND column_name='" + column + "'" + extra;
}
// Counts 1 when the table exists in the current database and 0 when it does not.
std::string Table(const char* table) {
    return "information_schema.tables WHERE table_schema=DATABASE() AND table_name='" + std::string(table) + "'";
}

// Built once; answers are matched to probes by position, so this order is also the order of the
// query's columns and of the checks.
const std::vector<InstalledProbe>& Probes() {
    static const std::vector<InstalledProbe> probes = {
        {Column("zeszyt_kal", "lekcja_zamknieto_at"), "TOPIC_ACCOUNTING_H2717_V1",
         "Nie potwierdzono zgodności zakończenia lekcji.",
         "Baza obsługuje zakończenie lekcji H27.17. Starszy SRV pozostaje zatrzymany; dokończ aktualizację zgodnym "
         "pakietem."},
        {Column("zeszyt", "przydzial_uuid"), "TOPIC_ACCOUNTING_H2716_V1",
         "Nie potwierdzono zgodności rozliczenia tematów.",
         "Baza obsługuje tematy H27.16. Starszy SRV pozostaje zatrzymany; dokończ aktualizację zgodnym pakietem."},
        {Table("srv_zadania_wnioski"), "TASKS_RESERVE_MAP_ACK_H26_V1", "Nie potwierdzono zgodnosci SRV z H26.",
         "Baza obsluguje ZADANIA H26. Starszy SRV pozostaje zatrzymany; wymagany zgodny SRV."},
        {Table("srv_zamowienia_anulowania"), "ORDER_CANCELLATION_H27_V1", "Nie potwierdzono zgodnosci SRV z H27.",
         "Baza ma anulowanie zamowien H27. Starszy SRV pozostaje zatrzymany; wymagany zgodny SRV."},
        {Column("wydarzenia", "koniec_at", " AND is_nullable='YES'"), "LIB_PERMANENT_EVENT_H16_V1",
         "Nie potwierdzono zgodnosci SRV ze struktura biblioteki.",
         "Baza obsluguje stala biblioteke, a ten SRV jest starszy. Pozostawiono serwer zatrzymany. Wznow "
         "aktualizacje zgodnym instalatorem; nie cofaj samego SRV."},
        {Column("lib_rezerwacje", "wazna_do"), "LIB_RESERVATION_DEADLINE_H17_V1",
         "Nie potwierdzono zgodnosci SRV z terminami rezerwacji.",
         "Baza ma nowe terminy rezerwacji (115), a ten SRV ich nie obsluguje. Pozostawiono serwer zatrzymany; "
         "wymagany jest zgodny, przetestowany SRV."},
        {"information_schema.routines WHERE routine_schema=DATABASE() AND routine_type='PROCEDURE' AND "
         "routine_name='srv_szkola_nazwa_synchronizuj'",
         "SCHOOL_DATA_NAME_H19_V1", "Nie potwierdzono zgodnosci SRV z danymi szkoly 119.",
         "Baza ma kontrakt danych szkoly 119/H19, a ten SRV go nie obsluguje. Pozostawiono serwer zatrzymany; "
         "wymagany zgodny SRV."},
        {Column("test", "bank_uuid"), "TASK_BANK_H21_V1", "Nie potwierdzono zgodnosci banku zadan H21.",
         "Baza ma bank zadan H21. Starszy SRV pozostaje zatrzymany; wymagany zgodny SRV i TCR."},
        {Table("stol_deklaracje_operacje"), "PUPIL_DECLARATIONS_H23_V1",
         "Nie potwierdzono zgodnosci SRV z kartoteka H23.",
         "Baza ma deklaracje posilkow H23. Starszy SRV pozostaje zatrzymany; wymagany zgodny SRV i ADM."},
        {Column("sal_sale", "idgrupa"), "ROOM_LAYOUT_H24_V1", "Nie potwierdzono zgodnosci SRV z pomieszczeniami H24.",
         "Baza ma pomieszczenia H24. Starszy SRV pozostaje zatrzymany; wymagany zgodny SRV, ADM i DIR."},
        {Table("korvane_rejestracje"), "INITIAL_REGISTRATION_H25_V1",
         "Nie potwierdzono zgodnosci SRV z rejestracja H25.",
         "Baza ma rejestracje H25. Starszy SRV pozostaje zatrzymany; wymagany zgodny SRV i ADM."},
        {Column("klasyucz", "grupa"), "CLASS_COMPETENCE_H20_V1",
         "Nie potwierdzono zgodnosci SRV z grupami klasy H20.",
         "Baza ma grupy klasy H20, a ten SRV moze je skasowac. Pozostawiono serwer zatrzymany; wymagany zgodny SRV."},
    };
    return probes;
}

}  // namespace

void AssertKorvaneInstalledSrvCompatibility(KorvaneEngine& engine, const KorvaneDbIdentity& identity,
                                            const fs::path& root, const fs::path& executable) {
    KorvaneDbPlan plan = db::ProvenDbPlan(engine, identity, root);
    static const Regex databaseName("^school_[0-9]+$");
    // Only school_ followed by digits is accepted before any query is sent.
    if (!databaseName.Matches(plan.database)) throw SetupError("Nieprawidlowa nazwa bazy szkolnej.");
    db::AwaitOwnDbListener(engine, plan);
    const SecretText secret = db::ReadDbSecret(plan.root / "private/root.dpapi");
    AddKorvaneSetupSecret(engine.log, secret);
    // A fixed name, so a file left behind by a killed run is replaced by the constructor.
    DbClientOptionFile options(plan.root / "private/compatibility-client.ini", secret, plan.socket);
    const KorvaneDbClient client{db::DbTool(plan.root, "mariadb.exe"), options.Arguments()};
    // One client run answers every probe, one tab-separated count each, in
    // the probes' order; a missing count is one not confirmed.
    std::string sql;
    // Two probes give "SELECT (SELECT COUNT(*) FROM <first>), (SELECT COUNT(*) FROM <second>)",
    // one column per probe.
    for (const auto& probe : Probes()) sql += (sql.empty() ? "SELECT " : ", ") + ("(SELECT COUNT(*) FROM " + probe.count + ")");
    const std::string answer = QueryDb(client, plan.database, sql + ";");
    std::vector<std::string_view> counts;
    // Splits on tabs: "1\t0\t1" gives "1", "0", "1"; an answer with no tab gives one field, and an
    // empty answer gives one empty field.
    for (std::size_t start = 0;;) {
        const std::size_t end = answer.find('\t', start);
        counts.push_back(std::string_view(answer).substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (std::size_t i = 0; i < Probes().size(); ++i) {
        const InstalledProbe& probe = Probes()[i];
        // A field that is missing, empty or anything but exactly "0" or "1" counts as not
        // confirmed.
        const std::string_view count = i < counts.size() ? counts[i] : std::string_view();
        if (count != "0" && count != "1") throw SetupError(probe.notConfirmed);
        // 0 means the feature is absent and nothing is required; 1 means the program must declare
        // the contract. The first probe that fails decides the message.
        if (count == "1" && !HasContract(executable, probe.contract)) throw SetupError(probe.olderProgram);
    }
}

}  // namespace korvane
