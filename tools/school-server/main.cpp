// KorvaneSRV.exe, the reference school server.
//
//   KorvaneSRV.exe -service [ini]      serve; KorvaneSRV.ini beside the program by default
//   KorvaneSRV.exe -setup-onyx-update <request.json> <result.json>
#include "common/Errors.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "tools/school-server/OnyxFleet.h"
#include "tools/school-server/LanResponder.h"
#include "tools/school-server/OnyxUpdate.h"
#include "tools/school-server/SalService.h"
#include "tools/school-server/SchoolServer.h"
#include "tools/shared/ToolMain.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace {

using namespace korvane;
using namespace korvane::srv;


// The version comes from the executable's own version block as Major.Minor.Release. The package
// hash comes from the installation receipt in the ini's folder. When either is missing or
// unreadable, its field stays empty.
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

// Empty text gives three built-in rooms, the third with camera false. Otherwise each ';' entry
// needs at least two '|'. The location is everything after the second '|'. Example: "5|Sala
// 5|Parter|-" gives id 5, name "Sala 5", location "Parter", camera false. A non-numeric id parses
// to 0 and is dropped.
std::vector<SalRoom> SalRooms(const std::string& text) {
    if (text.empty()) {
        return {{1, "Sala 12", "Parter", true}, {2, "Pracownia informatyczna", "Piętro 1", true},
                {3, "Biblioteka", "Piętro 2", false}};
    }
    std::vector<SalRoom> rooms;
    std::size_t start = 0;
    // The `<=` bound lets the last entry after the final ';' be read; a trailing ';' leaves an
    // empty entry with no '|', which adds nothing.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string entry = text.substr(start, end - start);
        const std::size_t first = entry.find('|');
        const std::size_t second = first == std::string::npos ? first : entry.find('|', first + 1);
        if (second != std::string::npos) {
            SalRoom room;
            room.id = std::atoll(entry.substr(0, first).c_str());
            room.name = entry.substr(first + 1, second - first - 1);
            room.location = entry.substr(second + 1);
            if (room.location.ends_with("|-")) {
                room.location.resize(room.location.size() - 2);
                room.camera = false;
            }
            if (room.id > 0) rooms.push_back(room);
        }
        start = end + 1;
    }
    return rooms;
}

// The fleet and SAL routes are added before Start, so both listeners carry them. Signal handling
// is set up before Start, so a SIGTERM during startup only sets the stop flag.
int RunService(const std::filesystem::path& ini) {
    const auto config = LoadSrvConfig(ini);
    SchoolServer server(config, IdentityOf(config, ini.parent_path()));
    // The teachers the school panel gave this server live where only root writes.
    OnyxFleetOptions fleetOptions{config.onyxLogin, config.onyxPassword, config.onyxTokenSeconds, config.onyxFleetApi};
    fleetOptions.teachersFile = platform::GetKnownFolders().programData / "KorvaneSRV" / "teachers.json";
    OnyxFleet fleet(fleetOptions);
    server.AddRoutes(fleet.Routes());
    SalService sal({config.serverId, SalRooms(config.salRooms), 300, config.salAssignOnAnnounce});
    // Camera-fault text other than these three values sets no fault.
    if (config.salCameraFault == "corrupt") sal.SetCameraFault(SalCameraFault::Corrupt);
    if (config.salCameraFault == "oversized") sal.SetCameraFault(SalCameraFault::Oversized);
    if (config.salCameraFault == "slow") sal.SetCameraFault(SalCameraFault::Slow);
    server.AddRoutes(sal.Routes());
    tools::CatchStopSignals();
    // StopWhenOwnerEnds throws when the owner is not running; main then reports it and returns 1.
    if (config.ownerPid > 0) tools::StopWhenOwnerEnds(config.ownerPid);
    server.Start();
    std::unique_ptr<LanResponder> discovery;
    // The responder is held until RunService returns, so it answers until after server.Stop.
    if (config.discoveryPort > 0) discovery = std::make_unique<LanResponder>(config.discoveryPort, config.serverId);
    std::cout << "KorvaneSRV: port " << server.HttpPort() << ", TLS " << server.TlsPort() << std::endl;
    // The ports written are the bound ones, so a configured 0 shows up as the real port. A stop
    // request also ends the wait, and the file is then still written.
    if (!config.readyFile.empty()) {
        // Whoever started us reads the ports once we answer as ready.
        while (!server.Ready() && !tools::StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        platform::WriteFileAtomic(config.readyFile,
                                  WriteJson(Json{{"http_port", server.HttpPort()}, {"tls_port", server.TlsPort()}}));
    }
    // WaitForStop polls every 200 ms; the listeners are stopped only after it returns.
    tools::WaitForStop();
    server.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        // "-service" takes at most one ini path; without one, KorvaneSRV.ini beside the executable
        // is used.
        if (mode == "-service" && argc <= 3) {
            const auto ini = argc == 3 ? std::filesystem::path(argv[2])
                                       : platform::SelfExecutable().parent_path() / "KorvaneSRV.ini";
            return RunService(ini);
        }
        // Any other mode or argument count prints the usage and returns 2; an exception from
        // either mode returns 1.
        if (mode == "-setup-onyx-update" && argc == 4) return RunOnyxUpdate(argv[2], argv[3]);
        std::cerr << "Użycie: KorvaneSRV.exe -service [KorvaneSRV.ini] | -setup-onyx-update <żądanie> <wynik>\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "KorvaneSRV: " << error.what() << "\n";
        return 1;
    }
}
