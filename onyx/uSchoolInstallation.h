#pragma once
// The school installation record of a pin profile: the central platform
// confirms the server, then the server itself answers on its LAN address.
#include "net/uSrvClientTls.h"
#include "onyx/uSetupOnyxConnection.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::onyx {

// Nothing when the profile names no server; the record
// {installed, kind, central, application, school_name, server_id, rspo,
// local_url, route} otherwise. Throws SetupError with the operator's message.
std::optional<Json> ResolveSchoolInstallation(const std::filesystem::path& profile, std::string_view application,
                                              const CentralPost& post, const net::TSchoolClientOptions& options = {});

// The URL below a base, whether the base ends in "/" or not.
std::string JoinSchoolUrl(std::string_view base, std::string_view path);

}  // namespace korvane::onyx
