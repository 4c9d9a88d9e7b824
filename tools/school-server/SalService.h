#pragma once
// The classroom-station API of the reference school server: installation
// statements signed by the station ("/api/v1/sal/install"), the unsigned room
// list, challenge and authentication for a short-lived device token, device
// commands (poll, durable receipts, camera) and library requests. Every
// signature is checked against the key the station registered first. State
// lives in memory; faults are switched by the tests and the demo.
#include "common/Json.h"
#include "tools/school-server/SchoolServer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::srv {

struct SalRoom {
    std::int64_t id = 0;
    std::string name;
    std::string location;
    bool camera = true;
};

enum class SalCameraFault { None, Corrupt, Oversized, Slow };

// A reply a test puts in place of the service's own answer.
struct SalCannedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

struct SalServiceOptions {
    std::int64_t serverId = 0;
    std::vector<SalRoom> rooms;
    int tokenSeconds = 300;
    bool assignOnAnnounce = false;  // a new station gets the first room at once
};

class SalService {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit SalService(SalServiceOptions options, Clock now = std::chrono::steady_clock::now);
    ~SalService();

    SchoolServer::Routes Routes();

    // Called for every SAL request with its path (after "/api/v1/sal") and
    // body; a reply given back is sent instead of the service's answer.
    void SetIntercept(std::function<std::optional<SalCannedReply>(const std::string& path, const Json& body)> hook);
    void SetCameraFault(SalCameraFault fault);
    // Drops every device token, as a server restart would.
    void ExpireTokens();
    // The name the server confirms to a station from now on.
    void SetStationName(const std::string& deviceId, const std::string& name);
    void AssignRoom(const std::string& deviceId, std::int64_t roomId);

    // What the service accepted, for the tests.
    std::vector<Json> AcceptedCommands() const;
    std::vector<Json> InstallRequests() const;  // the verified `request` objects
    std::int64_t RoomOf(const std::string& deviceId) const;  // -1: unknown station
    int Authentications() const;
    int Announces() const;

    // A JPEG picture of the given size (for the camera and for tests).
    static std::string MakeJpeg(int width, int height);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace korvane::srv
