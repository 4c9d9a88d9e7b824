#pragma once
// The reference platform's school model: schools with their key, the
// administrator's e-mail and installer PIN, teacher accounts, passwords,
// registered server installations and maintenance leases. Loaded from a small
// JSON data file; the whole model serialises back to the same form.
#include "common/Json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::central {

struct Teacher {
    std::string login;
    std::string password;
    bool active = true;
};

// What the school runs, as the platform last confirmed it.
struct SchoolRelease {
    std::string version;
    std::string channel = "stable";
    std::string srvSha256;
    bool schoolOffice = false;
    std::string profile;  // "teaching" or empty
};

// One registration of a school server: created by "redeem", finished by
// "complete". Its server id is what the rest of the world names it by.
struct Installation {
    std::string installationId;
    std::int64_t serverId = 0;
    std::string status = "registered";  // "registered", "complete"
    int aktywny = 0;
    std::string certificate;  // Base64 DER as sent
    std::string fingerprint;
    std::string lanEndpoint;
    std::int64_t srvPort = 0;
    std::string wgPublicKey;
    std::string wgAddress;
    std::string tokenSha256;
    std::string gatewayKey;
    std::int64_t replaceServerId = 0;
    std::int64_t replacedBy = 0;  // server id of the installation that took over
};

struct MaintenanceLease {
    std::string installationId;
    std::string maintenanceId;
    std::int64_t expires = 0;  // Unix seconds
    bool ended = false;
};

struct School {
    std::int64_t schoolId = 0;
    std::string name;
    std::string rspo;
    std::string key;  // 25 characters [A-Z0-9]
    std::vector<std::string> recoveryCodes;  // 40 hex digits, one use each
    std::vector<std::string> usedRecoveryCodes;
    std::string adminEmail;
    std::string installerPin;
    std::string schoolPassword;
    std::string servicePassword;
    std::string channel = "stable";
    std::vector<Teacher> teachers;
    std::optional<SchoolRelease> release;
    std::vector<Installation> installations;
};

struct VpsPeer {
    std::string publicKey;  // WireGuard public key of the platform
    std::string endpoint;   // host:port the schools dial
};

struct CentralModel {
    std::string publicSite = "platforma.korvane.pl";
    VpsPeer vps;
    // Contracts this platform's database and API fulfil: name -> sha256.
    std::vector<std::pair<std::string, std::string>> contracts;
    std::vector<School> schools;
    std::vector<MaintenanceLease> leases;
    std::int64_t nextServerId = 1000;
    std::int64_t nextTunnelHost = 0;  // index into 10.50.1.1 - 10.50.255.254
};

// Throws SetupError naming the member that is wrong.
CentralModel ModelFromJson(const Json& data);
Json ModelToJson(const CentralModel& model);
CentralModel LoadModel(const std::filesystem::path& file);

// Remove every hyphen and blank, upper-case ASCII.
std::string NormaliseCode(std::string_view code);

}  // namespace korvane::central
