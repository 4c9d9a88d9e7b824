#include "tools/release/DatabasePayload.h"

#include "common/Json.h"
#include "common/Sha256.h"

#include <filesystem>

namespace korvane::release {

namespace {

constexpr const char* kZoneFile = "/usr/share/zoneinfo/Europe/Warsaw";

std::string Launcher(const std::string& program) {
    return "#!/bin/sh\n"
           "# Runs Debian's MariaDB 10.11 tool in place of the Windows executable of this name.\n"
           "exec " + program + " \"$@\"\n";
}

// The Windows service form of the server ends with the service name, which
// the Unix server would take for a database; the server also refuses to run
// as root unless told to.
std::string ServerLauncher() {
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
           "# The Unix socket goes beside the engine folder (a private name in /tmp\n"
           "# when that path is too long for a socket); clients use TCP anyway.\n"
           "base=$(cd \"$(dirname \"$0\")/../..\" && pwd)\n"
           "socket=\"$base/mysqld.sock\"\n"
           "if [ \"${#socket}\" -gt 100 ]; then\n"
           "  socket=\"/tmp/korvane-db-$(printf '%s' \"$base\" | sha256sum | cut -c1-16).sock\"\n"
           "fi\n"
           "exec /usr/sbin/mariadbd \"$@\" --socket=\"$socket\"\n";
}

// mariadb-install-db.exe takes --datadir, --password, --port and --silent;
// the Unix tool has no --password, so the root password of every root
// account (localhost, 127.0.0.1, ::1) is set by an extra SQL file run right
// after the initialisation (the bootstrap runs without grant tables, so it
// writes the privilege table directly), written privately and removed.
std::string InstallDbLauncher() {
    return "#!/bin/sh\n"
           "# Initialises a data folder with Debian's MariaDB 10.11 in place of mariadb-install-db.exe.\n"
           "set -eu\n"
           "datadir=\n"
           "password=\n"
           "for a do\n"
           "  case \"$a\" in\n"
           "    --datadir=*) datadir=${a#--datadir=} ;;\n"
           "    --password=*) password=${a#--password=} ;;\n"
           "    --port=*|--silent) ;;\n"
           "    *) echo \"mariadb-install-db.exe: nieobslugiwana opcja $a\" >&2; exit 2 ;;\n"
           "  esac\n"
           "done\n"
           "[ -n \"$datadir\" ] || { echo 'mariadb-install-db.exe: brak --datadir' >&2; exit 2; }\n"
           "umask 077\n"
           "extra=$(mktemp)\n"
           "trap 'rm -f \"$extra\"' EXIT\n"
           "if [ -n \"$password\" ]; then\n"
           "  quoted=$(printf '%s' \"$password\" | sed -e \"s/\\\\\\\\/\\\\\\\\\\\\\\\\/g\" -e \"s/'/''/g\")\n"
           "  {\n"
           "    printf \"UPDATE mysql.global_priv SET priv=JSON_SET(priv, '\\$.plugin', 'mysql_native_password', '\\$.authentication_string', PASSWORD('%s')) WHERE User='root';\\n\" \"$quoted\"\n"
           "  } > \"$extra\"\n"
           "fi\n"
           "user=\n"
           "if [ \"$(id -u)\" -eq 0 ]; then user=--user=root; fi\n"
           "/usr/bin/mariadb-install-db --no-defaults --datadir=\"$datadir\" --auth-root-authentication-method=normal \\\n"
           "  --skip-test-db $user --extra-file=\"$extra\" >/dev/null\n";
}

std::string SchoolSchema() {
    return "-- KORVANE school schema (reference release)\n"
           "CREATE TABLE IF NOT EXISTS config (\n"
           "  kat VARCHAR(64) NOT NULL,\n"
           "  opis VARCHAR(64) NOT NULL,\n"
           "  wart TEXT NULL,\n"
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
           ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n";
}

}  // namespace

std::vector<PackageFile> DatabasePayloadFiles() {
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
        {"SCHOOL.sql", SchoolSchema(), 0644},
    };
    if (std::filesystem::exists(kZoneFile)) {
        payload.push_back({"timezones/Warsaw.tzif", ReadWholeFile(kZoneFile), 0644});
    }
    Json files = Json::array();
    for (const auto& file : payload) files.push_back({{"path", file.name}, {"sha256", Sha256Hex(file.content)}});
    const Json manifest{{"engine_version", "10.11.14"}, {"client_version", "3.4.9"}, {"files", files}};

    std::vector<PackageFile> out;
    out.push_back({"database-payload/database-payload.json", WriteJson(manifest), 0644});
    for (auto& file : payload) {
        out.push_back({"database-payload/payload/" + file.name, std::move(file.content), file.mode});
    }
    return out;
}

}  // namespace korvane::release
