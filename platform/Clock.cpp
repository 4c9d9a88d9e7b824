/*
 * Turns any Clock into plain numbers and implements ManualClock, whose time moves only through
 * Pause, Advance and SetWallTime, each under one mutex.
 */
#include "platform/Clock.h"

namespace korvane::platform {

std::int64_t TickMilliseconds(Clock& clock) {
    // Counts from the monotonic clock's epoch; a ManualClock starts at 0 there.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Ticks().time_since_epoch()).count();
}

std::time_t UnixTime(Clock& clock) { return std::chrono::system_clock::to_time_t(clock.Now().utc); }

ManualClock::ManualClock() : wall_{std::chrono::sys_days{std::chrono::year{2026} / 10 / 10}, {}} {}

std::chrono::steady_clock::time_point ManualClock::Ticks() {
    std::lock_guard lock(mutex_);
    return ticks_;
}

WallTime ManualClock::Now() {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::Pause(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    // A pause is recorded and moves both clocks at once, so a back-off costs no real time.
    pauses_.push_back(duration);
    ticks_ += duration;
    wall_.utc += duration;
}

void ManualClock::Advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    ticks_ += by;
    wall_.utc += by;
}

void ManualClock::SetWallTime(WallTime time) {
    std::lock_guard lock(mutex_);
    // Only the wall time changes; Ticks, and durations measured by it, stay as they were.
    wall_ = time;
}

std::vector<std::chrono::milliseconds> ManualClock::Pauses() const {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock.
    return pauses_;
}

}  // namespace korvane::platform
