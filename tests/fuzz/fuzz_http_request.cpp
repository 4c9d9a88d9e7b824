// Feeds arbitrary bytes to the HTTP worker's request handling: the request
// line framing, the JSON request, the URL split and the destination policy.
// Whatever the policy allows must be a request that cannot leave the allowed
// rows: printable, without rewritable path segments, and stable when its
// rebuilt URL is checked again.
// korvane-fuzz-libs: korvane_net korvane_platform
#include "common/Errors.h"
#include "net/uCentralConfig.h"
#include "net/uSetupHttpFraming.h"
#include "net/uSetupHttpIo.h"
#include "net/uSetupHttpPolicy.h"
#include "net/uSetupHttpUrl.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace korvane::net;

// Prints the failed check's name and aborts, so the fuzzer keeps the input as a crash; every
// oracle below reports through it.
void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_http_request: %s\n", what);
        std::abort();
    }
}

// Serves the fuzz bytes one by one as the worker's input and drops whatever is written while
// reporting it as fully written, so framing can be checked by how many bytes ReadRequestLine took.
class BytesIo final : public HttpWorkerIo {
public:
    explicit BytesIo(std::string_view data) : data_(data) {}
    std::optional<std::uint8_t> ReadByte() override {
        // Running out of bytes answers nullopt, the end of input for the reader.
        if (next_ == data_.size()) return std::nullopt;
        return static_cast<std::uint8_t>(data_[next_++]);
    }
    std::size_t Write(std::string_view data) override { return data.size(); }
    std::size_t Consumed() const { return next_; }

private:
    std::string_view data_;
    std::size_t next_ = 0;
};

// Rejects every control byte, the space and DEL; bytes of 0x80 and up fail too, through the first
// test when char is signed and the second when it is not. Empty text passes.
bool Printable(std::string_view text) {
    for (char c : text)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

// Checks what every allowed request shares, then the rules of its row, then sends the rebuilt URL
// through the policy again.
void CheckAllowed(const HttpRequest& request, const AllowedRequest& allowed) {
    const HttpUrl& url = allowed.url;
    Require(url.scheme == "http" || url.scheme == "https", "scheme");
    Require(url.port >= 1 && url.port <= 65535, "port");
    Require(url.path.starts_with("/"), "path start");
    Require(Printable(url.Rebuilt()), "rebuilt URL not printable");
    // A dot segment anywhere, such as "/a/../b" or a path ending in "/..", fails, as does a
    // backslash in any position.
    Require(url.path.find("/../") == std::string::npos && url.path.find("/./") == std::string::npos &&
                !url.path.ends_with("/..") && !url.path.ends_with("/.") && url.path.find('\\') == std::string::npos,
            "rewritable path allowed");
    Require(allowed.body.size() <= kMaxRequestBodyBytes, "body size");
    // A GET passes only with an empty body.
    Require(allowed.method == "POST" || allowed.body.empty(), "body with GET");
    Require(allowed.answerLimit <= kAnswerLimitCentralGet, "answer limit");

    switch (allowed.row) {
    case HttpRow::PinnedSchoolIdentity:
        Require(allowed.pin.size() == 64 && allowed.answerLimit == kAnswerLimitIdentity, "pinned row");
        break;
    case HttpRow::PinnedSalInstallStatus:
        Require(allowed.pin.size() == 64 && allowed.answerLimit == kAnswerLimitDefault && allowed.method == "POST" &&
                    std::string(allowed.body.begin(), allowed.body.end()) == "{}" && !allowed.useProxy,
                "pinned status row");
        break;
    case HttpRow::RelayIdentity:
    case HttpRow::CentralDownloads:
    case HttpRow::CentralInstallerApi:
        // The pin tested here is the caller's own request pin, not the one in the allowed result.
        Require(allowed.centralHost && url.port == 443 && url.scheme == "https" && request.pin.empty(),
                "central row");
        break;
    case HttpRow::LocalSchoolHealth:
        Require(url.host == "127.0.0.1" && !allowed.useProxy, "local row");
        break;
    case HttpRow::TunnelHealth:
        Require(url.host == "10.50.0.1" && url.port == 8788 && !allowed.useProxy, "tunnel row");
        break;
    }

    // The stack gets the rebuilt URL: checked again it must land on the same row.
    HttpRequest again = request;
    // Only the URL changes; method, body and pin stay as the request had them.
    again.url = url.Rebuilt();
    auto second = CheckHttpRequest(again);
    Require(std::holds_alternative<AllowedRequest>(second), "rebuilt URL refused");
    const auto& same = std::get<AllowedRequest>(second);
    // The targets are compared rather than the whole URLs, together with the row and the answer
    // limit.
    Require(same.row == allowed.row && same.url.Target() == url.Target() && same.answerLimit == allowed.answerLimit,
            "rebuilt URL lands elsewhere");
}

}  // namespace

// Each input is tried twice: as a bare URL and as a request line read through the worker's
// framing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The raw bytes as a URL.
    if (auto url = SplitHttpUrl(bytes)) {
        Require(Printable(url->Rebuilt()), "split URL not printable");
        auto again = SplitHttpUrl(url->Rebuilt());
        // Splitting the rebuilt URL must give the same target and port, so one rebuild already
        // reaches a fixed point.
        Require(again && again->Target() == url->Target() && again->port == url->port, "split not stable");
    }

    // The raw bytes as standard input.
    BytesIo io(bytes);
    std::string line;
    try {
        line = ReadRequestLine(io);
    } catch (const korvane::SetupError&) {
        // A framing refusal is allowed only after reading every byte or exactly one byte more than
        // the line limit, never earlier.
        Require(io.Consumed() == size || io.Consumed() == kMaxRequestLineBytes + 1, "framing stopped early");
        return 0;
    }
    // A read line took its own bytes plus exactly one more, its terminator.
    Require(line.size() <= kMaxRequestLineBytes && io.Consumed() == line.size() + 1, "framing");

    auto request = ParseRequestLine(line);
    // A line that does not parse into a request has nothing left to check.
    if (!request) return 0;
    auto decision = CheckHttpRequest(*request);
    if (auto* allowed = std::get_if<AllowedRequest>(&decision)) {
        CheckAllowed(*request, *allowed);
    } else {
        const std::string& message = std::get<Refusal>(decision).message;
        // Only these three refusal messages may reach the caller.
        Require(message == "Destination refused" || message == "Invalid certificate pin" ||
                    message == "Invalid request body",
                "unknown refusal");
    }
    return 0;
}
