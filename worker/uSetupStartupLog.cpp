#include "worker/uSetupStartupLog.h"

#include "backend/uTextLog.h"
#include "platform/Clock.h"
#include "platform/KnownFolders.h"
#include "platform/LogFolder.h"
#include "platform/Process.h"

#include <mutex>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDetailLimit = 1800;

std::mutex& LogLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

fs::path StartupLogPath() {
    // Root acting for a user (a window started with sudo) writes nothing in that user's folders.
    if (platform::ActsForAnotherUser()) return platform::MachineLogFolder() / "KorvaneSETUP-startup.log";
    const auto folders = platform::GetKnownFolders();
    const fs::path base = folders.localAppData.empty() ? folders.temp : folders.localAppData;
    return base / "KorvaneSETUP" / "logs" / "KorvaneSETUP-startup.log";
}

void WriteStartupLog(std::string_view stage, std::string_view detail) {
    try {
        const std::lock_guard guard(LogLock());
        const fs::path log = StartupLogPath();
        fs::path previous = log;
        previous += ".previous";
        AppendRotatingLog(log, previous, kStartupLogRotateBytes,
                          LocalTimestamp(platform::SystemClock().Now()) + " pid=" + std::to_string(platform::CurrentProcessId()) +
                              " stage=" + std::string(stage) + " " + OneLogLine(detail, kDetailLimit) + "\r\n");
    } catch (...) {
        // The start-up log is a diagnostic; it must never break a start.
    }
}

}  // namespace korvane
