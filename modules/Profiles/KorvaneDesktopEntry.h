#pragma once
// A program link as a freedesktop desktop entry (the ".lnk" of Windows):
// target, arguments, working folder, icon and description.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::string_view kDesktopEntrySuffix = ".desktop";

struct DesktopEntry {
    std::string name;           // the label
    std::string comment;        // the description
    std::string program;        // the target executable, an absolute path
    std::vector<std::string> arguments;
    std::string workingFolder;
    std::string icon;

    bool operator==(const DesktopEntry&) const = default;
};

// The file's text. Throws SetupError for a control character in any field.
std::string FormatDesktopEntry(const DesktopEntry& entry);
// Nothing when the text is no application entry we can read exactly
// (missing or malformed Exec, an escape or quoting we do not know).
std::optional<DesktopEntry> ParseDesktopEntry(std::string_view text);
// Written to a sibling and moved into place.
void WriteDesktopEntry(const std::filesystem::path& file, const DesktopEntry& entry);

}  // namespace korvane
