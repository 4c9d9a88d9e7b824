/*
 * Tests the real clock against the process time zone and the manual clock's stepping, pause
 * recording and thread sharing. The zone test changes TZ and puts back the value it found, so
 * tests run after it see the same zone. ManualClock keeps a monotonic tick count and a wall time
 * that move together under Pause and Advance, while SetWallTime changes only the wall side.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::platform {
namespace {

using namespace std::chrono;

TEST(SystemClock, WallTimeCarriesTheLocalZone) {
    // getenv returns a pointer that a later setenv may invalidate, so the value is copied at once;
    // nullopt records that TZ was unset rather than empty.
    const char* previous = std::getenv("TZ");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    // POSIX zone rules, no zone files needed.
    const struct {
        const char* zone;
        minutes offset;
    } cases[] = {{"KVN-5:30", 330min}, {"KVW+3", -180min}, {"UTC0", 0min}};
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // tzset makes the C library read the new TZ; without it the previous zone could still be
        // used.
        tzset();
        const system_clock::time_point before = system_clock::now();
        const WallTime now = SystemClock().Now();
        EXPECT_EQ(now.offset, c.offset) << c.zone;
        // Only a lower bound is checked, since the clock reading comes after `before`.
        EXPECT_GE(now.utc, before) << c.zone;
    }
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(SystemClock, TicksNeverGoBack) {
    Clock& clock = SystemClock();
    const auto first = clock.Ticks();
    EXPECT_LE(first, clock.Ticks());
    // TickMilliseconds is taken after `first`, so its count must be at least first's ticks in
    // whole milliseconds.
    EXPECT_EQ(TickMilliseconds(clock) >= duration_cast<milliseconds>(first.time_since_epoch()).count(), true);
}

TEST(ManualClock, MovesOnlyWhenToldAndRecordsPauses) {
    ManualClock clock;
    const auto ticks = clock.Ticks();
    const WallTime wall = clock.Now();
    EXPECT_EQ(wall.utc, sys_days{year{2026} / 10 / 10});
    EXPECT_EQ(clock.Ticks(), ticks);

    clock.Pause(1500ms);
    clock.Advance(500ms);
    clock.Pause(250ms);
    // Pause and Advance both move the ticks: 1500 + 500 + 250 = 2250 ms.
    EXPECT_EQ(clock.Ticks() - ticks, 2250ms);
    EXPECT_EQ(clock.Now().utc - wall.utc, 2250ms);
    // Only the two pauses are recorded; the Advance is not.
    EXPECT_EQ(clock.Pauses(), (std::vector<milliseconds>{1500ms, 250ms}));

    clock.SetWallTime({sys_days{year{2030} / 1 / 1}, 60min});
    EXPECT_EQ(clock.Now().offset, 60min);
    EXPECT_EQ(clock.Ticks() - ticks, 2250ms) << "setting the wall clock leaves the monotonic one";
}

TEST(ManualClock, ThreadsShareOneTime) {
    ManualClock clock;
    const auto start = clock.Ticks();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&clock] {
            for (int step = 0; step < 1000; ++step) clock.Pause(1ms);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Four threads each add 1000 pauses of 1 ms, so 4000 ms and 4000 records show that no
    // concurrent update was lost.
    EXPECT_EQ(clock.Ticks() - start, 4000ms);
    EXPECT_EQ(clock.Pauses().size(), 4000u);
}

}  // namespace
}  // namespace korvane::platform
