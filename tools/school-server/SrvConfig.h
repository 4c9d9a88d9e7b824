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
    // [tls] thumbprint: the certificate and key in the machine's certificate
    // store, as the installer leaves them (the files below are for servers
    // that tests start in their own process).
    std::string thumbprint;
    std::filesystem::path certificateStore;  // empty: the machine's store
    std::filesystem::path certificateFile;   // PEM, instead of the store ([reference] certificate_file)
    std::filesystem::path privateKeyFile;    // PEM, instead of the store ([reference] private_key_file)
    std::int64_t serverId = 0;              // [vps] server_id
    std::string rspo;                       // [lumora] rspo, else [instance] school_id
    std::string lanEndpoint;                // [installation] lan_endpoint
    // [lumora_gateway]: who may use the gateway endpoint (trusted_ips,
    // separated by commas) and the key it must show (key_dpapi, opened).
    std::string gatewayTrustedIps;
    std::string gatewayKey;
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
    // [reference] ready_file: written with the ports once the server is
    // ready; with it, port=0 takes a free port. owner_pid: the server stops
    // when that process ends (a test's own).
    std::filesystem::path readyFile;
    int ownerPid = 0;
    // [reference] discovery_port: answer the installer's LAN search on this
    // UDP port (0: not at all; tests and the demo use it in their own
    // network namespaces).
    int discoveryPort = 0;
};

// Throws SetupError when the file is missing or has no usable port.
SrvConfig LoadSrvConfig(const std::filesystem::path& iniFile);

}  // namespace korvane::srv
