#pragma once
// The school database: a private MariaDB instance registered as the service
// "KorvaneDB", bound to the loopback address, with one database per school.
// Created from a hash-verified payload, resumed without touching existing
// data, recognised only when its receipt proves it is ours and this school's.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/KorvaneEngine.h"
#include "platform/ServiceManager.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvane {

inline constexpr const char* kKorvaneDbService = "KorvaneDB";
inline constexpr const char* kKorvaneDbEngineVersion = "10.11.14";
// The system account the database server runs as: it owns the data, log and
// socket folders and nothing else.
inline constexpr const char* kKorvaneDbAccount = "korvane-db";

// The engine that really serves the database: Debian's server program, which
// the payload's mariadbd.exe only starts.
struct KorvaneDbEngineSource {
    std::filesystem::path server = "/usr/sbin/mariadbd";
    std::string package = "mariadb-server-core";
    std::filesystem::path packageDatabase = "/var/lib/dpkg";
};
// What the receipt records as "engine_version" and "engine_sha256".
struct KorvaneDbEngine {
    std::string version;  // the installed package's version
    std::string sha256;   // of the server program
    bool operator==(const KorvaneDbEngine&) const = default;
};
// The installed engine; stops unless the server program is its installed
// package's unchanged file.
KorvaneDbEngine GetKorvaneDbEngine(const KorvaneDbEngineSource& source = {});

// The verified identity of the school server's registration.
struct KorvaneDbIdentity {
    std::string schoolId;
    std::string rspo;
    std::string installationId;
    std::string srvIdentitySha256;
};
KorvaneDbIdentity KorvaneDbIdentityFromJson(const Json& record);
void AssertDbIdentity(const KorvaneDbIdentity& identity);
std::string KorvaneDbName(const KorvaneDbIdentity& identity);  // "school_" + RSPO

struct KorvaneDbPlan {
    std::string action;  // "create", "resume" or "reuse"
    std::filesystem::path root;
    int port = 0;
    std::string command;  // the service's binary path
    std::string database;
    // The server's Unix socket in the server's own folder of the root
    // ("tmp"): the installer's own connections go there (the school server
    // program keeps the TCP port).
    std::filesystem::path socket;
};

// The first port from first on where a listener on all addresses can start.
int GetKorvaneDbPort(int first = 3307);

KorvaneDbPlan GetKorvaneDbPlan(const KorvaneDbIdentity& identity, const std::filesystem::path& root,
                               const std::optional<platform::ServiceConfig>& service,
                               const std::optional<Json>& receipt,
                               const std::function<int()>& portSelector = [] { return GetKorvaneDbPort(); });

void AssertOwnedPayload(const std::filesystem::path& payload, const std::filesystem::path& manifest);

// The same installation with its first half (plan, folders, engine, secrets,
// the data folder's initialisation: nothing of the network) on a thread of
// its own from construction, so the caller's next steps run beside it;
// Finish waits for it, passes on its failure, and does the rest. The
// machine-wide mutex is held from construction to destruction, and the
// destructor waits for the first half.
class KorvaneDbInstallation {
public:
    KorvaneDbInstallation(KorvaneEngine& engine, const KorvaneDbIdentity& identity, const std::filesystem::path& root,
                          const std::filesystem::path& payload, const std::filesystem::path& payloadManifest,
                          const std::filesystem::path& srvDirectory,
                          std::function<int()> portSelector = [] { return GetKorvaneDbPort(); });
    KorvaneDbInstallation(const KorvaneDbInstallation&) = delete;
    KorvaneDbInstallation& operator=(const KorvaneDbInstallation&) = delete;
    ~KorvaneDbInstallation();

    KorvaneDbPlan Finish();

private:
    struct Run;
    std::unique_ptr<Run> run_;
};

// Creates, resumes or reuses the instance under the machine-wide mutex.
KorvaneDbPlan InstallKorvaneDb(KorvaneEngine& engine, const KorvaneDbIdentity& identity,
                               const std::filesystem::path& root, const std::filesystem::path& payload,
                               const std::filesystem::path& payloadManifest,
                               const std::filesystem::path& srvDirectory,
                               const std::function<int()>& portSelector = [] { return GetKorvaneDbPort(); });

// The imported schema is the payload's and complete.
void AssertKorvaneDbSchema(KorvaneEngine& engine, const KorvaneDbIdentity& identity,
                           const std::filesystem::path& root, const std::filesystem::path& payload,
                           const std::filesystem::path& payloadManifest);

// The stored root password works, or is replaced by one the operator gives
// through the setup window.
void AssertKorvaneDbAccess(KorvaneEngine& engine, const KorvaneDbIdentity& identity,
                           const std::filesystem::path& root);

// Stops when the live database has a scope the installed server program
// does not implement (the server then stays stopped).
void AssertKorvaneInstalledSrvCompatibility(KorvaneEngine& engine, const KorvaneDbIdentity& identity,
                                            const std::filesystem::path& root,
                                            const std::filesystem::path& executable);

// A gzip copy of exactly this school's database with its descriptor
// (format, database, installation id, both hashes, size, time, schema hash,
// engine version); verified before it replaces an older copy.
Json BackupKorvaneSchoolDatabase(KorvaneEngine& engine, const KorvaneDbIdentity& identity,
                                 const std::filesystem::path& root, const std::filesystem::path& archive);
// Stops unless the archive is a complete copy of this school's database.
void AssertKorvaneSchoolBackup(const KorvaneDbIdentity& identity, const std::filesystem::path& archive,
                               const Json& descriptor);
// Streams a proven copy back into the same instance.
void RestoreKorvaneSchoolDatabase(KorvaneEngine& engine, const KorvaneDbIdentity& identity,
                                  const std::filesystem::path& root, const std::filesystem::path& archive,
                                  const Json& descriptor);

// Building blocks shared with the compatibility check and the backups.
namespace db {

// The server ended (its port taken, its data refused).
inline constexpr const char* kDbEnded = "KorvaneDB zatrzymala sie zaraz po uruchomieniu; przyczyna w KorvaneDB-error.log.";
// The receipt's engine is not the installed one (an upgrade of the package).
inline constexpr const char* kDbEngineChanged = "Zmieniony silnik KorvaneDB; wymagane kontrolowane odtworzenie.";
// Stops with kDbEngineChanged unless the receipt names the installed engine.
void AssertDbEngineUnchanged(const Json& receipt, const KorvaneDbEngine& installed);
// A Unix socket path holds at most 107 bytes.
inline constexpr std::size_t kMaxSocketPath = 107;

// The receipt of root, nothing when there is none.
std::optional<Json> ReadDbReceipt(const std::filesystem::path& root);
void WriteDbReceipt(const std::filesystem::path& root, const Json& receipt);
// "dpapi:" + Base64 under local-machine protection, and back.
std::string ProtectDbSecret(const SecretText& secret);
SecretText ReadDbSecret(const std::filesystem::path& file);
std::filesystem::path DbTool(const std::filesystem::path& root, std::string_view name);  // engine/bin/<name>
platform::ServiceManager& DbServices(KorvaneEngine& engine);
// The plan of an instance that must already be this school's; started.
KorvaneDbPlan ProvenDbPlan(KorvaneEngine& engine, const KorvaneDbIdentity& identity,
                           const std::filesystem::path& root, Json* receiptOut = nullptr);
// Waits (bounded, on the engine's clock) until the service's own process
// accepts on the plan's socket: the socket file in the private root, owned
// by the account the server runs as, answered by the very process the
// service manager started. Anything else that answers there stops before a
// password is sent; a service that is not running and a socket nobody
// answers on are left to the tool, which then fails with its own sentence.
void AwaitOwnDbListener(KorvaneEngine& engine, const KorvaneDbPlan& plan);

}  // namespace db

}  // namespace korvane
