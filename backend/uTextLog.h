#pragma once
// Plain text logs of the native side (start-up log, tunnel log): one line
// per event with the local time, moved aside to one previous file once past
// their bound. Writers never see a failure of the log.
#include "platform/Clock.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// "yyyy-mm-dd hh:nn:ss.zzz" in the time's local zone.
std::string LocalTimestamp(const platform::WallTime& time);
// CR and LF become blanks; cut to `limit` UTF-16 code units.
std::string OneLogLine(std::string_view text, std::size_t limit);
// Moves log to previous when it is larger than rotateBytes, then appends
// the line (the folder is created, links refused). Throws SetupError.
void AppendRotatingLog(const std::filesystem::path& log, const std::filesystem::path& previous,
                       std::uintmax_t rotateBytes, std::string_view line);

}  // namespace korvane
