/*
 * Installs, resumes or reuses one school's local database service from a payload checked against
 * its manifest. GetKorvaneDbPlan chooses the action from the receipt installation.json and the
 * registered service. DbRun::Prepare verifies the payload, makes the folders, copies the engine,
 * writes machine-protected secrets and initialises the data folder. DbRun::Finish writes my.ini,
 * registers and starts the service, waits until it answers, imports SCHOOL.sql, creates the
 * runtime user, writes the SRV configuration and marks the receipt ready. The receipt is rewritten
 * at each milestone so a killed run resumes, and a machine-wide named mutex keeps a second
 * installer out.
 */
#include "modules/DB/KorvaneDB.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "common/Utf.h"
#include "modules/DB/KorvaneDbProcess.h"
#include "modules/DB/KorvaneDbSchema.h"
#include "platform/Dpapi.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"
#include "platform/Ports.h"
#include "platform/PrivateFolder.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/SystemAccounts.h"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Thrown when a receipt or service exists but cannot be proven to be one this installer made.
constexpr const char* kForeignService = "Nieznana instalacja KorvaneDB. Bez przejmowania obcej uslugi.";
constexpr std::uintmax_t kMaxManifestBytes = 4 * 1024 * 1024;
constexpr std::uintmax_t kMaxSqlBytes = 256 * 1024 * 1024;
// One hour for a whole SCHOOL.sql import or upgrade.
constexpr milliseconds kImportBudget{3'600'000};
// Each of these must be listed in the manifest; AssertOwnedPayload names the first one missing.
constexpr const char* kRequiredPayload[] = {"engine/bin/mariadbd.exe", "engine/bin/mariadb-install-db.exe",
                                            "engine/bin/mariadb.exe", "KorvaneSRV/libmariadb.dll", "SCHOOL.sql"};

// ASCII case-insensitive equality of equal-length strings. It is used for the receipt's root and
// the service's binary path, so "C:\DB" matches "c:\db".
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

fs::path NormalRoot(const fs::path& root) {
    // The path is made absolute and lexically normal, and trailing '/' characters are removed
    // except for a lone "/". Every run therefore builds and compares paths from the same text.
    fs::path full = fs::absolute(root).lexically_normal();
    std::string text = full.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string Backquoted(const std::string& name) { return "`" + name + "`"; }

// Turns an empty result of ReadFileLimited into SetupError carrying the caller's message.
std::string ReadText(const fs::path& file, std::uintmax_t limit, const char* missing) {
    auto text = platform::ReadFileLimited(file, limit);
    if (!text) throw SetupError(missing);
    return *text;
}

struct PayloadManifest {
    std::vector<std::pair<std::string, std::string>> files;  // path, sha256
};

PayloadManifest ReadPayloadManifest(const fs::path& manifest) {
    auto text = platform::ReadFileLimited(manifest, kMaxManifestBytes);
    auto parsed = text ? TryParseJson(*text) : std::nullopt;
    // An unreadable or non-object manifest stops the run, and so do versions other than the ones
    // this code pairs with. Entries are copied here as path and hash pairs without checks;
    // AssertOwnedPayload checks them.
    if (!parsed || !parsed->is_object()) throw SetupError("Nieprawidlowy manifest pakietu bazy.");
    if (JsonString(*parsed, "engine_version") != kKorvaneDbEngineVersion ||
        JsonString(*parsed, "client_version") != "3.4.9") {
        throw SetupError("Nieobslugiwana wersja pakietu bazy/sterownika.");
    }
    PayloadManifest result;
    auto files = parsed->find("files");
    if (files == parsed->end() || !files->is_array()) throw SetupError("Nieprawidlowy manifest pakietu bazy.");
    for (const auto& entry : *files) {
        if (!entry.is_object()) throw SetupError("Nieprawidlowy manifest pakietu bazy.");
        result.files.emplace_back(JsonString(entry, "path"), JsonString(entry, "sha256"));
    }
    return result;
}

// A "/"-separated relative path that stays inside its folder.
bool InsideRelative(const std::string& path) {
    // Rejects an empty path, a leading '/', any backslash and any NUL before looking at the
    // elements.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
        path.find('\0') != std::string::npos) {
        return false;
    }
    // Each element must be a plain name. "a/../b", "./a" and "a/b/" all fail; the last fails
    // because its trailing '/' yields an empty element.
    for (const auto& part : fs::path(path)) {
        if (part == ".." || part == "." || part.empty()) return false;
    }
    return true;
}

// SHA-256 of SCHOOL.sql. It is stored as schema_sha256 and compared on resume, on reuse and in
// AssertKorvaneDbSchema.
std::string PayloadSchemaHash(const fs::path& payload) { return Sha256FileHex(payload / "SCHOOL.sql"); }

// Every manifest file under "engine/" has its hash in the root.
bool EngineMatches(const PayloadManifest& manifest, const fs::path& root) {
    for (const auto& [path, sha] : manifest.files) {
        // Only entries under "engine/" are compared with the copy in the root. A missing file, a
        // symlink or a different hash answers false; files absent from the manifest are not looked
        // at.
        if (!path.starts_with("engine/")) continue;
        fs::path file = root / path;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec) || platform::IsSymlink(file)) return false;
        if (Sha256FileHex(file) != sha) return false;
    }
    return true;
}

SecretText NewDbSecret() {
    // 32 random bytes become 64 lower-case hex characters, and the raw bytes are wiped once the
    // text holds them.
    std::array<std::uint8_t, 32> bytes{};
    platform::RandomBytes(bytes);
    SecretText secret(HexLower(bytes));
    Cleanse(bytes.data(), bytes.size());
    return secret;
}

// The server listens only on 127.0.0.1. Finish stops a resumed run whose existing my.ini differs
// from this text by even one byte, so changing the text affects roots left halfway.
std::string MyIniText(const KorvaneDbPlan& plan) {
    const std::string r = plan.root.generic_string();
    return "[mysqld]\nbasedir=" + r + "/engine\ndatadir=" + r + "/data\nport=" + std::to_string(plan.port) +
           "\nbind-address=127.0.0.1\nsocket=" + plan.socket.generic_string() +
           "\ncharacter-set-server=utf8mb4\ncollation-server=utf8mb4_unicode_ci\n"
           "innodb-page-size=16384\nsql-mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION\n"
           "log-error=" + r + "/logs/KorvaneDB-error.log\n";
}

void WriteNewSecret(const fs::path& file) {
    // The file must not exist yet. The secret is stored as "dpapi:" plus Base64 of a machine-scope
    // blob, with mode 0600.
    if (!platform::CreateFileExclusive(file, db::ProtectDbSecret(NewDbSecret()), 0600)) {
        throw SetupError("Nie zapisano sekretu KorvaneDB.");
    }
}

// Pauses on engine.clock, the same clock WaitDbReady reads for its deadline.
void PauseFor(KorvaneEngine& engine, milliseconds duration) { engine.clock.Pause(duration); }

// "SELECT 1;" with a 3 s budget each, 300 ms apart. Our service start
// returns before the server listens (the Windows one waits for the service
// to report itself running), so the attempts go on for up to half a minute
// on the engine's clock (and never more than 100 of them): a loaded
// machine's start fits, a quick one is not kept waiting, and a server that
// listens but never answers is given up within about half a minute.
// A server that has ended (its port taken, its data refused) will never
// answer: that is said at once rather than after half a minute.
void WaitDbReady(KorvaneEngine& engine, const KorvaneDbPlan& plan, const KorvaneDbClient& client) {
    db::AwaitOwnDbListener(engine, plan);
    const auto until = engine.clock.Ticks() + std::chrono::seconds(30);
    // The deadline is checked before each attempt, so the last attempt may start just before 30 s
    // and still run its full 3 s.
    for (int attempt = 0; attempt < 100 && engine.clock.Ticks() < until; ++attempt) {
        try {
            InvokeDbProcess(client.exe, client.arguments, "SELECT 1;", milliseconds(3000));
            return;
        } catch (const SetupError&) {
            // When a query fails and the service is no longer running, the wait ends at once with
            // db::kDbEnded.
            if (db::DbServices(engine).Status(kKorvaneDbService).state != platform::ServiceState::Running) {
                throw SetupError(db::kDbEnded);
            }
            PauseFor(engine, milliseconds(300));
        }
    }
    throw SetupError("KorvaneDB nie osiagnela gotowosci.");
}

void InitializeKorvaneSchoolDefaults(const KorvaneDbClient& client, const std::string& database) {
    // The name is pasted into SQL, so only "school_" followed by 1 to 20 digits passes.
    static const Regex name("^school_[0-9]{1,20}$");
    if (!name.Matches(database)) throw SetupError("Nieprawidlowa nazwa szkolnej bazy.");
    // The upsert fills the time-zone setting only when the row is missing or its value is NULL or
    // blank, so a value already set is kept.
    InvokeDbProcess(client.exe, client.arguments,
                    "USE " + Backquoted(database) +
                        "; INSERT INTO config(kat,opis,wart) VALUES('RCP','STREFA_CZASOWA','Europe/Warsaw') ON "
                        "DUPLICATE KEY UPDATE wart=IF(wart IS NULL OR TRIM(wart)='',VALUES(wart),wart);",
                    milliseconds(15'000));
}

void InitializeKorvaneSchoolTimeZone(const KorvaneDbClient& client, const fs::path& payload) {
    // "0" loads the zone and "1" means it is already present; any other answer stops the run.
    const std::string count =
        QueryDb(client, "mysql", "SELECT COUNT(*) FROM mysql.time_zone_name WHERE Name='Europe/Warsaw';");
    if (count == "0") {
        const fs::path loader = payload / "engine/bin/mariadb-tzinfo-to-sql.exe";
        const fs::path zone = payload / "timezones/Warsaw.tzif";
        std::error_code ec;
        if (!fs::is_regular_file(loader, ec) || !fs::is_regular_file(zone, ec)) {
            throw SetupError("Brak danych strefy Europe/Warsaw w pakiecie aktualizacji.");
        }
        std::string sql;
        try {
            // The loader turns the packaged tzif file into SQL. A failed run, or output that does
            // not name the zone, counts as not prepared.
            sql = InvokeDbProcess(loader, {"--no-defaults", zone.string(), "Europe/Warsaw"});
        } catch (const SetupError&) {
            throw SetupError("Nie przygotowano danych strefy Europe/Warsaw.");
        }
        if (sql.find("Europe/Warsaw") == std::string::npos) {
            throw SetupError("Nie przygotowano danych strefy Europe/Warsaw.");
        }
        // The zone is loaded into the mysql schema through the root client.
        InvokeDbProcess(client.exe, client.arguments, "USE mysql;\n" + sql);
    } else if (count != "1") {
        throw SetupError("Nie potwierdzono danych strefy Europe/Warsaw.");
    }
    // Only the Warsaw zone is loaded, so the conversion starts from an offset.
    const std::string check = QueryDb(client, "mysql",
        "SELECT CONCAT(CONVERT_TZ('2026-01-15 12:00:00','+00:00','Europe/Warsaw'),'/',"
        "CONVERT_TZ('2026-07-15 12:00:00','+00:00','Europe/Warsaw'),'/',"
        "CONVERT_TZ('2030-07-15 12:00:00','+00:00','Europe/Warsaw'));");
    // 12:00 UTC must read 13:00 in January (UTC+1) and 14:00 in July (UTC+2), in both 2026 and
    // 2030. This proves the zone's winter and summer rules.
    if (check != "2026-01-15 13:00:00/2026-07-15 14:00:00/2030-07-15 14:00:00") {
        throw SetupError(
            "Nieprawidłowe dane czasu zimowego lub letniego Europe/Warsaw. Serwer wymaga aktualizacji danych strefy.");
    }
}

void SchemaChecks(KorvaneEngine& engine, const KorvaneDbClient& client, const std::string& database,
                  const std::string& ddl) {
    // The organisation schema is confirmed before the school schema.
    ConfirmKorvaneOrganizationSchema(engine, client, database, ddl);
    ConfirmKorvaneSchoolSchema(engine, client, database, ddl);
}

// Client option files of tasks that a killed run may have left behind hold
// the root password: none may outlive the next run.
void RemoveStaleOptionFiles(const fs::path& root) {
    std::error_code ec;
    const fs::path folder = root / "private";
    // A missing folder, or a symlink in its place, is left alone; removal errors are ignored.
    if (!fs::is_directory(folder, ec) || platform::IsSymlink(folder)) return;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".ini") fs::remove(entry.path(), ec);
    }
}

Json NewReceipt(const KorvaneDbPlan& plan, const KorvaneDbIdentity& identity, const std::string& schemaSha,
               const KorvaneDbEngine& engine) {
    // A new receipt starts as "installing", with schema_complete false and an empty config_sha256;
    // Finish fills these in. GetKorvaneDbPlan later reads the identity fields and root back to
    // prove ownership.
    Json r = Json::object();
    r["created_by"] = "KorvaneSETUP";
    r["service"] = kKorvaneDbService;
    r["status"] = "installing";
    r["root"] = plan.root.string();
    r["port"] = plan.port;
    r["school_id"] = identity.schoolId;
    r["rspo"] = identity.rspo;
    r["installation_id"] = identity.installationId;
    r["srv_identity_sha256"] = identity.srvIdentitySha256;
    r["engine_version"] = engine.version;
    r["engine_sha256"] = engine.sha256;
    r["schema_sha256"] = schemaSha;
    r["config_sha256"] = "";
    r["schema_complete"] = false;
    return r;
}

std::string SrvIniText(const KorvaneDbIdentity& identity, int port, const std::string& database,
                       const SecretText& srvSecret) {
    // The SRV's database password and a freshly generated teacher API key are written only in
    // DPAPI-protected form. Finish writes this text only when KorvaneSRV.ini is absent, so an
    // existing key is not replaced.
    return "[instance]\nmode=production\nschool_id=" + identity.rspo + "\n[mysql]\nserver=127.0.0.1\nport=" +
           std::to_string(port) + "\ndatabase=" + database + "\nusername=korvane\npassword_dpapi=" +
           db::ProtectDbSecret(srvSecret) + "\nvendorlib=libmariadb.dll\n[lumora]\nrspo=" + identity.rspo +
           "\nenabled=0\n[security]\nteacher_api_key_dpapi=" + db::ProtectDbSecret(NewDbSecret()) +
           "\n[logging]\ndirectory=.\\logs\n";
}

void RegisterDbService(platform::ServiceManager& services, const KorvaneDbPlan& plan) {
    // binaryPath must equal plan.command, because later plans compare the service's path with it
    // case-insensitively. The service runs as kKorvaneDbAccount and starts automatically.
    platform::ServiceConfig config;
    config.name = kKorvaneDbService;
    config.binaryPath = plan.command;
    config.displayName = kKorvaneDbService;
    config.startType = platform::ServiceStartType::Automatic;
    config.account = kKorvaneDbAccount;
    services.Create(config);
}

// 60 s in steps of 250 ms.
constexpr int kInitializationWaitAttempts = 240;

// The root is root's and only the server's account may enter it; the data,
// its logs and its socket and temporary files are in folders of that
// account's own, the engine and the configuration stay root's.
void PrepareDbFolders(const fs::path& root, const platform::SystemAccount& account) {
    // The root is opened to the account first and then checked. When the check fails, closed names
    // a folder the account still cannot enter, and that folder is shown to the person.
    platform::OpenFolderToAccount(root, account);
    if (const auto closed = platform::FolderClosedToAccount(root, account)) {
        throw SetupError("Konto " + account.name + " uslugi KorvaneDB nie moze wejsc do katalogu " + closed->string() +
                         "; wybierz katalog instalacji dostepny dla uslug.");
    }
    platform::CreateDirectoriesNoLinks(root / "engine", 0755);
    for (const char* folder : {"data", "logs", "tmp"}) platform::GiveFolderToAccount(root / folder, account);
}

// The server's account reads and runs the engine root copied for it.
void OpenEngineToAccount(const fs::path& engine) {
    std::error_code ec;
    // The engine root itself becomes rwx for its owner and r-x for group and others.
    fs::permissions(engine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
    for (auto it = fs::recursive_directory_iterator(engine, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink()) continue;
        // Directories, and files the owner may execute, also get execute for group and others;
        // other files get read only. Symlinks are skipped, and the first error ends the walk and
        // the setup.
        const bool runs = it->is_directory() || (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
        fs::permissions(it->path(),
                        fs::perms::group_read | fs::perms::others_read |
                            (runs ? fs::perms::group_exec | fs::perms::others_exec : fs::perms::none),
                        fs::perm_options::add, ec);
    }
    if (ec) throw SetupError("Niekompletny silnik KorvaneDB.");
}

// Initialises the data folder into a sibling that is moved into place only
// when complete, so an interrupted initialisation never leaves a half-made
// data folder that would block every later attempt. The sibling is the
// server account's and the tool runs as that account: root only creates and
// renames entries of the root, and removes an earlier attempt through
// descriptors.
void InitializeDataFolder(platform::Clock& clock, const fs::path& root, int port, const SecretText& rootSecret,
                          const platform::SystemAccount& account) {
    const fs::path data = root / "data";
    const fs::path staging = root / "data.initializing";
    std::error_code ec;
    // The tools of a killed run go on writing there for a few seconds after
    // it; the run that resumes it waits for them rather than send the person
    // back to retry by hand.
    for (int attempt = 1; fs::exists(staging, ec) && !platform::ProcessesUsing(staging).empty(); ++attempt) {
        if (attempt >= kInitializationWaitAttempts) {
            throw SetupError(
                "Poprzednia inicjalizacja KorvaneDB jeszcze trwa. Zachowano dane; ponow instalacje za chwile.");
        }
        clock.Pause(std::chrono::milliseconds(250));
    }
    try {
        platform::RemoveTreeNoLinks(staging);  // never the data folder: only an earlier unfinished attempt
    } catch (const SetupError&) {
        throw SetupError("Nie usunieto niedokonczonej inicjalizacji KorvaneDB.");
    }
    // A fresh staging folder is handed to the account before the tool runs in it.
    platform::GiveFolderToAccount(staging, account);
    std::string line;
    // The root password plus LF becomes the tool's standard input. The buffer is reserved to the
    // exact size, so the appends never reallocate and leave no copy of the secret behind; it is
    // then held as SecretText.
    line.reserve(rootSecret.Size() + 1);
    line.append(rootSecret.View());
    line += '\n';
    const SecretText input(std::move(line));
    // Runs as the service account so the files it makes belong to that account; --datadir points
    // at the staging folder, never at data.
    InvokeDbProcessAs(platform::AsUserAccount(account), db::DbTool(root, "mariadb-install-db.exe"),
                      {"--datadir=" + staging.string(), "--port=" + std::to_string(port), "--silent"}, input.View());
    // rename over the empty data folder is one step.
    fs::rename(staging, data, ec);
    // On failure the staging folder stays in place for the next run to remove.
    if (ec) throw SetupError("Nie przeniesiono zainicjowanego katalogu danych KorvaneDB.");
}

}  // namespace

namespace db {

// Points into the engine copied under the root, not into the payload.
fs::path DbTool(const fs::path& root, std::string_view name) { return root / "engine" / "bin" / std::string(name); }

platform::ServiceManager& DbServices(KorvaneEngine& engine) {
    return platform::RequireService(engine.services.serviceManager, "menedzer uslug");
}

std::optional<Json> ReadDbReceipt(const fs::path& root) {
    // No readable receipt answers nullopt and counts as none. A readable receipt that is not a
    // JSON object is treated as foreign.
    auto text = platform::ReadFileLimited(root / "installation.json", 65536);
    if (!text) return std::nullopt;
    auto parsed = TryParseJson(*text);
    if (!parsed || !parsed->is_object()) throw SetupError(kForeignService);
    return parsed;
}

void WriteDbReceipt(const fs::path& root, const Json& receipt) {
    // Written through WriteFileAtomic with a ".tmp" suffix. GetKorvaneDbPlan tolerates a leftover
    // installation.json.tmp in an otherwise empty root.
    platform::WriteFileAtomic(root / "installation.json", WriteJson(receipt), ".tmp");
}

std::string ProtectDbSecret(const SecretText& secret) {
    // Uses machine-scope protection and stores the result as "dpapi:" plus Base64; ReadDbSecret
    // reverses both steps.
    Bytes blob = platform::DpapiProtect(secret, "", platform::DpapiScope::LocalMachine);
    return "dpapi:" + Base64Encode(blob);
}

SecretText ReadDbSecret(const fs::path& file) {
    auto text = platform::ReadFileLimited(file, 65536);
    if (!text || !text->starts_with("dpapi:")) throw SetupError("Uszkodzony zapis sekretu KorvaneDB.");
    // Skips the 6-character "dpapi:" prefix and trims surrounding whitespace before decoding. Bad
    // Base64 is reported the same way as a missing prefix.
    auto blob = Base64Decode(Trim(std::string_view(*text).substr(6)));
    if (!blob) throw SetupError("Uszkodzony zapis sekretu KorvaneDB.");
    return platform::DpapiUnprotect(*blob);
}

KorvaneDbPlan ProvenDbPlan(KorvaneEngine& engine, const KorvaneDbIdentity& identity, const fs::path& root,
                           Json* receiptOut) {
    // Reads the receipt and the service as they are, and lets GetKorvaneDbPlan prove them. With no
    // receipt, receiptOut gets an empty object.
    auto receipt = ReadDbReceipt(NormalRoot(root));
    auto service = DbServices(engine).Query(kKorvaneDbService);
    KorvaneDbPlan plan = GetKorvaneDbPlan(identity, root, service, receipt);
    if (receiptOut) *receiptOut = receipt ? *receipt : Json::object();
    return plan;
}

}  // namespace db

KorvaneDbIdentity KorvaneDbIdentityFromJson(const Json& record) {
    return {JsonString(record, "school_id"), JsonString(record, "rspo"), JsonString(record, "installation_id"),
            JsonString(record, "srv_identity_sha256")};
}

void AssertDbIdentity(const KorvaneDbIdentity& identity) {
    // schoolId must be a positive integer without a leading zero, and rspo 1 to 20 digits.
    // installationId must be 36 characters of lower-case hex and hyphens, and srvIdentitySha256 64
    // lower-case hex digits.
    static const Regex schoolId("^[1-9][0-9]*$"), rspo("^[0-9]{1,20}$"), installation("^[a-f0-9-]{36}$"),
        sha("^[a-f0-9]{64}$");
    if (!schoolId.Matches(identity.schoolId) || !rspo.Matches(identity.rspo) ||
        !installation.Matches(identity.installationId) || !sha.Matches(identity.srvIdentitySha256)) {
        throw SetupError("Brak potwierdzonej tozsamosci instalacji szkoly.");
    }
}

// Once AssertDbIdentity has passed, rspo is 1 to 20 digits, so this name fits the check in
// InitializeKorvaneSchoolDefaults.
std::string KorvaneDbName(const KorvaneDbIdentity& identity) { return "school_" + identity.rspo; }

int GetKorvaneDbPort(int first) {
    // Tries at most 1,001 ports starting from first and stops at 65535; for example, first = 3307
    // tries 3307 to 4307.
    const int last = std::min(first + 1000, 65535);
    for (int port = first; port <= last; ++port) {
        if (platform::TcpPortAvailable(port)) return port;
    }
    throw SetupError("Brak wolnego portu dla KorvaneDB.");
}

KorvaneDbPlan GetKorvaneDbPlan(const KorvaneDbIdentity& identity, const fs::path& rootIn,
                               const std::optional<platform::ServiceConfig>& service,
                               const std::optional<Json>& receipt, const std::function<int()>& portSelector) {
    AssertDbIdentity(identity);
    const fs::path root = NormalRoot(rootIn);
    // A root equal to its own root path, such as a drive root, is refused.
    if (root == root.root_path()) throw SetupError("Katalog bazy nie moze byc korzeniem dysku.");
    if (platform::FirstSymlinkInChain(root)) throw SetupError("Dowiazanie w sciezce KorvaneDB jest niedozwolone.");

    KorvaneDbPlan plan;
    plan.root = root;
    plan.database = KorvaneDbName(identity);
    // This exact command becomes the service's binary path; an existing service whose path differs
    // is foreign.
    plan.command = "\"" + (root / "engine/bin/mariadbd.exe").string() + "\" --defaults-file=\"" +
                   (root / "my.ini").string() + "\" " + kKorvaneDbService;
    plan.socket = root / "tmp" / "mysqld.sock";
    // A long install folder fails here on db::kMaxSocketPath, before anything is created.
    if (plan.socket.string().size() > db::kMaxSocketPath) {
        throw SetupError("Sciezka gniazda KorvaneDB " + plan.socket.string() + " jest zbyt dluga; wybierz krotsza sciezke instalacji.");
    }

    // A service or a receipt means an earlier installation. There must then be a receipt that
    // matches the identity field for field, or nothing is taken over.
    if (service || receipt) {
        if (!receipt) throw SetupError("Brak potwierdzenia instalacji KorvaneDB; bez przejmowania obcej uslugi.");
        const Json& r = *receipt;
        auto text = [&](const char* name) {
            auto it = r.find(name);
            // Yields nullopt for an absent or non-string field, which never equals a required
            // value.
            return it != r.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>())
                                                    : std::nullopt;
        };
        if (text("school_id") != identity.schoolId || text("rspo") != identity.rspo ||
            text("installation_id") != identity.installationId ||
            text("srv_identity_sha256") != identity.srvIdentitySha256) {
            throw SetupError("KorvaneDB nie jest potwierdzona instalacja tej szkoly.");
        }
        auto port = r.find("port");
        // The stored port must be an integer from 1024 to 65535.
        const bool portOk = port != r.end() && port->is_number_integer() && port->get<long long>() >= 1024 &&
                            port->get<long long>() <= 65535;
        const std::string status = text("status").value_or("");
        // The creator, the service name, the root (compared case-insensitively), the service's
        // name and command, a known status and a valid port must all agree.
        if (text("created_by") != "KorvaneSETUP" || text("service") != kKorvaneDbService ||
            !EqualsIgnoreCase(text("root").value_or(""), root.string()) ||
            (service && (service->name != kKorvaneDbService || !EqualsIgnoreCase(service->binaryPath, plan.command))) ||
            (status != "ready" && status != "installing") || !portOk) {
            throw SetupError(kForeignService);
        }
        // A ready receipt without its service is refused rather than recreated, so the data stays
        // untouched.
        if (status == "ready" && !service) {
            throw SetupError("Usunieta usluga gotowej bazy wymaga odtworzenia; dane pozostaja nienaruszone.");
        }
        plan.port = static_cast<int>(port->get<long long>());
        // "ready" means reuse and "installing" means resume; both keep the stored port.
        plan.action = status == "ready" ? "reuse" : "resume";
        plan.command = "\"" + (root / "engine/bin/mariadbd.exe").string() + "\" --defaults-file=\"" +
                       (root / "my.ini").string() + "\" " + kKorvaneDbService;
        return plan;
    }
    // A creation killed between making the root and writing its receipt
    // leaves a root with nothing in it (or only the receipt's unfinished
    // sibling); that root holds no data and must not block every later run.
    std::error_code ec;
    // A link in the root's place is not a directory, so it blocks the run just like a non-empty
    // root.
    if (fs::exists(fs::symlink_status(root, ec))) {
        bool empty = fs::is_directory(fs::symlink_status(root, ec));
        for (auto it = fs::directory_iterator(root, ec); empty && !ec && it != fs::directory_iterator(); ++it) {
            // Only a leftover installation.json.tmp is allowed. Any other entry, or an error while
            // listing, keeps the data and stops the run.
            if (it->path().filename() != "installation.json.tmp") empty = false;
        }
        if (!empty || ec) {
            throw SetupError("Katalog KorvaneDB juz istnieje bez potwierdzonego manifestu. Nie nadpisano danych.");
        }
    }
    plan.action = "create";
    // A port is chosen only when creating; resume and reuse keep the receipt's port.
    plan.port = portSelector();
    return plan;
}

void AssertOwnedPayload(const fs::path& payloadIn, const fs::path& manifestPath) {
    // Each listed path must be a plain relative path with a 64-hex hash. The file must be reached
    // without links, be a regular file and match that hash.
    const PayloadManifest manifest = ReadPayloadManifest(manifestPath);
    const fs::path payload = NormalRoot(payloadIn);
    if (platform::FirstSymlinkInChain(payload)) throw SetupError("Dowiazanie katalogu pakietu jest niedozwolone.");
    static const Regex sha("^[a-f0-9]{64}$");
    std::set<std::string> listed;
    for (const auto& [path, hash] : manifest.files) {
        if (!InsideRelative(path) || !sha.Matches(hash)) throw SetupError("Nieprawidlowy manifest pakietu bazy.");
        const fs::path file = payload / path;
        if (platform::FirstSymlinkInChain(file)) throw SetupError("Dowiazania w pakiecie sa niedozwolone.");
        std::error_code ec;
        if (!fs::is_regular_file(file, ec) || Sha256FileHex(file) != hash) {
            throw SetupError("Niezgodny SHA-256 pakietu bazy.");
        }
        listed.insert(path);
    }
    // A manifest that omits a required file fails even if the file is present in the payload.
    for (const char* required : kRequiredPayload) {
        if (!listed.contains(required)) throw SetupError(std::string("Niepelny pakiet: ") + required);
    }
    std::set<std::string> present;
    std::error_code ec;
    // Walks the whole payload: any symlink fails. The set of regular files must equal the listed
    // set exactly, so an extra, unlisted file also stops the run.
    for (auto it = fs::recursive_directory_iterator(payload, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink()) throw SetupError("Dowiazania w pakiecie sa niedozwolone.");
        if (it->is_regular_file()) present.insert(it->path().lexically_relative(payload).generic_string());
    }
    if (ec) throw SetupError("Nieprawidlowy manifest pakietu bazy.");
    if (present != listed) throw SetupError("Pakiet zawiera pliki spoza zweryfikowanego manifestu.");
}

namespace {

// One installation of an instance in two halves: the first (the plan, the
// folders, the engine, the secrets and the initialised data folder) needs
// nothing of the network and may run beside the caller's other steps; the
// second starts the service and makes the school's database in it.
struct DbRun {
    KorvaneEngine& engine;
    const KorvaneDbIdentity identity;
    const fs::path root;
    const fs::path payload;
    const fs::path payloadManifest;
    const fs::path srvDirectory;
    const std::function<int()> portSelector;
    platform::ServiceManager& services;
    // These members are declared after root, so their initialisers see the normalised root.
    const fs::path privateDir = root / "private";
    const KorvaneDbClient client{db::DbTool(root, "mariadb.exe"), {}};
    PayloadManifest manifest;
    std::optional<platform::ServiceConfig> service;
    std::optional<Json> existing;
    KorvaneDbPlan plan;
    std::string payloadSchemaSha;
    Json receipt;
    platform::SystemAccount account;
    // Filled by Prepare, except on reuse, where Finish reads the root secret only when it
    // upgrades.
    SecretText rootSecret;
    SecretText srvSecret;

    DbRun(KorvaneEngine& engine, const KorvaneDbIdentity& identity, const fs::path& root, const fs::path& payload,
          const fs::path& payloadManifest, const fs::path& srvDirectory, std::function<int()> portSelector)
        : engine(engine),
          identity(identity),
          root(NormalRoot(root)),
          payload(payload),
          payloadManifest(payloadManifest),
          srvDirectory(srvDirectory),
          portSelector(std::move(portSelector)),
          services(db::DbServices(engine)) {}

    void Prepare();
    KorvaneDbPlan Finish();
};

void DbRun::Prepare() {
    AssertDbIdentity(identity);
    // The manifest is verified against the payload and then read again to keep its entries for
    // EngineMatches.
    AssertOwnedPayload(payload, payloadManifest);
    manifest = ReadPayloadManifest(payloadManifest);
    service = services.Query(kKorvaneDbService);
    existing = db::ReadDbReceipt(root);
    plan = GetKorvaneDbPlan(identity, root, service, existing, portSelector);
    WriteKorvaneSetupLog(engine.log, "database-plan", "INFO",
                         plan.action + "; service=KorvaneDB; port=" + std::to_string(plan.port));
    // Stale option files are removed before any branch, reuse included.
    RemoveStaleOptionFiles(root);
    payloadSchemaSha = PayloadSchemaHash(payload);
    // Reuse stops here; Finish proves the engine and configuration and then starts the existing
    // service.
    if (plan.action == "reuse") return;

    if (!platform::IsAdministrator()) {
        throw SetupError("Instalacja uslugi KorvaneDB wymaga uprawnien administratora Windows.");
    }
    const KorvaneDbEngine engineNow = GetKorvaneDbEngine();
    account = platform::EnsureSystemAccount(kKorvaneDbAccount, "KorvaneDB");
    std::error_code ec;
    if (plan.action == "create") {
        // A new installation refuses to write into an SRV folder that already exists.
        if (fs::exists(fs::symlink_status(srvDirectory, ec))) {
            throw SetupError(
                "Istniejacy katalog SRV wymaga kontrolowanej aktualizacji; nie nadpisano plikow ani uprawnien.");
        }
        // Folders made on the way are ones the server's account may pass.
        platform::CreateDirectoriesNoLinks(root.parent_path(), 0755);
        platform::SetPrivateDirectory(root);
        // The receipt is written right after the root is made private, so a run killed from here
        // on finds "installing" and resumes.
        receipt = NewReceipt(plan, identity, payloadSchemaSha, engineNow);
        db::WriteDbReceipt(root, receipt);
    } else {
        receipt = *existing;
        // Resume requires the same SCHOOL.sql and the same engine that the receipt recorded.
        if (JsonString(receipt, "schema_sha256") != payloadSchemaSha) {
            throw SetupError("Wznowienie instalacji wymaga tego samego zatwierdzonego SCHOOL.sql.");
        }
        db::AssertDbEngineUnchanged(receipt, engineNow);
        platform::SetPrivateDirectory(root);
    }
    PrepareDbFolders(root, account);
    platform::SetPrivateDirectory(privateDir);
    if (!service) {
        // The engine is copied only while no service is registered. Once a service exists, the
        // copy in the root must already match.
        fs::copy(payload / "engine", root / "engine",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) throw SetupError("Niekompletny silnik KorvaneDB.");
        OpenEngineToAccount(root / "engine");
    }
    if (!EngineMatches(manifest, root)) throw SetupError("Niekompletny silnik KorvaneDB.");

    // Whether data/mysql exists decides if the data folder counts as initialised.
    const bool initialised = fs::exists(root / "data" / "mysql", ec);
    // Secret files that already exist are kept. A missing one is created only before
    // initialisation; after it, the run stops instead of resetting passwords.
    for (const char* name : {"root", "srv"}) {
        const fs::path file = privateDir / (std::string(name) + ".dpapi");
        if (fs::exists(fs::symlink_status(file, ec))) continue;
        if (initialised) throw SetupError("Brak sekretu juz zainicjowanej bazy; nie resetowano danych ani hasel.");
        WriteNewSecret(file);
    }
    rootSecret = db::ReadDbSecret(privateDir / "root.dpapi");
    srvSecret = db::ReadDbSecret(privateDir / "srv.dpapi");
    AddKorvaneSetupSecret(engine.log, rootSecret);
    AddKorvaneSetupSecret(engine.log, srvSecret);

    if (!initialised) {
        // An uninitialised data folder must be empty; anything in it is kept for repair rather
        // than overwritten.
        if (!fs::is_empty(root / "data", ec) || ec) {
            throw SetupError("Niepelny katalog danych: zachowano go do naprawy, bez ponownej inicjalizacji.");
        }
        InvokeKorvaneSetupStep(engine.log, "database-initialize",
                               [&] { InitializeDataFolder(engine.clock, root, plan.port, rootSecret, account); });
    }
}

KorvaneDbPlan DbRun::Finish() {
    if (plan.action == "reuse") {
        receipt = *existing;
        // Reuse checks the engine files, the engine recorded in the receipt and the hash of my.ini
        // before starting anything.
        if (!EngineMatches(manifest, root)) throw SetupError(db::kDbEngineChanged);
        db::AssertDbEngineUnchanged(receipt, GetKorvaneDbEngine());
        std::error_code ec;
        if (!fs::is_regular_file(root / "my.ini", ec) ||
            Sha256FileHex(root / "my.ini") != JsonString(receipt, "config_sha256")) {
            throw SetupError("Konfiguracja KorvaneDB nie zgadza sie z potwierdzona instalacja.");
        }
        services.Start(kKorvaneDbService);
        const bool changed = JsonString(receipt, "schema_sha256") != payloadSchemaSha;
        const std::string ddl = ReadText(payload / "SCHOOL.sql", kMaxSqlBytes, "Niepelny pakiet: SCHOOL.sql");
        // Connects as root only when the schema changed or the DDL mentions `org_lata_szkolne`;
        // otherwise reuse returns right after starting the service.
        if (changed || ddl.find("`org_lata_szkolne`") != std::string::npos) {
            rootSecret = db::ReadDbSecret(privateDir / "root.dpapi");
            AddKorvaneSetupSecret(engine.log, rootSecret);
            DbClientOptionFile options(privateDir / "upgrade-client.ini", rootSecret, plan.socket);
            KorvaneDbClient upgrade{client.exe, options.Arguments()};
            WaitDbReady(engine, plan, upgrade);
            // Zone data is loaded only when the DDL carries TOPIC_ACCOUNTING_H2716_V1.
            if (ddl.find("TOPIC_ACCOUNTING_H2716_V1") != std::string::npos) {
                InitializeKorvaneSchoolTimeZone(upgrade, payload);
            }
            bool repair = false;
            // An unchanged schema is confirmed first. Only an incomplete-schema error turns into a
            // repair; any other error propagates.
            if (!changed) {
                try {
                    ConfirmKorvaneSchoolSchema(engine, upgrade, plan.database, ddl);
                } catch (const SetupError& e) {
                    if (!IsSchemaIncomplete(e)) throw;
                    repair = true;
                }
            }
            if (changed || repair) {
                InvokeKorvaneSetupStep(engine.log, "database-schema-upgrade", [&] {
                    // The org.ready row is deleted before the DDL runs again.
                    InvokeDbProcess(upgrade.exe, upgrade.arguments,
                                    "USE " + plan.database +
                                        ";\nDELETE FROM config WHERE kat='korvane.schema' AND opis='org.ready';\n" + ddl,
                                    kImportBudget);
                });
                SchemaChecks(engine, upgrade, plan.database, ddl);
                InitializeKorvaneSchoolDefaults(upgrade, plan.database);
                // The new schema hash is recorded only after the checks and defaults pass, so a
                // failed upgrade is retried on the next run.
                receipt["schema_sha256"] = payloadSchemaSha;
                db::WriteDbReceipt(root, receipt);
            }
        }
        return plan;
    }

    std::error_code ec;
    // The port was free when the plan was made, seconds ago. Until my.ini
    // names it nothing depends on it, so a port taken meanwhile is replaced.
    if (!fs::exists(fs::symlink_status(root / "my.ini", ec)) && !platform::TcpPortAvailable(plan.port)) {
        const int taken = plan.port;
        plan.port = portSelector();
        receipt["port"] = plan.port;
        db::WriteDbReceipt(root, receipt);
        WriteKorvaneSetupLog(engine.log, "database-plan", "INFO",
                             "port " + std::to_string(taken) + " taken meanwhile; port=" + std::to_string(plan.port));
    }
    // A my.ini from an earlier run must equal the new text exactly; a new one is written only when
    // none exists.
    const std::string myIni = MyIniText(plan);
    if (auto current = platform::ReadFileLimited(root / "my.ini", 65536)) {
        if (*current != myIni) {
            throw SetupError("Konfiguracja bazy zmieniona podczas instalacji; nie nadpisano jej.");
        }
    } else {
        platform::WriteFileAtomic(root / "my.ini", myIni);
    }

    // The service is registered only when none existed; either way it is started.
    if (!service) RegisterDbService(services, plan);
    services.Start(kKorvaneDbService);

    // The client reaches the server through an option file in the private folder;
    // RemoveStaleOptionFiles clears any such file left by a killed run.
    DbClientOptionFile options(privateDir / "client.ini", rootSecret, plan.socket, false);
    const KorvaneDbClient root_client{client.exe, options.Arguments()};
    WaitDbReady(engine, plan, root_client);

    const std::string ddl = ReadText(payload / "SCHOOL.sql", kMaxSqlBytes, "Niepelny pakiet: SCHOOL.sql");
    if (ddl.find("TOPIC_ACCOUNTING_H2716_V1") != std::string::npos) {
        InitializeKorvaneSchoolTimeZone(root_client, payload);
    }
    // The import runs once per root. schema_complete is saved only after the checks pass, so a
    // resumed run skips the import. CREATE DATABASE IF NOT EXISTS lets an interrupted import run
    // again.
    if (!JsonIsTrue(receipt, "schema_complete")) {
        InvokeKorvaneSetupStep(engine.log, "database-schema-import", [&] {
            InvokeDbProcess(root_client.exe, root_client.arguments,
                            "CREATE DATABASE IF NOT EXISTS " + Backquoted(plan.database) +
                                " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\nUSE " +
                                Backquoted(plan.database) + ";\n" + ddl,
                            kImportBudget);
        });
        SchemaChecks(engine, root_client, plan.database, ddl);
        receipt["schema_complete"] = true;
        db::WriteDbReceipt(root, receipt);
    }
    // The defaults run on every create and resume, and keep existing values.
    InitializeKorvaneSchoolDefaults(root_client, plan.database);

    InvokeKorvaneSetupStep(engine.log, "database-runtime-permissions", [&] {
        // The statement holding the SRV password is assembled in one buffer reserved with room to
        // spare, then kept as SecretText.
        const std::string_view pieces[] = {"CREATE USER IF NOT EXISTS 'korvane'@'127.0.0.1' IDENTIFIED BY '",
                                           srvSecret.View(),
                                           "'; CREATE USER IF NOT EXISTS 'korvane'@'localhost' IDENTIFIED BY '",
                                           srvSecret.View(), "'; GRANT SELECT,INSERT,UPDATE,DELETE,EXECUTE ON "};
        const std::string tail = Backquoted(plan.database) + ".* TO 'korvane'@'127.0.0.1', 'korvane'@'localhost';";
        std::string grants;
        grants.reserve(4 * srvSecret.Size() + 512 + tail.size());
        for (std::string_view piece : pieces) grants.append(piece);
        grants.append(tail);
        const SecretText statement(std::move(grants));
        InvokeDbProcess(root_client.exe, root_client.arguments, statement.View());
    });

    // The SRV folder is created as a private folder only when absent.
    if (!fs::exists(fs::symlink_status(srvDirectory, ec))) platform::SetPrivateDirectory(srvDirectory);
    fs::copy_file(payload / "KorvaneSRV/libmariadb.dll", srvDirectory / "libmariadb.dll",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) throw SetupError("Nie skopiowano biblioteki klienta KorvaneDB.");
    // An existing KorvaneSRV.ini is left as it is, so a resumed run keeps its keys.
    if (!fs::exists(fs::symlink_status(srvDirectory / "KorvaneSRV.ini", ec))) {
        std::string ini = SrvIniText(identity, plan.port, plan.database, srvSecret);
        platform::CreateFileExclusive(srvDirectory / "KorvaneSRV.ini", ini, 0600);
    }

    // The receipt becomes ready only after every other step, and it stores the hash of my.ini for
    // later reuse checks.
    receipt["config_sha256"] = Sha256FileHex(root / "my.ini");
    receipt["status"] = "ready";
    db::WriteDbReceipt(root, receipt);
    return plan;
}

}  // namespace

struct KorvaneDbInstallation::Run {
    // Declared first, so the mutex is taken before DbRun is built and released last, when the Run
    // is destroyed.
    platform::NamedMutex mutex;
    DbRun run;
    std::thread first;
    std::exception_ptr failure;
};

namespace {

platform::NamedMutex TakeDbInstallerMutex() {
    auto mutex = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-KorvaneDB");
    if (!mutex) throw SetupError("Inny instalator KorvaneDB jest juz uruchomiony.");
    return std::move(*mutex);
}

}  // namespace

KorvaneDbInstallation::KorvaneDbInstallation(KorvaneEngine& engine, const KorvaneDbIdentity& identity,
                                             const fs::path& root, const fs::path& payload,
                                             const fs::path& payloadManifest, const fs::path& srvDirectory,
                                             std::function<int()> portSelector)
    : run_(new Run{TakeDbInstallerMutex(),
                   DbRun(engine, identity, root, payload, payloadManifest, srvDirectory, std::move(portSelector)),
                   {},
                   {}}) {
    Run& run = *run_;
    // Prepare runs on this thread against the heap-held Run, whose address does not change.
    run.first = std::thread([&run] {
        try {
            run.run.Prepare();
        } catch (...) {
            // The exception is kept and rethrown by Finish on the caller's thread.
            run.failure = std::current_exception();
        }
    });
}

KorvaneDbInstallation::~KorvaneDbInstallation() {
    // Joins before the Run is destroyed, so Prepare never outlives the members it uses.
    if (run_ && run_->first.joinable()) run_->first.join();
}

KorvaneDbPlan KorvaneDbInstallation::Finish() {
    // Waits for Prepare, rethrows its failure if any, then runs Finish on the caller's thread.
    run_->first.join();
    if (run_->failure) std::rethrow_exception(run_->failure);
    return run_->run.Finish();
}

KorvaneDbPlan InstallKorvaneDb(KorvaneEngine& engine, const KorvaneDbIdentity& identity, const fs::path& root,
                               const fs::path& payload, const fs::path& payloadManifest,
                               const fs::path& srvDirectory, const std::function<int()>& portSelector) {
    // The mutex is held across both halves, which run in order on this thread.
    const platform::NamedMutex mutex = TakeDbInstallerMutex();
    DbRun run(engine, identity, root, payload, payloadManifest, srvDirectory, portSelector);
    run.Prepare();
    return run.Finish();
}

void AssertKorvaneDbSchema(KorvaneEngine& engine, const KorvaneDbIdentity& identity, const fs::path& root,
                           const fs::path& payload, const fs::path& payloadManifest) {
    // Verifies without changing anything. It checks the payload, the proven plan, and a ready
    // receipt carrying this payload's schema hash. It then checks the live schema through a fresh
    // verify-client option file.
    AssertOwnedPayload(payload, payloadManifest);
    Json receipt;
    KorvaneDbPlan plan = db::ProvenDbPlan(engine, identity, root, &receipt);
    if (JsonString(receipt, "status") != "ready" || JsonString(receipt, "schema_sha256") != PayloadSchemaHash(payload)) {
        throw SetupError(
            "Brak potwierdzonego importu SCHOOL.sql z aktualnej paczki. Zachowano dane i stan aktualizacji.");
    }
    RemoveStaleOptionFiles(plan.root);
    db::AwaitOwnDbListener(engine, plan);
    const SecretText rootSecret(db::ReadDbSecret(plan.root / "private/root.dpapi"));
    AddKorvaneSetupSecret(engine.log, rootSecret);
    DbClientOptionFile options(plan.root / "private/verify-client.ini", rootSecret, plan.socket);
    const std::string ddl = ReadText(payload / "SCHOOL.sql", kMaxSqlBytes, "Niepelny pakiet: SCHOOL.sql");
    ConfirmKorvaneSchoolSchema(engine, {db::DbTool(plan.root, "mariadb.exe"), options.Arguments()}, plan.database,
                               ddl);
}

}  // namespace korvane
