#include "platform/Console.h"

#include "common/Errors.h"

#include <cerrno>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

// Switches the terminal's echo off for one read and always back on.
class HiddenTyping {
public:
    HiddenTyping() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the Enter key still ends the line on screen
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~HiddenTyping() {
        if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    HiddenTyping(const HiddenTyping&) = delete;
    HiddenTyping& operator=(const HiddenTyping&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::optional<SecretText> ReadStandardInputLine(std::size_t maxBytes) {
    std::optional<HiddenTyping> hidden;
    if (StandardInputIsTerminal()) hidden.emplace();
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
        any = true;
        if (byte == '\n') break;
        if (line.size() <= maxBytes) line.push_back(byte);
        else dropped = true;
        byte = 0;
    }
    if (!dropped && !line.empty() && line.back() == '\r') line.pop_back();
    if (!any) return std::nullopt;
    return SecretText(std::move(line));
}

}  // namespace korvane::platform
