#pragma once
// Find-SetupSchool: a school server on this computer's LAN, for the offer to
// install SAL. A responder becomes a candidate only when the central
// platform names its server, the answer came from that server's registered
// LAN address on one of our subnets, and its pinned HTTPS identity agrees:
// an untrusted responder is never offered.
#include "modules/AutoUpdate/KorvaneInstalledMaintenance.h"
#include "modules/KorvaneEngine.h"
#include "platform/LanBroadcast.h"

#include <functional>
#include <string>
#include <vector>

namespace korvane {

inline constexpr std::string_view kKorvaneDiscoveryProtocol = "korvane-installer-discovery-v1";
inline constexpr std::uint16_t kKorvaneDiscoveryFirstPort = 18160;
inline constexpr std::uint16_t kKorvaneDiscoveryLastPort = 18169;

struct KorvaneDiscoveryNetwork {
    std::function<std::vector<platform::LanDatagram>(std::string_view request)> broadcast;
    std::function<std::vector<platform::LocalIpv4>()> addresses;
};
// The real LAN: one broadcast socket, 150 ms receive limit, up to 20 answers.
KorvaneDiscoveryNetwork SystemDiscoveryNetwork();

// The one school found; throws SetupError when there is none or several.
KorvaneLanSchool FindSetupSchool(KorvaneEngine& engine, const KorvaneDiscoveryNetwork& network);

}  // namespace korvane
