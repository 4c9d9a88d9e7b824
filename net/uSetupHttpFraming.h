#pragma once
// The wire format of the HTTP worker: one JSON request line on standard
// input; on standard output one header line (or an error line) in the ASCII
// JSON form, then the raw body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::net {

class HttpWorkerIo;

inline constexpr std::size_t kMaxRequestLineBytes = 131072;

// The request as the line gives it; policy decides what it may do.
struct HttpRequest {
    std::string url;
    std::string method;
    std::string pin;   // empty: none
    std::string body;  // Base64, empty: none
    bool proxy = false;
    // A download that continues: the first byte wanted (0: from the start)
    // and the validator the kept bytes came with. Present only for
    // resumable downloads, which also get the answer's validators back.
    std::optional<std::uint64_t> rangeFrom;
    std::string ifRange;
};

// The longest validator (ETag or HTTP date) a resumable request may carry.
inline constexpr std::size_t kMaxValidatorBytes = 256;

// Reads up to and including the line feed, one byte at a time so that
// nothing after the line is consumed; returns the line without it. Throws
// SetupError "Incomplete request", "Request too large" or a read failure.
std::string ReadRequestLine(HttpWorkerIo& io);

// Nothing ("Invalid request") unless the line is a UTF-8 JSON object with
// text members url and method; pin and body, when present and not null, are
// text, and proxy a Boolean. A member named twice is refused. range_from,
// when present, is a non-negative integer; if_range is printable ASCII of
// at most kMaxValidatorBytes and needs range_from.
std::optional<HttpRequest> ParseRequestLine(std::string_view line);

struct ResponseHead {
    long status = 0;
    std::string contentType;
    std::string retryAfter;
    std::int64_t length = -1;  // -1: no Content-Length
    std::string certificate;   // Base64 DER of a pinned server, else empty
    // Only for a resumable request: written after the members above, so
    // every other header line stays as it was.
    bool resumable = false;
    std::string contentRange;
    std::string etag;
    std::string lastModified;
};

// Both lines end with a line feed.
std::string ResponseHeaderLine(const ResponseHead& head);
std::string ErrorLine(std::string_view message);

}  // namespace korvane::net
