#pragma once
// The kernel's IPv4 routing: the route table, the route one destination
// takes with its interface, the addresses of an interface, and the few
// changes the tunnel service makes on its own interface.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

// The local IPv4 address (dotted text) that the routing table chooses for
// reaching `peer` (a dotted IPv4 address) at `port`. No datagram is sent.
// Nothing when the peer is no IPv4 address or the system has no route.
std::optional<std::string> RouteSourceAddress(std::string_view peer, unsigned short port);

struct Ipv4Route {
    std::string destinationPrefix;  // "a.b.c.d/len"
    std::string nextHop;            // "0.0.0.0" when on-link
    std::string interfaceAlias;     // the interface's name
};

// Every IPv4 route of every table that leaves through an interface (unicast
// and local routes; one entry per next hop of a multipath route).
// Throws SetupError when the kernel cannot be asked.
std::vector<Ipv4Route> Ipv4Routes();

struct Ipv4RouteChoice {
    std::string interfaceAlias;
    std::string sourceAddress;  // empty when the kernel names none
};

// The route the kernel takes for `destination` (dotted IPv4); nothing when
// it has none or the text is no IPv4 address.
std::optional<Ipv4RouteChoice> FindIpv4Route(std::string_view destination);

// The IPv4 addresses (dotted) on the interface; empty when it has none or
// does not exist.
std::vector<std::string> InterfaceIpv4Addresses(std::string_view interfaceAlias);

struct InterfaceIpv4Address {
    std::string interfaceAlias;
    std::string address;  // dotted
};
// Every IPv4 address of every interface of this computer.
std::vector<InterfaceIpv4Address> Ipv4Addresses();

// Changes on an interface the caller owns. Each throws SetupError with the
// kernel's reason; an address or route that already exists is fine.
void AddInterfaceIpv4Address(std::string_view interfaceAlias, std::string_view address, int prefixLength);
void SetInterfaceUp(std::string_view interfaceAlias);
void AddInterfaceIpv4Route(std::string_view interfaceAlias, std::string_view destination, int prefixLength);

}  // namespace korvane::platform
