#include "platform/Ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

std::string BindFailure(const char* protocol, int port, int error) {
    const std::string what = std::string("Port ") + protocol + " " + std::to_string(port);
    if (error == EADDRINUSE) return what + " jest zajęty przez inny program (EADDRINUSE).";
    if (error == EACCES) return what + " jest niedostępny dla tego programu (EACCES).";
    return what + " nie został otwarty: " + std::strerror(error) + ".";
}

std::optional<std::string> BindOnAllAddresses(int type, int port, bool reuse) {
    const char* protocol = type == SOCK_STREAM ? "TCP" : "UDP";
    if (port <= 0 || port > 65535) return BindFailure(protocol, port, EINVAL);
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return BindFailure(protocol, port, errno);
    if (reuse) {
        const int on = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return BindFailure(protocol, port, errno);
    }
    if (type == SOCK_STREAM && ::listen(fd.Get(), 1) != 0) return BindFailure(protocol, port, errno);
    return std::nullopt;
}

// True when sockets hold the local TCP port and every one of them is a past
// connection in TIME_WAIT. A server that asks only for port reuse
// (SO_REUSEPORT) leaves such sockets that refuse our SO_REUSEADDR bind for a
// minute, though the server itself starts again on the port at once.
bool OnlyPastConnectionsOn(int port) {
    bool found = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (!(fields >> slot >> local >> remote >> state)) continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            if (state != "06") return false;  // 06: TIME_WAIT
            found = true;
        }
    }
    return found;
}

}  // namespace

bool TcpPortAvailable(int port) {
    // As the database server binds: a connection of the past in TIME_WAIT
    // does not hold the port, a listener or a live connection does.
    return !BindOnAllAddresses(SOCK_STREAM, port, true);
}

bool TcpPortFreeExclusive(int port) { return !BindOnAllAddresses(SOCK_STREAM, port, false); }

bool UdpPortFreeExclusive(int port) { return !BindOnAllAddresses(SOCK_DGRAM, port, false); }

std::optional<std::string> TcpPortBindFailure(int port) {
    auto failure = BindOnAllAddresses(SOCK_STREAM, port, true);
    if (failure && port > 0 && port <= 65535 && OnlyPastConnectionsOn(port)) return std::nullopt;
    return failure;
}

// A datagram socket never gets address reuse: it would let two share a port.
std::optional<std::string> UdpPortBindFailure(int port) { return BindOnAllAddresses(SOCK_DGRAM, port, false); }

std::optional<LoopbackConnection> LoopbackConnection::Open(int port, std::chrono::milliseconds stepWait) {
    if (port <= 0 || port > 65535) return std::nullopt;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return std::nullopt;
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(stepWait.count() / 1000);
    wait.tv_usec = static_cast<suseconds_t>((stepWait.count() % 1000) * 1000);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    return LoopbackConnection(std::move(fd));
}

bool LoopbackConnection::Send(std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<std::string> LoopbackConnection::Receive(std::size_t size) {
    std::string data(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::recv(fd_.Get(), data.data() + done, size - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;  // ended, or the wait passed
        done += static_cast<std::size_t>(got);
    }
    return data;
}

}  // namespace korvane::platform
