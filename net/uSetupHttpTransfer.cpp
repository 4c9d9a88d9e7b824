/*
 * Carries out one allowed request and streams the answer to the worker's output. Transfer builds
 * the exchange from the AllowedRequest and passes itself to PerformHttpExchange as the sink. The
 * sink receives Head once and then Body for each chunk: Head writes the header line and Body the
 * raw bytes, both through WriteAll. On pinned rows the handshake calls CheckPin, and Head later
 * copies the accepted certificate into the header line. A callback's failure is kept in failure_,
 * and Run turns the exchange's end into a TransferResult saying whether a header line already went
 * out.
 */
#include "net/uSetupHttpTransfer.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "net/uSetupHttpErrors.h"
#include "net/uSetupHttpFraming.h"
#include "net/uHttpExchange.h"
#include "net/uSetupHttpIo.h"
#include "net/uSetupHttpPin.h"
#include "platform/Clock.h"

#include <ctime>
#include <limits>
#include <optional>

namespace korvane::net {

namespace {

// Header bytes outside ASCII are taken as ISO 8859-1, as the Windows stack
// hands them over.
std::string Latin1ToUtf8(std::string_view bytes) {
    std::string text;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            // Each byte from 0x80 to 0xFF becomes two UTF-8 bytes: 0xE9 gives 0xC3 (0xC0 | 3) and
            // 0xA9 (0x80 | 0x29).
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

// Nothing for anything but decimal digits fitting a signed 64-bit value.
std::optional<std::int64_t> ParseContentLength(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tests value * 10 + digit <= INT64_MAX before computing it, so an overflowing value such
        // as 9999999999999999999 returns nothing instead of wrapping.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The pin state of one request.
struct PinState {
    std::string pin;          // expected hash
    std::string certificate;  // Base64 DER once accepted
    std::string failure;      // why the handshake was refused
};

class Transfer final : public HttpExchangeSink {
public:
    // The request is held by reference and must outlive the Transfer; only the pin is copied.
    Transfer(const AllowedRequest& request, HttpWorkerIo& io) : request_(request), io_(io) {
        pin_.pin = request.pin;
    }

    TransferResult Run(const NetConfig& config, const HttpTimeouts& timeouts) {
        HttpExchange exchange;
        exchange.url = request_.url.Rebuilt();
        exchange.method = request_.method;
        // The request line carries exactly the path that was checked.
        exchange.pathAsIs = true;
        // Only the central rows may go through the environment's proxy.
        exchange.useProxy = request_.useProxy;
        exchange.connectTimeout = timeouts.connect;
        exchange.stallTimeout = timeouts.stall;
        exchange.headers.push_back("Accept: application/json");
        if (request_.method == "GET" && request_.centralHost) {
            exchange.headers.push_back("Cache-Control: no-cache");
            exchange.headers.push_back("Pragma: no-cache");
        }
        // A rangeFrom of 0 sends no Range header, but Head still marks the answer resumable, so a
        // fresh download gets its validators back.
        if (request_.rangeFrom && *request_.rangeFrom > 0) {
            exchange.headers.push_back("Range: bytes=" + std::to_string(*request_.rangeFrom) + "-");
            if (!request_.ifRange.empty()) exchange.headers.push_back("If-Range: " + request_.ifRange);
        }
        if (request_.method == "POST") {
            exchange.headers.push_back("Content-Type: application/json; charset=utf-8");
            exchange.body = std::string_view(reinterpret_cast<const char*>(request_.body.data()), request_.body.size());
        }
        // The handshake's chain-verified flag is ignored here; only CheckPin's hash and validity
        // checks decide.
        if (IsPinnedRow(request_.row)) {
            // The pin is the trust: no authority or name check; the server
            // certificate decides before any request byte is sent.
            exchange.certificateCheck = [this](const std::vector<std::uint8_t>& der, bool) { return CheckPin(der); };
        }

        HttpExchangeOutcome outcome = PerformHttpExchange(exchange, config, *this);
        switch (outcome.end) {
        case HttpExchangeEnd::Complete:
            break;
        case HttpExchangeEnd::CertificateRefused:
            // An empty pin_.failure means CheckPin recorded no verdict, so the refusal is reported
            // as a missing certificate.
            return Result(pin_.failure.empty() ? std::string(kMissingCertificate) : pin_.failure);
        case HttpExchangeEnd::HeaderTooLarge:
            return Result(std::string(kHeaderTooLarge));
        case HttpExchangeEnd::Stopped:
        case HttpExchangeEnd::Cancelled:
        case HttpExchangeEnd::Failed:
            // A failure recorded by a callback (size, pin or write) takes precedence over the
            // transport's own message.
            return Result(failure_.empty() ? TransportFailureMessage(outcome.curlCode) : failure_);
        }
        // A declared length must arrive in full: with Content-Length 100 and 60 bytes received,
        // the result is an incomplete response even though the header line is already out.
        if (head_.length >= 0 && received_ != static_cast<std::uint64_t>(head_.length))
            return Result(std::string(kIncompleteResponse));
        return Result({});
    }

    bool Head(const HttpHead& head) override {
        head_.status = head.status;
        head_.contentType = Latin1ToUtf8(head.Field("Content-Type").value_or(""));
        head_.retryAfter = Latin1ToUtf8(head.Field("Retry-After").value_or(""));
        head_.length = -1;
        if (auto declared = head.Field("Content-Length")) {
            auto length = ParseContentLength(*declared);
            // A length that is not plain digits, or that exceeds the request's answer limit, stops
            // the exchange before any header line is written.
            if (!length || static_cast<std::uint64_t>(*length) > request_.answerLimit)
                return Fail(kResponseSizeRefused);
            head_.length = *length;
        }
        if (IsPinnedRow(request_.row)) {
            // A pinned request must reach Head only after an accepted certificate; otherwise it
            // fails here, still before any output.
            if (pin_.certificate.empty()) return Fail(kMissingCertificate);
            head_.certificate = pin_.certificate;
        }
        if (request_.rangeFrom) {
            head_.resumable = true;
            head_.contentRange = Latin1ToUtf8(head.Field("Content-Range").value_or(""));
            head_.etag = Latin1ToUtf8(head.Field("ETag").value_or(""));
            head_.lastModified = Latin1ToUtf8(head.Field("Last-Modified").value_or(""));
        }
        // From here on the reader has (part of) a header line: no error line.
        headWritten_ = true;
        return Write(ResponseHeaderLine(head_));
    }

    bool Body(std::string_view chunk) override {
        // received_ never exceeds answerLimit, so the subtraction cannot wrap: with a limit of
        // 4096 and 4000 received, a 200-byte chunk is refused and none of it is written.
        if (chunk.size() > request_.answerLimit - received_) return Fail(kResponseSizeRefused);
        if (!Write(chunk)) return false;
        received_ += chunk.size();
        return true;
    }

private:
    // headerWritten tells the caller whether an error line may still be sent.
    TransferResult Result(std::string failure) const { return {headWritten_, std::move(failure)}; }

    // Records the first failure; false so that callbacks can return it.
    bool Fail(std::string_view message) {
        // Only the first message is kept, so a write error after a size refusal does not replace
        // it.
        if (failure_.empty()) failure_ = message;
        return false;
    }

    bool CheckPin(const std::vector<std::uint8_t>& der) {
        switch (CheckPinnedCertificate(der, pin_.pin, platform::UnixTime(platform::SystemClock()))) {
        case PinVerdict::Accepted:
            pin_.certificate = Base64Encode(std::span<const std::uint8_t>(der));
            return true;
        case PinVerdict::InvalidCertificate:
            pin_.failure = kInvalidCertificate;
            break;
        case PinVerdict::Mismatch:
            pin_.failure = kCertificateMismatch;
            break;
        }
        // A refused certificate clears one accepted earlier, so Head then reports it missing.
        pin_.certificate.clear();
        return false;
    }

    bool Write(std::string_view data) {
        try {
            WriteAll(io_, data);
            return true;
        } catch (const SetupError& error) {
            // The write error becomes the recorded failure, and returning false stops the
            // exchange.
            return Fail(error.what());
        }
    }

    const AllowedRequest& request_;
    HttpWorkerIo& io_;
    PinState pin_;
    ResponseHead head_;
    // Set just before the header line is written, so it is true even when that write fails
    // partway.
    bool headWritten_ = false;
    std::uint64_t received_ = 0;
    std::string failure_;
};

}  // namespace

TransferResult RelayHttpRequest(const AllowedRequest& request, const NetConfig& config,
                                const HttpTimeouts& timeouts, HttpWorkerIo& io) {
    Transfer transfer(request, io);
    return transfer.Run(config, timeouts);
}

}  // namespace korvane::net
