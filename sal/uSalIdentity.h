#pragma once
// The station's identity: its device id and its RSA signature key, which
// never leaves the computer. The machine identity lives in the station folder
// with a key only root can read; a per-user identity lives in a private
// folder of the user and is created on first use.
#include "platform/SignatureKey.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::sal {

inline constexpr std::string_view kIdentityMissing = "SETUP musi najpierw przygotować tożsamość tego komputera.";
inline constexpr std::string_view kIdentityInvalid = "Nieprawidłowa tożsamość stanowiska SAL.";
inline constexpr std::string_view kChallengeInvalid = "Nieprawidłowe wyzwanie SAL.";
inline constexpr std::string_view kDeviceIdFile = "device-id.txt";

// The machine station folder: ProgramData + "KorvaneSAL/station".
std::filesystem::path StationFolder();

// "8-4-4-4-12" hexadecimal digits of either case, without braces.
bool IsGuidText(std::string_view text);

// The INSTALL statement a station signs for a request.
std::string InstallStatement(std::string_view deviceId, std::int64_t serverId, std::string_view digest);

class TSalIdentity {
public:
    // Opens the identity whose "device-id.txt" is in folder. `machine` takes
    // the machine store, `provision` allows a machine identity to be created
    // when it has no id file yet; a per-user identity is always created on
    // demand. Throws SetupError with the person's message.
    TSalIdentity(const std::filesystem::path& folder, bool machine, bool provision);

    const std::string& Id() const { return FId; }
    // Base64 of the DER SubjectPublicKeyInfo, one line.
    const std::string& PublicKey() const { return FPublicKey; }
    // Signs an AUTH challenge of this device or an INSTALL statement of the
    // exact form; anything else throws SetupError(kChallengeInvalid).
    std::string Sign(std::string_view challenge) const;

private:
    std::optional<platform::SignatureKey> FKey;
    std::string FId;
    std::string FPublicKey;
};

}  // namespace korvane::sal
