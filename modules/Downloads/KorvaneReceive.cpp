#include "modules/Downloads/KorvaneReceive.h"

#include "modules/Downloads/KorvaneDownloadLayout.h"
#include "modules/Downloads/KorvaneRetryAfter.h"

#include <algorithm>
#include <array>
#include <optional>

namespace korvane {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A server that asks for a longer pause ends the operation instead.
constexpr milliseconds kLongestPause = seconds(30);

constexpr std::string_view kOutOfTime = "Przekroczono czas pobierania. Ponow probe.";

bool IsRetryableStatus(int status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// What a failed attempt leaves for the retry decision.
struct AttemptFacts {
    std::optional<int> status;
    std::optional<milliseconds> retryAfter;
};

class Attempt {
public:
    Attempt(KorvaneNetwork& network, std::chrono::steady_clock::time_point started)
        : network_(network), started_(started) {}

    milliseconds Remaining() const {
        auto used = std::chrono::duration_cast<milliseconds>(network_.clock.Ticks() - started_);
        return kKorvaneDownloadBudget - used;
    }

    void Run(const std::string& url, KorvaneDownloadSink& sink, std::uint64_t maxBytes, std::uint64_t expectedSize,
             AttemptFacts& facts) {
        if (Remaining().count() <= 0) throw EKorvaneTransferInterrupted(std::string(kOutOfTime));
        sink.Reset();
        HttpRequest request;
        request.url = url;
        request.method = "GET";
        request.proxy = true;
        HttpResponse response = network_.transport.Send(request, std::min(kKorvaneDownloadStall, Remaining()));
        if (response.head.status != 200) {
            facts.status = response.head.status;
            facts.retryAfter = ParseKorvaneRetryAfter(response.head.retryAfter, network_.clock.Now().utc);
            throw SetupError("Pobieranie niedostepne: HTTP " + std::to_string(response.head.status) +
                             ". Plik: " + KorvaneUrlPath(url))
                .With("KorvaneHttpStatus", response.head.status);
        }
        // A declared length past the limit is refused before any byte is kept.
        if (response.head.length >= 0 && static_cast<std::uint64_t>(response.head.length) > maxBytes) {
            throw SetupError("Rozmiar pobranego pliku przekracza limit.");
        }
        std::array<std::uint8_t, 65536> block{};
        for (;;) {
            const milliseconds left = Remaining();
            if (left.count() <= 0) throw EKorvaneTransferInterrupted(std::string(kOutOfTime));
            std::optional<std::size_t> got = response.body->Read(block, std::min(kKorvaneDownloadStall, left));
            if (!got) {
                response.body.reset();  // ends the stalled transfer
                throw EKorvaneTransferInterrupted("Przerwa w odbieraniu pliku. Sprawdz polaczenie i ponow probe.");
            }
            if (*got == 0) break;
            if (sink.Size() + *got > maxBytes) throw SetupError("Rozmiar pobranego pliku przekracza limit.");
            sink.Write(std::span<const std::uint8_t>(block.data(), *got));
        }
        if (expectedSize != 0 && sink.Size() != expectedSize) {
            throw SetupError("Polaczenie zamknieto przed pobraniem calego pliku.");
        }
    }

private:
    KorvaneNetwork& network_;
    std::chrono::steady_clock::time_point started_;
};

bool IsRetryable(const SetupError& error, const AttemptFacts& facts) {
    if (facts.status) return IsRetryableStatus(*facts.status);
    return dynamic_cast<const EKorvaneHttpRequest*>(&error) != nullptr ||
           dynamic_cast<const EKorvaneTransferInterrupted*>(&error) != nullptr;
}

}  // namespace

void ReceiveKorvaneDownload(KorvaneNetwork& network, const std::string& url, KorvaneDownloadSink& sink,
                            std::uint64_t maxBytes, std::uint64_t expectedSize) {
    Attempt attempt(network, network.clock.Ticks());
    for (int number = 1;; ++number) {
        AttemptFacts facts;
        try {
            attempt.Run(url, sink, maxBytes, expectedSize, facts);
            return;
        } catch (const SetupError& error) {
            if (!IsRetryable(error, facts)) throw;
            if (facts.retryAfter && *facts.retryAfter > kLongestPause) {
                const auto wait = std::chrono::ceil<seconds>(*facts.retryAfter).count();
                SetupError busy("Serwer centralny jest zajety. Ponow pobieranie nie wczesniej niz za " +
                                std::to_string(wait) + " s. Zachowano dotychczasowe dane.");
                if (facts.status) busy.With("KorvaneHttpStatus", *facts.status);
                throw busy;
            }
            const milliseconds pause =
                std::max<milliseconds>(seconds(number), facts.retryAfter.value_or(milliseconds(0))) +
                network.jitter();
            const milliseconds left = attempt.Remaining();
            if (number >= kKorvaneDownloadAttempts || left.count() <= 0 || pause >= left) throw;
            network.clock.Pause(pause);
        }
    }
}

}  // namespace korvane
