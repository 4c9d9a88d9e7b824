/*
 * Walks INI text line by line. Each section header decides whether the key lines after it belong
 * to the wanted section, and the first matching key there returns its trimmed value. Blank lines,
 * comment lines and lines without '=' are skipped.
 */
#include "common/Ini.h"

#include "common/Utf.h"

namespace korvane {

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section, std::string_view key) {
    std::string content = StripUtf8Bom(text);
    std::string_view rest(content);
    bool inSection = false;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            std::size_t close = line.find(']');
            // A header that lacks ']' counts as some other section, so the keys under it are
            // skipped.
            inSection = close != std::string_view::npos && EqualsIgnoreAsciiCase(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (EqualsIgnoreAsciiCase(Trim(line.substr(0, equals)), key)) return std::string(Trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

}  // namespace korvane
