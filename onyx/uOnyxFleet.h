#pragma once
// The school server's tablet fleet as the tablets window uses it: one request
// at a time (connect, inventory, network-save, start, close, revoke,
// kiosk-pin, update-check, update-approve) over the pinned school-server
// client, run on a background task with copies of the connection state.
#include "common/Json.h"
#include "common/SecretText.h"
#include "net/uSrvClientTls.h"
#include "onyx/uSetupOnyxConnection.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::onyx {

struct FleetRequest {
    std::string action;
    std::string payload;  // the body (not for kiosk-pin)
    SecretText pin;       // kiosk-pin: the PIN digits
    std::int64_t serverId = 0;
    std::string rspo;
    std::string login;
    SecretText password;  // used once by connect
    SecretText token;
    std::string base;
    std::filesystem::path profile;
};

struct FleetOutcome {
    std::optional<std::string> error;  // the text for the status line
    Json answer = Json::object();
    // What connect brings (the others pass the request's own on).
    SecretText token;
    std::string base;
    std::filesystem::path profile;
    std::string schoolText;
};

struct FleetSeams {
    CentralPost post = PostOnyxInstallerApi;
    std::filesystem::path profileFolder;  // empty: the user's temporary folder
    net::TSchoolClientOptions client;
};

// Runs one request; never throws.
FleetOutcome RunFleetRequest(FleetRequest request, const FleetSeams& seams = {});

// The numbers in use: every device's number 1-99 (revoked included), then
// those of observed tablets named "Onyx-" + 1-99 (letter case ignored).
std::vector<int> ReservedNumbers(const Json& fleet);

}  // namespace korvane::onyx
