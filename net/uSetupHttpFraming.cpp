/*
 * Frames the worker's single exchange. ReadRequestLine takes one newline-ended line from the
 * input, ParseRequestLine turns its JSON into an HttpRequest, and ResponseHeaderLine or ErrorLine
 * write the one JSON line that comes before the body. Members of the wrong type reject the whole
 * request rather than being ignored.
 */
#include "net/uSetupHttpFraming.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "net/uSetupHttpErrors.h"
#include "net/uSetupHttpIo.h"

namespace korvane::net {

namespace {

// An optional text member: absent and null both mean "none".
bool ReadOptionalText(const Json& object, const char* name, std::string& out) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return true;
    // A present member that is not a string rejects the whole request.
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A header value we send: printable ASCII only, so nothing can end the
// header line or start another one.
bool IsHeaderSafe(std::string_view text) {
    // The cap is checked first. char may be signed, so bytes at 0x80 or above are negative and
    // fail the c < 0x20 test.
    if (text.size() > kMaxValidatorBytes) return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool ReadResumeMembers(const Json& object, HttpRequest& request) {
    // Only a non-negative integer is accepted; floats and negative values reject the request.
    if (auto from = object.find("range_from"); from != object.end() && !from->is_null()) {
        if (!from->is_number_integer()) return false;
        if (from->is_number_unsigned()) {
            request.rangeFrom = from->get<std::uint64_t>();
        } else {
            const auto value = from->get<std::int64_t>();
            if (value < 0) return false;
            request.rangeFrom = static_cast<std::uint64_t>(value);
        }
    }
    if (!ReadOptionalText(object, "if_range", request.ifRange) || !IsHeaderSafe(request.ifRange)) return false;
    // if_range is accepted only together with range_from.
    return request.ifRange.empty() || request.rangeFrom.has_value();
}

}  // namespace

// Reads one byte at a time, so nothing after the newline is consumed. The newline is not kept, and
// a CR before it stays in the line.
std::string ReadRequestLine(HttpWorkerIo& io) {
    std::string line;
    for (;;) {
        auto byte = io.ReadByte();
        if (!byte) throw SetupError(std::string(kIncompleteRequest));
        if (*byte == '\n') return line;
        // The check runs before each push, so a line of exactly kMaxRequestLineBytes is accepted
        // and one more byte throws.
        if (line.size() == kMaxRequestLineBytes) throw SetupError(std::string(kRequestTooLarge));
        line.push_back(static_cast<char>(*byte));
    }
}

std::optional<HttpRequest> ParseRequestLine(std::string_view line) {
    auto json = TryParseJsonUnique(line);
    if (!json || !json->is_object()) return std::nullopt;
    auto url = json->find("url");
    auto method = json->find("method");
    if (url == json->end() || !url->is_string() || method == json->end() || !method->is_string())
        return std::nullopt;

    HttpRequest request;
    request.url = url->get<std::string>();
    request.method = method->get<std::string>();
    if (!ReadOptionalText(*json, "pin", request.pin) || !ReadOptionalText(*json, "body", request.body))
        return std::nullopt;
    // proxy must be a boolean when present; null leaves the request's default.
    if (auto proxy = json->find("proxy"); proxy != json->end() && !proxy->is_null()) {
        if (!proxy->is_boolean()) return std::nullopt;
        request.proxy = proxy->get<bool>();
    }
    if (!ReadResumeMembers(*json, request)) return std::nullopt;
    return request;
}

std::string ResponseHeaderLine(const ResponseHead& head) {
    Json line = Json::object();
    line["status"] = head.status;
    line["content_type"] = head.contentType;
    line["retry_after"] = head.retryAfter;
    line["length"] = head.length;
    line["certificate"] = head.certificate;
    // The three resume members are written only for a resumable head.
    if (head.resumable) {
        line["content_range"] = head.contentRange;
        line["etag"] = head.etag;
        line["last_modified"] = head.lastModified;
    }
    return WriteJson(line) + "\n";
}

// A single "error" member, newline-ended like the header line.
std::string ErrorLine(std::string_view message) {
    Json line = Json::object();
    line["error"] = std::string(message);
    return WriteJson(line) + "\n";
}

}  // namespace korvane::net
