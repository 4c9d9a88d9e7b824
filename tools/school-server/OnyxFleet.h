#pragma once
// The tablet fleet of the reference school server: operator login with a
// bearer token, and the setup API the installer's tablets window drives
// (inventory, network-save, start, close, revoke, kiosk-pin, update-check,
// update-approve). State lives in memory for the life of the process.
#include "common/Json.h"
#include "tools/school-server/SchoolServer.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvane::srv {

struct OnyxFleetOptions {
    std::string login;     // an operator login of the configuration; empty: none
    std::string password;
    int tokenSeconds = 3600;  // 0: every token has already expired
    int fleetApi = 2;
    int addWindowSeconds = 600;
    // The school's teachers as the school panel hands them to this server:
    // {"teachers": [{"login", "password", "active"}]}, read at every login so
    // a teacher added later needs no restart. Empty path: none.
    std::filesystem::path teachersFile;
};

class OnyxFleet {
public:
    explicit OnyxFleet(OnyxFleetOptions options,
                       std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);
    ~OnyxFleet();

    SchoolServer::Routes Routes();

    // A tablet that registers during the open add window takes the next free
    // number; false when no window is open for that network. Tablets reach
    // it without a login at POST /api/v1/onyx/devices/register
    // {"ssid", "model"}: the open add window is what admits them.
    bool Register(const std::string& ssid, const std::string& model);
    Json Inventory() const;
    Json KioskPin() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvane::srv
