// Runs one side of the LAN search inside a network namespace:
//   respond PORT SERVER_ID   the reference school server's responder; "ready", then until stdin ends
//   search PORT              one search round; prints the answers as JSON lines
#include "common/Json.h"
#include "platform/LanBroadcast.h"
#include "tools/school-server/LanResponder.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace korvane;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "respond" && argc == 4) {
            srv::LanResponder responder(std::stoi(argv[2]), std::stoll(argv[3]));
            std::cout << "ready" << std::endl;
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            return 0;
        }
        if (mode == "search" && argc == 3) {
            platform::LanBroadcast search;
            search.firstPort = static_cast<std::uint16_t>(std::stoi(argv[2]) - 1);
            search.lastPort = static_cast<std::uint16_t>(std::stoi(argv[2]) + 1);
            search.maxDatagrams = 4;
            const std::string request =
                WriteJson(Json{{"protocol", "korvane-installer-discovery-v1"}, {"cmd", "discover"}, {"nonce", "n1"}});
            for (const auto& datagram : platform::BroadcastAndCollect(request, search)) {
                std::cout << WriteJson(Json{{"sender", datagram.sender}, {"body", datagram.body}}) << std::endl;
            }
            for (const auto& local : platform::LocalIpv4Addresses()) {
                std::cout << WriteJson(Json{{"local", local.address}, {"prefix", local.prefix}}) << std::endl;
            }
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: respond PORT SERVER_ID | search PORT" << std::endl;
    return 2;
}
