#pragma once
// The one libcurl exchange of the code base: one request, redirects never
// followed, explicit time-outs, the answer handed over as it arrives. The HTTP
// worker streams it to its output; the native clients collect it under a
// bound. TLS either verifies against the configured authorities or is decided
// by a caller's certificate check inside the handshake.
#include "net/uCentralConfig.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::net {

inline constexpr std::size_t kMaxHeaderValueBytes = 32768;
inline constexpr std::size_t kMaxHeaderFields = 200;

// The final head of an answer (interim 1xx blocks skipped).
struct HttpHead {
    long status = 0;
    // Every field in arrival order, value trimmed, bytes as received.
    std::vector<std::pair<std::string, std::string>> fields;

    // The first field of that name (letter case ignored).
    std::optional<std::string> Field(std::string_view name) const;
};

// The server certificate (DER) as the handshake presents it, and whether the
// configured authorities verified its chain. True accepts it.
using ServerCertificateCheck = std::function<bool(const std::vector<std::uint8_t>& der, bool chainVerified)>;

struct HttpExchange {
    std::string url;
    std::string method = "GET";         // "GET" or "POST"
    std::vector<std::string> headers;   // "Name: value"
    std::string_view body;              // sent with POST
    // A POST body made while it is sent, instead of `body`: fills `out` and
    // returns the count (0 only at the end); `bodySize` bytes in all. A
    // throw ends the exchange as failed.
    std::function<std::size_t(char* out, std::size_t room)> bodySource;
    std::uint64_t bodySize = 0;
    std::string userAgent = "KorvaneSETUP/0.9.4";
    bool pathAsIs = false;              // send the path exactly as written
    bool useProxy = false;              // else no proxy, whatever the environment says
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds totalTimeout{0};  // 0: none
    std::chrono::seconds stallTimeout{0};       // no byte moving; 0: none
    // Set: the TLS verification of the library is off and this check alone
    // decides on the server certificate, before any request byte is sent.
    ServerCertificateCheck certificateCheck;
    // Polled while the exchange runs; true cancels it.
    std::function<bool()> cancelled;
};

// Receives the answer. Returning false stops the exchange.
class HttpExchangeSink {
public:
    virtual ~HttpExchangeSink() = default;
    virtual bool Head(const HttpHead& head) = 0;
    virtual bool Body(std::string_view chunk) = 0;
};

enum class HttpExchangeEnd {
    Complete,        // the whole answer went to the sink
    Stopped,         // the sink stopped it
    CertificateRefused,  // the certificate check refused the server
    HeaderTooLarge,  // a field value over kMaxHeaderValueBytes or too many fields
    Cancelled,       // `cancelled` said so
    Failed,          // transport failure: curlCode tells
};

struct HttpExchangeOutcome {
    HttpExchangeEnd end = HttpExchangeEnd::Failed;
    int curlCode = 0;  // the CURLcode of the transfer
    bool headDelivered = false;
};

HttpExchangeOutcome PerformHttpExchange(const HttpExchange& exchange, const NetConfig& config,
                                        HttpExchangeSink& sink);

// The answer collected in memory under a bound, so that a hostile server
// cannot exhaust memory.
struct HttpFetched {
    HttpExchangeOutcome outcome;
    HttpHead head;
    std::string body;
    // More than the bound arrived (the body holds a leading part); the caller
    // decides what that means.
    bool tooLarge = false;
};

inline constexpr std::size_t kDefaultAnswerCharacters = 65536;

struct HttpBodyLimit {
    std::uint64_t bytes = 3 * kDefaultAnswerCharacters;  // a UTF-16 unit takes at most 3 UTF-8 bytes
    std::size_t characters = kDefaultAnswerCharacters;   // UTF-16 units; 0: bytes only
};

HttpFetched FetchHttp(const HttpExchange& exchange, const NetConfig& config, const HttpBodyLimit& limit = {});

}  // namespace korvane::net
