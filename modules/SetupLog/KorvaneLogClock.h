#pragma once
// Time for the stage log: the wall clock with the local offset from UTC for
// each line's "time", and a monotonic clock for step durations. Tests pass a
// clock of their own.
#include <chrono>
#include <string>

namespace korvane {

struct KorvaneLocalTime {
    std::chrono::system_clock::time_point utc;
    std::chrono::minutes offset{0};  // local time minus UTC
};

class KorvaneLogClock {
public:
    virtual ~KorvaneLogClock() = default;
    virtual KorvaneLocalTime Now() const = 0;
    virtual std::chrono::steady_clock::time_point Ticks() const = 0;
};

// The process's own clocks and time zone.
const KorvaneLogClock& SystemLogClock();

// Local time in ISO 8601 extended form with seven fractional digits and the
// offset: "2026-10-10T08:15:02.1234567+02:00".
std::string FormatKorvaneLogTime(const KorvaneLocalTime& time);

}  // namespace korvane
