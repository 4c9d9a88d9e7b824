/*
 * Runs one bounded tunnel probe. It reads the WireGuard address from the profile and checks that
 * the peer is routed from that address. It then asks the health endpoint over plain HTTP with a
 * fresh nonce and checks the JSON answer against that nonce. HealthSink takes the exchange's head
 * and body and records the first failure of its own checks. AskHealth turns that failure, or the
 * transport outcome, into a ProbeFailure, and ProbeTunnel joins the steps and writes the error as
 * "kind: message". Elapsed time is measured from the start of ProbeTunnel on the options' clock,
 * or on the system clock when none is given.
 */
#include "net/uSrvTunnel.h"

#include "platform/Random.h"
#include "common/Json.h"
#include "common/Utf.h"
#include "net/uHttpExchange.h"
#include "net/uProfileIni.h"
#include "net/uSetupHttpErrors.h"
#include "platform/Process.h"
#include "platform/Routes.h"

#include <chrono>
#include <stdexcept>

namespace korvane::net {

namespace {

using Ticks = std::chrono::steady_clock::time_point;

constexpr std::string_view kHealthService = "korvane-wg-health-v1";
constexpr std::string_view kNoLocalRoute = "Brak trasy przez przypisany lokalny WireGuard. Nie użyto tunelu routera.";
constexpr std::string_view kWholeAttemptTimeout = "Timeout całej próby (12 s)";
constexpr std::string_view kAnswerTooLarge = "Odpowiedź przekracza 2048 bajtów";
constexpr std::string_view kInvalidAnswer = "Nieprawidłowa odpowiedź endpointu lub identyfikator próby";
// Each connection step and each stall bound is 3 s. The whole attempt, measured from the start of
// ProbeTunnel, is bounded at 12 s.
constexpr std::chrono::milliseconds kStepTimeout{3000};
constexpr std::chrono::milliseconds kWholeAttempt{12000};

// A failure of the probe's own checks ("Exception") or of a system call
// ("EOSError"), written as "kind: message".
struct ProbeFailure {
    std::string kind;
    std::string message;
};

ProbeFailure OwnCheck(std::string_view message) {
    return {"Exception", std::string(message)};
}

// Collects the body in reads, checking the whole-attempt bound before each
// and the size bound on each.
class HealthSink final : public HttpExchangeSink {
public:
    // The clock is held by reference, so it must outlive the sink. The start is the probe's start,
    // so time spent before the request counts toward the 12 s.
    HealthSink(platform::Clock& clock, Ticks start) : clock_(clock), start_(start) {}

    // Redirects are never followed: anything but 200 ends the attempt.
    bool Head(const HttpHead& head) override {
        if (head.status == 200) return true;
        return Fail("HTTP " + std::to_string(head.status) + " (przekierowania są zabronione)");
    }

    bool Body(std::string_view chunk) override {
        if (clock_.Ticks() - start_ > kWholeAttempt) return Fail(kWholeAttemptTimeout);
        // The chunk is compared with the room left rather than adding the two sizes. body_ never
        // grows past the limit, so the subtraction stays non-negative. Example: with 2000 bytes
        // held, a 100-byte chunk exceeds the 48 left and fails.
        if (chunk.size() > kHealthAnswerLimit - body_.size()) return Fail(kAnswerTooLarge);
        body_.append(chunk);
        return true;
    }

    const std::string& BodyText() const { return body_; }
    const std::string& Failure() const { return failure_; }

private:
    bool Fail(std::string_view message) {
        // Only the first failure is kept, so a later one cannot replace the cause that stopped the
        // exchange.
        if (failure_.empty()) failure_ = message;
        return false;
    }

    platform::Clock& clock_;
    Ticks start_;
    std::string body_;
    std::string failure_;
};

// Nothing when the answer is valid; the failure otherwise.
std::optional<ProbeFailure> AskHealth(const TunnelProbeOptions& options, const std::string& nonce,
                                      platform::Clock& clock, Ticks start, std::string& body) {
    HttpExchange exchange;
    exchange.url = "http://" + options.peer + ":" + std::to_string(options.port) + "/tunnel/health?nonce=" + nonce;
    exchange.userAgent = "KORVANE-SRV-Tunnel/1";
    exchange.headers = {"Cache-Control: no-cache"};
    exchange.connectTimeout = kStepTimeout;
    // Sending and receiving each give up after 3 s without a byte moving, so
    // a silent endpoint ends the attempt then, not at the outer bound.
    exchange.stallTimeout = std::chrono::duration_cast<std::chrono::seconds>(kStepTimeout);
    // Connection steps, then at most the whole attempt of reading.
    exchange.totalTimeout = kStepTimeout + kWholeAttempt;

    HealthSink sink(clock, start);
    HttpExchangeOutcome outcome = PerformHttpExchange(exchange, NetConfig{}, sink);
    // The sink's own failure takes precedence over the transport outcome of the exchange it ended.
    if (!sink.Failure().empty()) return OwnCheck(sink.Failure());
    if (outcome.end == HttpExchangeEnd::HeaderTooLarge) return OwnCheck(kAnswerTooLarge);
    if (outcome.end != HttpExchangeEnd::Complete) {
        // An incomplete exchange that finished past the 12 s bound is reported as the
        // whole-attempt timeout instead of the library's text.
        if (clock.Ticks() - start > kWholeAttempt) return OwnCheck(kWholeAttemptTimeout);
        return ProbeFailure{"EOSError", TransportFailureMessage(outcome.curlCode)};
    }
    body = sink.BodyText();
    return std::nullopt;
}

std::uint32_t ElapsedMs(platform::Clock& clock, Ticks start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Ticks() - start).count();
    return static_cast<std::uint32_t>(ms);
}

std::filesystem::path DefaultIniPath() {
    return platform::SelfExecutable().parent_path() / "KorvaneSRV.ini";
}

}  // namespace

bool RouteUsesLocalAddress(std::string_view peer, std::string_view expected) {
    try {
        // Any exception from the route lookup counts as a mismatch, so the caller sees false
        // rather than an exception.
        auto local = platform::RouteSourceAddress(peer, kTunnelPort);
        return local && *local == expected;
    } catch (...) {
        return false;
    }
}

bool IsValidHealthAnswer(std::string_view body, std::string_view nonce) {
    // Lengths are counted in UTF-16 units. A nonce of any length other than 32 is refused before
    // parsing.
    if (Utf16Length(body) > kHealthAnswerLimit || Utf16Length(nonce) != 32) return false;
    // Outside input: a member named twice is refused, never "the last wins".
    auto answer = TryParseJsonUnique(body);
    if (!answer || !answer->is_object()) return false;
    auto member = [&](const char* name) -> const Json* {
        auto it = answer->find(name);
        return it == answer->end() ? nullptr : &*it;
    };
    const Json* ok = member("ok");
    const Json* service = member("service");
    const Json* echoed = member("nonce");
    // Each member must be present with the exact type: ok must be the boolean true, service must
    // be the exact string, and the echoed nonce must equal the one sent. An answer carrying
    // another attempt's nonce therefore fails.
    return ok != nullptr && ok->is_boolean() && ok->get<bool>() && service != nullptr && service->is_string() &&
           service->get<std::string>() == kHealthService && echoed != nullptr && echoed->is_string() &&
           echoed->get<std::string>() == nonce;
}

std::string NewTunnelNonce() {
    return NewGuid().Hex32();
}

bool ProbeTunnel(std::uint32_t& elapsedMs, std::string& error) {
    return ProbeTunnel(elapsedMs, error, {});
}

bool ProbeTunnel(std::uint32_t& elapsedMs, std::string& error, const TunnelProbeOptions& options) {
    platform::Clock& clock = options.clock ? *options.clock : platform::SystemClock();
    const Ticks start = clock.Ticks();
    error.clear();
    bool confirmed = false;
    try {
        std::filesystem::path ini = options.iniPath.empty() ? DefaultIniPath() : options.iniPath;
        std::string wgAddress = ReadIniValue(ini, "installation", "wg_address").value_or("");
        std::optional<ProbeFailure> failure;
        // An empty or missing wg_address skips the route check. Otherwise a peer routed from
        // another local address fails before any request is made.
        if (!wgAddress.empty() && !RouteUsesLocalAddress(options.peer, wgAddress)) failure = OwnCheck(kNoLocalRoute);

        std::string body;
        if (!failure) {
            const std::string nonce = NewTunnelNonce();
            failure = AskHealth(options, nonce, clock, start, body);
            if (!failure) {
                // When wg_address is set, the route is checked again after the answer, so a route
                // that changed during the exchange does not confirm the tunnel.
                confirmed = IsValidHealthAnswer(body, nonce) &&
                            (wgAddress.empty() || RouteUsesLocalAddress(options.peer, wgAddress));
                // A complete exchange whose answer or route fails gets this message with no kind
                // prefix.
                if (!confirmed) error = kInvalidAnswer;
            }
        }
        if (failure) error = failure->kind + ": " + failure->message;
    } catch (const std::exception& unexpected) {
        confirmed = false;
        error = "Exception: " + std::string(unexpected.what());
    }
    // The elapsed time is set on every path that reaches here, failures included.
    elapsedMs = ElapsedMs(clock, start);
    return confirmed;
}

}  // namespace korvane::net
