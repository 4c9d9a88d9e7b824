/*
 * Resolves who may act for a school and shows the school's installation and release state to the
 * installer. FindSchoolByCode maps a typed code to a school in the model and reports whether a
 * matching recovery code was already spent. CheckAuth then checks the credentials object against
 * that school and returns either a grant or a refusal reply. InstallationMode, HasCompletedServer
 * and ServerList read only the school's installations. ReleaseSummary and ReleaseManifest find a
 * release, either pinned on the school or pointed at by its channel in the download area.
 */
#include "tools/central/SchoolAccess.h"

#include "common/Regex.h"
#include "common/Utf.h"

#include <algorithm>
#include <charconv>
#include <array>

namespace korvane::central {

namespace {

// Both sides of the e-mail comparison pass through this, so surrounding spaces and ASCII letter
// case do not matter; every other character is compared byte for byte.
std::string TrimmedLower(std::string_view text) { return AsciiLower(Trim(text)); }

std::optional<std::array<long, 3>> ParseVersion(std::string_view text) {
    // The pattern admits exactly three dot-separated decimal parts without leading zeros and
    // nothing around them: "1.10.0" parses, while "1.02.0", "1.2" and "v1.2.3" do not. It is built
    // once and shared by all calls.
    static const Regex pattern(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
    const auto groups = pattern.Search(text);
    if (!groups) return std::nullopt;
    std::array<long, 3> parts{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Group 0 is the whole match, so the three parts are groups 1 to 3.
        const auto& digits = (*groups)[i + 1];
        // The pattern already guarantees plain digits, so this fails only when a part overflows a
        // long, and then the whole version is rejected rather than clamped.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]).ec != std::errc{}) {
            return std::nullopt;
        }
    }
    return parts;
}

}  // namespace

// The code is normalised first, so stored keys and recovery codes match only if they are kept in
// normalised form. Schools are scanned in model order and the first hit wins. Within a school, the
// application key is tried before the recovery codes. The returned pointer points into
// model.schools and stays usable only while that vector is unchanged.
std::optional<CodeMatch> FindSchoolByCode(CentralModel& model, std::string_view code) {
    const auto normalised = NormaliseCode(code);
    // Input that normalises to nothing never matches, not even a school whose key is empty.
    if (normalised.empty()) return std::nullopt;
    for (auto& school : model.schools) {
        if (school.key == normalised) return CodeMatch{&school, "application_key", normalised};
        if (std::find(school.recoveryCodes.begin(), school.recoveryCodes.end(), normalised) !=
            school.recoveryCodes.end()) {
            // A spent recovery code is still returned, with used set, so the caller decides how to
            // answer instead of seeing no match.
            const bool used = std::find(school.usedRecoveryCodes.begin(), school.usedRecoveryCodes.end(),
                                        normalised) != school.usedRecoveryCodes.end();
            return CodeMatch{&school, "recovery_code", normalised, used};
        }
    }
    return std::nullopt;
}

// The mode selects which credential pair is checked. A missing field gives 401 and a wrong value
// gives 403. An unknown or absent mode gets 401, and "installed" passes without any credential
// only when allowInstalled is set. The optional school_upgrade block is checked afterwards,
// independently of the mode.
std::variant<AccessGrant, ApiReply> CheckAuth(const School& school, const Json& auth, bool allowInstalled) {
    if (!auth.is_object()) {
        return Refuse(401, "INSTALL_AUTH_REQUIRED", "Brak danych logowania.");
    }
    AccessGrant grant;
    grant.mode = JsonString(auth, "mode");
    if (grant.mode == "first" || grant.mode == "restore") {
        const auto email = JsonString(auth, "email");
        const auto pin = JsonString(auth, "pin");
        // The e-mail counts as missing when it is blank after trimming, but the PIN only when it
        // is truly empty, since spaces in a PIN are kept.
        if (Trim(email).empty() || pin.empty()) {
            return Refuse(401, "INSTALL_AUTH_REQUIRED", "Podaj e-mail szkoły i PIN instalatora.");
        }
        if (TrimmedLower(email) != TrimmedLower(school.adminEmail) || pin != school.installerPin) {
            return Refuse(403, "INSTALL_AUTH_INVALID", "Nie potwierdzono e-mail i PIN-u.");
        }
    } else if (grant.mode == "teacher") {
        const auto login = JsonString(auth, "login");
        const auto password = JsonString(auth, "password");
        if (Trim(login).empty() || password.empty()) {
            return Refuse(401, "INSTALL_TEACHER_AUTH_REQUIRED", "Podaj login i hasło nauczyciela.");
        }
        // The login is trimmed before comparing but the password is not; inactive teachers never
        // match.
        const bool known = std::any_of(school.teachers.begin(), school.teachers.end(), [&](const Teacher& t) {
            return t.active && t.login == Trim(login) && t.password == password;
        });
        if (!known) return Refuse(403, "INSTALL_TEACHER_AUTH_INVALID", "Nie potwierdzono konta nauczyciela.");
    } else if (!(allowInstalled && grant.mode == "installed")) {
        return Refuse(401, "INSTALL_AUTH_REQUIRED", "Nieznany tryb logowania.");
    }
    // An explicit null counts as absent, so it neither grants nor refuses an upgrade. Any
    // non-object value leaves rspo and password empty and so ends in the 401 below.
    if (auth.contains("school_upgrade") && !auth["school_upgrade"].is_null()) {
        const auto& upgrade = auth["school_upgrade"];
        const auto rspo = upgrade.is_object() ? std::string(Trim(JsonString(upgrade, "rspo"))) : std::string();
        const auto password = upgrade.is_object() ? JsonString(upgrade, "password") : std::string();
        if (rspo.empty() || password.empty()) {
            return Refuse(401, "INSTALL_UPGRADE_AUTH_REQUIRED", "Podaj RSPO i hasło szkoły.");
        }
        // Either the school password or the service password is accepted, and an empty stored
        // password is skipped so it can never be the one that matches.
        const bool passwordOk = (!school.schoolPassword.empty() && password == school.schoolPassword) ||
                                (!school.servicePassword.empty() && password == school.servicePassword);
        if (rspo != school.rspo || !passwordOk) {
            return Refuse(403, "INSTALL_UPGRADE_AUTH_INVALID", "Nieprawidłowy RSPO lub hasło szkoły.");
        }
        grant.upgradeAuthorized = true;
    }
    return grant;
}

// Only an installation that is complete, active (aktywny 1) and not replaced (replacedBy 0)
// counts.
bool HasCompletedServer(const School& school) {
    return std::any_of(school.installations.begin(), school.installations.end(), [](const Installation& i) {
        return i.status == "complete" && i.aktywny == 1 && i.replacedBy == 0;
    });
}

// The order of checks decides the result. Recovery wins when it is asked for and any installation
// is complete, even an inactive or replaced one. Otherwise any registered, unfinished installation
// means resume. After that, an active, unreplaced complete server means components. For example, a
// school whose only complete installation has aktywny 0 gets first_install when no recovery is
// requested.
std::string InstallationMode(const School& school, bool recoveryRequested) {
    const bool hasServers = std::any_of(school.installations.begin(), school.installations.end(),
                                        [](const Installation& i) { return i.status == "complete"; });
    const bool registered = std::any_of(school.installations.begin(), school.installations.end(),
                                        [](const Installation& i) { return i.status == "registered"; });
    if (recoveryRequested && hasServers) return "recovery";
    if (registered) return "resume";
    if (HasCompletedServer(school)) return "components";
    return "first_install";
}

Json ServerList(const School& school, bool withRegistered) {
    Json servers = Json::array();
    for (const auto& i : school.installations) {
        const bool listed = i.status == "complete" || (withRegistered && i.status == "registered");
        // Installations that have no server id yet (zero or negative) are left out even when
        // complete.
        if (!listed || i.serverId <= 0) continue;
        servers.push_back({{"id", i.serverId}, {"aktywny", i.aktywny}});
    }
    return servers;
}

Json SummaryOfManifest(const Json& manifest) {
    // Only an object counts as a school office section; a present value of any other type reports
    // false.
    const bool office = manifest.contains("school_office") && manifest["school_office"].is_object();
    // The channel defaults to "stable" when absent, and the profile is reduced to "teaching" or
    // empty, so any other profile value is dropped.
    return Json{{"version", JsonString(manifest, "version")}, {"channel", JsonString(manifest, "channel", "stable")},
                {"srv_sha256", ManifestSrvSha256(manifest)}, {"school_office", office},
                {"profile", JsonString(manifest, "profile") == "teaching" ? "teaching" : ""}};
}

Json ReleaseSummary(const School& school, const DownloadArea& area) {
    // A release pinned on the school takes precedence over whatever its channel points at.
    if (school.release) {
        return Json{{"version", school.release->version}, {"channel", school.release->channel},
                    {"srv_sha256", school.release->srvSha256}, {"school_office", school.release->schoolOffice},
                    {"profile", school.release->profile}};
    }
    const auto pointer = area.ChannelPointer(school.channel);
    // With no channel pointer this returns JSON null, which ReleaseManifest treats as no manifest.
    if (!pointer) return nullptr;
    return SummaryOfManifest(*pointer);
}

std::optional<Json> ReleaseManifest(const Json& summary, const DownloadArea& area) {
    if (!summary.is_object()) return std::nullopt;
    const auto version = JsonString(summary, "version");
    const auto srv = JsonString(summary, "srv_sha256");
    // The current set for the version is used only when its srv hash equals the summary's.
    // Otherwise the snapshot stored under that version and hash is asked, so a current set with
    // different server bytes is never substituted.
    if (auto current = area.CurrentSet(version); current && ManifestSrvSha256(*current) == srv) return current;
    return area.Snapshot(version, srv);
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
    const auto left = ParseVersion(a);
    const auto right = ParseVersion(b);
    if (!left || !right) return std::nullopt;
    // std::array compares part by part, so 1.10.0 is greater than 1.9.5 because 10 > 9 in the
    // second part.
    if (*left < *right) return -1;
    if (*left > *right) return 1;
    return 0;
}

}  // namespace korvane::central
