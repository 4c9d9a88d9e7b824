// The school side of the tunnel tests, run inside the school's network
// namespace (with its own WireGuard control-socket folder):
//   wg_helper key STATE                          prints the server's public key
//   wg_helper network STATE [PEER_JSON]           the network test
//   wg_helper install STATE PEER_JSON PUBLIC_KEY  installs the tunnel
//   wg_helper route EXPECTED_ADDRESS PUBLIC_KEY WAIT_SECONDS
//   wg_helper start | stop                        the tunnel service
// Failures print "error: " + the message and end with 1. The installer
// (the service's program and the HTTP transport) comes as the first
// argument; services live in the system root's record folder.
#include "common/Errors.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "modules/WireGuard/KorvaneWireGuard.h"
#include "platform/Clock.h"
#include "platform/ServiceManager.h"

#include <iostream>
#include <string>

using namespace korvane;

namespace {

std::optional<KorvaneWgPeer> PeerArg(int argc, char** argv, int index) {
    if (argc <= index) return std::nullopt;
    const auto json = TryParseJson(argv[index]);
    return KorvaneWgPeerFromJson(json ? *json : Json());
}

int Run(int argc, char** argv) {
    const std::filesystem::path installer = argv[1];
    const std::string command = argv[2];
    platform::Clock& clock = platform::SystemClock();
    auto transport = NewKorvaneHttpClient(installer, clock);
    KorvaneEngine engine(clock, *transport, platform::GetKnownFolders(), KorvaneEnginePaths{.installer = installer});
    engine.services.serviceManager = platform::NewSystemServiceManager();

    if (command == "key" && argc == 4) {
        std::cout << NewSetupWireGuardKey(engine, GetWgTools(), argv[3]) << "\n";
    } else if (command == "network" && (argc == 4 || argc == 5)) {
        TestSetupWgNetwork(engine, argv[3], PeerArg(argc, argv, 4));
        std::cout << "ok\n";
    } else if (command == "install" && argc == 6) {
        InstallSetupWireGuard(engine, GetWgTools(), argv[3], *PeerArg(argc, argv, 4), argv[5]);
        std::cout << "ok\n";
    } else if (command == "route" && argc == 6) {
        KorvaneWgRouteOptions options;
        options.expectedAddress = argv[3];
        options.wgExe = GetWgTools().wg;
        options.expectedPublicKey = argv[4];
        options.waitSeconds = std::stoi(argv[5]);
        const KorvaneWgRoute route = GetSetupRoute(engine, options);
        std::cout << route.vps << " " << route.local << "\n";
    } else if (command == "start" && argc == 3) {
        engine.services.serviceManager->Start(kKorvaneWgService);
        std::cout << "ok\n";
    } else if (command == "stop" && argc == 3) {
        engine.services.serviceManager->Stop(kKorvaneWgService, std::chrono::seconds(10));
        std::cout << "ok\n";
    } else {
        std::cerr << "usage: INSTALLER key|network|install|route|start|stop ...\n";
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::cout << "error: " << error.what() << "\n";
        return 1;
    }
}
