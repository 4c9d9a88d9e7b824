#pragma once
// Reading one value of a program's INI file (profile "[srv]", the server's
// "[installation]"), with the Windows rules: section and key names compared
// without letter case, the value trimmed, the first occurrence counts.
#include "common/Ini.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::net {

// Nothing when the file is missing, unreadable, over 1 MiB, or has no such key.
std::optional<std::string> ReadIniValue(const std::filesystem::path& file, std::string_view section,
                                        std::string_view key);
// The same rules on a file's text already read.
using ::korvane::FindIniValue;

// The strict form of a generated profile (the SAL stick's): section lines
// "[" + [a-z_]+ + "]", value lines [a-z_0-9]+ "=" value (trimmed); a line
// may end in CR; every other line is ignored. Names keep their case.
struct StrictIni {
    std::map<std::string, std::map<std::string, std::string>> sections;
    bool repeatedKey = false;  // a key stood twice in one section (the first counts)

    std::optional<std::string> Value(std::string_view section, std::string_view key) const;
};
StrictIni ParseStrictIni(std::string_view text);

}  // namespace korvane::net
