#pragma once
// Reading one value of a program's INI file (profile "[srv]", the server's
// "[installation]"), with the Windows rules: section and key names compared
// without letter case, the value trimmed, the first occurrence counts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::net {

// Nothing when the file is missing, unreadable, over 1 MiB, or has no such key.
std::optional<std::string> ReadIniValue(const std::filesystem::path& file, std::string_view section,
                                        std::string_view key);

}  // namespace korvane::net
