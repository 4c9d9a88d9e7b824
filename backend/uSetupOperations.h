#pragma once
// Backend operations: the installation request, the operation selectors and
// the rule that decides which runs start elevated.
#include "common/Json.h"
#include "common/SecretText.h"
#include "platform/KnownFolders.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// Operation selectors carried in `components`.
namespace op {
inline constexpr std::string_view OnyxUpdate = "@onyx-update";
inline constexpr std::string_view MaintainInstalled = "@maintain-installed";
inline constexpr std::string_view SalWindow = "@sal-window";
inline constexpr std::string_view ReturnInfo = "@return-info";
inline constexpr std::string_view Restore = "@restore";
inline constexpr std::string_view Upgrade = "@upgrade";
inline constexpr std::string_view SyncPrograms = "@sync-programs";
inline constexpr std::string_view InspectLocal = "@inspect-local";
inline constexpr std::string_view InspectResume = "@inspect-resume";
}  // namespace op

enum class Operation {
    OnyxUpdate, MaintainInstalled, SalWindow, ReturnInfo, Restore, Upgrade, SyncPrograms,
    InspectLocal, InspectResume, Workstation, SchoolServer
};

// The dispatch order of the worker: the selectors compared case-sensitively,
// then any other non-empty value (workstation), then empty (school server).
Operation OperationFor(std::string_view components);

inline constexpr std::string_view kUnknownChannel = "Nieznany kanał wydania.";
bool IsReleaseChannel(std::string_view channel);  // exactly "beta" or "stable"

// What the window asks an installation run for.
struct InstallationRequest {
    SecretText code;  // the school key as typed (may be empty)
    std::string channel;
    std::int64_t replaceServer = 0;
    std::string components;  // the operation selector
    SecretText auth;         // credentials JSON or the operation's own request; empty: none
};

// The object protected into "request.dpapi"; an empty `auth` leaves the
// member out. Throws SetupError when `auth` is not JSON. installerPath: the
// running installer (the worker's HTTP transport). The object holds copies of
// the secrets, so it comes wiped.
WipedJson BuildInstallationRequest(const InstallationRequest& request, const std::filesystem::path& installerPath);

// True when the run must start through the elevation broker.
bool InstallationNeedsElevation(std::string_view components, const Json& request,
                                const platform::KnownFolders& folders);

}  // namespace korvane
