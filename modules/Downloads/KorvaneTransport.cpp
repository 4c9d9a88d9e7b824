/*
 * Reads a small reply body into one string under a single overall deadline and a byte cap.
 */
#include "modules/Downloads/KorvaneTransport.h"

#include <array>

namespace korvane {

namespace {
constexpr std::string_view kReplyTimedOut = "Przekroczono czas oczekiwania na odpowiedz serwera.";
}  // namespace

std::optional<std::string> ReadKorvaneBody(HttpBodyStream& body, std::size_t maxBytes,
                                          std::chrono::milliseconds timeout, platform::Clock& clock) {
    const auto deadline = clock.Ticks() + timeout;
    std::string text;
    std::array<std::uint8_t, 65536> block{};
    for (;;) {
        // The deadline is fixed before the first read, and each Read gets only the time left. A
        // body that trickles in block by block still ends at that deadline instead of restarting
        // the wait for every block.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Ticks());
        if (left.count() <= 0) throw EKorvaneTransferInterrupted(std::string(kReplyTimedOut));
        std::optional<std::size_t> got = body.Read(block, left);
        if (!got) throw EKorvaneTransferInterrupted(std::string(kReplyTimedOut));
        if (*got == 0) return text;
        if (text.size() + *got > maxBytes) return std::nullopt;
        text.append(reinterpret_cast<const char*>(block.data()), *got);
    }
}

}  // namespace korvane
