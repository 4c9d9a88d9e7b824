#pragma once
// Starting cpp-httplib listeners on threads of their own. A stop() that
// comes before a listener runs would be lost and leave its thread accepting
// forever, so starters wait until every listener runs.
#include "common/Errors.h"

#include <httplib.h>

#include <chrono>
#include <thread>
#include <vector>

namespace korvane::tools {

inline void WaitUntilListening(const std::vector<httplib::Server*>& servers) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (httplib::Server* server : servers) {
        while (!server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline) throw SetupError("Serwer nie zaczął nasłuchiwać.");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace korvane::tools
