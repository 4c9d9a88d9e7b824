#pragma once
// KorvaneSRV.ini as the school server reads it: the INI the installer wrote
// (database, ports, tunnel, TLS) plus a few switches of this reference build.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace korvane::srv {

// section -> key -> value; section and key names in lower case.
using IniData = std::map<std::string, std::map<std::string, std::string>>;

IniData ParseIni(std::string_view text);

struct SrvConfig {
    std::string bind = "0.0.0.0";
    int port = 0;        // [server] port: plain HTTP (health, gateway)
    int tlsPort = 0;     // [tls] port: pinned HTTPS identity
    std::filesystem::path certificateFile;  // [tls] cert_file (PEM)
    std::filesystem::path privateKeyFile;   // [tls] key_file (PEM)
    std::string thumbprint;                 // [tls] thumbprint
    std::int64_t serverId = 0;              // [vps] server_id
    std::string rspo;                       // [lumora] rspo, else [instance] school_id
    std::string lanEndpoint;                // [installation] lan_endpoint
    std::string databaseHost = "127.0.0.1"; // [mysql] server
    int databasePort = 0;                   // [mysql] port; 0: no database configured
    std::string databaseName;               // [mysql] database
    std::string databaseUser;               // [mysql] username
    std::string databasePassword;           // [mysql] password_dpapi, opened
    bool databaseCheck = true;              // [reference] database_check=0 skips the check
    int startupMilliseconds = 1000;         // [reference] startup_ms: length of the "starting" phase
    std::string onyxLogin;                  // [onyx] operator_login: empty, no tablet fleet API
    std::string onyxPassword;               // [onyx] operator_password
    int onyxTokenSeconds = 3600;            // [onyx] token_seconds
    int onyxFleetApi = 2;                   // [onyx] fleet_api
    // [sal] rooms: "id|name|location" entries separated by ";" (a trailing
    // "|-" marks a room without a camera); empty: the two demo rooms
    std::string salRooms;
    std::string salCameraFault;             // [sal] camera_fault: corrupt, oversized, slow
    bool salAssignOnAnnounce = false;       // [sal] assign_on_announce=1
};

// Throws SetupError when the file is missing or has no usable port.
SrvConfig LoadSrvConfig(const std::filesystem::path& iniFile);

}  // namespace korvane::srv
