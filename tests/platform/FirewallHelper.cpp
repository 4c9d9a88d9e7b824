// Drives the firewall records and simple TCP ends from inside a network
// namespace (started there with `ip netns exec`).
#include "common/Errors.h"
#include "common/Json.h"
#include "platform/FirewallRules.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace korvane;

// name, ports and remote are required: at() throws when one is missing, and main reports that as
// an error. The other fields fall back to defaults.
platform::FirewallRule RuleFromJson(const Json& j) {
    platform::FirewallRule rule;
    rule.name = j.at("name").get<std::string>();
    rule.program = j.value("program", "/opt/KORVANE/KorvaneSRV/KorvaneSRV.exe");
    rule.protocol = j.value("protocol", "TCP");
    rule.localPorts = j.at("ports").get<std::vector<int>>();
    rule.remoteAddresses = j.at("remote").get<std::vector<std::string>>();
    rule.interfaceAlias = j.value("interface", "");
    rule.localAddress = j.value("local", "");
    return rule;
}

// Accepts on every port until killed.
int Listen(const std::vector<int>& ports) {
    // One pollfd per port, filled in the same order as the ports.
    std::vector<pollfd> fds;
    for (int port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zero-initialised address binds to every local address of the namespace.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // Failure to bind or listen on any port ends the helper with status 1 before "ready" is
        // printed.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) return 1;
        fds.push_back({fd, POLLIN, 0});
    }
    // "ready" is printed only once every port is listening; endl flushes it at once.
    std::cout << "ready" << std::endl;
    for (;;) {
        // Waits forever; an interrupted poll is retried rather than treated as failure.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 1;
        for (auto& p : fds) {
            if (p.revents & POLLIN) {
                // Each accepted connection is closed straight away, since the connecting side only
                // needs the handshake to finish.
                const int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) ::close(client);
            }
        }
    }
}

// "open" when a connection is accepted within a second, else "closed".
std::string Connect(const std::string& host, int port) {
    // Non-blocking, so connect returns EINPROGRESS and the wait can be capped by poll.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Writable within 1000 ms means the attempt finished; a timeout counts as closed.
        rc = ::poll(&p, 1, 1000) == 1 ? 0 : -1;
        int error = 0;
        socklen_t size = sizeof error;
        // SO_ERROR holds the result of the attempt, so a refused or failed connection reads as
        // closed.
        if (rc == 0 && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)) rc = -1;
    }
    ::close(fd);
    return rc == 0 ? "open" : "closed";
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument the command is empty and falls through to the usage text.
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        platform::FirewallFiltering filtering;  // no systemd here: nothing restores it at boot
        if (command == "create" && argc == 4) {
            // argv[2] is the records folder and argv[3] is the rule as JSON.
            platform::OpenFilteringFirewallRules(argv[2], filtering)->Create(RuleFromJson(Json::parse(argv[3])));
        } else if (command == "remove" && argc == 4) {
            platform::OpenFilteringFirewallRules(argv[2], filtering)->Remove(argv[3]);
        } else if (command == "listen" && argc >= 3) {
            std::vector<int> ports;
            // Every argument after the command is taken as a port.
            for (int i = 2; i < argc; ++i) ports.push_back(std::stoi(argv[i]));
            return Listen(ports);
        } else if (command == "connect" && argc == 4) {
            std::cout << Connect(argv[2], std::stoi(argv[3])) << '\n';
        } else {
            // Wrong arguments print usage and exit with status 2.
            std::cerr << "create FOLDER RULE | remove FOLDER NAME | listen PORT... | connect HOST PORT\n";
            return 2;
        }
    } catch (const std::exception& error) {
        // Errors go to stdout so callers that read only standard output see the message.
        std::cout << "error: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
