/*
 * Builds the database part of a release: shell scripts stored under the Windows executable names
 * that run the system's MariaDB tools, the school schema SQL for a given schema number, and the
 * host's zone file when there is one. DatabasePayloadFiles hashes every payload file into a JSON
 * manifest and returns the manifest first, then the files under database-payload/payload/. The
 * schema uses IF NOT EXISTS and DROP ... IF EXISTS throughout, so running it again on a database
 * that has it succeeds and leaves the same tables, triggers and procedures.
 */
#include "tools/release/DatabasePayload.h"

#include "common/Json.h"
#include "common/Sha256.h"

#include <filesystem>

namespace korvane::release {

namespace {

// Read from the machine that builds the release, not from the target.
constexpr const char* kZoneFile = "/usr/share/zoneinfo/Europe/Warsaw";

// exec replaces the shell, so the tool runs under the launcher's process id, and "$@" hands on
// every argument unchanged.
std::string Launcher(const std::string& program) {
    return "#!/bin/sh\n"
           "# Runs Debian's MariaDB 10.11 tool in place of the Windows executable of this name.\n"
           "exec " + program + " \"$@\"\n";
}

// The Windows service form of the server ends with the service name, which
// the Unix server would take for a database; the server also refuses to run
// as root unless told to.
std::string ServerLauncher() {
    // The loop walks the original arguments, appending each kept one, and shift "$n" then drops
    // the originals; the last argument is dropped when it has no leading dash, since only then
    // does ${a#-} equal $a. E.g. "--defaults-file=my.ini KorvaneDB" keeps only
    // "--defaults-file=my.ini". Run as uid 0 it adds --user=root. base is two folders above the
    // script's engine/bin, and tmp there gets mode 700.
    return "#!/bin/sh\n"
           "# Runs Debian's MariaDB 10.11 server in place of mariadbd.exe.\n"
           "n=$#\n"
           "i=0\n"
           "for a do\n"
           "  i=$((i + 1))\n"
           "  if [ \"$i\" -eq \"$n\" ] && [ \"${a#-}\" = \"$a\" ]; then continue; fi\n"
           "  set -- \"$@\" \"$a\"\n"
           "done\n"
           "shift \"$n\"\n"
           "if [ \"$(id -u)\" -eq 0 ]; then set -- \"$@\" --user=root; fi\n"
           "# The Unix socket is the one my.ini names, in the private database root.\n"
           "base=$(cd \"$(dirname \"$0\")/../..\" && pwd)\n"
           "# A private temporary folder: a server starting up clears the temporary\n"
           "# tables it finds in its folder, also those of any other instance.\n"
           "mkdir -p \"$base/tmp\" && chmod 700 \"$base/tmp\"\n"
           "exec /usr/sbin/mariadbd \"$@\" --tmpdir=\"$base/tmp\"\n";
}

// mariadb-install-db.exe takes --datadir, --port and --silent. The root
// password comes as the first line of standard input, never as an argument
// (every user can read a process's command line here). The Unix tool has no
// password option, so the password of every root account is set by an extra
// SQL file (the bootstrap runs without grant tables and writes the privilege
// table directly), written inside the folder being initialised, which lies in
// the private database root, and removed at the end.
std::string InstallDbLauncher() {
    // Any option other than --datadir=, --port= or --silent, or a missing --datadir, ends with
    // exit 2, and --port and --silent are not passed on. The password is the first stdin line,
    // empty when there is none; backslashes are doubled and single quotes doubled, so it's becomes
    // it''s inside PASSWORD('...'), and printf takes it through %s, so a '%' in it stays literal.
    // umask 077 keeps the SQL file owner-only, and the EXIT trap removes it and the link folder
    // even when set -e stops the script.
    return R"SH(#!/bin/sh
# Initialises a data folder with Debian's MariaDB 10.11 in place of mariadb-install-db.exe.
set -eu
datadir=
for a do
  case "$a" in
    --datadir=*) datadir=${a#--datadir=} ;;
    --port=*|--silent) ;;
    *) echo "mariadb-install-db.exe: nieobslugiwana opcja" >&2; exit 2 ;;
  esac
done
[ -n "$datadir" ] || { echo 'mariadb-install-db.exe: brak --datadir' >&2; exit 2; }
password=
IFS= read -r password || true
umask 077
# Debian's script breaks on a blank in the data folder's path: reach the
# folder through a private link whose path has none. The same private folder
# is the bootstrap's temporary folder: a server starting up clears the
# temporary tables it finds there, so two initialisations must never share one.
link=$(mktemp -d)
ln -s "$(cd "$(dirname "$datadir")" && pwd)" "$link/p"
name="$link/p/$(basename "$datadir")"
mkdir -p "$name"
extra="$name/.korvane-root.sql"
trap 'rm -f "$extra"; rm -rf "$link"' EXIT
: > "$extra"
if [ -n "$password" ]; then
  quoted=$(printf '%s' "$password" | sed -e 's/\\/\\\\/g' -e "s/'/''/g")
  printf "UPDATE mysql.global_priv SET priv=JSON_SET(priv, '\$.plugin', 'mysql_native_password', '\$.authentication_string', PASSWORD('%s')) WHERE User='root';\n" "$quoted" > "$extra"
fi
password=
user=
if [ "$(id -u)" -eq 0 ]; then user=--user=root; fi
/usr/bin/mariadb-install-db --no-defaults --datadir="$name" --auth-root-authentication-method=normal \
  --skip-test-db $user --extra-file="$extra" --tmpdir="$link" >/dev/null
)SH";
}

// The organisation scope of the school: 26 tables, each guarded by three
// BEFORE triggers, and six INVOKER procedures.
const char* const kOrganisationTables[] = {
    "org_lata_szkolne", "org_semestry", "org_oddzialy", "org_grupy", "org_przedmioty", "org_nauczyciele",
    "org_sale", "org_budynki", "org_dzwonki", "org_dni_wolne", "org_zajecia", "org_obsada", "org_wychowawcy",
    "org_kola", "org_dyzury", "org_zastepstwa", "org_wydarzenia", "org_kalendarz", "org_profile",
    "org_jezyki", "org_religia", "org_etaty", "org_umowy", "org_stanowiska", "org_komisje", "org_rady",
};
// Each procedure is dropped and created again with the same one-statement body, so a rerun leaves
// exactly these six.
const char* const kOrganisationProcedures[] = {
    "org_rok_otworz", "org_rok_zamknij", "org_plan_przelicz", "org_obsada_sprawdz", "org_sale_sprawdz",
    "org_kalendarz_przelicz",
};

// Schema 1 or below gives the seven base tables and the 26 organisation tables with 78 triggers
// and six procedures; 2 or above adds frekwencja and the waga column of oceny, and numbers above 2
// add nothing more.
std::string SchoolSchema(int schema) {
    std::string sql =
        "-- KORVANE school schema (reference release); re-runnable.\n"
        "-- TOPIC_ACCOUNTING_H2716_V1: lesson topics are settled in school time (Europe/Warsaw).\n"
        "CREATE TABLE IF NOT EXISTS config (\n"
        "  kat VARCHAR(64) NOT NULL,\n"
        "  opis VARCHAR(64) NOT NULL,\n"
        "  wart VARCHAR(255) NULL,\n"
        "  PRIMARY KEY (kat, opis)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
        "CREATE TABLE IF NOT EXISTS klasy (\n"
        "  id INT UNSIGNED NOT NULL AUTO_INCREMENT,\n"
        "  nazwa VARCHAR(32) NOT NULL,\n"
        "  PRIMARY KEY (id),\n"
        "  UNIQUE KEY klasy_nazwa (nazwa)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
        "CREATE TABLE IF NOT EXISTS nauczyciele (\n"
        "  id INT UNSIGNED NOT NULL AUTO_INCREMENT,\n"
        "  login VARCHAR(64) NOT NULL,\n"
        "  nazwisko VARCHAR(128) NOT NULL,\n"
        "  PRIMARY KEY (id),\n"
        "  UNIQUE KEY nauczyciele_login (login)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
        "CREATE TABLE IF NOT EXISTS uczniowie (\n"
        "  id INT UNSIGNED NOT NULL AUTO_INCREMENT,\n"
        "  klasa_id INT UNSIGNED NOT NULL,\n"
        "  nazwisko VARCHAR(128) NOT NULL,\n"
        "  PRIMARY KEY (id),\n"
        "  CONSTRAINT uczniowie_klasa FOREIGN KEY (klasa_id) REFERENCES klasy (id)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
        "-- Class groups (ck_klasyucz_grupa): every pupil of a class is in group -, A, B or C.\n"
        "CREATE TABLE IF NOT EXISTS klasyucz (\n"
        "  klasa_id INT UNSIGNED NOT NULL,\n"
        "  uczen_id INT UNSIGNED NOT NULL,\n"
        "  grupa CHAR(1) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '-',\n"
        "  PRIMARY KEY (klasa_id, uczen_id),\n"
        "  CONSTRAINT ck_klasyucz_grupa CHECK (grupa IN ('-','A','B','C'))\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
        "CREATE TABLE IF NOT EXISTS zeszyt (\n"
        "  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,\n"
        "  temat VARCHAR(255) NOT NULL,\n"
        "  przydzial_uuid CHAR(36) NULL,\n"
        "  PRIMARY KEY (id)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
        "CREATE TABLE IF NOT EXISTS oceny (\n"
        "  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,\n"
        "  uczen_id INT UNSIGNED NOT NULL,\n"
        "  wartosc VARCHAR(8) NOT NULL,\n"
        "  opis TEXT NULL,\n"
        "  zalacznik LONGBLOB NULL,\n"
        "  PRIMARY KEY (id)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n";
    for (const char* table : kOrganisationTables) {
        const std::string t = table;
        sql += "CREATE TABLE IF NOT EXISTS `" + t + "` (\n"
               "  id INT UNSIGNED NOT NULL AUTO_INCREMENT,\n"
               "  nazwa VARCHAR(128) NOT NULL,\n"
               "  PRIMARY KEY (id)\n"
               ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n";
        // Three triggers per table, e.g. org_sale gives trg_org_sale_insert, trg_org_sale_update
        // and trg_org_sale_delete.
        for (const char* op : {"insert", "update", "delete"}) {
            const std::string trigger = "trg_" + t + "_" + op;
            // op is a const char*, so it is compared through std::string; comparing it with a
            // literal directly would compare pointers.
            const std::string upper = op == std::string("insert") ? "INSERT" : op == std::string("update") ? "UPDATE" : "DELETE";
            // A DELETE trigger has no NEW row, so it stores the deleted id in the session variable
            // @korvane_org_delete, while insert and update trim the new name.
            const std::string body = upper == "DELETE" ? "SET @korvane_org_delete = OLD.id;"
                                                        : "SET NEW.nazwa = TRIM(NEW.nazwa);";
            // Dropping first lets a rerun replace each trigger with the current body instead of
            // failing on a name that exists.
            sql += "DROP TRIGGER IF EXISTS " + trigger + ";\n";
            // The body is a single statement ending in its own semicolon, so no BEGIN ... END
            // block is written.
            sql += "CREATE TRIGGER " + trigger + " BEFORE " + upper + " ON " + t + " FOR EACH ROW " + body + "\n";
        }
    }
    for (const char* procedure : kOrganisationProcedures) {
        sql += "DROP PROCEDURE IF EXISTS " + std::string(procedure) + ";\n";
        sql += "CREATE PROCEDURE " + std::string(procedure) + "() SQL SECURITY INVOKER SELECT COUNT(*) FROM org_lata_szkolne;\n";
    }
    // ADD COLUMN IF NOT EXISTS keeps the ALTER re-runnable like the rest of the script.
    if (schema >= 2) {
        sql +=
            "-- Attendance (schema 2): one row per pupil and lesson; grades gain a weight.\n"
            "CREATE TABLE IF NOT EXISTS frekwencja (\n"
            "  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,\n"
            "  uczen_id INT UNSIGNED NOT NULL,\n"
            "  dzien DATE NOT NULL,\n"
            "  obecny TINYINT(1) NOT NULL DEFAULT 1,\n"
            "  PRIMARY KEY (id)\n"
            ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"
            "ALTER TABLE oceny ADD COLUMN IF NOT EXISTS waga TINYINT UNSIGNED NOT NULL DEFAULT 1;\n";
    }
    return sql;
}

}  // namespace

// The returned order is fixed: the manifest, then the launchers, the library file, SCHOOL.sql and,
// when present, the zone file.
std::vector<PackageFile> DatabasePayloadFiles(int schema) {
    std::vector<PackageFile> payload{
        {"engine/bin/mariadbd.exe", ServerLauncher(), 0755},
        {"engine/bin/mariadb-install-db.exe", InstallDbLauncher(), 0755},
        {"engine/bin/mariadb.exe", Launcher("/usr/bin/mariadb"), 0755},
        {"engine/bin/mariadb-dump.exe", Launcher("/usr/bin/mariadb-dump"), 0755},
        {"engine/bin/mariadb-admin.exe", Launcher("/usr/bin/mariadb-admin"), 0755},
        {"engine/bin/mariadb-tzinfo-to-sql.exe", Launcher("/usr/bin/mariadb-tzinfo-to-sql"), 0755},
        // The server program of this platform talks to the database through
        // the system's client library; the published name is kept for the
        // files the installer copies.
        {"KorvaneSRV/libmariadb.dll", "Stand-in: the reference server uses the system MariaDB client.\n", 0644},
        {"SCHOOL.sql", SchoolSchema(schema), 0644},
    };
    // Without the zone file on the build machine it is left out of both the manifest and the
    // returned files.
    if (std::filesystem::exists(kZoneFile)) {
        payload.push_back({"timezones/Warsaw.tzif", ReadWholeFile(kZoneFile), 0644});
    }
    Json files = Json::array();
    // Hashes are taken before the loop below moves each content out; hashing after the move would
    // cover emptied strings.
    for (const auto& file : payload) files.push_back({{"path", file.name}, {"sha256", Sha256Hex(file.content)}});
    const Json manifest{{"engine_version", "10.11.14"}, {"client_version", "3.4.9"}, {"files", files}};

    std::vector<PackageFile> out;
    // Manifest paths are relative to database-payload/payload/, where the files themselves are
    // placed.
    out.push_back({"database-payload/database-payload.json", WriteJson(manifest), 0644});
    for (auto& file : payload) {
        // Moving avoids copying large contents, which leaves payload's contents unusable after
        // this loop.
        out.push_back({"database-payload/payload/" + file.name, std::move(file.content), file.mode});
    }
    return out;
}

}  // namespace korvane::release
