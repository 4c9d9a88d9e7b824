#pragma once
// The school server's LAN address: the one private IPv4 address of the
// interfaces that have a default gateway, the tunnel left out.
#include "platform/Routes.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// What the kernel knows, passed in so the rule can be checked on a table.
struct KorvaneLanView {
    std::vector<platform::Ipv4Route> routes;
    std::function<std::vector<std::string>(std::string_view interfaceAlias)> addresses;
};
KorvaneLanView SystemLanView();

// Get-SetupLanAddress: "Nie rozpoznano jednoznacznego lokalnego adresu
// szkolnego serwera." unless exactly one distinct address qualifies and it
// is private.
std::string GetSetupLanAddress(const KorvaneLanView& view);
std::string GetSetupLanAddress();

}  // namespace korvane
