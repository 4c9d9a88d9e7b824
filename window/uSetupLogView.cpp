/*
 * Builds the window's view of one attempt's stage log: the end of the file is read, each JSON line
 * of the wanted run (or of the last attempt) becomes a Polish line with time, status word, stage
 * and detail, and the first non-cleanup error becomes the stop summary. BuildLogView reads the
 * tail with ReadLogTail and passes the bytes to BuildLogViewFromText; read failures end up as view
 * text instead of exceptions.
 */
#include "window/uSetupLogView.h"

#include "common/Json.h"
#include "common/Utf.h"
#include "window/uSetupComponents.h"

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace korvane {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// The bytes read and whether the file held more than kLogViewTailBytes.
struct TLogTail {
    std::string bytes;
    bool shortened = false;
};

std::runtime_error CannotOpen(const std::filesystem::path& path) {
    return std::runtime_error("Nie można otworzyć pliku " + path.string() + ".");
}

std::runtime_error CannotRead(const std::filesystem::path& path) {
    return std::runtime_error("Nie można odczytać pliku " + path.string() + ".");
}

// The last kLogViewTailBytes of the file. The worker may append while we
// read, so whatever is there at the moment of reading is taken.
TLogTail ReadLogTail(const std::filesystem::path& path) {
    // The error_code overload keeps a missing path or a file-system failure from throwing
    // filesystem_error; both become CannotOpen.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw CannotOpen(path);
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) throw CannotOpen(path);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // tellg gives -1 when the stream cannot report a position.
    if (size < 0) throw CannotRead(path);

    TLogTail tail;
    const auto limit = static_cast<std::streamoff>(kLogViewTailBytes);
    // Example: a 200000-byte file exceeds 131072, so reading starts at offset 68928 and takes
    // 131072 bytes; a 1000-byte file is read whole from offset 0.
    tail.shortened = size > limit;
    file.seekg(tail.shortened ? size - limit : 0, std::ios::beg);
    tail.bytes.resize(static_cast<std::size_t>(tail.shortened ? limit : size));
    file.read(tail.bytes.data(), static_cast<std::streamsize>(tail.bytes.size()));
    if (file.bad()) throw CannotRead(path);
    // Only bad() counts as failure; a short read (the file changed under us) just trims the buffer
    // to what gcount reports.
    tail.bytes.resize(static_cast<std::size_t>(file.gcount()));
    return tail;
}

// Lines end with CR LF, LF or CR.
std::vector<std::string_view> SplitLines(std::string_view text) {
    // Example: "a\r\nb\rc\n" gives "a", "b", "c"; a final terminator adds no empty line, but
    // "a\n\nb" keeps the empty middle line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

// hh:mm:ss of an ISO 8601 timestamp: characters 12 to 19 (UTF-16 units).
std::string TimeOfDay(std::string_view time) {
    // Text shorter than 19 UTF-16 units gives an empty time, so the line starts with its two
    // spaces.
    const auto units = Utf8ToUtf16(time);
    if (units.size() < 19) return {};
    return Utf16ToUtf8(std::u16string_view(units).substr(11, 8));
}

std::string StatusWord(const std::string& status) {
    if (status == "START") return "W toku";
    if (status == "OK") return "OK";
    if (status == "ERROR") return "BŁĄD";
    if (status == "INTERRUPTED") return "PRZERWANO";
    // Unknown statuses are shown as they are.
    return status;
}

std::string StopSummary(const std::string& stage) {
    std::string summary = "Zatrzymano na etapie: " + StageDescription(stage) + ".";
    // This one stage gets an extra line because a started tunnel service does not prove the
    // connection.
    if (stage == "tunnel-http-before-database") {
        summary += kCrLf;
        summary +=
            "Nie potwierdzono odpowiedzi serwera centralnego przez WireGuard. Usługa tunelu mogła już "
            "wystartować, ale to nie potwierdza połączenia.";
    }
    return summary;
}

}  // namespace

TLogView BuildLogViewFromText(std::string_view tail, bool shortened, std::string_view run) {
    // A tail cut inside a character, or a damaged log, still shows what can be read.
    const std::string text = IsValidUtf8(tail) ? std::string(tail) : Utf16ToUtf8(Utf8ToUtf16(tail));
    auto lines = SplitLines(text);
    // With a shortened tail the first line is dropped even if it happens to be whole, since it
    // cannot be told apart from a partial one.
    if (shortened && !lines.empty()) lines.erase(lines.begin());

    TLogView view;
    std::vector<std::string> entries;
    for (const auto line : lines) {
        const auto parsed = TryParseJson(line);
        // Lines that are not JSON objects, such as a partial last line still being written, are
        // skipped.
        if (!parsed || !parsed->is_object()) continue;
        const Json& entry = *parsed;
        if (!run.empty() && JsonString(entry, "run") != run) continue;
        const std::string stage = JsonString(entry, "stage");
        const std::string status = JsonString(entry, "status");
        if (stage.empty() || status.empty()) continue;
        // The reset on a new attempt applies only when no run is named; a named run keeps all its
        // entries.
        if (run.empty() && stage == "installation" && status == "START") {
            // A new attempt begins: only the last one is shown.
            entries.clear();
            view.summary.clear();
        }
        // Only the first error of the shown attempt becomes the summary, and cleanup stages never
        // set it.
        if (status == "ERROR" && view.summary.empty() && !stage.starts_with("cleanup-")) {
            view.summary = StopSummary(stage);
        }
        std::string shown = TimeOfDay(JsonString(entry, "time")) + "  " + StatusWord(status) + " — " +
                            StageDescription(stage);
        const std::string detail = JsonString(entry, "detail");
        if (!detail.empty()) shown += std::string(kCrLf) + "    " + detail;
        entries.push_back(std::move(shown));
    }

    if (entries.empty()) {
        view.text = "Dziennik tej próby jest pusty lub nie zawiera jeszcze pełnych wpisów.";
        return view;
    }
    // Example: 300 entries keep the last 250, and the notice line goes first.
    const bool dropped = entries.size() > kLogViewMaxEntries;
    if (dropped) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kLogViewMaxEntries));
    if (dropped || shortened) {
        view.text += "Wyświetlono końcową część dziennika. Pełny zapis pozostaje w pliku.";
        view.text += kCrLf;
    }
    for (const auto& shown : entries) {
        view.text += shown;
        view.text += kCrLf;
    }
    return view;
}

TLogView BuildLogView(const std::filesystem::path& path, std::string_view run) {
    if (path.empty()) return {};
    TLogTail tail;
    try {
        tail = ReadLogTail(path);
    } catch (const std::exception& error) {
        // The reason becomes the view text and the summary stays empty.
        return {std::string("Nie udało się odczytać dziennika: ") + error.what(), {}};
    }
    return BuildLogViewFromText(tail.bytes, tail.shortened, run);
}

}  // namespace korvane
