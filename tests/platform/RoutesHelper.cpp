// Asks the platform's route functions from inside a network namespace
// (started there with `ip netns exec`) and prints what they answer.
#include "common/Errors.h"
#include "platform/Routes.h"

#include <iostream>
#include <string>

// Runs one command per process, and each command requires its exact argument count. Routes print
// as "prefix nexthop interface", a lookup prints "interface source" or "none", and addresses print
// one per line.
int main(int argc, char** argv) {
    using namespace korvane::platform;
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "routes" && argc == 2) {
            for (const auto& route : Ipv4Routes())
                std::cout << route.destinationPrefix << ' ' << route.nextHop << ' ' << route.interfaceAlias << '\n';
        } else if (command == "find" && argc == 3) {
            const auto choice = FindIpv4Route(argv[2]);
            if (choice) std::cout << choice->interfaceAlias << ' ' << choice->sourceAddress << '\n';
            else std::cout << "none\n";
        } else if (command == "addresses" && argc == 3) {
            for (const auto& address : InterfaceIpv4Addresses(argv[2])) std::cout << address << '\n';
        } else if (command == "add-address" && argc == 5) {
            // The prefix length is parsed with std::stoi before the call.
            AddInterfaceIpv4Address(argv[2], argv[3], std::stoi(argv[4]));
        } else if (command == "up" && argc == 3) {
            SetInterfaceUp(argv[2]);
        } else if (command == "add-route" && argc == 5) {
            AddInterfaceIpv4Route(argv[2], argv[3], std::stoi(argv[4]));
        } else {
            // An unknown command or wrong argument count prints the usage on stderr and exits with
            // 2.
            std::cerr << "routes | find DEST | addresses IF | add-address IF ADDR LEN | up IF | add-route IF DEST LEN\n";
            return 2;
        }
    } catch (const korvane::SetupError& error) {
        std::cout << "error: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
