#include "worker/uSetupStartupLog.h"

#include "common/Utf.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"

#include <chrono>
#include <ctime>
#include <cstdio>
#include <mutex>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDetailLimit = 1800;

std::mutex& LogLock() {
    static std::mutex lock;
    return lock;
}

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

std::string OneLine(std::string_view detail) {
    std::string line(detail);
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return Utf16Prefix(line, kDetailLimit);
}

}  // namespace

fs::path StartupLogPath() {
    const auto folders = platform::GetKnownFolders();
    const fs::path base = folders.localAppData.empty() ? folders.temp : folders.localAppData;
    return base / "KorvaneSETUP" / "logs" / "KorvaneSETUP-startup.log";
}

void WriteStartupLog(std::string_view stage, std::string_view detail) {
    try {
        const std::lock_guard guard(LogLock());
        const fs::path log = StartupLogPath();
        platform::CreateDirectoriesNoLinks(log.parent_path());
        std::error_code ec;
        if (fs::exists(log, ec) && fs::file_size(log, ec) > kStartupLogRotateBytes && !ec) {
            fs::path previous = log;
            previous += ".previous";
            fs::remove(previous, ec);
            fs::rename(log, previous, ec);
        }
        platform::AppendFile(log, LocalTimestamp() + " pid=" + std::to_string(platform::CurrentProcessId()) +
                                      " stage=" + std::string(stage) + " " + OneLine(detail) + "\r\n");
    } catch (...) {
        // The start-up log is a diagnostic; it must never break a start.
    }
}

}  // namespace korvane
