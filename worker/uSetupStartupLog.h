#pragma once
// The native start-up log: one text file per user in which every worker
// start and exit is recorded. Writing never fails toward the caller.
#include <filesystem>
#include <string_view>

namespace korvane {

// %LOCALAPPDATA%\KorvaneSETUP\logs\KorvaneSETUP-startup.log
std::filesystem::path StartupLogPath();
void WriteStartupLog(std::string_view stage, std::string_view detail);

inline constexpr std::uintmax_t kStartupLogRotateBytes = 262144;

}  // namespace korvane
