#pragma once
// The engine's HTTP transport: one request out, the answer's header and a
// body stream back. The installer executable carries every request of the
// engine (KorvaneNativeTransport.h); tests plug a transport of their own.
#include "common/Errors.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace korvane {

struct HttpRequest {
    std::string url;       // absolute
    std::string method = "GET";
    std::string pin;       // SHA-256 of the expected server certificate, empty: none
    bool proxy = false;    // the system proxy (public downloads only)
    std::string body;      // raw bytes, at most kKorvaneMaxRequestBody
    // A resumable download: the first byte wanted (0: the whole file, but
    // with the answer's validators) and the validator of the kept bytes.
    std::optional<std::uint64_t> rangeFrom;
    std::string ifRange;
};

inline constexpr std::size_t kKorvaneMaxRequestBody = 65536;
// The default time-out of an engine HTTP client.
inline constexpr std::chrono::milliseconds kKorvaneHttpDefaultTimeout = std::chrono::minutes(10);

struct HttpResponseHead {
    int status = 0;
    std::string contentType;
    std::string retryAfter;   // the Retry-After header, empty when none
    std::string certificate;  // X-Korvane-Peer-Certificate: Base64 DER of a pinned server
    std::int64_t length = -1; // Content-Length, -1 when unknown
    // Answers to a resumable request only; empty when the server sent none.
    std::string contentRange;
    std::string etag;
    std::string lastModified;
};

// The body of one answer. Destroying it ends the transfer at once.
class HttpBodyStream {
public:
    virtual ~HttpBodyStream() = default;
    // Reads up to out.size() bytes: the count, 0 at the end of the body, or
    // nothing when no byte arrived within timeout (the caller then drops the
    // stream). Throws SetupError when the transfer broke off.
    virtual std::optional<std::size_t> Read(std::span<std::uint8_t> out, std::chrono::milliseconds timeout) = 0;
};

struct HttpResponse {
    HttpResponseHead head;
    std::unique_ptr<HttpBodyStream> body;
};

class KorvaneTransport {
public:
    virtual ~KorvaneTransport() = default;
    // Sends the request and returns as soon as the answer's header is there.
    // A header that does not come within timeout cancels the request
    // (EKorvaneTransferInterrupted); every other failure is
    // EKorvaneHttpRequest.
    virtual HttpResponse Send(const HttpRequest& request, std::chrono::milliseconds timeout) = 0;
};

// The request could not be carried out: the message is
// "Nie udalo sie polaczyc przez KorvaneSETUP.exe. " + the inner cause.
class EKorvaneHttpRequest : public SetupErrorKind<EKorvaneHttpRequest> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "EKorvaneHttpRequest"; }
};

// A time-out, a cancellation or a transfer that ended before its end.
class EKorvaneTransferInterrupted : public SetupErrorKind<EKorvaneTransferInterrupted> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "EKorvaneTransferInterrupted"; }
};

inline constexpr std::string_view kKorvaneHttpRequestPrefix = "Nie udalo sie polaczyc przez KorvaneSETUP.exe. ";

// Reads a whole body of at most maxBytes within timeout (the answers of the
// installer API and similar small replies). Nothing when the body is longer;
// a stall past the time-out is EKorvaneTransferInterrupted.
std::optional<std::string> ReadKorvaneBody(HttpBodyStream& body, std::size_t maxBytes,
                                          std::chrono::milliseconds timeout, platform::Clock& clock);

}  // namespace korvane
