/*
 * Answers installer discovery datagrams on a UDP port bound to every address. The constructor
 * opens and binds the socket, then starts a thread running Serve. Serve answers each discover
 * request with a candidate datagram carrying the request's nonce and the server id, sent back to
 * the sender's address. The destructor raises stop_, joins the thread and closes the socket. The
 * 200 ms receive timeout bounds how long the loop takes to notice stop_.
 */
#include "tools/school-server/LanResponder.h"

#include "common/Errors.h"
#include "common/Json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvane::srv {

LanResponder::LanResponder(int port, std::int64_t serverId) : serverId_(serverId) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw SetupError("Nie utworzono gniazda wyszukiwania: " + std::string(std::strerror(errno)));
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this timeout recvfrom could block for good and the destructor's join would never
    // return.
    timeval wait{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        throw SetupError("Nie otwarto portu wyszukiwania " + std::to_string(port) + ": " + std::strerror(error));
    }
    // The thread starts only after bind succeeded, so a throwing constructor never leaves a
    // running thread behind.
    thread_ = std::thread([this] { Serve(); });
}

LanResponder::~LanResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void LanResponder::Serve() {
    // One byte more than any accepted datagram, so a longer one fills the buffer completely and
    // can be told apart.
    char buffer[2049];
    while (!stop_) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Timeouts, errors and datagrams over 2048 bytes (seen as 2049) are skipped without an
        // answer.
        if (got <= 0 || got > 2048) continue;
        const std::optional<Json> request = TryParseJson(std::string_view(buffer, static_cast<std::size_t>(got)));
        // Anything that is not a JSON object with this protocol and the discover command gets no
        // reply.
        if (!request || !request->is_object() || JsonString(*request, "protocol") != "korvane-installer-discovery-v1" ||
            JsonString(*request, "cmd") != "discover") {
            continue;
        }
        const std::string answer = WriteJson(Json{{"protocol", "korvane-installer-discovery-v1"},
                                                  {"cmd", "candidate"},
                                                  {"nonce", JsonString(*request, "nonce")},
                                                  {"server_id", serverId_}});
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
    }
}

}  // namespace korvane::srv
