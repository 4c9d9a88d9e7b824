// The school server's service stopped or started the way its administrator
// would by hand (`sc stop` / `sc start`): through the machine's service
// manager the installer uses, nothing else. KORVANE_SYSTEM_ROOT names the
// system root.
//
//   bench_srv_service stop|start
#include "platform/ServiceManager.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view action = argc == 2 ? argv[1] : "";
    if (action != "stop" && action != "start") {
        std::cerr << "użycie: bench_srv_service stop|start\n";
        return 2;
    }
    try {
        const auto services = korvane::platform::NewSystemServiceManager();
        if (action == "stop") {
            services->Stop("KorvaneSRV", std::chrono::seconds(60));
        } else {
            services->Start("KorvaneSRV");
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "bench_srv_service: " << error.what() << '\n';
        return 1;
    }
}
