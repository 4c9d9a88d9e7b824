#include "platform/Clock.h"

#include <ctime>
#include <thread>

namespace korvane::platform {
namespace {

using namespace std::chrono;

class LinuxClock final : public Clock {
public:
    steady_clock::time_point Ticks() override { return steady_clock::now(); }

    WallTime Now() override {
        const system_clock::time_point now = system_clock::now();
        const std::time_t whole = system_clock::to_time_t(now);
        std::tm local{};
        if (localtime_r(&whole, &local) == nullptr) return {now, minutes{0}};
        // The offset is what the broken-down local time says beyond UTC;
        // this needs no time-zone field outside the C standard.
        const sys_days day = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                             static_cast<unsigned>(local.tm_mday);
        const sys_seconds asIfUtc = day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
        return {now, floor<minutes>(asIfUtc - sys_seconds{seconds{whole}})};
    }

    void Pause(milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& SystemClock() {
    static LinuxClock clock;
    return clock;
}

}  // namespace korvane::platform
