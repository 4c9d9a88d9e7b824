#include "platform/Ports.h"

#include "platform/Fd.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace korvane::platform {

bool TcpPortAvailable(int port) {
    if (port <= 0 || port > 65535) return false;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return false;
    // As the database server binds: a connection of the past in TIME_WAIT
    // does not hold the port, a listener or a live connection does.
    const int reuse = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd.Get(), 1) == 0;
}

}  // namespace korvane::platform
