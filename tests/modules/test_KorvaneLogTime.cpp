/*
 * Checks that FormatKorvaneLogTime turns a UTC time point and a fixed offset in minutes into local
 * ISO 8601 text. The text has seven fractional digits, one per 100 ns tick, and a signed hh:mm
 * offset.
 */
#include "ModulesTestSupport.h"
#include "modules/SetupLog/KorvaneLogTime.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono;

struct TimeCase {
    const char* name;
    system_clock::time_point utc;
    minutes offset;
    const char* expected;
};

TEST(KorvaneLogTime, FormatsLocalTimeWithSevenDigitsAndOffset) {
    // Turns a count of 100 ns ticks into the clock's duration, so fraction(1234567) prints as
    // .1234567.
    const auto fraction = [](long long hundredNs) {
        return duration_cast<system_clock::duration>(nanoseconds{hundredNs * 100});
    };
    // 03:00 UTC on 2026-01-01 minus 5 h 30 min lands at 21:30 on the last day of 2025. A +1 h
    // offset carries 23:59:59.9999999 past midnight with the fraction kept unrounded.
    const TimeCase cases[] = {
        {"east of UTC", sys_days{year{2026} / 10 / 10} + 6h + 15min + 2s + fraction(1234567), 120min,
         "2026-10-10T08:15:02.1234567+02:00"},
        {"west of UTC across midnight and year", sys_days{year{2026} / 1 / 1} + 3h, -330min,
         "2025-12-31T21:30:00.0000000-05:30"},
        {"last tick of the day", sys_days{year{2026} / 3 / 29} + 23h + 59min + 59s + fraction(9999999), 60min,
         "2026-03-30T00:59:59.9999999+01:00"},
        {"UTC", sys_days{year{2024} / 2 / 29} + 12h, 0min, "2024-02-29T12:00:00.0000000+00:00"},
    };
    for (const TimeCase& c : cases) {
        EXPECT_EQ(FormatKorvaneLogTime({c.utc, c.offset}), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace korvane
