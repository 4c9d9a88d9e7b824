#pragma once
// Loopback TCP ports: whether a listener could start on one, and a plain
// connection to one with a bound on every step.
#include "platform/Fd.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// Binds a listener on all IPv4 addresses as the database server does and
// closes it at once; false when the port is taken (or the bind is refused).
bool TcpPortAvailable(int port);

// Whether a listener that shares its port with nobody (no address reuse)
// could start on all IPv4 addresses; closed at once. A port that any socket
// holds, also one in TIME_WAIT, counts as taken.
bool TcpPortFreeExclusive(int port);
bool UdpPortFreeExclusive(int port);

// The same listener (TCP, where a connection of the past in TIME_WAIT does
// not hold the port, so a server just stopped leaves it free) or exclusive
// socket (UDP) on all IPv4 addresses, opened and closed. Nothing when that
// worked; otherwise the system's reason as a sentence that names the port.
std::optional<std::string> TcpPortBindFailure(int port);
std::optional<std::string> UdpPortBindFailure(int port);

class LoopbackConnection {
public:
    // Nothing when no listener on 127.0.0.1 accepts.
    static std::optional<LoopbackConnection> Open(int port, std::chrono::milliseconds stepWait);
    bool Send(std::string_view data);
    // Exactly size bytes; nothing when the peer ends or a step outlasts its wait.
    std::optional<std::string> Receive(std::size_t size);

private:
    explicit LoopbackConnection(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace korvane::platform
