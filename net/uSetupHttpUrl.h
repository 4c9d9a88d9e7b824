#pragma once
// Splitting the URL of a worker request into the parts the destination
// policy checks and the transfer uses.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::net {

struct HttpUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // as written; an IPv6 literal keeps its brackets
    int port = 0;        // as written, else the scheme's default
    std::string path;    // begins with "/"
    std::optional<std::string> query;  // the text after "?", as written

    // What is sent on the request line: the path, then "?" and the query.
    std::string Target() const;
    // The URL rebuilt from the checked parts, which is what the stack gets.
    std::string Rebuilt() const;
};

// Nothing when the text is not an absolute http or https URL of printable
// ASCII, or when it names a user or password, contains "#", has an empty or
// out-of-range port or a host of other than name, IPv4 or IPv6 characters.
std::optional<HttpUrl> SplitHttpUrl(std::string_view url);

}  // namespace korvane::net
