/*
 * Turns a wall-clock reading into local ISO 8601 text. The UTC instant is shifted by its offset
 * and split into a civil date and a time of day at 100 ns resolution, then printed with the signed
 * offset in minutes.
 */
#include "modules/SetupLog/KorvaneLogTime.h"

#include <cstdio>
#include <cstdlib>

namespace korvane {

namespace {

using namespace std::chrono;
using Ticks100ns = duration<std::int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

std::string FormatKorvaneLogTime(const platform::WallTime& time) {
    const auto local = time_point_cast<Ticks100ns>(time.utc) + time.offset;
    // floor, not a cast, so instants before the epoch still land on the day that contains them.
    const auto day = floor<days>(local);
    const year_month_day date{day};
    const auto sinceMidnight = local - day;
    const hh_mm_ss<Ticks100ns> clock{sinceMidnight};
    const long offsetMinutes = static_cast<long>(time.offset.count());
    // The sign is printed on its own, so an offset of -330 becomes absOffset 330 and prints as
    // "-05:30".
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
