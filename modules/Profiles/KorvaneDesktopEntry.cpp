/*
 * Writes and reads desktop entry files for program shortcuts. Formatting escapes every value with
 * the format's string escapes and builds Exec from quoted arguments: the program is always quoted
 * and every percent sign is doubled. Parsing reverses this. It reads keys of the "Desktop Entry"
 * group, undoes the string escapes and splits Exec back into words. A text without
 * Type=Application or with an Exec that cannot be split parses to nothing.
 */
#include "modules/Profiles/KorvaneDesktopEntry.h"

#include "common/Errors.h"
#include "net/uProfileIni.h"
#include "platform/Files.h"

namespace korvane {
namespace {

constexpr std::string_view kGroup = "Desktop Entry";
// Characters an Exec argument may hold without quotes.
constexpr std::string_view kPlain =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/+-,:=@";

// Control characters below 0x20, including tab and line breaks, and DEL.
bool HasControl(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// The string escapes of the format; a blank at either end would be trimmed
// by readers, so it is written as "\s".
std::string EscapeValue(std::string_view text) {
    // Such characters are refused rather than escaped, so a written value never needs \n, \t or
    // \r.
    if (HasControl(text)) throw SetupError("Skrot programu zawiera niedozwolony znak. Nie utworzono skrotu.");
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == ' ' && (i == 0 || i + 1 == text.size())) out += "\\s";
        else out += c;
    }
    return out;
}

std::optional<std::string> UnescapeValue(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A lone backslash at the end, or an unknown escape, makes the whole value unreadable.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// For example, "50%" becomes "50%%".
std::string DoublePercent(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

std::string QuoteArgument(std::string_view argument, bool always) {
    // A non-empty argument made only of kPlain characters is written bare; an empty one becomes
    // "".
    if (!always && !argument.empty() && argument.find_first_not_of(kPlain) == std::string_view::npos) {
        return DoublePercent(argument);
    }
    std::string out = "\"";
    for (char c : DoublePercent(argument)) {
        // Percent signs are doubled first, then the four characters SplitExec accepts after a
        // backslash are escaped: $HOME becomes "\$HOME".
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The Exec value after the string escapes: arguments split at blanks,
// double quotes with their four escapes, "%%" for a percent sign.
std::optional<std::vector<std::string>> SplitExec(std::string_view exec) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ' || exec[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        if (exec[i] == '"') {
            for (++i;; ++i) {
                // An unterminated quote, or a backslash before anything but the four escapable
                // characters, rejects the whole Exec.
                if (i == exec.size()) return std::nullopt;
                if (exec[i] == '"') break;
                if (exec[i] == '\\') {
                    if (++i == exec.size() || std::string_view("\"`$\\").find(exec[i]) == std::string_view::npos) {
                        return std::nullopt;
                    }
                }
                word += exec[i];
            }
            ++i;
            // A closing quote must be followed by a blank or the end: "a"b is rejected.
            if (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') return std::nullopt;
        } else {
            for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) {
                // A bare word may hold neither a quote nor a backslash.
                if (exec[i] == '"' || exec[i] == '\\') return std::nullopt;
                word += exec[i];
            }
        }
        std::string plain;
        for (std::size_t k = 0; k < word.size(); ++k) {
            plain += word[k];
            // "%%" collapses to "%"; a single "%" is kept as it stands.
            if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
        }
        words.push_back(std::move(plain));
    }
    return words;
}

std::optional<std::string> Field(std::string_view text, std::string_view key) {
    const std::optional<std::string> raw = net::FindIniValue(text, kGroup, key);
    // Nothing when the key is absent or its value has a malformed escape.
    if (!raw) return std::nullopt;
    return UnescapeValue(*raw);
}

}  // namespace

std::string FormatDesktopEntry(const DesktopEntry& entry) {
    std::string exec = QuoteArgument(entry.program, true);
    for (const std::string& argument : entry.arguments) exec += " " + QuoteArgument(argument, false);
    // Exec is string-escaped after quoting, so the argument a"b becomes "a\"b" and is stored as
    // "a\\"b".
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + EscapeValue(entry.name) +
           "\nComment=" + EscapeValue(entry.comment) + "\nExec=" + EscapeValue(exec) +
           "\nPath=" + EscapeValue(entry.workingFolder) + "\nIcon=" + EscapeValue(entry.icon) + "\nTerminal=false\n";
}

std::optional<DesktopEntry> ParseDesktopEntry(std::string_view text) {
    // Type must be exactly "Application".
    if (Field(text, "Type") != std::optional<std::string>("Application")) return std::nullopt;
    const std::optional<std::string> exec = Field(text, "Exec");
    if (!exec) return std::nullopt;
    std::optional<std::vector<std::string>> words = SplitExec(*exec);
    // An empty Exec has no program word and is rejected like a malformed one; the first word is
    // the program.
    if (!words || words->empty()) return std::nullopt;
    DesktopEntry entry;
    entry.program = words->front();
    entry.arguments.assign(words->begin() + 1, words->end());
    // An absent field and a field with a malformed escape both become empty text.
    entry.name = Field(text, "Name").value_or("");
    entry.comment = Field(text, "Comment").value_or("");
    entry.workingFolder = Field(text, "Path").value_or("");
    entry.icon = Field(text, "Icon").value_or("");
    return entry;
}

void WriteDesktopEntry(const std::filesystem::path& file, const DesktopEntry& entry) {
    platform::WriteFileAtomic(file, FormatDesktopEntry(entry));
}

}  // namespace korvane
