/*
 * Reads and changes the kernel's IPv4 routes and interface addresses. RouteSourceAddress learns
 * the source address from a connected UDP socket. The other route and link calls use rtnetlink: a
 * request is built in a RouteRequest or a local struct, AddAttribute appends its attributes, and
 * RouteSocket::Exchange sends it and hands each matching reply to a callback. Ipv4Routes dumps the
 * whole table, FindIpv4Route asks about one destination, and Change sends edits that need an
 * acknowledgement. Each call opens its own socket, so no state is shared between calls.
 */
#include "platform/Routes.h"

#include "common/Errors.h"
#include "platform/Fd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace korvane::platform {

std::optional<std::string> RouteSourceAddress(std::string_view peer, unsigned short port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    std::string text(peer);
    // The peer must be dotted IPv4 text; a host name or IPv6 text gives nullopt.
    if (inet_pton(AF_INET, text.c_str(), &remote.sin_addr) != 1) return std::nullopt;

    // Connecting a UDP socket only asks the kernel for the route.
    UniqueFd socketFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socketFd.Valid()) return std::nullopt;
    // Connecting a datagram socket sends no packet; it fails when the kernel has no route (for
    // example ENETUNREACH), which gives nullopt.
    if (::connect(socketFd.Get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;

    sockaddr_in local{};
    socklen_t size = sizeof local;
    // After connect, the bound local address is the source the kernel chose for that route.
    if (::getsockname(socketFd.Get(), reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET)
        return std::nullopt;
    char dotted[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted) == nullptr) return std::nullopt;
    return std::string(dotted);
}

namespace {

// One recv reads one netlink datagram, which may hold several messages of a dump.
constexpr std::size_t kReceiveBuffer = 1 << 16;

// Gives an empty string on failure. Callers pass only payloads checked to be 4 bytes.
std::string Dotted(const void* address) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, address, text, sizeof text) == nullptr) return {};
    return text;
}

std::optional<in_addr> ParseIpv4(std::string_view text) {
    in_addr address{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
    return address;
}

std::string InterfaceName(int index) {
    char name[IF_NAMESIZE] = {};
    // An index of 0 or less, or an unknown one, gives an empty name.
    if (index <= 0 || if_indextoname(static_cast<unsigned>(index), name) == nullptr) return {};
    return name;
}

// if_nametoindex returns 0 for an unknown name, which is reported rather than used as an index.
unsigned InterfaceIndex(std::string_view alias) {
    const unsigned index = if_nametoindex(std::string(alias).c_str());
    if (index == 0) throw SetupError("Interfejs sieciowy " + std::string(alias) + " nie istnieje.");
    return index;
}

// One request to the kernel's routing socket; every answer message goes to
// `each` until the dump ends or the acknowledgement arrives.
class RouteSocket {
public:
    // Binding with nl_pid 0 lets the kernel pick this socket's port id.
    RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (!fd_.Valid()) throw SetupError(std::string("Nie otwarto gniazda tras systemu: ") + std::strerror(errno));
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw SetupError(std::string("Nie otwarto gniazda tras systemu: ") + std::strerror(errno));
    }

    // Returns the kernel's error number of the request (0 when fine).
    int Exchange(nlmsghdr* request, const std::function<void(const nlmsghdr&)>& each) {
        // Replies carry this number back, so messages belonging to another request are skipped
        // below.
        request->nlmsg_seq = ++sequence_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        // A destination with nl_pid 0 is the kernel itself.
        if (::sendto(fd_.Get(), request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            throw SetupError(std::string("Nie zapytano systemu o trasy: ") + std::strerror(errno));
        std::vector<char> buffer(kReceiveBuffer);
        // One request may need several datagrams, so reading goes on until DONE, an error or
        // acknowledgement, or a single-part reply.
        while (true) {
            const ssize_t got = ::recv(fd_.Get(), buffer.data(), buffer.size(), 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw SetupError(std::string("Nie odczytano tras systemu: ") + std::strerror(errno));
            }
            int length = static_cast<int>(got);  // not negative: NLMSG_OK's mixed-sign compare is exact
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
            for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
                 message = NLMSG_NEXT(message, length)) {
#pragma GCC diagnostic pop
                if (message->nlmsg_seq != sequence_) continue;
                // DONE ends a dump started with NLM_F_DUMP.
                if (message->nlmsg_type == NLMSG_DONE) return 0;
                if (message->nlmsg_type == NLMSG_ERROR) {
                    // An error message too short to hold nlmsgerr is reported as EIO.
                    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
                    // The kernel sends a negative errno; it is negated so callers see 0 or a
                    // positive errno usable with strerror.
                    return -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;  // 0: acknowledged
                }
                each(*message);
                // A reply without NLM_F_MULTI, such as the single answer FindIpv4Route gets, is
                // complete after one message.
                if ((message->nlmsg_flags & NLM_F_MULTI) == 0) return 0;
            }
        }
    }

private:
    UniqueFd fd_;
    unsigned sequence_ = 0;
};

// Header and rtmsg followed by room for appended attributes; two 4-byte IPv4 attributes take 16 of
// the 64 bytes.
struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
};

// Appends at the aligned end of the message and grows nlmsg_len, so the buffer after the header
// must have room. Example: nlmsg_len 28 (16-byte header plus 12-byte rtmsg) and a 4-byte address
// give rta_len 8 and a new nlmsg_len of 36.
void AddAttribute(nlmsghdr& header, unsigned short type, const void* data, std::size_t size) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&header) + NLMSG_ALIGN(header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    header.nlmsg_len = NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// NLM_F_ACK makes the kernel answer even a successful change with an NLMSG_ERROR carrying 0.
// EEXIST counts as success, so adding an address or route that is already there (the requests use
// NLM_F_EXCL) does not fail.
void Change(nlmsghdr& request, std::string_view what) {
    request.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    RouteSocket socket;
    const int error = socket.Exchange(&request, [](const nlmsghdr&) {});
    if (error != 0 && error != EEXIST)
        throw SetupError("System odmowil zmiany " + std::string(what) + ": " + std::strerror(error));
}

}  // namespace

std::vector<Ipv4Route> Ipv4Routes() {
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    // NLM_F_DUMP asks for the whole table; rtm_family limits it to IPv4.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.route.rtm_family = AF_INET;

    std::vector<Ipv4Route> routes;
    RouteSocket socket;
    const int error = socket.Exchange(&request.header, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWROUTE) return;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
        if (route->rtm_family != AF_INET) return;
        // Only unicast and local routes are kept; broadcast, blackhole and other types are
        // skipped.
        if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return;
        // A default route carries no RTA_DST, and a directly connected route no RTA_GATEWAY, so
        // both fall back to 0.0.0.0.
        std::string destination = "0.0.0.0";
        std::string gateway = "0.0.0.0";
        int interfaceIndex = 0;
        std::vector<std::pair<int, std::string>> hops;
        int length = static_cast<int>(RTM_PAYLOAD(&message));
        for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            const auto size = RTA_PAYLOAD(attribute);
            if (attribute->rta_type == RTA_DST && size == 4) destination = Dotted(RTA_DATA(attribute));
            if (attribute->rta_type == RTA_GATEWAY && size == 4) gateway = Dotted(RTA_DATA(attribute));
            if (attribute->rta_type == RTA_OIF && size == 4) interfaceIndex = *static_cast<const int*>(RTA_DATA(attribute));
            // A multipath payload is a run of rtnexthop headers, each followed by its own
            // attributes.
            if (attribute->rta_type == RTA_MULTIPATH) {
                auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
                int left = static_cast<int>(size);
                // Stops at a hop shorter than its header or one that runs past the remaining
                // payload.
                while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                       hop->rtnh_len <= left) {
                    std::string hopGateway = "0.0.0.0";
                    // Only the bytes after the rtnexthop header hold the hop's attributes.
                    int hopLength = hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
                    for (const rtattr* inner = RTNH_DATA(hop); RTA_OK(inner, hopLength);
                         inner = RTA_NEXT(inner, hopLength)) {
                        if (inner->rta_type == RTA_GATEWAY && RTA_PAYLOAD(inner) == 4)
                            hopGateway = Dotted(RTA_DATA(inner));
                    }
                    hops.emplace_back(hop->rtnh_ifindex, hopGateway);
                    // Hops are laid out at aligned lengths, so the aligned size is subtracted.
                    left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
                    hop = RTNH_NEXT(hop);
                }
            }
        }
        const std::string prefix = destination + "/" + std::to_string(route->rtm_dst_len);
        // A single-path route becomes one hop built from RTA_OIF and RTA_GATEWAY. A multipath
        // route yields one entry per hop, all with the same prefix.
        if (hops.empty()) hops.emplace_back(interfaceIndex, gateway);
        for (const auto& [index, hopGateway] : hops) {
            // Hops with no output interface are left out, since they have no name.
            if (index <= 0) continue;
            routes.push_back({prefix, hopGateway, InterfaceName(index)});
        }
    });
    if (error != 0) throw SetupError(std::string("Nie odczytano tras systemu: ") + std::strerror(error));
    return routes;
}

// Lets the kernel choose the route for one address, as it would for a packet. Bad text or a lookup
// error gives nullopt.
std::optional<Ipv4RouteChoice> FindIpv4Route(std::string_view destination) {
    const auto address = ParseIpv4(destination);
    if (!address) return std::nullopt;
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = AF_INET;
    // A full-length prefix plus RTA_DST makes this a lookup of exactly that address rather than a
    // table dump.
    request.route.rtm_dst_len = 32;
    AddAttribute(request.header, RTA_DST, &*address, sizeof *address);

    std::optional<Ipv4RouteChoice> choice;
    RouteSocket socket;
    const int error = socket.Exchange(&request.header, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWROUTE) return;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
        if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return;
        Ipv4RouteChoice found;
        int length = static_cast<int>(RTM_PAYLOAD(&message));
        for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) == 4)
                found.interfaceAlias = InterfaceName(*static_cast<const int*>(RTA_DATA(attribute)));
            if (attribute->rta_type == RTA_PREFSRC && RTA_PAYLOAD(attribute) == 4)
                found.sourceAddress = Dotted(RTA_DATA(attribute));
        }
        // A choice is made only when the output interface's name could be found.
        if (!found.interfaceAlias.empty()) choice = found;
    });
    // No route (ENETUNREACH, EHOSTUNREACH, ...) is an answer, not a failure.
    if (error != 0) return std::nullopt;
    return choice;
}

// Lists one entry per IPv4 address, so an interface with several addresses appears several times.
// Entries without an address, such as links with no IPv4 address, are skipped.
std::vector<InterfaceIpv4Address> Ipv4Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw SetupError(std::string("Nie odczytano adresow interfejsow: ") + std::strerror(errno));
    std::vector<InterfaceIpv4Address> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
        addresses.push_back(
            {entry->ifa_name, Dotted(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)});
    }
    freeifaddrs(list);
    return addresses;
}

// Uses an exact name match; an unknown interface gives an empty list, not an error.
std::vector<std::string> InterfaceIpv4Addresses(std::string_view interfaceAlias) {
    std::vector<std::string> addresses;
    for (auto& entry : Ipv4Addresses()) {
        if (entry.interfaceAlias == interfaceAlias) addresses.push_back(std::move(entry.address));
    }
    return addresses;
}

void AddInterfaceIpv4Address(std::string_view interfaceAlias, std::string_view address, int prefixLength) {
    const auto parsed = ParseIpv4(address);
    // A prefix length outside 0 to 32 is rejected together with unparsable text.
    if (!parsed || prefixLength < 0 || prefixLength > 32)
        throw SetupError("Nieprawidlowy adres IPv4 (" + std::string(address) + ").");
    struct {
        nlmsghdr header;
        ifaddrmsg address;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_NEWADDR;
    request.header.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    request.address.ifa_family = AF_INET;
    request.address.ifa_prefixlen = static_cast<unsigned char>(prefixLength);
    request.address.ifa_index = InterfaceIndex(interfaceAlias);
    // Without a peer, IFA_LOCAL and IFA_ADDRESS both hold the interface's own address.
    AddAttribute(request.header, IFA_LOCAL, &*parsed, sizeof *parsed);
    AddAttribute(request.header, IFA_ADDRESS, &*parsed, sizeof *parsed);
    Change(request.header, "adresu interfejsu " + std::string(interfaceAlias));
}

// ifi_change selects which flag bits the kernel applies, so only IFF_UP is set and the interface's
// other flags stay as they are.
void SetInterfaceUp(std::string_view interfaceAlias) {
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_NEWLINK;
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = static_cast<int>(InterfaceIndex(interfaceAlias));
    request.link.ifi_flags = IFF_UP;
    request.link.ifi_change = IFF_UP;
    Change(request.header, "stanu interfejsu " + std::string(interfaceAlias));
}

void AddInterfaceIpv4Route(std::string_view interfaceAlias, std::string_view destination, int prefixLength) {
    const auto parsed = ParseIpv4(destination);
    if (!parsed || prefixLength < 0 || prefixLength > 32)
        throw SetupError("Nieprawidlowy adres IPv4 (" + std::string(destination) + ").");
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    request.header.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = static_cast<unsigned char>(prefixLength);
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_protocol = RTPROT_BOOT;
    // Link scope with no gateway makes the destination directly reachable through the interface,
    // in the main table.
    request.route.rtm_scope = RT_SCOPE_LINK;
    request.route.rtm_type = RTN_UNICAST;
    // Kept as an int so that RTA_OIF gets the 4-byte index the kernel expects.
    const int index = static_cast<int>(InterfaceIndex(interfaceAlias));
    AddAttribute(request.header, RTA_DST, &*parsed, sizeof *parsed);
    AddAttribute(request.header, RTA_OIF, &index, sizeof index);
    Change(request.header, "trasy przez " + std::string(interfaceAlias));
}

}  // namespace korvane::platform
