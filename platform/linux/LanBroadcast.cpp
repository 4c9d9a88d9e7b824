/*
 * Finds the host's IPv4 addresses and sends a UDP query to each subnet's broadcast address over a
 * port range, then gathers replies on the same socket. LocalIpv4Addresses supplies the subnets
 * when the search names none. InSubnet lets a caller match an address to one of them. Receiving
 * makes maxDatagrams attempts, each ending with a datagram, a time-out or an error.
 */
#include "platform/LanBroadcast.h"

#include "common/Errors.h"
#include "platform/Fd.h"
#include "platform/SystemInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

namespace korvane::platform {
namespace {

std::optional<std::uint32_t> Parse(std::string_view dotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(dotted).c_str(), &address) != 1) return std::nullopt;
    // The address is converted to host order so the masks below work on plain numbers.
    return ntohl(address.s_addr);
}

int PrefixOf(const sockaddr* mask) {
    if (!mask || mask->sa_family != AF_INET) return 0;
    std::uint32_t bits = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    int prefix = 0;
    while (bits & 0x80000000u) {
        ++prefix;
        bits <<= 1;
    }
    return prefix;
}

}  // namespace

std::vector<LocalIpv4> LocalIpv4Addresses() {
    std::vector<LocalIpv4> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        const int prefix = PrefixOf(item->ifa_netmask);
        if (std::string_view(text) == "127.0.0.1" || prefix < 1 || prefix > 32) continue;
        found.push_back({text, prefix});
    }
    ::freeifaddrs(list);
    return found;
}

bool InSubnet(std::string_view address, const LocalIpv4& local) {
    const auto a = Parse(address);
    const auto b = Parse(local.address);
    if (!a || !b || local.prefix < 1 || local.prefix > 32) return false;
    // A prefix of 32 is handled apart because shifting a 32-bit value by 32 is undefined. A prefix
    // of 24 gives 0xFFFFFF00.
    const std::uint32_t mask = local.prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> local.prefix);
    return (*a & mask) == (*b & mask);
}

std::vector<LanDatagram> BroadcastAndCollect(std::string_view payload, const LanBroadcast& search) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) throw SetupError("Nie utworzono gniazda UDP: " + SystemErrorText(errno));
    const int on = 1;
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(search.receiveWait.count() / 1000);
    // receiveWait in milliseconds is split into seconds and microseconds; 1500 gives 1 second and
    // 500000 microseconds.
    wait.tv_usec = static_cast<suseconds_t>((search.receiveWait.count() % 1000) * 1000);
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        throw SetupError("Nie przygotowano gniazda UDP: " + SystemErrorText(errno));
    }
    bool sent = false;
    // Holds the errno of the last failed send, or ENETUNREACH when nothing was tried, for the
    // error raised if no send succeeded.
    int error = ENETUNREACH;
    const std::vector<LocalIpv4> subnets = search.subnets.empty() ? LocalIpv4Addresses() : search.subnets;
    for (const LocalIpv4& subnet : subnets) {
        const auto address = Parse(subnet.address);
        if (!address || subnet.prefix < 1 || subnet.prefix > 30) continue;  // no broadcast on /31 and /32
        const std::uint32_t broadcast = *address | (0xFFFFFFFFu >> subnet.prefix);
        // A firstPort of 0 sends nothing, and the loop also ends if the port wraps to 0.
        for (unsigned port = search.firstPort; port <= search.lastPort && port != 0; ++port) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            to.sin_addr.s_addr = htonl(broadcast);
            if (::sendto(fd.Get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to) == static_cast<ssize_t>(payload.size())) {
                // One complete send on any subnet and port is enough to go on to receiving.
                sent = true;
            } else {
                error = errno;
            }
        }
    }
    errno = error;
    if (!sent) throw SetupError("Nie wyslano zapytania w sieci lokalnej: " + SystemErrorText(errno));
    std::vector<LanDatagram> answers;
    // The buffer holds one byte beyond maxBytes, and MSG_TRUNC makes recvfrom return the
    // datagram's full length. kept then caps the copy at the buffer size.
    std::string buffer(search.maxBytes + 1, '\0');
    for (int i = 0; i < search.maxDatagrams; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd.Get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) continue;  // a time-out (or an interruption) counts as one
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(got), buffer.size());
        answers.push_back({text, buffer.substr(0, kept)});
    }
    return answers;
}

}  // namespace korvane::platform
