/*
 * Confirms that a live school database holds what a schema script (ddl) declares. Small string
 * helpers build SQL text, QueryDb sends it through the database client tool, and the trimmed
 * answer, usually counts joined by '/', is compared with an expected string. A mismatch throws
 * SetupError, or SchemaIncomplete for failures that SETUP can resume. ConfirmKorvaneSchoolSchema
 * first checks the script's net CREATE/DROP inventory against information_schema, then runs every
 * feature probe whose marker occurs in the script. ConfirmKorvaneOrganizationSchema withdraws the
 * org.ready config row before its checks and writes it back only when all of them pass.
 */
#include "modules/DB/KorvaneDbSchema.h"

#include "common/Regex.h"
#include "common/Utf.h"
#include "modules/DB/KorvaneDbProcess.h"
#include "modules/SetupLog/KorvaneSetupLog.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace korvane {
namespace {

using std::chrono::milliseconds;

void CheckDatabaseName(const std::string& database) {
    // Only names like "school_12" pass. QueryDb puts this name on the client's command line, and
    // through DATABASE() it scopes every information_schema count, so anything else is refused
    // before any query runs.
    static const Regex name("^school_[0-9]+$");
    if (!name.Matches(database)) throw SetupError("Nieprawidlowa nazwa bazy szkolnej.");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // One trailing CR is dropped per line, so "a\r\nb\n" gives {"a","b"}. A final newline adds
        // no empty entry, but blank lines inside the text stay as empty strings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Captured group 1 of every line that matches, in file order.
std::vector<std::string> Captures(const std::string& ddl, const Regex& pattern) {
    std::vector<std::string> names;
    for (const auto& line : Lines(ddl)) {
        // Only group 1 of the first match in a line is taken, so each line yields at most one
        // name. Duplicates are kept, which matters where a caller counts the result.
        if (auto m = pattern.Search(line)) names.push_back((*m)[1]);
    }
    return names;
}

std::vector<std::string> Distinct(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        // Keeps the first occurrence and the original order: {"b","a","b"} gives {"b","a"}.
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
}

std::string Lower(std::string text) {
    // The lambda takes unsigned char because tolower needs non-negative values; bytes above 127
    // are passed through.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string SqlList(const std::vector<std::string>& names) {
    std::string list;
    // Each name is wrapped in single quotes and joined with commas, e.g. {"a","b"} gives
    // "'a','b'". An empty list gives an empty string.
    for (const auto& n : names) list += (list.empty() ? "'" : ",'") + n + "'";
    return list;
}

// Each count is a scalar subquery, so several counts can sit side by side in one CONCAT.
std::string Count(const std::string& from) { return "(SELECT COUNT(*) FROM " + from + ")"; }
std::string Concat(const std::vector<std::string>& parts) {
    std::string sql = "SELECT CONCAT(";
    // Concat({"A","B"}) gives "SELECT CONCAT(A,'/',B);". The client then prints one line such as
    // "1/0", and every expected string in this file has that shape.
    for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? ",'/'," : "") + parts[i];
    return sql + ");";
}
// DATABASE() is the schema that QueryDb names on the client's command line, so these counts look
// only at the database being checked.
std::string Here(const std::string& table) { return "information_schema." + table + " WHERE table_schema=DATABASE()"; }

// Building blocks of the probes' counts, all in the current database.
std::string In(const std::vector<std::string>& names) { return " IN (" + SqlList(names) + ")"; }
// Each text must occur, case-sensitively, in the column.
std::string Holding(const std::string& column, const std::vector<std::string>& texts) {
    std::string sql;
    // BINARY makes LOCATE compare bytes, so a text such as "110:" must occur with exactly that
    // case. An empty texts list adds no condition at all.
    for (const auto& text : texts) sql += " AND LOCATE(BINARY '" + text + "'," + column + ")>0";
    return sql;
}
// A clause lower-cased without blanks, backquotes, tabs and line ends.
std::string Folded(const std::string& column) {
    // The C++ escapes yield the SQL literals '\t', '\n' and '\r', which the server reads as tab,
    // LF and CR unless NO_BACKSLASH_ESCAPES is set. For example, "`okres_dni_od_akceptacji` IN
    // (7,30,365)" folds to "okres_dni_od_akceptacjiin(7,30,365)", so the comparison does not
    // depend on how the server spaces or quotes a clause.
    return "LOWER(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(" + column + ",' ',''),'`',''),'\\t',''),'\\n',''),'\\r',''))";
}
std::string Columns(const std::string& table, const std::string& condition) {
    // Callers state how many columns should meet the condition: an IN list of 11 names expects
    // "11" when all of them are present.
    return Count(Here("columns") + " AND table_name='" + table + "' AND " + condition);
}
std::string Column(const std::string& name, const std::string& condition) {
    // Ties a condition to one column name, so AnyOf can OR columns of different types into a
    // single count.
    return "(column_name='" + name + "' AND " + condition + ")";
}
std::string AnyOf(const std::vector<std::string>& conditions) {
    std::string sql;
    // AnyOf({"a","b"}) gives "(a OR b)". The outer parentheses keep the OR from binding with the
    // AND written before it.
    for (const auto& c : conditions) sql += (sql.empty() ? "(" : " OR ") + c;
    return sql + ")";
}
std::string BaseTables(const std::vector<std::string>& names, const std::string& condition = {}) {
    // The optional condition is appended as written, so it must begin with " AND ".
    return Count(Here("tables") + " AND table_type='BASE TABLE' AND table_name" + In(names) + condition);
}
std::string Triggers(const std::vector<std::string>& names, const std::vector<std::string>& texts = {}) {
    // Trigger bodies are searched in action_statement, so a trigger counts only if it carries
    // every given text.
    return Count("information_schema.triggers WHERE trigger_schema=DATABASE() AND trigger_name" + In(names) +
                 Holding("action_statement", texts));
}
std::string Routines(const std::vector<std::string>& names, const std::string& condition = {}) {
    return Count("information_schema.routines WHERE routine_schema=DATABASE() AND routine_name" + In(names) + condition);
}
std::string Checks(const std::string& table, const std::vector<std::string>& names, const std::string& condition = {}) {
    // As in BaseTables, the extra condition is appended raw and must begin with " AND ".
    return Count("information_schema.check_constraints WHERE constraint_schema=DATABASE() AND table_name='" + table +
                 "' AND constraint_name" + In(names) + condition);
}
std::string ForeignKeys(const std::string& table, const std::vector<std::string>& names) {
    // referential_constraints holds only foreign keys, matched here by constraint name within one
    // table.
    return Count("information_schema.referential_constraints WHERE constraint_schema=DATABASE() AND table_name='" +
                 table + "' AND constraint_name" + In(names));
}
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> names;
    std::istringstream in(list);
    // Splits on commas without trimming: "a,b" gives {"a","b"}. At the call sites, adjacent string
    // literals join into one list before this runs.
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
}

// One feature probe of the school check: a query whose answer must be the
// expected text when the marker occurs in the schema file (or, for a probe
// with a pattern, when the pattern matches it).
struct Probe {
    // A plain substring searched in the schema text. It is ignored when pattern is set.
    std::string marker;
    std::string query;
    // Compared exactly with the trimmed answer to query.
    std::string expected;
    // The text of the SchemaIncomplete thrown when either answer is wrong.
    std::string message;
    // Empty for marker-only probes. Otherwise Probes() compiles it into compiled, and it replaces
    // the marker test.
    std::string pattern;
    // Asked only when the first answer was right; its answer must be "0".
    std::string then;
    // Run once the probe has passed.
    void (*passed)(KorvaneEngine&, const KorvaneDbClient&, const std::string&) = nullptr;
    // Held through shared_ptr, so copies of a Probe share one compiled Regex.
    std::shared_ptr<const Regex> compiled;  // of pattern, made once
};

// Notes of the shared staff records' migration are for people to read; they
// never stop the check.
void LogStaffMigrationNotes(KorvaneEngine& engine, const KorvaneDbClient& client, const std::string& database) {
    try {
        // The notes table may be absent. Any answer other than "1" means there is nothing to
        // report.
        if (QueryDb(client, database, "SELECT " + BaseTables({"pracownicy_migracja_uwagi"}) + ";") != "1") return;
        // The ORDER BY keeps the logged text stable between runs. Each row becomes one "id: kod"
        // line.
        const std::string notes = QueryDb(client, database,
                                          "SELECT CONCAT(pracownik_id,': ',kod) FROM pracownicy_migracja_uwagi ORDER "
                                          "BY pracownik_id,kod;");
        if (notes.empty()) return;
        WriteKorvaneSetupLog(engine.log, "pracownicy-migracja", "INFO",
                             "Kartoteka Pracownicy zawiera uwagi do wyjasnienia; nie scalono ani nie nadpisano kont.\n" +
                                 notes);
    } catch (const std::exception& error) {
        // A failing log write inside the handler is swallowed as well, so the probe loop never
        // sees an exception from this note step.
        try {
            WriteKorvaneSetupLog(engine.log, "pracownicy-migracja", "WARN",
                                 "Nie odczytano uwag kartoteki Pracownicy: " + std::string(error.what()));
        } catch (...) {
            // The check goes on without its note.
        }
    }
}

// Ends in a request to resume the update through SETUP, while ResumeFull asks for a full import.
std::string Resume(const std::string& scope) {
    return "Nie zakonczono aktualizacji " + scope + ". Zachowano dane; wznow aktualizacje przez SETUP.";
}
std::string ResumeFull(const std::string& scope) {
    return "Nie zakonczono " + scope + ". Zachowano dane; wznow pelny import przez SETUP.";
}

// Pasted after " AND " into conditions on information_schema.columns.
const std::string kNullable = "is_nullable='YES'";
const std::string kRequired = "is_nullable='NO'";
// Used both as the probe's marker in the script and as the text required in the comment of
// rejestracja_pin_hash, so one string ties the script and the live column together.
const std::string kPinMarker = "jawny PIN startowy 3 cyfry do ACK VPS";

// Rows follow the field order of Probe. Each expected string lists per-part counts. For
// korvane_rejestracja_start, "15/3/3/7/3/1" means 15 listed columns, 3 triggers, 3 INVOKER
// routines, 7 checks, 3 foreign keys, and 1 ck_mr_wynik whose folded clause holds
// octet_length(kod)=6. For fk_sal_sale_grupa_h24, "6/2/1/0" counts idgrupa plus four geometry
// columns plus one branch column, and its last 0 requires that sal_makieta_sale no longer exists
// as a base table.
std::vector<Probe> StaffAndPupilProbes() {
    return {
        {"EMPLOYEES_SHARED_H2726_V1",
         Concat({"COALESCE((SELECT kontrakt FROM pracownicy_kontrakt LIMIT 1),'')",
                 BaseTables({"pracownicy"}, " AND engine='InnoDB'"),
                 Count(Here("views") + " AND table_name='sal_osoby' AND is_updatable='YES'"), BaseTables({"sal_osoby"})}),
         "EMPLOYEES_SHARED_H2726_V1/1/1/0",
         "Nie potwierdzono wspolnej kartoteki pracownikow H27.26. Nie zakonczono aktualizacji.",
         "",
         "",
         LogStaffMigrationNotes},
        {"EVENT_MEMBER_APPEND_H2719_V1",
         "SELECT COALESCE((SELECT kontrakt FROM srv_wydarzenia_dopisania_kontrakt LIMIT 1),'');",
         "EVENT_MEMBER_APPEND_H2719_V1",
         "Nie potwierdzono kontraktu dopisywania uczniów H27.19. Nie zakończono aktualizacji."},
        {kPinMarker,
         Concat({Columns("wydarzenia_ucz", Column("rejestracja_pin_hash", "column_type='varchar(255)' AND " + kNullable +
                                                                             Holding("column_comment", {kPinMarker}))),
                 Columns("wydarzenia_ucz", "column_name" + In({"rejestracja_pin_szyfr", "rejestracja_pin_usunieto_at"})),
                 Triggers({"trg_108_sco_update", "trg_108_swu_insert", "trg_108_swu_update"}, {"110:"})}),
         "1/0/3", Resume("szkolnej bazy do uproszczonego PIN 110")},
        {"test_bank_hash",
         Concat({Columns("test", "column_name" + In(Split("bank_uuid,bank_wersja,bank_zestaw_uuid,bank_zrodlo_uuid,"
                                                          "autor_ref,autor_nazwa,przedmiot_kod,dzial_kod,poziomy_json,"
                                                          "bank_stan,bank_sha256"))),
                 Count("information_schema.statistics WHERE table_schema=DATABASE() AND table_name='test' AND "
                       "index_name='uq_test_bank_wersja' AND non_unique=0 AND ((seq_in_index=1 AND "
                       "column_name='bank_uuid') OR (seq_in_index=2 AND column_name='bank_wersja'))"),
                 Columns("config", Column("wart", "character_maximum_length=255 AND character_set_name='utf8mb4'")),
                 Checks("test", {"ck_test_bank_wersja", "ck_test_bank_kody", "ck_test_bank_poziomy",
                                 "ck_test_bank_publikacja"})}),
         "11/2/1/4", "Niekompletny bank zadan H21. Zachowano dane; wznow pelny import przez SETUP."},
        {"stol_deklaracje_operacje",
         Concat({Count(Here("columns") + " AND " + kNullable + " AND " +
                       AnyOf({"(table_name='ucz' AND " +
                                  AnyOf({Column("data_urodzenia", "data_type='date'"),
                                         Column("pesel", "character_maximum_length=11 AND character_set_name='ascii'"),
                                         Column("adres", "character_maximum_length=500"),
                                         Column("telefon", "character_maximum_length=32"),
                                         Column("email", "character_maximum_length=254"),
                                         Column("email_rodz", "character_maximum_length=254")}) +
                                  ")",
                              "(table_name='rodzice_dzieci' AND " + Column("relacja", "character_maximum_length=80") +
                                  ")"})),
                 Count("information_schema.statistics WHERE table_schema=DATABASE() AND table_name='ucz' AND "
                       "index_name='uq_ucz_pesel' AND non_unique=0 AND seq_in_index=1 AND column_name='pesel'"),
                 Count("stol_deklaracje_operacje WHERE uuid='a737c823-7349-4bb2-83b0-7df5b094a125' AND "
                       "rodzaj='MIGRACJA' AND zakonczono_at IS NOT NULL AND wynik_json IS NOT NULL")}),
         "7/1/1", Resume("kartoteki i deklaracji posilkow H23")},
        {"fk_sal_sale_grupa_h24",
         Concat({Columns("sal_sale",
                         AnyOf({Column("idgrupa", "column_type='int(10) unsigned' AND " + kRequired),
                                "(column_name" + In({"x1", "y1", "x2", "y2"}) + " AND column_type='decimal(6,2)' AND " +
                                    kNullable + ")",
                                Column("oddzial_macierzysty_id", "column_type='bigint(20) unsigned' AND " + kNullable)})),
                 ForeignKeys("sal_sale", {"fk_sal_sale_grupa_h24", "fk_sal_sale_oddzial_h24"}),
                 Checks("sal_sale", {"ck_sal_sale_geometria_h24"}), BaseTables({"sal_makieta_sale"})}),
         "6/2/1/0", ResumeFull("aktualizacji pomieszczen H24")},
        {"korvane_rejestracja_start",
         Concat({Columns("korvane_rejestracje",
                         "column_name" + In(Split("operacja_uuid,iduczen,idrodzic,prefiks,rodzaj,sekret_ponowienia,"
                                                  "autor_id,stan,kod,blad_kod,proby,rewizja,utworzono_at,proba_at,"
                                                  "zakonczono_at"))),
                 Triggers({"trg_mr_bi", "trg_mr_bu", "trg_mr_bd"}),
                 Routines({"korvane_rejestracja_start", "korvane_rejestracja_stan", "korvane_rejestracja_zakoncz"},
                          " AND security_type='INVOKER'"),
                 Checks("korvane_rejestracje", {"ck_mr_uuid", "ck_mr_prefiks", "ck_mr_sekret", "ck_mr_osoba",
                                                "ck_mr_wynik", "ck_mr_blad", "ck_mr_rewizja"}),
                 ForeignKeys("korvane_rejestracje", {"fk_mr_uczen", "fk_mr_rodzic", "fk_mr_autor"}),
                 Checks("korvane_rejestracje", {"ck_mr_wynik"},
                        " AND LOCATE('octet_length(kod)=6'," + Folded("check_clause") + ")>0")}),
         "15/3/3/7/3/1", ResumeFull("aktualizacji rejestracji H25")},
    };
}

// The trigger counts for srv_zamowienia_anulowania are joined with SQL "+": 10 listed triggers
// plus two single-trigger body checks give the 12 in "2/2/8/12".
std::vector<Probe> TaskAndExerciseProbes() {
    // Checked in both srv_zadania_wersje and srv_cwiczenia_operacje, so the four names count 4 × 2
    // = 8.
    const std::vector<std::string> cancelColumns = {"anulowanie_uuid", "anulowanie_sha256", "anulowano_at",
                                                    "anulowal_ref"};
    // The okres_dni_od_akceptacji row carries a pattern, so it applies whenever the regex matches,
    // whatever the spacing. The ck_klasyucz_grupa row has a then query that must answer "0": no
    // row may hold a group other than '-', A, B or C, compared as bytes.
    return {
        {"srv_zadania_wnioski",
         Concat({BaseTables(Split("srv_zadania_wnioski,srv_zadania_wersje,srv_zadania_sklady,org_powody_nieobecnosci,"
                                  "org_wykonanie_dni,org_wykonanie_historia,sal_rodzaje_pomieszczen,zeszyt_dokumenty,"
                                  "zeszyt_dokumenty_prace,zeszyt_weryfikacje,zeszyt_pdf_zlecenia,"
                                  "zeszyt_weryfikacje_prace,adm_dir_powiazania,adm_zaproszenia,zeszyt_kal_operacje")),
                 Routines({"h26_rozliczenie_dnia", "zeszyt_weryfikacje_otworz", "fdiam_z_dokumentami"}),
                 Triggers(Split("h26_zad_w_bi,h26_zad_w_bu,h26_zad_w_bd,h26_zad_s_bi,h26_zad_s_bu,h26_zad_s_bd,"
                                "h26_zad_map_bi,h26_zad_map_bu,h26_zad_map_bd")),
                 Columns("srv_zadania_wersje",
                         "column_name" +
                             In(Split("uuid,wniosek_uuid,numer,autor_id,prowadzacy_id,klasa_id,nazwa,okres_od,okres_do,"
                                      "stan,rewizja,zakres_sha256,liczba_uczniow,vps_pozycja_id,vps_decyzja_id,"
                                      "vps_wydarzenie_id,idwyd,pula_sha256,proba_at,blad_kod,zamrozono_at,"
                                      "kody_zapisano_at,aktywowano_at")))}),
         "15/3/9/23", ResumeFull("pelnej aktualizacji H26")},
        {"srv_zamowienia_anulowania",
         Concat({BaseTables({"srv_zamowienia_anulowania", "srv_anulowania_pozycje"}),
                 Routines({"srv_anulowanie_sprawdz_dostep", "srv_anulowanie_zakres"}),
                 Count(Here("columns") + " AND table_name" + In({"srv_zadania_wersje", "srv_cwiczenia_operacje"}) +
                       " AND column_name" + In(cancelColumns)),
                 Triggers(Split("h27_srv_cancel_bi,h27_srv_cp_bi,h27_srv_cancel_bu,h27_sca_delete,h27_scp_update,"
                                "h27_scp_delete,h27_zad_cancel_bu,h27_zad_cancel_bi,h27_sco_cancel_bi,"
                                "h27_srv_cancel_au")) +
                     "+" + Triggers({"trg_107_srv_uu_insert"}, {"srv_anulowanie_sprawdz_dostep"}) + "+" +
                     Triggers({"trg_108_sco_update"}, {"H27_LOCAL_CANCEL_RECEIPT"})}),
         "2/2/8/12", ResumeFull("aktualizacji H27 dla anulowania zamowien")},
        {"H27_UNSENT_CANCEL_SCOPE",
         "SELECT " +
             Triggers({"trg_108_sco_update"},
                      {"H27_UNSENT_CANCEL_SCOPE", "AUTOR_ANULOWAL_NIEPRZEKAZANE", "H27_LOCAL_CANCEL_RECEIPT"}) +
             ";",
         "1", ResumeFull("aktualizacji H27.1 dla anulowania niewyslanego wyboru")},
        {"h274_sco_approved_period_au",
         Concat({Columns("wydarzenia",
                         AnyOf({Column("okres_od_akceptacji", "column_type='tinyint(3) unsigned' AND " + kRequired),
                                "(column_name" + In({"start_at", "koniec_at"}) + " AND column_type='datetime(3)' AND " +
                                    kNullable + ")"})),
                 Triggers({"h274_wydarzenia_bi"}, {"H27_4_SCHOOL_PRESET_DATES"}) + "+" +
                     Triggers({"trg_108_sw_update"}, {"H27_4_SCHOOL_EVENT_PERIOD_IMMUTABLE"}) + "+" +
                     Triggers({"trg_108_sco_update"}, {"H27_4_SCHOOL_CONFIRMED_PERIOD_REQUIRED"}) + "+" +
                     Triggers({"h274_sco_approved_period_au"}, {"okres_od_akceptacji"})}),
         "3/4", Resume("H27.4 okresow cwiczen od akceptacji")},
        {"h275_sco_wybor_bu",
         Concat({Columns("srv_cwiczenia_operacje",
                         kNullable + " AND " +
                             AnyOf({"(column_name" + In({"oferta_vps_id", "cena_jednostkowa_grosze"}) +
                                        " AND column_type='bigint(20) unsigned')",
                                    "(column_name" + In({"okres_dni_od_akceptacji", "rok_szkolny_od"}) +
                                        " AND column_type='smallint(5) unsigned')",
                                    Column("oferta_kod", "column_type='varchar(50)' AND collation_name='utf8mb4_bin'"),
                                    Column("okres_granica_utc", "column_type='datetime(3)'")})),
                 Triggers({"h275_sco_wybor_bu"},
                          {"H27_5_EXERCISE_SELECTION_REQUIRED", "H27_5_EXERCISE_SELECTION_IMMUTABLE",
                           "H27_5_EXERCISE_SELECTION_RECEIPT_MISMATCH"}),
                 Checks("srv_cwiczenia_operacje", {"ck_sco_wybor_oferty"}, Holding("check_clause", {"okres_granica_utc"}))}),
         "6/1/1", Resume("H27.5 zapisu oferty cwiczen")},
        {"okres_dni_od_akceptacji IN (7,30,365)",
         "SELECT " +
             Checks("srv_cwiczenia_operacje", {"ck_sco_wybor_oferty"},
                    " AND LOCATE('okres_dni_od_akceptacjiin(7,30,365)'," + Folded("check_clause") + ")>0") +
             ";",
         "1", Resume("H27.8 oferty 30 dni"), "okres_dni_od_akceptacji\\s+IN\\s*\\(7,30,365\\)"},
        {"srv_zadania_anuluj_niewyslane",
         Concat({Columns("srv_zadania_wersje", Column("anulowanie_lokalne", kRequired)),
                 Routines({"srv_zadania_anuluj_niewyslane"}, Holding("routine_definition", {"ZAD_UNSENT_CANCEL_CONFLICT"})),
                 Triggers({"h27_zad_cancel_bu"}, {"anulowanie_lokalne"}),
                 Checks("srv_zadania_wersje", {"ck_h279_zad_anul_lokalne"})}),
         "1/1/1/1", Resume("H27.9 anulowania ZADAN")},
        {"ck_klasyucz_grupa",
         Concat({Columns("klasyucz", Column("grupa", "column_type='char(1)' AND character_set_name='ascii' AND "
                                                     "collation_name='ascii_bin' AND " + kRequired +
                                                     " AND column_default IN ('-','''-''')")),
                 Checks("klasyucz", {"ck_klasyucz_grupa"},
                        " AND " + Folded("check_clause") + "='grupain(''-'',''a'',''b'',''c'')'")}),
         "1/1",
         "Nie zakonczono aktualizacji grup klasy H20: wymagana klasyucz.grupa oraz CHECK. Zachowano dane; wznow "
         "aktualizacje przez SETUP.",
         "",
         "SELECT COUNT(*) FROM klasyucz WHERE grupa IS NULL OR BINARY grupa NOT IN "
         "(BINARY '-',BINARY 'A',BINARY 'B',BINARY 'C');"},
    };
}

// The probes in the order they run; a release that adds a scope adds its row.
const std::vector<Probe>& Probes() {
    // Built once on first use; C++ makes the initialization of a function-local static
    // thread-safe. Staff and pupil probes come first, then task and exercise probes, and the check
    // runs them in this order, stopping at the first failure.
    static const std::vector<Probe> probes = [] {
        std::vector<Probe> rows = StaffAndPupilProbes();
        // The range-for keeps the returned temporary alive for the whole loop, so its rows can be
        // moved out.
        for (Probe& probe : TaskAndExerciseProbes()) rows.push_back(std::move(probe));
        for (Probe& probe : rows) {
            // Compiled once here rather than on every check.
            if (!probe.pattern.empty()) probe.compiled = std::make_shared<const Regex>(probe.pattern);
        }
        return rows;
    }();
    return probes;
}

bool Applies(const Probe& probe, const std::string& ddl) {
    // When a pattern exists, the marker text is not searched at all.
    if (probe.compiled) return probe.compiled->Matches(ddl);
    return ddl.find(probe.marker) != std::string::npos;
}

// The school's shared layout (rooms on the map) and its guards.
void ConfirmSharedLayout(const KorvaneDbClient& client, const std::string& database, const std::string& ddl) {
    // Anchored at the start of a line, so only CREATE TRIGGER statements that begin a line count.
    static const Regex mapTrigger("^CREATE TRIGGER `?(trg_sal_makieta[a-z_]*)`?\\s");
    std::vector<std::string> triggers = Captures(ddl, mapTrigger);
    // Captures keeps duplicates, so a trigger created twice in the script counts twice toward the
    // seven.
    if (triggers.size() != 7) throw SetupError("Niekompletny zakres ochrony makiety szkoly.");
    std::vector<std::string> tables = {"sal_makieta", "sal_makieta_grupy", "sal_makieta_sale"};
    std::string expected = "3/7/1";
    // With the H24 rooms scope, the room table becomes sal_sale, and the per-room map triggers
    // give way to trg_sal_sale_h24_update. "3/6/1" then holds only when two of the seven captured
    // names carry the trg_sal_makieta_sale_ prefix (7 − 2 + 1 = 6).
    if (ddl.find("fk_sal_sale_grupa_h24") != std::string::npos) {
        tables.back() = "sal_sale";
        std::erase_if(triggers, [](const std::string& t) { return t.starts_with("trg_sal_makieta_sale_"); });
        triggers.push_back("trg_sal_sale_h24_update");
        expected = "3/6/1";
    }
    // The live answer counts the InnoDB base tables among the three, the triggers among the names,
    // and the INVOKER routine. Without H24 it must read "3/7/1".
    const std::string live = QueryDb(client, database,
                                     Concat({BaseTables(tables, " AND engine='InnoDB'"), Triggers(triggers),
                                             Routines({"sal_makieta_rozpocznij_zapis"}, " AND security_type='INVOKER'")}));
    if (live != expected) throw SetupError("Nie zakonczono aktualizacji wspolnej makiety szkoly.");
}

}  // namespace

// The flag in the error's data lets IsSchemaIncomplete tell resumable failures apart. The checks
// here that throw a plain SetupError are not marked.
SetupError SchemaIncomplete(const std::string& message) {
    SetupError error(message);
    error.With("korvane_schema_incomplete", true);
    return error;
}

bool IsSchemaIncomplete(const SetupError& error) { return JsonIsTrue(error.Data(), "korvane_schema_incomplete"); }

std::string QueryDb(const KorvaneDbClient& client, const std::string& database, const std::string& sql,
                    milliseconds budget) {
    // Copies the client's connection arguments, then adds batch mode without a column header, so a
    // one-row, one-column answer prints as bare text. The database name, placed last, selects the
    // default schema.
    std::vector<std::string> args = client.arguments;
    args.insert(args.end(), {"--batch", "--skip-column-names", database});
    // The SQL goes to the tool's standard input, not its arguments. The trimmed output drops the
    // final newline that would spoil exact comparisons; several rows stay separated by newlines.
    return std::string(Trim(InvokeDbProcess(client.exe, args, sql, budget)));
}

void ConfirmKorvaneOrganizationSchema(KorvaneEngine& /*engine*/, const KorvaneDbClient& client,
                                      const std::string& database, const std::string& ddl) {
    CheckDatabaseName(database);
    // Runs only when the script mentions H27.14. The combined answer of the functions must equal
    // the fixed string exactly.
    if (ddl.find("H27.14") != std::string::npos &&
        QueryDb(client, database,
                "SELECT CONCAT(tyda('2026-11-16'),'/',tyda('2026-11-19'),'/',tyda('2026-11-23'),'/',DATE(daty(610)));") !=
            "610/610/611/2026-11-16") {
        throw SchemaIncomplete(
            "Nie zakonczono aktualizacji tygodni H27.14. Zachowano dane; wznow aktualizacje przez SETUP.");
    }
    // Expects the four listed test columns, test_slownik.dzial_kod, and 5 and 4 IN parameters of
    // the two procedures: "4/1/5/4".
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
    // Only "CREATE TABLE IF NOT EXISTS org_..." at the start of a line counts, and Distinct
    // removes repeats.
    static const Regex tablePattern("^CREATE TABLE IF NOT EXISTS `?(org_[a-z_]+)`?\\s*\\(");
    std::vector<std::string> tables = Distinct(Captures(ddl, tablePattern));
    // Tables in this set still have CREATE lines in the script but are left out of both the counts
    // and the live check. The three H26 tables join the set only when the script holds
    // srv_zadania_wnioski.
    std::set<std::string> dropped = {"org_siatki",       "org_importy_plan",         "org_klasy_powiazania",
                                     "org_plan_wzorzec", "org_plan_wzorzec_obsada", "org_plan_wzorzec_wyjatki",
                                     "org_plan_aktywny"};
    if (ddl.find("srv_zadania_wnioski") != std::string::npos) {
        dropped.insert({"org_powody_nieobecnosci", "org_wykonanie_dni", "org_wykonanie_historia"});
    }
    std::erase_if(tables, [&](const std::string& t) { return dropped.contains(t); });
    // With no org table in scope, nothing is checked and any existing org.ready row is left as it
    // is.
    if (tables.empty()) return;

    // The receipt is withdrawn before any check, so a throw below leaves no org.ready row. It is
    // written again only on the last line, after every check has passed.
    QueryDb(client, database, "DELETE FROM config WHERE kat='korvane.schema' AND opis='org.ready';");
    static const Regex triggerPattern("^CREATE TRIGGER `?(trg_org_[a-z_]+)`?\\s");
    static const Regex procedurePattern("^CREATE PROCEDURE `?(org_[a-z_]+)`?\\s*\\(");
    const std::vector<std::string> triggers = Distinct(Captures(ddl, triggerPattern));
    const std::vector<std::string> procedures = Distinct(Captures(ddl, procedurePattern));

    auto has = [&](const char* t) { return std::find(tables.begin(), tables.end(), t) != tables.end(); };
    // Both strings hold table/trigger/procedure counts taken from the script, and receipt adds a
    // prefix. The later branches override: org_przedmioty_pensa wins over org_budzety, and either
    // replaces the org_nauczyciele_przedmioty values. A script with org_nauczyciele_przedmioty but
    // neither later table must give 27/81/6.
    std::string expected = "26/78/6", receipt = "0.9.7/26/78/6";
    if (has("org_nauczyciele_przedmioty")) {
        // Each of the three triggers for the teachers' subject list must be created in the script,
        // or the check stops before counting.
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
    // Counts the script's distinct names, e.g. "27/81/6", before the database is asked anything.
    const std::string found =
        std::to_string(tables.size()) + "/" + std::to_string(triggers.size()) + "/" + std::to_string(procedures.size());
    if (found != expected) throw SetupError("Niekompletny zatwierdzony zakres organizacji szkoly.");

    // The same three counts, taken live. Triggers must be BEFORE triggers on the listed tables,
    // and procedures must be INVOKER. Because only script names are counted, equal totals mean
    // each listed object exists.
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
        // The limit column must be decimal(7,3) and nullable, the check must exist, and the named
        // helper routine must be gone: "1/1/0".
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
    // The shared layout is checked only when the script creates sal_makieta.
    if (layout.Matches(ddl)) ConfirmSharedLayout(client, database, ddl);
    // ON DUPLICATE KEY UPDATE turns a key conflict into an update of wart with the receipt,
    // instead of an error.
    QueryDb(client, database,
            "INSERT INTO config(kat,opis,wart) VALUES('korvane.schema','org.ready','" + receipt +
                "') ON DUPLICATE KEY UPDATE wart=VALUES(wart);");
}

void ConfirmKorvaneSchoolSchema(KorvaneEngine& engine, const KorvaneDbClient& client, const std::string& database,
                                const std::string& ddl) {
    CheckDatabaseName(database);
    // Case-insensitive. Group 1 is CREATE or DROP, group 2 the kind and group 3 the name. It skips
    // OR REPLACE, ALGORITHM, SQL SECURITY and IF [NOT] EXISTS, and the lookahead ends the name at
    // a blank, parenthesis, semicolon or line end.
    static const Regex inventory(
        "^\\s*(CREATE|DROP)\\s+(?:OR\\s+REPLACE\\s+)?(?:ALGORITHM\\s*=\\s*(?:MERGE|TEMPTABLE|UNDEFINED)\\s+)?"
        "(?:SQL\\s+SECURITY\\s+(?:INVOKER|DEFINER)\\s+)?(TABLE|VIEW|TRIGGER|PROCEDURE|FUNCTION)\\s+"
        "(?:IF\\s+(?:NOT\\s+)?EXISTS\\s+)?`?([a-z_][a-z_0-9]*)`?(?=\\s|\\(|;|$)",
        Regex::IgnoreCase);
    // Maps each trigger to its table, so triggers of tables missing from the net set can be
    // dropped from the wanted list.
    static const Regex triggerOn(
        "^CREATE\\s+TRIGGER\\s+`?([a-z_0-9]+)`?\\s+(?:BEFORE|AFTER)\\s+(?:INSERT|UPDATE|DELETE)\\s+ON\\s+"
        "`?([a-z_0-9]+)`?\\s",
        Regex::IgnoreCase);
    const std::vector<std::string> kinds = {"TABLE", "VIEW", "TRIGGER", "PROCEDURE", "FUNCTION"};
    std::map<std::string, std::set<std::string>> sets;
    std::map<std::string, std::string> triggerTable;
    // Lines are read in file order, so a later DROP erases an earlier CREATE of the same kind and
    // name, and a later CREATE restores it. "CREATE TABLE a" followed by "DROP TABLE a" leaves a
    // unwanted.
    for (const auto& line : Lines(ddl)) {
        if (auto m = inventory.Search(line)) {
            // Upper-cased because IgnoreCase also lets "table" match, while the keys of sets are
            // upper case.
            std::string kind = (*m)[2];
            std::transform(kind.begin(), kind.end(), kind.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (Lower((*m)[1]) == "create") sets[kind].insert((*m)[3]);
            else sets[kind].erase((*m)[3]);
        }
        if (auto t = triggerOn.Search(line)) triggerTable[(*t)[1]] = (*t)[2];
    }
    // A script with no net tables is refused with a plain, non-resumable SetupError.
    if (sets["TABLE"].empty()) throw SetupError("Brak tabel w zatwierdzonym SCHOOL.sql.");
    // A trigger is expected only if its table is in the net table set; dropping a table removes
    // its triggers.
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
        // Procedure and function names are always compared folded, because the server treats
        // routine names case-insensitively.
        const bool folded = lower || kind == "PROCEDURE" || kind == "FUNCTION";
        auto key = [&](const std::string& name) { return folded ? Lower(name) : name; };
        std::set<std::string> want, present;
        for (const auto& name : wanted) want.insert(key(name));
        // Only wanted names are gathered, so extra live objects pass, while a missing one fails.
        // With want {a,b} and live {a,c}, present is {a} and the check throws.
        for (const auto& name : Lines(QueryDb(client, database, sql))) {
            if (want.contains(key(name))) present.insert(key(name));
        }
        if (present != want) {
            throw SchemaIncomplete("Niekompletna struktura szkolnej bazy (" + kind +
                                   "). Zachowano dane; wznow aktualizacje przez SETUP.");
        }
    }

    // Probes run only after the inventory has passed. For each applicable probe, the query must
    // answer expected, and then, if present, the then query must answer "0". The first failure
    // throws that probe's message.
    for (const auto& probe : Probes()) {
        if (!Applies(probe, ddl)) continue;
        if (QueryDb(client, database, probe.query) != probe.expected) throw SchemaIncomplete(probe.message);
        if (!probe.then.empty() && QueryDb(client, database, probe.then) != "0") throw SchemaIncomplete(probe.message);
        // Runs only after both answers have passed.
        if (probe.passed) probe.passed(engine, client, database);
    }
}

}  // namespace korvane
