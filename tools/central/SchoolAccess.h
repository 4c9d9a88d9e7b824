#pragma once
// Who may act for a school: the code (school key or one-use recovery code)
// and the credentials object of the window (administrator e-mail and PIN,
// teacher login, the school account for upgrades), and what a school's state
// looks like to the installer.
#include "tools/central/ApiReply.h"
#include "tools/central/CentralModel.h"
#include "tools/central/DownloadArea.h"

#include <optional>
#include <variant>
#include <string>

namespace korvane::central {

struct CodeMatch {
    School* school = nullptr;
    std::string kind;  // "application_key" or "recovery_code"
    std::string normalised;
    bool used = false;  // a recovery code that already made its registration
};

std::optional<CodeMatch> FindSchoolByCode(CentralModel& model, std::string_view code);

struct AccessGrant {
    std::string mode;  // "first", "restore", "teacher", "installed" (no login)
    bool upgradeAuthorized = false;
};

// Checks `auth`; a refusal carries the code the installer translates.
// allowInstalled admits {"mode": "installed"} (signed requests of the server itself).
std::variant<AccessGrant, ApiReply> CheckAuth(const School& school, const Json& auth, bool allowInstalled);

// "first_install", "resume", "components" or (when recovery is asked) "recovery".
std::string InstallationMode(const School& school, bool recoveryRequested);
bool HasCompletedServer(const School& school);
// The servers list of an inspection: completed installations with their
// state, and with `withRegistered` (a school whose installation is resumed)
// also the registered, unfinished ones.
Json ServerList(const School& school, bool withRegistered = false);

// The school's release as {version, channel, srv_sha256, school_office, profile};
// before the school has one, the release its channel points at. Null when none.
Json ReleaseSummary(const School& school, const DownloadArea& area);
// The release manifest the summary names (current set, else snapshot).
std::optional<Json> ReleaseManifest(const Json& summary, const DownloadArea& area);
// Release summary of a manifest itself.
Json SummaryOfManifest(const Json& manifest);

// Compares "a.b.c" versions; nothing when either does not parse.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace korvane::central
