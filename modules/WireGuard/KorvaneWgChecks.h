#pragma once
// The checks of the tunnel's inputs, before anything is written: keys, the
// peer description of the bootstrap, the configuration text, and the local
// routes that would collide with the tunnel network.
#include "common/Json.h"
#include "platform/Routes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The `wireguard` member of the bootstrap.
struct KorvaneWgPeer {
    std::string address;
    std::string vpsAddress;
    std::string vpsPublicKey;
    std::string endpoint;
    std::string allowedIps;
    long long keepalive = 0;
};
// Missing members and members of another type become empty (0), so the
// configuration checks refuse them with their own messages.
KorvaneWgPeer KorvaneWgPeerFromJson(const Json& wireguard);

// A key is 32 bytes of canonical Base64 and not all zero.
void AssertWgKey(std::string_view value);

// "a.b.c.d" in canonical dotted form as a 32-bit number; nothing otherwise.
std::optional<std::uint32_t> ParseWgIpv4(std::string_view text);
// 10/8, 172.16/12 or 192.168/16.
bool IsPrivateIpv4(std::uint32_t address);

SecretText GetSetupWgConfig(std::string_view privateKey, const KorvaneWgPeer& peer);

void AssertSetupWgRoutes(const std::optional<KorvaneWgPeer>& peer, const std::vector<platform::Ipv4Route>& routes,
                         std::string_view ownedAlias = {});

// The configuration text split back into its values; nothing unless the
// text is exactly what GetSetupWgConfig writes for valid values.
struct KorvaneWgConfig {
    SecretText privateKey;
    KorvaneWgPeer peer;
};
std::optional<KorvaneWgConfig> ParseSetupWgConfig(std::string_view text);

}  // namespace korvane
