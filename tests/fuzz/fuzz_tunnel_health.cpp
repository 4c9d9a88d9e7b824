// The tunnel's health answer from the other end of the WireGuard tunnel:
// arbitrary bytes as the answer body. Oracle: an accepted answer is a JSON
// object of at most 2,048 characters that says ok, names the health
// service and echoes this probe's nonce, so the same body never confirms a
// probe with another nonce, and a nonce of another length confirms nothing.
// korvane-fuzz-libs: korvane_net korvane_platform
#include "common/Json.h"
#include "common/Utf.h"
#include "net/uSrvTunnel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_tunnel_health: %s\n", what);
        std::abort();
    }
}

constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherNonce = "0123456789abcdef0123456789abcdeF";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const bool accepted = korvane::net::IsValidHealthAnswer(body, kNonce);
    Require(!korvane::net::IsValidHealthAnswer(body, kNonce.substr(1)), "short nonce confirmed");
    Require(!korvane::net::IsValidHealthAnswer(body, std::string(kNonce) + "0"), "long nonce confirmed");
    if (!accepted) return 0;
    Require(!korvane::net::IsValidHealthAnswer(body, kOtherNonce), "answer confirms another probe");
    Require(korvane::Utf16Length(body) <= korvane::net::kHealthAnswerLimit, "answer above the limit");
    const auto answer = korvane::TryParseJson(body);
    Require(answer && answer->is_object(), "accepted answer is no JSON object");
    Require(answer->value("ok", false) == true, "accepted without ok");
    Require(answer->value("nonce", std::string()) == kNonce, "accepted without the nonce");
    Require(answer->value("service", std::string()) == "korvane-wg-health-v1", "accepted another service");
    return 0;
}
