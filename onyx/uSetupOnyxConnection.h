#pragma once
// Connecting to the school server for the tablets: its identity confirmed
// through the central platform, and a temporary pin profile that the pinned
// school-server client reads.
#include "common/Json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::onyx {

// One answer of the central installer API.
struct CentralReply {
    long status = 0;
    std::string body;
    bool tooLarge = false;
};
// POSTs a JSON body to the installer API; throws SetupError when no answer came.
using CentralPost = std::function<CentralReply(const std::string& jsonBody)>;

// The installer API of the central platform host: redirects off, 5 s to
// connect, 15 s for the answer, at most 65,536 characters.
CentralReply PostOnyxInstallerApi(const std::string& jsonBody);

// The answer, or nothing when none came (the caller says so in its own sentence).
std::optional<CentralReply> TryCentralPost(const CentralPost& post, const std::string& jsonBody);

// The certificate's RSA modulus, upper-case hex, most significant byte first.
std::string ReadSrvPublicKey(const std::vector<std::uint8_t>& der);

// A new temporary pin profile in `folder` for the confirmed school server.
std::filesystem::path ConfirmSchoolIdentity(std::string_view rspo, std::int64_t serverId, const CentralPost& post,
                                            const std::filesystem::path& folder);

}  // namespace korvane::onyx
