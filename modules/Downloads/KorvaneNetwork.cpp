#include "modules/Downloads/KorvaneNetwork.h"

#include "platform/Random.h"

#include <array>
#include <cstdint>
#include <thread>

namespace korvane {

namespace {

class SystemTiming : public KorvaneDownloadTiming {
public:
    std::chrono::steady_clock::time_point Ticks() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point UtcNow() override { return std::chrono::system_clock::now(); }
    void Pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    std::chrono::milliseconds Jitter() override {
        std::array<std::uint8_t, 2> bytes{};
        platform::RandomBytes(bytes);
        return std::chrono::milliseconds((bytes[0] << 8 | bytes[1]) % 500);
    }
};

}  // namespace

KorvaneDownloadTiming& SystemDownloadTiming() {
    static SystemTiming timing;
    return timing;
}

}  // namespace korvane
