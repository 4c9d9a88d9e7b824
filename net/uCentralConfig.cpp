/*
 * Exposes the build's central host list and loads an optional network configuration. LoadNetConfig
 * takes a file path from the platform's trusted seam, reads it with a 1 MiB limit and parses it
 * with ParseNetConfig. No path gives an empty configuration, while an unreadable or malformed file
 * throws SetupError. ParseNetConfig accepts only an object whose optional connect_to array and
 * ca_file hold non-empty strings without control characters.
 */
#include "net/uCentralConfig.h"

#include "uCentralHosts.h"

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Utf.h"
#include "platform/Elevation.h"
#include "platform/Files.h"

#include <algorithm>

namespace korvane::net {

namespace {

constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;
constexpr const char* kInvalidConfig = "Invalid network configuration";

// Entries go to libcurl as they are; a control character could only be a
// mistake or an attempt to smuggle something in.
bool IsPlainText(std::string_view text) {
    // Rejects empty text and any byte below 0x20 or equal to 0x7F. Bytes of 0x80 and above pass,
    // so UTF-8 text is accepted.
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

}  // namespace

std::span<const std::string_view> CentralHosts() {
    return generated::kCentralHosts;
}

std::string_view CentralPlatformHost() {
    // Relies on the generated list having at least one entry.
    return generated::kCentralHosts[0];
}

bool IsCentralHost(std::string_view host) {
    // Only ASCII letter case is ignored in the comparison.
    return std::any_of(std::begin(generated::kCentralHosts), std::end(generated::kCentralHosts),
                       [&](std::string_view central) { return EqualsIgnoreAsciiCase(central, host); });
}

std::optional<NetConfig> ParseNetConfig(std::string_view json) {
    auto parsed = TryParseJsonUnique(json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    NetConfig config;
    // An absent member keeps its default. A wrongly typed member or a single bad entry rejects the
    // whole configuration instead of being dropped.
    if (auto it = parsed->find("connect_to"); it != parsed->end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& entry : *it) {
            if (!entry.is_string() || !IsPlainText(entry.get<std::string>())) return std::nullopt;
            config.connectTo.push_back(entry.get<std::string>());
        }
    }
    if (auto it = parsed->find("ca_file"); it != parsed->end()) {
        if (!it->is_string() || !IsPlainText(it->get<std::string>())) return std::nullopt;
        config.caFile = it->get<std::string>();
    }
    return config;
}

NetConfig LoadNetConfig() {
    // Root takes it only from a file nobody else can change.
    const std::optional<std::string> file = platform::TrustedSeam(platform::kNetConfigSeam);
    if (!file) return {};
    auto text = platform::ReadFileLimited(*file, kMaxConfigBytes);
    if (!text) throw SetupError(kInvalidConfig);
    auto config = ParseNetConfig(*text);
    if (!config) throw SetupError(kInvalidConfig);
    return *config;
}

}  // namespace korvane::net
