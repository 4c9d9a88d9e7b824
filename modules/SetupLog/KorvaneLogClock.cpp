/*
 * Supplies the process's clocks for the stage log and formats its time stamps. SystemClock pairs
 * the current system time with the local offset worked out from localtime_r, and
 * FormatKorvaneLogTime adds that offset to the UTC instant to print the local date and time with
 * 100 ns digits and the offset.
 */
#include "modules/SetupLog/KorvaneLogClock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace korvane {

namespace {

using namespace std::chrono;
using Ticks100ns = duration<std::int64_t, std::ratio<1, 10'000'000>>;

class SystemClock final : public KorvaneLogClock {
public:
    KorvaneLocalTime Now() const override {
        const system_clock::time_point now = system_clock::now();
        const std::time_t whole = system_clock::to_time_t(now);
        std::tm local{};
        // When local conversion fails the instant comes back with a zero offset, so formatting
        // prints UTC with +00:00.
        if (localtime_r(&whole, &local) == nullptr) {
            return {now, minutes{0}};
        }
        // The offset is what the broken-down local time says beyond UTC;
        // this needs no time-zone field outside the C standard.
        const sys_days day = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                             static_cast<unsigned>(local.tm_mday);
        const sys_seconds asIfUtc = day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
        // Example: local 10:15:02 against UTC 08:15:02 gives +120 minutes; floor drops any part
        // below a minute.
        const auto offset = floor<minutes>(asIfUtc - sys_seconds{seconds{whole}});
        return {now, offset};
    }
    steady_clock::time_point Ticks() const override { return steady_clock::now(); }
};

}  // namespace

const KorvaneLogClock& SystemLogClock() {
    static const SystemClock clock;
    return clock;
}

std::string FormatKorvaneLogTime(const KorvaneLocalTime& time) {
    // Cast to 100 ns ticks first so seven fractional digits come out; adding the offset gives the
    // local wall time.
    const auto local = time_point_cast<Ticks100ns>(time.utc) + time.offset;
    const auto day = floor<days>(local);
    const year_month_day date{day};
    const auto sinceMidnight = local - day;
    const hh_mm_ss<Ticks100ns> clock{sinceMidnight};
    const long offsetMinutes = static_cast<long>(time.offset.count());
    // The sign is printed apart from the absolute minutes: -90 gives -01:30.
    const long absOffset = std::labs(offsetMinutes);

    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%07lld%c%02ld:%02ld",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                  static_cast<long>(clock.minutes().count()), static_cast<long>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()), offsetMinutes < 0 ? '-' : '+',
                  absOffset / 60, absOffset % 60);
    return text;
}

}  // namespace korvane
