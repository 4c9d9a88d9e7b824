#include "platform/Console.h"

#include "common/Errors.h"

#include <cerrno>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

// The terminal without echo, signals or its own line editing for one read,
// and always back as it was. The read does the editing itself: Ctrl+C must
// end it as a byte (a signal would end the process with the echo off), and
// a line typed ahead or pasted must reach the next read unchanged.
class HiddenTyping {
public:
    HiddenTyping() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    ~HiddenTyping() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    HiddenTyping(const HiddenTyping&) = delete;
    HiddenTyping& operator=(const HiddenTyping&) = delete;

    bool Active() const { return active_; }
    bool Is(unsigned char byte, int control) const { return byte != 0 && saved_.c_cc[control] == byte; }

private:
    termios saved_{};
    bool active_ = false;
};

// Removes the last UTF-8 character.
void EraseLast(std::string& line) {
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
    if (!line.empty()) line.pop_back();
}

}  // namespace

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::optional<SecretText> ReadStandardInputLine(std::size_t maxBytes) {
    std::optional<HiddenTyping> hidden;
    if (StandardInputIsTerminal()) hidden.emplace();
    const bool editing = hidden && hidden->Active();
    std::string line;
    line.reserve(maxBytes + 2);  // one buffer: no abandoned copy after growth
    bool any = false, dropped = false;
    for (;;) {
        char byte = 0;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            SecretText wipe(std::move(line));
            throw SetupError("Nie udało się odczytać standardowego wejścia.");
        }
        if (got == 0) break;
        if (editing) {
            const auto typed = static_cast<unsigned char>(byte);
            byte = 0;
            if (hidden->Is(typed, VINTR) || (hidden->Is(typed, VEOF) && line.empty())) {
                SecretText wipe(std::move(line));
                return std::nullopt;
            }
            if (typed == '\r' || typed == '\n') return SecretText(std::move(line));
            if (hidden->Is(typed, VERASE) || typed == 0x7F || typed == 0x08) {
                EraseLast(line);
            } else if (hidden->Is(typed, VKILL)) {
                SecretText wipe(std::move(line));
                line.reserve(maxBytes + 2);
            } else if (typed >= 0x20) {
                if (line.size() <= maxBytes) line.push_back(static_cast<char>(typed));
            }
            continue;
        }
        any = true;
        if (byte == '\n') break;
        if (line.size() <= maxBytes) line.push_back(byte);
        else dropped = true;
        byte = 0;
    }
    if (!dropped && !line.empty() && line.back() == '\r') line.pop_back();
    if (!any && line.empty()) return std::nullopt;
    return SecretText(std::move(line));
}

}  // namespace korvane::platform
