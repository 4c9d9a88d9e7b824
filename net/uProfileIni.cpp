/*
 * Reads INI values in two ways. ReadIniValue loads a file under a 1 MiB bound and hands its text
 * to the shared case-insensitive lookup. ParseStrictIni builds a map of sections and keys from
 * generated text under narrow name rules, and StrictIni::Value looks values up with exact case.
 */
#include "net/uProfileIni.h"

#include "common/Utf.h"
#include "platform/Files.h"

namespace korvane::net {

namespace {

constexpr std::uintmax_t kMaxIniBytes = 1 << 20;

}  // namespace

std::optional<std::string> ReadIniValue(const std::filesystem::path& file, std::string_view section,
                                        std::string_view key) {
    auto text = platform::ReadFileLimited(file, kMaxIniBytes);
    if (!text) return std::nullopt;
    return FindIniValue(*text, section, key);
}

// Names are matched exactly, with their letter case, as the parser stored them.
std::optional<std::string> StrictIni::Value(std::string_view section, std::string_view key) const {
    const auto found = sections.find(std::string(section));
    if (found == sections.end()) return std::nullopt;
    const auto value = found->second.find(std::string(key));
    if (value == found->second.end()) return std::nullopt;
    return value->second;
}

StrictIni ParseStrictIni(std::string_view text) {
    // Section names allow a to z and underscore; key names also allow digits.
    const auto isName = [](std::string_view name, bool digits) {
        if (name.empty()) return false;
        for (char c : name) {
            if (!((c >= 'a' && c <= 'z') || c == '_' || (digits && c >= '0' && c <= '9'))) return false;
        }
        return true;
    };
    StrictIni ini;
    const std::string content = StripUtf8Bom(text);
    std::string_view rest(content);
    std::optional<std::string> section;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline is still parsed.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A bracketed line with an invalid name is not a section; having no '=' it is ignored, and
        // the current section stays.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']' && isName(line.substr(1, line.size() - 2), false)) {
            section = std::string(line.substr(1, line.size() - 2));
            // The section is created even when no key follows it.
            ini.sections[*section];
            continue;
        }
        const std::size_t equals = line.find('=');
        // Lines before the first section are dropped. The key is all text before the first '=', so
        // "key = v" fails on the space.
        if (!section || equals == std::string_view::npos || !isName(line.substr(0, equals), true)) continue;
        auto& values = ini.sections[*section];
        // emplace keeps the first value; a repeat only sets repeatedKey.
        if (!values.emplace(std::string(line.substr(0, equals)), std::string(Trim(line.substr(equals + 1)))).second) {
            ini.repeatedKey = true;
        }
    }
    return ini;
}

}  // namespace korvane::net
