#pragma once
// The view of one attempt's stage log that the window shows after a run:
// the last part of KorvaneSETUP-install.log as Polish lines, and the stage
// at which the attempt stopped.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

struct TLogView {
    std::string text;     // lines each ended by CR LF, or a single notice
    std::string summary;  // "Zatrzymano na etapie: ..." or empty
};

// At most this many bytes from the end of the log are shown.
inline constexpr std::size_t kLogViewTailBytes = 131072;
// At most this many entries are shown.
inline constexpr std::size_t kLogViewMaxEntries = 250;

// Reads the end of the log at `path` (while the worker may still append to
// it) and builds the view of run `run`, or of the last attempt when `run`
// is empty. An empty path gives an empty view; a read failure gives the
// view "Nie udało się odczytać dziennika: " + the reason.
TLogView BuildLogView(const std::filesystem::path& path, std::string_view run);

// The view of a log tail already read: `tail` holds the last bytes of the
// file; `shortened` tells that the file was longer, so the first line is a
// partial one.
TLogView BuildLogViewFromText(std::string_view tail, bool shortened, std::string_view run);

}  // namespace korvane
