#pragma once
// Two hosts for tunnel tests: a school and a central namespace joined by a
// veth pair, each with its own WireGuard control-socket folder (the folder
// is bound over /run/wireguard, which namespaces do not separate), and the
// central end of the tunnel: wireguard-go on 10.50.0.1.
#include "platform/Process.h"
#include "tests/support/Netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace korvane::test {

// A command in a namespace whose WireGuard control sockets live in `sockets`.
inline std::vector<std::string> InWgNetns(const std::string& ns, const std::filesystem::path& sockets,
                                          const std::vector<std::string>& command) {
    std::vector<std::string> args{"ip", "netns", "exec", ns, "sh", "-c",
                                  "mount --bind \"$0\" /run/wireguard && exec \"$@\"", sockets.string()};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// The veth pair TAG+"s" (school, 10.77.0.2/24) and TAG+"c" (central,
// centralLan/24), both up with their loopback.
inline void JoinSchoolAndCentral(const std::string& tag, const std::string& school, const std::string& central,
                                 const std::string& centralLan) {
    ASSERT_NO_FATAL_FAILURE(
        MustRun({"ip", "link", "add", tag + "s", "netns", school, "type", "veth", "peer", "name", tag + "c", "netns",
                 central}));
    for (const auto& [ns, dev, address] : {std::tuple{school, tag + "s", std::string("10.77.0.2/24")},
                                           std::tuple{central, tag + "c", centralLan + "/24"}}) {
        ASSERT_NO_FATAL_FAILURE(MustRun({"ip", "-n", ns, "link", "set", "lo", "up"}));
        ASSERT_NO_FATAL_FAILURE(MustRun({"ip", "-n", ns, "addr", "add", address, "dev", dev}));
        ASSERT_NO_FATAL_FAILURE(MustRun({"ip", "-n", ns, "link", "set", dev, "up"}));
    }
}

// The central end: a fresh key in keyFile, wireguard-go "kvps" in the
// foreground (ends with `tunnel`), 10.50.0.1/16, listening on 51820.
inline void StartCentralWireGuard(const std::string& central, const std::filesystem::path& sockets,
                                  const std::filesystem::path& keyFile, platform::Process& tunnel,
                                  std::string& publicKey) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(MustRun({"sh", "-c", "umask 077 && wg genkey > \"$0\"", keyFile.string()}));
    const std::string said = RunCommand({"sh", "-c", "wg pubkey < \"$0\"", keyFile.string()}).out;
    publicKey = said.substr(0, said.find('\n'));
    platform::ProcessStart start;
    const auto command = InWgNetns(central, sockets, {"wireguard-go", "-f", "kvps"});
    start.program = command.front();
    start.args.assign(command.begin() + 1, command.end());
    tunnel = platform::Process::Start(start);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = RunCommand(InWgNetns(central, sockets, {"wg", "show", "kvps"})).exitCode == 0;
        if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "central wireguard-go did not come up";
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"wg", "set", "kvps", "private-key", keyFile.string(), "listen-port", "51820"},
          {"ip", "addr", "add", "10.50.0.1/16", "dev", "kvps"},
          {"ip", "link", "set", "kvps", "up"}}) {
        ASSERT_NO_FATAL_FAILURE(MustRun(InWgNetns(central, sockets, step)));
    }
}

}  // namespace korvane::test
