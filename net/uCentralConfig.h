#pragma once
// The central platform's host names (build configuration) and the runtime
// network configuration that tests and the demo use to reach the reference
// services: where connections go and which authority is trusted. Neither
// loosens the destination policy or TLS verification: a URL still names the
// real host and port, only the connection is routed elsewhere, and the
// certificate must still verify.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::net {

// The host names of this build, lower case.
std::span<const std::string_view> CentralHosts();
// The host of the installer API and the relay: the first of them.
std::string_view CentralPlatformHost();
// True when host is one of them (letter case ignored).
bool IsCentralHost(std::string_view host);

struct NetConfig {
    // libcurl's CONNECT_TO entries: "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
    std::vector<std::string> connectTo;
    // PEM file of the trusted authorities; empty for the system's.
    std::string caFile;
};

// Names the JSON file {"connect_to": [...], "ca_file": "..."}.
inline constexpr const char* kNetConfigVariable = "KORVANE_NET_CONFIG";

// Nothing when the text is not such an object (both members optional).
std::optional<NetConfig> ParseNetConfig(std::string_view json);
// The configuration named by KORVANE_NET_CONFIG, empty without the variable.
// Throws SetupError when the variable names a missing or malformed file.
NetConfig LoadNetConfig();

}  // namespace korvane::net
