#pragma once
// The tablet fleet of the reference school server: operator login with a
// bearer token, and the setup API the installer's tablets window drives
// (inventory, network-save, start, close, revoke, kiosk-pin, update-check,
// update-approve). State lives in memory for the life of the process.
#include "common/Json.h"
#include "tools/school-server/SchoolServer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace korvane::srv {

struct OnyxFleetOptions {
    std::string login;     // the operator's login; empty: no fleet API
    std::string password;
    int tokenSeconds = 3600;  // 0: every token has already expired
    int fleetApi = 2;
    int addWindowSeconds = 600;
};

class OnyxFleet {
public:
    explicit OnyxFleet(OnyxFleetOptions options,
                       std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);
    ~OnyxFleet();

    SchoolServer::Routes Routes();

    // A tablet that registers during the open add window takes the next free
    // number; false when no window is open for that network.
    bool Register(const std::string& ssid, const std::string& model);
    Json Inventory() const;
    Json KioskPin() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvane::srv
