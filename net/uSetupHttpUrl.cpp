#include "net/uSetupHttpUrl.h"

#include "common/Utf.h"

#include <algorithm>

namespace korvane::net {

namespace {

// Only printable ASCII: the text goes to the HTTP stack as it is checked, and
// neither a blank nor a control character (CR, LF) nor a byte that the
// stack would encode on its own may reach the request line.
bool IsPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHostNameChar(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}

bool IsIpv6LiteralChar(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

std::optional<int> ParsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
    int port = 0;
    for (char c : text) port = port * 10 + (c - '0');
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// Host and optional port of the authority; false when malformed.
bool SplitAuthority(std::string_view authority, HttpUrl& url) {
    std::string_view host;
    std::string_view rest;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view literal = authority.substr(1, close - 1);
        if (literal.empty() || !std::all_of(literal.begin(), literal.end(), IsIpv6LiteralChar)) return false;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostNameChar)) return false;
    }
    url.host = std::string(host);
    if (rest.empty()) {
        url.port = url.scheme == "https" ? 443 : 80;
        return true;
    }
    if (rest.front() != ':') return false;
    auto port = ParsePort(rest.substr(1));
    if (!port) return false;
    url.port = *port;
    return true;
}

}  // namespace

std::string HttpUrl::Target() const {
    return query ? path + "?" + *query : path;
}

std::string HttpUrl::Rebuilt() const {
    return scheme + "://" + host + ":" + std::to_string(port) + Target();
}

std::optional<HttpUrl> SplitHttpUrl(std::string_view text) {
    if (!IsPrintableAscii(text) || text.find('#') != std::string_view::npos) return std::nullopt;

    HttpUrl url;
    auto separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    url.scheme = AsciiLower(text.substr(0, separator));
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    text.remove_prefix(separator + 3);

    auto authorityEnd = text.find_first_of("/?");
    std::string_view authority = text.substr(0, authorityEnd);
    // "@" would carry a user name or password; a backslash is read as a
    // path separator by some stacks, which would move the host.
    if (authority.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
    if (!SplitAuthority(authority, url)) return std::nullopt;

    std::string_view rest = authorityEnd == std::string_view::npos ? std::string_view{} : text.substr(authorityEnd);
    auto question = rest.find('?');
    std::string_view path = rest.substr(0, question);
    url.path = path.empty() ? "/" : std::string(path);
    if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
    return url;
}

}  // namespace korvane::net
