#pragma once
// The "time" of a stage log line.
#include "platform/Clock.h"

#include <string>

namespace korvane {

// Local time in ISO 8601 extended form with seven fractional digits and the
// offset: "2026-10-10T08:15:02.1234567+02:00".
std::string FormatKorvaneLogTime(const platform::WallTime& time);

}  // namespace korvane
