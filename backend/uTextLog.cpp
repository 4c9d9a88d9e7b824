/*
 * Formats and appends lines of the native side's text logs. LocalTimestamp renders a WallTime by
 * shifting its UTC instant by the stored offset. OneLogLine flattens and cuts the message.
 * AppendRotatingLog moves an oversized file to the single previous copy before appending.
 */
#include "backend/uTextLog.h"

#include "common/Utf.h"
#include "platform/Files.h"

#include <chrono>
#include <cstdio>

namespace korvane {

namespace fs = std::filesystem;

std::string LocalTimestamp(const platform::WallTime& time) {
    using namespace std::chrono;
    // Adding the offset to the UTC time makes the calendar split below produce local wall-clock
    // fields.
    const auto local = time_point_cast<milliseconds>(time.utc) + time.offset;
    const auto day = floor<days>(local);
    const year_month_day date{day};
    // Splitting the time after local midnight gives the hour, minute, second and millisecond
    // fields.
    const hh_mm_ss<milliseconds> clock{local - day};
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld.%03ld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long>(clock.seconds().count()), static_cast<long>(clock.subseconds().count()));
    return text;
}

std::string OneLogLine(std::string_view text, std::size_t limit) {
    std::string line(text);
    for (char& c : line) {
        // Line breaks are blanked so that one event stays on one line.
        if (c == '\r' || c == '\n') c = ' ';
    }
    return Utf16Prefix(line, limit);
}

void AppendRotatingLog(const fs::path& log, const fs::path& previous, std::uintmax_t rotateBytes,
                       std::string_view line) {
    platform::CreateDirectoriesNoLinks(log.parent_path());
    std::error_code ec;
    // The !ec check keeps a failed size read from triggering rotation.
    if (fs::exists(log, ec) && fs::file_size(log, ec) > rotateBytes && !ec) {
        // Rotation errors are collected in ec and ignored, so the line is still appended.
        fs::remove(previous, ec);
        fs::rename(log, previous, ec);
    }
    platform::AppendFile(log, line);
}

}  // namespace korvane
