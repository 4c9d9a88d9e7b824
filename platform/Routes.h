#pragma once
// Route lookup: which local address the system's routing table picks for a
// peer, asked the way a connecting socket would be routed.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// The local IPv4 address (dotted text) that the routing table chooses for
// reaching `peer` (a dotted IPv4 address) at `port`. No datagram is sent.
// Nothing when the peer is no IPv4 address or the system has no route.
std::optional<std::string> RouteSourceAddress(std::string_view peer, unsigned short port);

}  // namespace korvane::platform
