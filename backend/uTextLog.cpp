#include "backend/uTextLog.h"

#include "common/Utf.h"
#include "platform/Files.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace korvane {

namespace fs = std::filesystem;

std::string LocalTimestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string OneLogLine(std::string_view text, std::size_t limit) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return Utf16Prefix(line, limit);
}

void AppendRotatingLog(const fs::path& log, const fs::path& previous, std::uintmax_t rotateBytes,
                       std::string_view line) {
    platform::CreateDirectoriesNoLinks(log.parent_path());
    std::error_code ec;
    if (fs::exists(log, ec) && fs::file_size(log, ec) > rotateBytes && !ec) {
        fs::remove(previous, ec);
        fs::rename(log, previous, ec);
    }
    platform::AppendFile(log, line);
}

}  // namespace korvane
