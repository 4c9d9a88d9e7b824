// KorvaneSRV.exe, the reference school server.
//
//   KorvaneSRV.exe -service [ini]      serve; KorvaneSRV.ini beside the program by default
//   KorvaneSRV.exe -setup-onyx-update <request.json> <result.json>
#include "common/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "tools/school-server/OnyxFleet.h"
#include "tools/school-server/OnyxUpdate.h"
#include "tools/school-server/SchoolServer.h"
#include "tools/shared/ToolMain.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace {

using namespace korvane;
using namespace korvane::srv;


SrvIdentity IdentityOf(const SrvConfig& config, const std::filesystem::path& folder) {
    SrvIdentity identity;
    identity.serverId = config.serverId;
    identity.rspo = config.rspo;
    identity.lanEndpoint = config.lanEndpoint;
    if (const auto version = platform::ReadVersionBlock(platform::SelfExecutable())) {
        identity.version = std::to_string(version->Major()) + "." + std::to_string(version->Minor()) + "." +
                           std::to_string(version->Release());
    }
    // The package receipt the installer left names the package this program came from.
    if (const auto receipt = platform::ReadFileLimited(folder / ".korvane-installation.json", 1024 * 1024)) {
        if (const auto json = TryParseJson(*receipt)) identity.srvSha256 = JsonString(*json, "sha256");
    }
    return identity;
}

int RunService(const std::filesystem::path& ini) {
    const auto config = LoadSrvConfig(ini);
    SchoolServer server(config, IdentityOf(config, ini.parent_path()));
    OnyxFleet fleet({config.onyxLogin, config.onyxPassword, config.onyxTokenSeconds, config.onyxFleetApi});
    server.AddRoutes(fleet.Routes());
    server.Start();
    std::cout << "KorvaneSRV: port " << config.port << ", TLS " << config.tlsPort << std::endl;
    tools::CatchStopSignals();
    tools::WaitForStop();
    server.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "-service" && argc <= 3) {
            const auto ini = argc == 3 ? std::filesystem::path(argv[2])
                                       : platform::SelfExecutable().parent_path() / "KorvaneSRV.ini";
            return RunService(ini);
        }
        if (mode == "-setup-onyx-update" && argc == 4) return RunOnyxUpdate(argv[2], argv[3]);
        std::cerr << "Użycie: KorvaneSRV.exe -service [KorvaneSRV.ini] | -setup-onyx-update <żądanie> <wynik>\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "KorvaneSRV: " << error.what() << "\n";
        return 1;
    }
}
