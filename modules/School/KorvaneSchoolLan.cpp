/*
 * Finds the school server's LAN address. It collects the interfaces that carry a default route
 * through a real gateway, leaving out the WireGuard tunnel, and gathers every IPv4 address on
 * them. It accepts the result only when exactly one distinct private address remains.
 * SystemLanView binds the live route table and address lookup, and a caller can pass its own view
 * instead.
 */
#include "modules/School/KorvaneSchoolLan.h"

#include "common/Errors.h"
#include "modules/WireGuard/KorvaneWgChecks.h"
#include "modules/WireGuard/KorvaneWireGuard.h"

#include <set>

namespace korvane {

KorvaneLanView SystemLanView() {
    return {platform::Ipv4Routes(),
            [](std::string_view alias) { return platform::InterfaceIpv4Addresses(alias); }};
}

std::string GetSetupLanAddress(const KorvaneLanView& view) {
    std::set<std::string> interfaces;
    for (const auto& route : view.routes) {
        // A default route without a gateway (on-link, such as a tunnel's)
        // does not make a LAN interface.
        if (route.destinationPrefix != "0.0.0.0/0" || route.nextHop.empty() || route.nextHop == "0.0.0.0") continue;
        if (route.interfaceAlias == kKorvaneWgTunnel) continue;
        interfaces.insert(route.interfaceAlias);
    }
    std::set<std::string> addresses;
    for (const auto& alias : interfaces) {
        for (const auto& address : view.addresses(alias)) addresses.insert(address);
    }
    // Duplicate addresses collapse in the set. Two different addresses, none at all, or one public
    // address each fall through to the error.
    if (addresses.size() == 1) {
        const auto parsed = ParseWgIpv4(*addresses.begin());
        if (parsed && IsPrivateIpv4(*parsed)) return *addresses.begin();
    }
    throw SetupError("Nie rozpoznano jednoznacznego lokalnego adresu szkolnego serwera.");
}

std::string GetSetupLanAddress() { return GetSetupLanAddress(SystemLanView()); }

}  // namespace korvane
