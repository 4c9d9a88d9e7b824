/*
 * Reads KorvaneSRV.ini into a SrvConfig. ParseIni turns the text into a map of lower-cased
 * sections and keys. LoadSrvConfig then pulls each field through Value and IntValue, which fall
 * back on a missing section, key or number, and opens DPAPI-protected secrets with OpenProtected.
 * A missing file or an unusable server port throws SetupError.
 */
#include "tools/school-server/SrvConfig.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Utf.h"
#include "platform/Dpapi.h"
#include "platform/Files.h"

#include <charconv>

namespace korvane::srv {

namespace {

// Only the error code of from_chars is checked, so "80x" gives 80. An empty text, a leading "+" or
// a value beyond int gives the fallback.
int IntValue(const IniData& ini, const char* section, const char* key, int fallback) {
    const auto s = ini.find(section);
    if (s == ini.end()) return fallback;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return fallback;
    int value = 0;
    const auto& text = k->second;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) return fallback;
    return value;
}

// A missing section or key reads the same as an empty value, so callers cannot tell the two apart.
std::string Value(const IniData& ini, const char* section, const char* key) {
    const auto s = ini.find(section);
    if (s == ini.end()) return {};
    const auto k = s->second.find(key);
    return k == s->second.end() ? std::string() : k->second;
}

// "dpapi:" + Base64 under local-machine protection; empty when it does not open.
std::string OpenProtected(const std::string& text) {
    // A value without the "dpapi:" prefix, or with bad Base64, opens to empty; substr(6) skips the
    // six-character prefix.
    if (!text.starts_with("dpapi:")) return {};
    const auto blob = Base64Decode(std::string_view(text).substr(6));
    if (!blob) return {};
    try {
        return std::string(platform::DpapiUnprotect(*blob).View());
    } catch (const SetupError&) {
        return {};
    }
}

}  // namespace

// Lines are split on '\n' and trimmed; lines starting with ';' or '#' and lines without '=' are
// dropped. Keys that appear before any header go under the empty section "". A repeated key keeps
// its last value.
IniData ParseIni(std::string_view text) {
    IniData ini;
    std::string section;
    std::size_t start = 0;
    const auto body = StripUtf8Bom(text);
    std::string_view all(body);
    while (start < all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const auto line = Trim(all.substr(start, end - start));
        // Moving past the newline ends the loop once the last line has been read, with or without
        // a final '\n'.
        start = end + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = AsciiLower(Trim(line.substr(1, line.size() - 2)));
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Only the first '=' splits, so a value may contain '='. Example: "  Port = 8443 " under
        // [Server] becomes ini["server"]["port"] = "8443"; the value keeps its case.
        ini[section][AsciiLower(Trim(line.substr(0, equals)))] = std::string(Trim(line.substr(equals + 1)));
    }
    return ini;
}

SrvConfig LoadSrvConfig(const std::filesystem::path& iniFile) {
    const auto text = platform::ReadFileLimited(iniFile, 1024 * 1024);
    if (!text) throw SetupError("Brak konfiguracji serwera szkoły: " + iniFile.string());
    const auto ini = ParseIni(*text);
    SrvConfig config;
    const auto bind = Value(ini, "server", "bind");
    if (!bind.empty()) config.bind = bind;
    config.port = IntValue(ini, "server", "port", 0);
    config.tlsPort = IntValue(ini, "tls", "port", 0);
    config.thumbprint = Value(ini, "tls", "thumbprint");
    config.serverId = IntValue(ini, "vps", "server_id", 0);
    config.rspo = Value(ini, "lumora", "rspo");
    if (config.rspo.empty()) config.rspo = Value(ini, "instance", "school_id");
    config.lanEndpoint = Value(ini, "installation", "lan_endpoint");
    // The gateway fields are filled only when enabled is exactly "1"; otherwise both stay empty.
    if (Value(ini, "lumora_gateway", "enabled") == "1") {
        config.gatewayTrustedIps = Value(ini, "lumora_gateway", "trusted_ips");
        config.gatewayKey = OpenProtected(Value(ini, "lumora_gateway", "key_dpapi"));
    }
    if (const auto host = Value(ini, "mysql", "server"); !host.empty()) config.databaseHost = host;
    config.databasePort = IntValue(ini, "mysql", "port", 0);
    config.databaseName = Value(ini, "mysql", "database");
    config.databaseUser = Value(ini, "mysql", "username");
    config.databasePassword = OpenProtected(Value(ini, "mysql", "password_dpapi"));
    // Unparseable text falls back to 1, so the check stays on unless the value parses to 0.
    config.databaseCheck = IntValue(ini, "reference", "database_check", 1) != 0;
    // The struct defaults serve as fallbacks, so an absent key keeps 1000.
    config.startupMilliseconds = IntValue(ini, "reference", "startup_ms", config.startupMilliseconds);
    config.onyxLogin = Value(ini, "onyx", "operator_login");
    config.onyxPassword = Value(ini, "onyx", "operator_password");
    config.onyxTokenSeconds = IntValue(ini, "onyx", "token_seconds", config.onyxTokenSeconds);
    config.onyxFleetApi = IntValue(ini, "onyx", "fleet_api", config.onyxFleetApi);
    config.salRooms = Value(ini, "sal", "rooms");
    config.salCameraFault = Value(ini, "sal", "camera_fault");
    config.salAssignOnAnnounce = IntValue(ini, "sal", "assign_on_announce", 0) != 0;
    config.certificateFile = Value(ini, "reference", "certificate_file");
    config.privateKeyFile = Value(ini, "reference", "private_key_file");
    config.readyFile = Value(ini, "reference", "ready_file");
    config.ownerPid = IntValue(ini, "reference", "owner_pid", 0);
    config.discoveryPort = IntValue(ini, "reference", "discovery_port", 0);
    // Port 0 is allowed only together with a ready file, which then reports the free port taken.
    // Example: port=0 with no ready_file throws, and so does port=70000; a missing port key reads
    // as 0.
    const bool freePort = config.port == 0 && !config.readyFile.empty();
    if (!freePort && (config.port < 1 || config.port > 65535)) {
        throw SetupError("KorvaneSRV.ini nie podaje portu serwera ([server] port).");
    }
    return config;
}

}  // namespace korvane::srv
