#include "modules/DB/KorvaneDbSchema.h"

#include "common/Regex.h"
#include "common/Utf.h"
#include "modules/DB/KorvaneDbProcess.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace korvane {
namespace {

using std::chrono::milliseconds;

void CheckDatabaseName(const std::string& database) {
    static const Regex name("^school_[0-9]+$");
    if (!name.Matches(database)) throw SetupError("Nieprawidlowa nazwa bazy szkolnej.");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Captured group 1 of every line that matches, in file order.
std::vector<std::string> Captures(const std::string& ddl, const Regex& pattern) {
    std::vector<std::string> names;
    for (const auto& line : Lines(ddl)) {
        if (auto m = pattern.Search(line)) names.push_back((*m)[1]);
    }
    return names;
}

std::vector<std::string> Distinct(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string SqlList(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "'" : ",'") + n + "'";
    return list;
}

std::string Count(const std::string& from) { return "(SELECT COUNT(*) FROM " + from + ")"; }
std::string Concat(const std::vector<std::string>& parts) {
    std::string sql = "SELECT CONCAT(";
    for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? ",'/'," : "") + parts[i];
    return sql + ");";
}
std::string Here(const std::string& table) { return "information_schema." + table + " WHERE table_schema=DATABASE()"; }

// One feature probe of the school check: a query whose answer must be the
// expected text when the marker occurs in the schema file.
struct Probe {
    std::string marker;
    std::string query;
    std::string expected;
    std::string message;
};

std::vector<Probe> BuiltProbes() {
    return {
        {"EVENT_MEMBER_APPEND_H2719_V1",
         "SELECT COALESCE((SELECT kontrakt FROM srv_wydarzenia_dopisania_kontrakt LIMIT 1),'');",
         "EVENT_MEMBER_APPEND_H2719_V1",
         "Nie potwierdzono kontraktu dopisywania uczniów H27.19. Nie zakończono aktualizacji."},
        {"ck_klasyucz_grupa",
         Concat({Count(Here("columns") + " AND table_name='klasyucz' AND column_name='grupa' AND column_type='char(1)' "
                       "AND character_set_name='ascii' AND collation_name='ascii_bin' AND is_nullable='NO' AND "
                       "column_default IN ('-','''-''')"),
                 Count("information_schema.check_constraints WHERE constraint_schema=DATABASE() AND "
                       "table_name='klasyucz' AND constraint_name='ck_klasyucz_grupa' AND "
                       "REPLACE(REPLACE(REPLACE(LOWER(check_clause),' ',''),'`',''),'\\t','')="
                       "'grupain(''-'',''a'',''b'',''c'')'")}),
         "1/1",
         "Nie zakonczono aktualizacji grup klasy H20: wymagana klasyucz.grupa oraz CHECK. Zachowano dane; wznow "
         "aktualizacje przez SETUP."},
    };
}

// Markers whose probes this build does not run: a schema that carries one is
// never confirmed by omission.
const std::vector<std::string>& UnbuiltProbeMarkers() {
    static const std::vector<std::string> markers = {
        "EMPLOYEES_SHARED_H2726_V1", "jawny PIN startowy 3 cyfry do ACK VPS", "test_bank_hash",
        "stol_deklaracje_operacje", "fk_sal_sale_grupa_h24", "korvane_rejestracja_start", "srv_zadania_wnioski",
        "srv_zamowienia_anulowania", "H27_UNSENT_CANCEL_SCOPE", "h274_sco_approved_period_au", "h275_sco_wybor_bu",
        "srv_zadania_anuluj_niewyslane"};
    return markers;
}

}  // namespace

SetupError SchemaIncomplete(const std::string& message) {
    SetupError error(message);
    error.With("korvane_schema_incomplete", true);
    return error;
}

bool IsSchemaIncomplete(const SetupError& error) { return JsonIsTrue(error.Data(), "korvane_schema_incomplete"); }

std::string QueryDb(const KorvaneDbClient& client, const std::string& database, const std::string& sql,
                    milliseconds budget) {
    std::vector<std::string> args = client.arguments;
    args.insert(args.end(), {"--batch", "--skip-column-names", database});
    return std::string(Trim(InvokeDbProcess(client.exe, args, sql, budget)));
}

void ConfirmKorvaneOrganizationSchema(KorvaneEngine& /*engine*/, const KorvaneDbClient& client,
                                      const std::string& database, const std::string& ddl) {
    CheckDatabaseName(database);
    if (ddl.find("H27.14") != std::string::npos &&
        QueryDb(client, database,
                "SELECT CONCAT(tyda('2026-11-16'),'/',tyda('2026-11-19'),'/',tyda('2026-11-23'),'/',DATE(daty(610)));") !=
            "610/610/611/2026-11-16") {
        throw SchemaIncomplete(
            "Nie zakonczono aktualizacji tygodni H27.14. Zachowano dane; wznow aktualizacje przez SETUP.");
    }
    if (ddl.find("test_slownik_dodaj") != std::string::npos) {
        const std::string params = "information_schema.parameters WHERE specific_schema=DATABASE() AND "
                                   "parameter_mode='IN' AND specific_name=";
        if (QueryDb(client, database,
                    Concat({Count(Here("columns") + " AND table_name='test' AND column_name IN "
                                                    "('temat_kod','tematyka_json','trudnosc','widocznosc_szkolna')"),
                            Count(Here("columns") + " AND table_name='test_slownik' AND column_name='dzial_kod'"),
                            Count(params + "'test_slownik_dodaj'"),
                            Count(params + "'losuj_zadanie_z_wydarzenia'")})) != "4/1/5/4") {
            throw SchemaIncomplete(
                "Nie zakonczono aktualizacji banku zadan H27.12. Zachowano dane; wznow aktualizacje przez SETUP.");
        }
    }
    static const Regex tablePattern("^CREATE TABLE IF NOT EXISTS `?(org_[a-z_]+)`?\\s*\\(");
    std::vector<std::string> tables = Distinct(Captures(ddl, tablePattern));
    std::set<std::string> dropped = {"org_siatki",       "org_importy_plan",         "org_klasy_powiazania",
                                     "org_plan_wzorzec", "org_plan_wzorzec_obsada", "org_plan_wzorzec_wyjatki",
                                     "org_plan_aktywny"};
    if (ddl.find("srv_zadania_wnioski") != std::string::npos) {
        dropped.insert({"org_powody_nieobecnosci", "org_wykonanie_dni", "org_wykonanie_historia"});
    }
    std::erase_if(tables, [&](const std::string& t) { return dropped.contains(t); });
    if (tables.empty()) return;

    QueryDb(client, database, "DELETE FROM config WHERE kat='korvane.schema' AND opis='org.ready';");
    static const Regex triggerPattern("^CREATE TRIGGER `?(trg_org_[a-z_]+)`?\\s");
    static const Regex procedurePattern("^CREATE PROCEDURE `?(org_[a-z_]+)`?\\s*\\(");
    const std::vector<std::string> triggers = Distinct(Captures(ddl, triggerPattern));
    const std::vector<std::string> procedures = Distinct(Captures(ddl, procedurePattern));

    auto has = [&](const char* t) { return std::find(tables.begin(), tables.end(), t) != tables.end(); };
    std::string expected = "26/78/6", receipt = "0.9.7/26/78/6";
    if (has("org_nauczyciele_przedmioty")) {
        for (const char* op : {"insert", "update", "delete"}) {
            if (std::find(triggers.begin(), triggers.end(), std::string("trg_org_nauczyciele_przedmioty_") + op) ==
                triggers.end()) {
                throw SetupError("Brakuje ochrony listy mozliwosci nauczycieli.");
            }
        }
        expected = "27/81/6", receipt = "0.9.8/27/81/6";
    }
    if (has("org_przedmioty_pensa")) {
        expected = "34/102/8", receipt = "0.9.8/34/102/8";
    } else if (has("org_budzety")) {
        expected = "33/99/8", receipt = "0.9.8/33/99/8";
    }
    const std::string found =
        std::to_string(tables.size()) + "/" + std::to_string(triggers.size()) + "/" + std::to_string(procedures.size());
    if (found != expected) throw SetupError("Niekompletny zatwierdzony zakres organizacji szkoly.");

    const std::string live = QueryDb(
        client, database,
        Concat({Count(Here("tables") + " AND table_type='BASE TABLE' AND engine='InnoDB' AND table_name IN (" +
                      SqlList(tables) + ")"),
                Count("information_schema.triggers WHERE trigger_schema=DATABASE() AND action_timing='BEFORE' AND "
                      "trigger_name IN (" + SqlList(triggers) + ") AND event_object_table IN (" + SqlList(tables) + ")"),
                Count("information_schema.routines WHERE routine_schema=DATABASE() AND routine_type='PROCEDURE' AND "
                      "security_type='INVOKER' AND routine_name IN (" + SqlList(procedures) + ")")}));
    if (live != expected) {
        throw SetupError(
            "Baza organizacji szkoly nie jest kompletna. Zachowano dane; ponow pelny import przez SETUP.");
    }
    if (has("org_przedmioty_pensa")) {
        const std::string pensum = QueryDb(
            client, database,
            Concat({Count(Here("columns") + " AND table_name='org_warunki_zatrudnienia' AND "
                                            "column_name='limit_godzin_tygodniowo' AND column_type='decimal(7,3)' AND "
                                            "is_nullable='YES'"),
                    Count("information_schema.check_constraints WHERE constraint_schema=DATABASE() AND "
                          "table_name='org_warunki_zatrudnienia' AND constraint_name='ck_org_warunki_limit'"),
                    Count("information_schema.routines WHERE routine_schema=DATABASE() AND "
                          "routine_name='__korvane_school_098_pensum_limit'")}));
        if (pensum != "1/1/0") throw SetupError("Nie zakonczono aktualizacji pensum i limitow nauczycieli.");
    }
    static const Regex layout("CREATE TABLE IF NOT EXISTS `?sal_makieta`?\\s*\\(");
    if (layout.Matches(ddl)) {
        throw SetupError("Ta kompilacja instalatora nie sprawdza wspolnej makiety szkoly. Nie wprowadzono zmian.");
    }
    QueryDb(client, database,
            "INSERT INTO config(kat,opis,wart) VALUES('korvane.schema','org.ready','" + receipt +
                "') ON DUPLICATE KEY UPDATE wart=VALUES(wart);");
}

void ConfirmKorvaneSchoolSchema(KorvaneEngine& /*engine*/, const KorvaneDbClient& client, const std::string& database,
                                const std::string& ddl) {
    CheckDatabaseName(database);
    static const Regex inventory(
        "^\\s*(CREATE|DROP)\\s+(?:OR\\s+REPLACE\\s+)?(?:ALGORITHM\\s*=\\s*(?:MERGE|TEMPTABLE|UNDEFINED)\\s+)?"
        "(?:SQL\\s+SECURITY\\s+(?:INVOKER|DEFINER)\\s+)?(TABLE|VIEW|TRIGGER|PROCEDURE|FUNCTION)\\s+"
        "(?:IF\\s+(?:NOT\\s+)?EXISTS\\s+)?`?([a-z_][a-z_0-9]*)`?(?=\\s|\\(|;|$)",
        Regex::IgnoreCase);
    static const Regex triggerOn(
        "^CREATE\\s+TRIGGER\\s+`?([a-z_0-9]+)`?\\s+(?:BEFORE|AFTER)\\s+(?:INSERT|UPDATE|DELETE)\\s+ON\\s+"
        "`?([a-z_0-9]+)`?\\s",
        Regex::IgnoreCase);
    const std::vector<std::string> kinds = {"TABLE", "VIEW", "TRIGGER", "PROCEDURE", "FUNCTION"};
    std::map<std::string, std::set<std::string>> sets;
    std::map<std::string, std::string> triggerTable;
    for (const auto& line : Lines(ddl)) {
        if (auto m = inventory.Search(line)) {
            std::string kind = (*m)[2];
            std::transform(kind.begin(), kind.end(), kind.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (Lower((*m)[1]) == "create") sets[kind].insert((*m)[3]);
            else sets[kind].erase((*m)[3]);
        }
        if (auto t = triggerOn.Search(line)) triggerTable[(*t)[1]] = (*t)[2];
    }
    if (sets["TABLE"].empty()) throw SetupError("Brak tabel w zatwierdzonym SCHOOL.sql.");
    for (const auto& [trigger, table] : triggerTable) {
        if (!sets["TABLE"].contains(table)) sets["TRIGGER"].erase(trigger);
    }

    // Linux keeps table names as written (lower_case_table_names=0), so the
    // comparison there is exact; an engine that folds names is compared folded.
    const bool lower = QueryDb(client, database, "SELECT @@lower_case_table_names;") != "0";
    for (const auto& kind : kinds) {
        const auto& wanted = sets[kind];
        if (wanted.empty()) continue;
        std::string sql;
        if (kind == "TABLE") sql = "SELECT table_name FROM " + Here("tables") + " AND table_type='BASE TABLE';";
        else if (kind == "VIEW") sql = "SELECT table_name FROM " + Here("views") + ";";
        else if (kind == "TRIGGER") sql = "SELECT trigger_name FROM information_schema.triggers WHERE trigger_schema=DATABASE();";
        else sql = "SELECT routine_name FROM information_schema.routines WHERE routine_schema=DATABASE() AND routine_type='" + kind + "';";
        const bool folded = lower || kind == "PROCEDURE" || kind == "FUNCTION";
        auto key = [&](const std::string& name) { return folded ? Lower(name) : name; };
        std::set<std::string> want, present;
        for (const auto& name : wanted) want.insert(key(name));
        for (const auto& name : Lines(QueryDb(client, database, sql))) {
            if (want.contains(key(name))) present.insert(key(name));
        }
        if (present != want) {
            throw SchemaIncomplete("Niekompletna struktura szkolnej bazy (" + kind +
                                   "). Zachowano dane; wznow aktualizacje przez SETUP.");
        }
    }

    for (const auto& marker : UnbuiltProbeMarkers()) {
        if (ddl.find(marker) != std::string::npos) {
            throw SetupError("Ta kompilacja instalatora nie potwierdza zakresu " + marker +
                             " szkolnej bazy. Nie wprowadzono zmian.");
        }
    }
    static const Regex offerDays("okres_dni_od_akceptacji\\s+IN\\s*\\(7,30,365\\)");
    if (offerDays.Matches(ddl)) {
        throw SetupError("Ta kompilacja instalatora nie potwierdza zakresu H27.8 szkolnej bazy. Nie wprowadzono zmian.");
    }
    for (const auto& probe : BuiltProbes()) {
        if (ddl.find(probe.marker) == std::string::npos) continue;
        if (QueryDb(client, database, probe.query) != probe.expected) throw SchemaIncomplete(probe.message);
        if (probe.marker == "ck_klasyucz_grupa" &&
            QueryDb(client, database,
                    "SELECT COUNT(*) FROM klasyucz WHERE grupa IS NULL OR BINARY grupa NOT IN "
                    "(BINARY '-',BINARY 'A',BINARY 'B',BINARY 'C');") != "0") {
            throw SchemaIncomplete(probe.message);
        }
    }
}

}  // namespace korvane
