/*
 * Downloads one URL into a sink, with up to kKorvaneDownloadAttempts tries inside one shared time
 * budget. ReceiveKorvaneDownload builds a single Attempt whose start time fixes the budget for
 * every try, then loops. Each Attempt::Run call gets an answer from Request, which either
 * continues the sink's kept bytes with a Range and If-Range request or resets the sink and starts
 * from zero, and then streams the body in blocks under the size limit. A failed try records its
 * HTTP status and Retry-After in AttemptFacts. The loop then tells the sink to keep its bytes and
 * uses those facts to pause and retry or to rethrow.
 */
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

// Both budget checks in Run throw this error: the one before sending and the one during the body.
// IsRetryable accepts it as an interruption, but the retry loop then stops because no time is
// left.
constexpr std::string_view kOutOfTime = "Przekroczono czas pobierania. Ponow probe.";

// Covers request timeout, too many requests and server or gateway failures; any other refused
// status ends the download on its first failure.
bool IsRetryableStatus(int status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// What a failed attempt leaves for the retry decision.
struct AttemptFacts {
    // Set only when a response arrived with a refused status; when present, IsRetryable judges by
    // the status alone rather than by the error type.
    std::optional<int> status;
    // Stays empty when the header is missing or unreadable, so the pause falls back to the
    // attempt-number rule.
    std::optional<milliseconds> retryAfter;
};

// The validator a kept byte range can be continued with: a strong ETag
// (If-Range compares strongly), else Last-Modified; empty: none.
std::string UsableValidator(const HttpResponseHead& head) {
    // A weak ETag (W/"...") fails the first-character test and falls back to Last-Modified, which
    // may itself be empty, leaving no validator.
    if (head.etag.size() >= 2 && head.etag.front() == '"' && head.etag.back() == '"') return head.etag;
    return head.lastModified;
}

// A 206 continues the kept bytes only when it starts exactly where they end
// and runs to the end of the whole file, of the size the caller expects.
bool ContinuesAt(const HttpResponseHead& head, std::uint64_t offset, std::uint64_t maxBytes,
                 std::uint64_t expectedSize) {
    // Example: with 1000 bytes kept of a 5000-byte file, "bytes 1000-4999/5000" passes; "bytes
    // 1000-1999/5000" fails because last + 1 is not the total.
    const std::optional<KorvaneContentRange> range = ParseKorvaneContentRange(head.contentRange);
    if (!range || range->first != offset || range->last + 1 != range->total || range->total > maxBytes) return false;
    if (expectedSize != 0 && range->total != expectedSize) return false;
    // An unknown length (negative) is accepted; a declared one must be exactly the missing part,
    // here 4000.
    return head.length < 0 || static_cast<std::uint64_t>(head.length) == range->total - offset;
}

// Accepts only 1 to 19 ASCII digits, so the value cannot overflow 64 bits; an empty text, a sign,
// a space or 20 digits set ok to false and give 0.
std::uint64_t ParseDecimal(std::string_view text, bool& ok) {
    std::uint64_t value = 0;
    ok = !text.empty() && text.size() <= 19;
    for (char c : text) {
        if (c < '0' || c > '9') ok = false;
        if (!ok) return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// One Attempt serves every try of a call; started_ is fixed at construction, so Remaining keeps
// shrinking across retries and pauses.
class Attempt {
public:
    Attempt(KorvaneNetwork& network, std::chrono::steady_clock::time_point started)
        : network_(network), started_(started) {}

    // Goes negative once the budget is spent; callers test count() <= 0 rather than comparing with
    // zero duration.
    milliseconds Remaining() const {
        auto used = std::chrono::duration_cast<milliseconds>(network_.clock.Ticks() - started_);
        return kKorvaneDownloadBudget - used;
    }

    void Run(const std::string& url, KorvaneDownloadSink& sink, std::uint64_t maxBytes, std::uint64_t expectedSize,
             AttemptFacts& facts) {
        // The check comes before sending, so an exhausted budget never opens a connection.
        if (Remaining().count() <= 0) throw EKorvaneTransferInterrupted(std::string(kOutOfTime));
        HttpResponse response = Request(url, sink, maxBytes, expectedSize);
        // Request lets a 206 through only as the continuation it asked for.
        const bool continued = response.head.status == 206 && sink.Resumable();
        // A 206 reaching this point has already passed ContinuesAt in Request. For a sink that is
        // not resumable, a 206 counts as refused.
        if (response.head.status != 200 && !continued) {
            facts.status = response.head.status;
            // Retry-After in date form is measured against the clock's current UTC time.
            facts.retryAfter = ParseKorvaneRetryAfter(response.head.retryAfter, network_.clock.Now().utc);
            throw SetupError("Pobieranie niedostepne: HTTP " + std::to_string(response.head.status) +
                             ". Plik: " + KorvaneUrlPath(url))
                .With("KorvaneHttpStatus", response.head.status);
        }
        // A declared length past the limit is refused before any byte is kept.
        if (response.head.length >= 0 &&
            static_cast<std::uint64_t>(response.head.length) > maxBytes - std::min(maxBytes, sink.Size())) {
            // The room left is maxBytes minus what the sink already holds, clamped at zero so an
            // overfull sink cannot wrap. Example: limit 5000, 1000 kept, declared 4001 is refused.
            throw SetupError("Rozmiar pobranego pliku przekracza limit.");
        }
        std::array<std::uint8_t, 65536> block{};
        for (;;) {
            const milliseconds left = Remaining();
            if (left.count() <= 0) throw EKorvaneTransferInterrupted(std::string(kOutOfTime));
            // Each read waits at most the stall bound or the remaining budget, whichever is
            // smaller; nullopt means nothing came within that time.
            std::optional<std::size_t> got = response.body->Read(block, std::min(kKorvaneDownloadStall, left));
            if (!got) {
                response.body.reset();  // ends the stalled transfer
                throw EKorvaneTransferInterrupted("Przerwa w odbieraniu pliku. Sprawdz polaczenie i ponow probe.");
            }
            // A read of zero bytes marks the end of the body.
            if (*got == 0) break;
            // Checked for every block, so a missing or wrong declared length still cannot push the
            // sink past maxBytes; the offending block is not written.
            if (sink.Size() + *got > maxBytes) throw SetupError("Rozmiar pobranego pliku przekracza limit.");
            sink.Write(std::span<const std::uint8_t>(block.data(), *got));
        }
        // For a continued download, Size counts the kept bytes plus the new ones, so this compares
        // the whole file.
        if (expectedSize != 0 && sink.Size() != expectedSize) {
            throw SetupError("Polaczenie zamknieto przed pobraniem calego pliku.");
        }
    }

private:
    HttpResponse Send(const std::string& url, std::optional<std::uint64_t> rangeFrom, const std::string& ifRange) {
        HttpRequest request;
        request.url = url;
        request.method = "GET";
        request.proxy = true;
        request.rangeFrom = rangeFrom;
        request.ifRange = ifRange;
        // The wait for the response header is bounded the same way as each body read.
        return network_.transport.Send(request, std::min(kKorvaneDownloadStall, Remaining()));
    }

    // The answer this attempt reads from, with the sink either continued
    // (a matching 206) or emptied for a whole file. Anything but a matching
    // 206 or a 200 to a continued request (another range, 416, a 206 to a
    // fresh one) starts again from zero at once.
    HttpResponse Request(const std::string& url, KorvaneDownloadSink& sink, std::uint64_t maxBytes,
                         std::uint64_t expectedSize) {
        // A sink that cannot resume is always emptied first, so bytes from an earlier try never
        // mix with the new answer.
        if (!sink.Resumable()) {
            sink.Reset();
            return Send(url, std::nullopt, {});
        }
        // An offset of 0 means nothing is kept, so a ranged request would gain nothing and the
        // fresh request below is used.
        if (std::optional<KorvaneResumePoint> point = sink.ResumePoint(url); point && point->offset > 0) {
            HttpResponse response = Send(url, point->offset, point->validator);
            const int status = response.head.status;
            if (status == 206 && ContinuesAt(response.head, point->offset, maxBytes, expectedSize)) return response;
            // The server ignored the Range, or the If-Range validator no longer matched, and it
            // sent the whole file; Fresh empties the sink for it.
            if (status == 200) return Fresh(url, sink, std::move(response));
            // Statuses such as 503 go back unchanged. Run refuses them and records the status, and
            // the kept bytes stay untouched for the next try.
            if (status != 206 && status != 416) return response;  // kept for the retry
            // A non-matching 206 or a 416 is dropped, and the file is asked for again from byte 0.
            response.body.reset();
        }
        HttpResponse response = Send(url, 0, {});
        if (response.head.status == 206) {
            // Thrown before AttemptFacts gets a status and not of a retryable error type, so the
            // download ends at once.
            throw SetupError("Pobieranie niedostepne: HTTP 206. Plik: " + KorvaneUrlPath(url))
                .With("KorvaneHttpStatus", 206);
        }
        return Fresh(url, sink, std::move(response));
    }

    // Only a 200 empties the sink and records the new validator; other statuses pass through
    // unchanged for Run to refuse.
    static HttpResponse Fresh(const std::string& url, KorvaneDownloadSink& sink, HttpResponse response) {
        if (response.head.status == 200) {
            sink.Reset();
            sink.Begin(url, UsableValidator(response.head));
        }
        return response;
    }

    KorvaneNetwork& network_;
    std::chrono::steady_clock::time_point started_;
};

// Size-limit and short-file errors match neither branch, so they end the download without a retry.
bool IsRetryable(const SetupError& error, const AttemptFacts& facts) {
    if (facts.status) return IsRetryableStatus(*facts.status);
    return dynamic_cast<const EKorvaneHttpRequest*>(&error) != nullptr ||
           dynamic_cast<const EKorvaneTransferInterrupted*>(&error) != nullptr;
}

}  // namespace

std::optional<KorvaneContentRange> ParseKorvaneContentRange(std::string_view text) {
    constexpr std::string_view kUnit = "bytes ";
    if (!text.starts_with(kUnit)) return std::nullopt;
    text.remove_prefix(kUnit.size());
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    bool ok = false;
    KorvaneContentRange range;
    range.first = ParseDecimal(text.substr(0, dash), ok);
    if (!ok) return std::nullopt;
    range.last = ParseDecimal(text.substr(dash + 1, slash - dash - 1), ok);
    if (!ok) return std::nullopt;
    range.total = ParseDecimal(text.substr(slash + 1), ok);
    if (!ok || range.first > range.last || range.last >= range.total) return std::nullopt;
    return range;
}

void ReceiveKorvaneDownload(KorvaneNetwork& network, const std::string& url, KorvaneDownloadSink& sink,
                            std::uint64_t maxBytes, std::uint64_t expectedSize) {
    Attempt attempt(network, network.clock.Ticks());
    for (int number = 1;; ++number) {
        AttemptFacts facts;
        try {
            attempt.Run(url, sink, maxBytes, expectedSize, facts);
            return;
        } catch (const SetupError& error) {
            // Runs on every failure, retryable or not, so a resumable sink holds its bytes for the
            // next try or a later run.
            sink.Keep();
            if (!IsRetryable(error, facts)) throw;
            if (facts.retryAfter && *facts.retryAfter > kLongestPause) {
                // Rounded up to whole seconds for the message: Retry-After of 30.5 s reports 31 s.
                const auto wait = std::chrono::ceil<seconds>(*facts.retryAfter).count();
                SetupError busy("Serwer centralny jest zajety. Ponow pobieranie nie wczesniej niz za " +
                                std::to_string(wait) + " s. Zachowano dotychczasowe dane.");
                if (facts.status) busy.With("KorvaneHttpStatus", *facts.status);
                throw busy;
            }
            // The pause is at least the attempt number in seconds (1 s, then 2 s), raised to
            // Retry-After, plus jitter. Example: a 429 with Retry-After 5 on the first try waits 5
            // s plus jitter.
            const milliseconds pause =
                std::max<milliseconds>(seconds(number), facts.retryAfter.value_or(milliseconds(0))) +
                network.jitter();
            const milliseconds left = attempt.Remaining();
            // Rethrows the last error, with no pause, when the tries are used up, the budget is
            // gone, or the pause would not fit in what remains.
            if (number >= kKorvaneDownloadAttempts || left.count() <= 0 || pause >= left) throw;
            network.clock.Pause(pause);
        }
    }
}

}  // namespace korvane
