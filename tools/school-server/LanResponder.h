#pragma once
// The school server's answer to the installer's LAN search: a "candidate"
// datagram with its server id for every well-formed "discover" request.
#include <atomic>
#include <cstdint>
#include <thread>

namespace korvane::srv {

class LanResponder {
public:
    // Binds the UDP port on every address; throws SetupError when it cannot.
    LanResponder(int port, std::int64_t serverId);
    ~LanResponder();  // stops answering
    LanResponder(const LanResponder&) = delete;
    LanResponder& operator=(const LanResponder&) = delete;

private:
    void Serve();
    int fd_ = -1;
    std::int64_t serverId_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace korvane::srv
