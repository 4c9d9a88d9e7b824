/*
 * Builds the exact text of each statement a school server signs, then signs it. Each builder hands
 * Lines a version tag followed by its fields. The signed bytes therefore depend on the tag, the
 * field order and the decimal form of each number, and a verifier must rebuild them identically.
 */
#include "modules/Bootstrap/KorvaneSignedMessages.h"

#include "common/Encoding.h"
#include "common/Errors.h"
#include "common/Regex.h"
#include "common/Sha256.h"
#include "common/Utf.h"

#include <initializer_list>

namespace korvane {
namespace {

// Adds LF only between items, so {"A","B"} becomes "A\nB". Each builder passes a non-empty tag
// first, so every later field, even an empty one, keeps its own line.
std::string Lines(std::initializer_list<std::string_view> lines) {
    std::string message;
    for (std::string_view line : lines) {
        if (!message.empty()) message.push_back('\n');
        message.append(line);
    }
    return message;
}

}  // namespace

SecretText NormalizeKorvaneCode(std::string_view typed) {
    std::string kept;
    kept.reserve(typed.size());  // one buffer: no abandoned copy of the key
    for (char c : typed) {
        // Drops hyphens and blanks and upper-cases ASCII letters only, so "ab1c-2d" becomes
        // "AB1C2D".
        if (c != '-' && c != ' ') kept.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    SecretText code(std::move(kept));
    static const Regex schoolKey("^[A-Z0-9]{25}$");
    static const Regex recoveryCode("^[0-9A-F]{40}$");
    // Lower-case hex passes because it was upper-cased above.
    if (!schoolKey.Matches(code.View()) && !recoveryCode.Matches(code.View())) {
        throw SetupError("Wklej klucz z listy programow szkoly lub kod administratora do odtworzenia.");
    }
    return code;
}

std::string KorvaneInstallMessage(const KorvaneInstallStatement& s) {
    // The code is normalised again here, so "ab-cd…" and "ABCD…" hash alike, and an invalid code
    // throws before any message exists; the token is hashed exactly as stored.
    return Lines({"KORVANE-INSTALL-2", Sha256Hex(NormalizeKorvaneCode(s.code.View()).View()), s.installationId,
                  std::to_string(s.httpPort), s.lanEndpoint, s.fingerprint, s.wgPublicKey,
                  Sha256Hex(s.bootstrapToken.View()), std::to_string(s.replaceServerId)});
}

std::string KorvaneResumeMessage(std::string_view installationId, std::int64_t unixTime) {
    return Lines({"KORVANE-RESUME-2", installationId, std::to_string(unixTime)});
}

std::string KorvaneReleaseMessage(std::string_view installationId, std::int64_t unixTime, std::string_view version,
                                  std::string_view srvSha256) {
    return Lines({"KORVANE-RELEASE-1", installationId, std::to_string(unixTime), version, srvSha256});
}

std::string KorvaneLanMessage(std::string_view installationId, std::int64_t unixTime, std::string_view previous,
                              std::string_view endpoint) {
    return Lines({"KORVANE-LAN-1", installationId, std::to_string(unixTime), previous, endpoint});
}

std::string KorvaneMaintenanceMessage(std::string_view installationId, std::int64_t unixTime,
                                      std::string_view maintenanceId, std::string_view phase) {
    return Lines({"KORVANE-MAINTENANCE-1", installationId, std::to_string(unixTime), maintenanceId, phase});
}

std::string SignKorvaneMessage(platform::CertificateStore& store, std::string_view thumbprint,
                               std::string_view message) {
    // Signs the message bytes exactly as given.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    return Base64Encode(store.SignSha256(thumbprint, std::span<const std::uint8_t>(bytes, message.size())));
}

}  // namespace korvane
