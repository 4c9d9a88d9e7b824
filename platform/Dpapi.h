#pragma once
// Data protection in place of DPAPI: AES-256-GCM blobs under a per-user key
// (0600, created on first use) or a machine key readable by root only. The
// description is authenticated with the data.
#include "common/Encoding.h"
#include "common/SecretText.h"

#include <span>
#include <string>
#include <string_view>

namespace korvane::platform {

enum class DpapiScope { CurrentUser, LocalMachine };

// What is protected is secret by definition: it comes in and goes out as a
// SecretText, so no caller holds a plain copy to wipe by hand.
// Throws SetupError with the system's message on failure.
Bytes DpapiProtect(const SecretText& plain, std::string_view description, DpapiScope scope);
// Throws SetupError when the blob is damaged or protected for another user.
SecretText DpapiUnprotect(std::span<const std::uint8_t> blob, std::string* description = nullptr);

}  // namespace korvane::platform
