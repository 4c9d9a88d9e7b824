/*
 * Decides whether a worker request may leave the machine by matching its split URL, method and pin
 * against a fixed table of rows. CheckHttpRequest works in order: it splits the URL and refuses
 * rewritable paths, finds the first matching row, checks the pin's letters, then decodes and
 * bounds the body. Last, it fills an AllowedRequest with the row, pin, proxy permission, answer
 * limit and any range. Each refusal carries one of a few fixed messages.
 */
#include "net/uSetupHttpPolicy.h"

#include "common/Regex.h"
#include "common/Utf.h"
#include "net/uCentralConfig.h"
#include "net/uSetupHttpErrors.h"

#include <algorithm>
#include <optional>

namespace korvane::net {

namespace {

constexpr std::string_view kIdentityPath = "/api/v1/installer/identity";
constexpr std::string_view kSalStatusPath = "/api/v1/sal/install/status";
// The station installer's status question carries nothing but this body.
constexpr std::string_view kSalStatusBody = "{}";
constexpr std::size_t kPinLength = 64;

// What one row of the table asks of a request.
struct Row {
    HttpRow row;
    std::string_view scheme;
    enum class Host { Any, Central, Exact } host;
    std::string_view exactHost;     // for Host::Exact
    int port;                       // 0: any
    std::string_view method;
    enum class Path { Exact, Prefix, Relay } pathRule;
    std::string_view path;
    enum class Pin { Required, None, Any } pin;
    bool queryAllowed;
};

// Rows are tried top to bottom and the first match decides; a request matching no row is refused,
// so a new destination needs a row here.
constexpr Row kRows[] = {
    {HttpRow::PinnedSchoolIdentity, "https", Row::Host::Any, {}, 0, "GET", Row::Path::Exact, kIdentityPath,
     Row::Pin::Required, false},
    {HttpRow::PinnedSalInstallStatus, "https", Row::Host::Any, {}, 0, "POST", Row::Path::Exact, kSalStatusPath,
     Row::Pin::Required, false},
    {HttpRow::RelayIdentity, "https", Row::Host::Central, {}, 443, "GET", Row::Path::Relay, {}, Row::Pin::None,
     false},
    {HttpRow::LocalSchoolHealth, "http", Row::Host::Exact, "127.0.0.1", 0, "GET", Row::Path::Exact,
     "/api/v1/health", Row::Pin::Any, true},
    {HttpRow::TunnelHealth, "http", Row::Host::Exact, "10.50.0.1", 8788, "GET", Row::Path::Exact,
     "/tunnel/health", Row::Pin::Any, true},
    {HttpRow::CentralDownloads, "https", Row::Host::Central, {}, 443, "GET", Row::Path::Prefix, "/downloads/",
     Row::Pin::None, true},
    {HttpRow::CentralInstallerApi, "https", Row::Host::Central, {}, 443, "POST", Row::Path::Exact,
     "/installer_api.php", Row::Pin::None, true},
};

bool IsRelayIdentityPath(std::string_view path) {
    // The prefix first: every other central request (each download) then
    // decides without compiling the pattern in its short-lived process.
    static constexpr std::string_view kPrefix = "/native/";
    if (!path.starts_with(kPrefix)) return false;
    // The server id must start with 1-9: "/native/12/api/v1/installer/identity" passes,
    // "/native/012/..." and "/native/0/..." do not.
    static const Regex relay("^/native/[1-9][0-9]*/api/v1/installer/identity$");
    return relay.Matches(path);
}

// Every field of the row must agree, checked in this order: scheme and method, host, port, path,
// pin, query; the first mismatch returns false.
bool Matches(const Row& row, const HttpUrl& url, std::string_view method, std::string_view pin) {
    if (url.scheme != row.scheme || method != row.method) return false;
    switch (row.host) {
    case Row::Host::Any: break;
    case Row::Host::Central:
        if (!IsCentralHost(url.host)) return false;
        break;
    case Row::Host::Exact:
        if (url.host != row.exactHost) return false;
        break;
    }
    if (row.port != 0 && url.port != row.port) return false;
    switch (row.pathRule) {
    case Row::Path::Exact:
        if (url.path != row.path) return false;
        break;
    case Row::Path::Prefix:
        if (!url.path.starts_with(row.path)) return false;
        break;
    case Row::Path::Relay:
        if (!IsRelayIdentityPath(url.path)) return false;
        break;
    }
    switch (row.pin) {
    case Row::Pin::Required:
        // Only the length is checked here (64 UTF-16 units); the hex letters are checked after the
        // row is chosen, which gives a message of their own.
        if (Utf16Length(pin) != kPinLength) return false;
        break;
    case Row::Pin::None:
        if (!pin.empty()) return false;
        break;
    case Row::Pin::Any: break;
    }
    // A row without queryAllowed matches only a URL with no "?" at all; "?" followed by nothing
    // still counts as a query.
    return row.queryAllowed || !url.query;
}

// A path that the HTTP stack or the server could still rewrite after the
// check: a "." or ".." segment, an encoded dot, slash or backslash, or a
// backslash. "/downloads/../installer_api.php" must not pass as a download.
bool CouldBeRewritten(std::string_view path) {
    // The backslash test runs on the raw path, the encoded-character test on a lower-cased copy,
    // so "%2E" is caught like "%2e".
    if (path.find('\\') != std::string_view::npos) return true;
    std::string lower = AsciiLower(path);
    for (std::string_view encoded : {"%2e", "%2f", "%5c"})
        if (lower.find(encoded) != std::string::npos) return true;
    std::size_t start = 0;
    // Visits every slash-separated segment, including the empty ones before the first slash and
    // after a trailing one: "/downloads/.." yields "", "downloads" and "..", and is refused.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

bool IsLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint64_t AnswerLimit(HttpRow row, const AllowedRequest& request) {
    // The identity rows are also GETs to any host, possibly a central one:
    // the smaller limit holds.
    if (row == HttpRow::PinnedSchoolIdentity || row == HttpRow::RelayIdentity) return kAnswerLimitIdentity;
    // Other GETs to a central host (the downloads) get 5 GiB; everything else, every POST
    // included, gets 64 KiB.
    if (request.method == "GET" && request.centralHost) return kAnswerLimitCentralGet;
    return kAnswerLimitDefault;
}

bool IsCentralRow(HttpRow row) {
    return row == HttpRow::RelayIdentity || row == HttpRow::CentralDownloads || row == HttpRow::CentralInstallerApi;
}

}  // namespace

std::variant<AllowedRequest, Refusal> CheckHttpRequest(const HttpRequest& request) {
    const Refusal refused{std::string(kDestinationRefused)};
    auto url = SplitHttpUrl(request.url);
    if (!url || CouldBeRewritten(url->path)) return refused;

    const Row* row = nullptr;
    for (const Row& candidate : kRows) {
        if (Matches(candidate, *url, request.method, request.pin)) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) return refused;
    // The pinned row has already checked the length, so this refuses 64 characters that are not
    // all 0-9 or a-f; upper-case hex is refused here.
    if (IsPinnedRow(row->row) && !IsLowerHex(request.pin))
        return Refusal{std::string(kInvalidCertificatePin)};

    AllowedRequest allowed;
    if (!request.body.empty()) {
        auto body = Base64Decode(request.body);
        // Refused when the text is not Base64, decodes to more than kMaxRequestBodyBytes, or comes
        // with a GET, whatever the row.
        if (!body || body->size() > kMaxRequestBodyBytes || request.method == "GET")
            return Refusal{std::string(kInvalidRequestBody)};
        allowed.body = std::move(*body);
    }
    // The status row accepts only the two bytes "{}"; an absent body decodes to nothing and is
    // refused as well.
    if (row->row == HttpRow::PinnedSalInstallStatus &&
        std::string_view(reinterpret_cast<const char*>(allowed.body.data()), allowed.body.size()) != kSalStatusBody) {
        return Refusal{std::string(kInvalidRequestBody)};
    }
    allowed.row = row->row;
    allowed.url = std::move(*url);
    allowed.method = request.method;
    // Unpinned rows match only an empty pin, or any pin on the health rows; in both cases no pin
    // is carried on.
    if (IsPinnedRow(row->row)) allowed.pin = request.pin;
    allowed.centralHost = IsCentralHost(allowed.url.host);
    // The request's proxy flag counts only on central rows; every other row gets useProxy false,
    // whatever it asked for.
    allowed.useProxy = request.proxy && IsCentralRow(row->row);
    // AnswerLimit reads allowed.method and allowed.centralHost, so it must run after both are set.
    allowed.answerLimit = AnswerLimit(row->row, allowed);
    if (request.rangeFrom) {
        // A range, even one from 0, is allowed only on the central downloads row; elsewhere the
        // whole request is refused, not just the range dropped.
        if (row->row != HttpRow::CentralDownloads) return Refusal{std::string(kInvalidRequest)};
        allowed.rangeFrom = request.rangeFrom;
        allowed.ifRange = request.ifRange;
    }
    return allowed;
}

}  // namespace korvane::net
