// The tunnel's key and configuration checks on arbitrary text. The input is
// read three ways: as a whole configuration text, as NUL-separated peer
// values, and as one route. Oracle: an accepted key is 44 characters of
// canonical Base64 for 32 bytes that are not all zero; an accepted
// configuration is exactly the text written again from its values, with
// nine lines and no other line end; a written configuration reads back to
// the same values; a route whose block holds the central address is never
// accepted.
// korvane-fuzz-libs: korvane_modules
#include "common/Encoding.h"
#include "common/Errors.h"
#include "modules/WireGuard/KorvaneWgChecks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_wireguard_config: %s\n", what);
        std::abort();
    }
}

bool KeyAccepted(std::string_view key) {
    try {
        korvane::AssertWgKey(key);
    } catch (const korvane::SetupError&) {
        return false;
    }
    const auto bytes = korvane::Base64Decode(key);
    Require(key.size() == 44 && key.back() == '=' && key[42] != '=', "accepted key of another length");
    Require(bytes && bytes->size() == 32, "accepted key that is not 32 bytes");
    Require(std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; }), "accepted zero key");
    Require(korvane::Base64Encode(*bytes) == key, "accepted non-canonical key");
    return true;
}

std::vector<std::string> Fields(std::string_view input) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 6) {
        const std::size_t end = input.find('\0', start);
        fields.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    fields.resize(6);
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto parsed = korvane::ParseSetupWgConfig(input)) {
        Require(std::count(input.begin(), input.end(), '\n') == 9, "accepted text of another line count");
        Require(input.find('\r') == std::string_view::npos, "accepted a carriage return");
        Require(korvane::GetSetupWgConfig(parsed->privateKey.View(), parsed->peer).View() == input, "accepted text not its own");
        Require(parsed->peer.allowedIps == "10.50.0.1/32", "accepted another route");
    }

    const auto fields = Fields(input);
    KeyAccepted(fields[0]);
    korvane::KorvaneWgPeer peer{.address = fields[1],
                                .vpsAddress = "10.50.0.1",
                                .vpsPublicKey = fields[2],
                                .endpoint = fields[3],
                                .allowedIps = "10.50.0.1/32",
                                .keepalive = 25};
    try {
        const std::string text(korvane::GetSetupWgConfig(fields[0], peer).View());
        Require(KeyAccepted(fields[0]) && KeyAccepted(fields[2]), "configuration with a refused key");
        const auto back = korvane::ParseSetupWgConfig(text);
        Require(back.has_value(), "written configuration does not read back");
        Require(back->privateKey.View() == fields[0] && back->peer.address == fields[1] &&
                    back->peer.vpsPublicKey == fields[2] && back->peer.endpoint == fields[3],
                "configuration reads back other values");
    } catch (const korvane::SetupError&) {
    }

    const korvane::platform::Ipv4Route route{fields[4], fields[5].empty() ? "0.0.0.0" : fields[5], "eth0"};
    try {
        korvane::AssertSetupWgRoutes(std::nullopt, {route});
        const std::size_t slash = route.destinationPrefix.find('/');
        const auto address = korvane::ParseWgIpv4(std::string_view(route.destinationPrefix).substr(0, slash));
        Require(address.has_value() && slash != std::string::npos, "accepted a malformed prefix");
        const int length = std::atoi(route.destinationPrefix.c_str() + slash + 1);
        const std::uint32_t mask = length == 0 ? 0 : length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> length);
        Require(length == 0 || (*address & mask) != (0x0A320001u & mask), "accepted a route to the central address");
    } catch (const korvane::SetupError&) {
    }
    return 0;
}
