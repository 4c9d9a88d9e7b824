#pragma once
// The one clock of the program: a monotonic clock for durations and
// deadlines, the wall clock with the local offset from UTC, and pauses.
// Everything that measures, waits or stamps a time takes a Clock; tests pass
// a ManualClock, so no test waits for a real back-off.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

namespace korvane::platform {

// An instant of the wall clock and the local time's offset from UTC then.
struct WallTime {
    std::chrono::system_clock::time_point utc;
    std::chrono::minutes offset{0};  // local time minus UTC
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point Ticks() = 0;
    virtual WallTime Now() = 0;
    virtual void Pause(std::chrono::milliseconds duration) = 0;
};

// The system's clocks, time zone and a real sleep.
Clock& SystemClock();

// Milliseconds of the monotonic clock, for callers that keep a plain number.
std::int64_t TickMilliseconds(Clock& clock);
// The wall clock in whole seconds since 1970 (certificate validity).
std::time_t UnixTime(Clock& clock);

// A clock that moves only when told to; a pause is recorded and moves it.
// Safe to use from several threads.
class ManualClock : public Clock {
public:
    ManualClock();  // 2026-10-10 00:00 UTC, offset 0
    std::chrono::steady_clock::time_point Ticks() override;
    WallTime Now() override;
    void Pause(std::chrono::milliseconds duration) override;

    void Advance(std::chrono::milliseconds by);
    void SetWallTime(WallTime time);
    std::vector<std::chrono::milliseconds> Pauses() const;

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point ticks_{};
    WallTime wall_;
    std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace korvane::platform
