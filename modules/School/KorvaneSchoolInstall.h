#pragma once
// The school's fixed order: programs, then the network, then the database,
// each step recorded in the school receipt so a killed run resumes where it
// stopped. Nothing is rolled back: packages and the database resume by their
// own records.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

struct KorvaneSchoolInstallation {
    KorvaneSchoolInstallation() = default;
    KorvaneSchoolInstallation(KorvaneSchoolInstallation&&) noexcept = default;
    KorvaneSchoolInstallation& operator=(KorvaneSchoolInstallation&&) noexcept = default;
    // A copy of the context's bootstrap, which carries the gateway's key.
    ~KorvaneSchoolInstallation() { CleanseJson(bootstrap); }

    Json bootstrap;  // with vps_tunnel_ip, live_port and discovery_port
    Json manifest;   // the school's release
    std::map<std::string, std::filesystem::path> archives;  // package id -> verified archive
    std::filesystem::path root;
    std::filesystem::path payload;          // the server package's database payload
    std::filesystem::path payloadManifest;  // its database-payload.json
    bool coreOnly = false;                  // KorvaneSRV alone
    // Runs after the programs, before the database (network rules, client
    // profiles).
    std::function<void()> beforeDatabase;
    // The database's port choice; the engine's own search when empty.
    std::function<int()> databasePort;
    // The server program as verified in staging. When given, its schema
    // contract is checked first and the database's first half (folders,
    // secrets, initialisation) starts as soon as the receipt is written,
    // beside whatever the caller does before Finish.
    std::filesystem::path stagedServer;
};

struct KorvaneSchoolInstallResult {
    std::string status;  // "installed-awaiting-acceptance"
    std::filesystem::path root;
    int databasePort = 0;
    std::filesystem::path srv;  // KorvaneSRV.exe
    bool softwareTunnel = true;
    std::vector<std::string> components;
};

class KorvaneDbInstallation;

// Install-KorvaneSchool in two calls, under "Global\KorvaneSETUP-School"
// taken without waiting: the constructor checks the plan, the packages and
// the payload, writes the receipt "installing" and may start the database's
// first half; Finish does the rest in the fixed order. A run that does not
// finish leaves its receipt "interrupted". input must outlive the run.
class KorvaneSchoolInstallRun {
public:
    KorvaneSchoolInstallRun(KorvaneEngine& engine, const KorvaneSchoolInstallation& input);
    KorvaneSchoolInstallRun(const KorvaneSchoolInstallRun&) = delete;
    KorvaneSchoolInstallRun& operator=(const KorvaneSchoolInstallRun&) = delete;
    ~KorvaneSchoolInstallRun();

    KorvaneSchoolInstallResult Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

KorvaneSchoolInstallResult InstallKorvaneSchool(KorvaneEngine& engine, const KorvaneSchoolInstallation& input);

}  // namespace korvane
