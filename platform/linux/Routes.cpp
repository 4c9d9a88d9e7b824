#include "platform/Routes.h"

#include "platform/Fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::platform {

std::optional<std::string> RouteSourceAddress(std::string_view peer, unsigned short port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    std::string text(peer);
    if (inet_pton(AF_INET, text.c_str(), &remote.sin_addr) != 1) return std::nullopt;

    // Connecting a UDP socket only asks the kernel for the route.
    UniqueFd socketFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socketFd.Valid()) return std::nullopt;
    if (::connect(socketFd.Get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;

    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(socketFd.Get(), reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET)
        return std::nullopt;
    char dotted[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted) == nullptr) return std::nullopt;
    return std::string(dotted);
}

}  // namespace korvane::platform
