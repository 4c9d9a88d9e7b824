#pragma once
// One round of a LAN search: a datagram broadcast to each local subnet's
// broadcast address on a range of UDP ports from one socket, and the answers that come back within
// a short receive limit. Only tests inside their own network namespaces and
// the installer on a school's network ever call it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

struct LocalIpv4 {
    std::string address;  // dotted
    int prefix = 0;       // 1 to 32
};
// Every IPv4 address of this computer's interfaces except 127.0.0.1.
std::vector<LocalIpv4> LocalIpv4Addresses();

struct LanDatagram {
    std::string sender;  // dotted IPv4
    std::string body;    // up to maxBytes + 1 bytes, so an oversized one shows
};

struct LanBroadcast {
    // The subnets asked, each at its broadcast address; empty: every one of
    // this computer's (LocalIpv4Addresses).
    std::vector<LocalIpv4> subnets;
    std::uint16_t firstPort = 0;
    std::uint16_t lastPort = 0;
    int maxDatagrams = 20;                              // a time-out counts as one
    std::chrono::milliseconds receiveWait{150};
    std::size_t maxBytes = 2048;
};

// Throws SetupError when the socket cannot be made or nothing could be sent.
std::vector<LanDatagram> BroadcastAndCollect(std::string_view payload, const LanBroadcast& search);

// True when address lies in the subnet of local (its prefix).
bool InSubnet(std::string_view address, const LocalIpv4& local);

}  // namespace korvane::platform
