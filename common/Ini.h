#pragma once
// One value of an INI text with the Windows rules: section and key names
// compared without letter case, the value trimmed, the first occurrence
// counts, a UTF-8 byte order mark and ';'/'#' comment lines ignored.
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section, std::string_view key);

}  // namespace korvane
