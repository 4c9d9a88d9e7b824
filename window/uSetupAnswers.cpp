/*
 * Turns the JSON answers that reach the setup window into plain structs, so later rules read
 * fields instead of probing JSON. Each Parse function starts from a default-built struct. It
 * returns that struct unchanged when its input is missing or of the wrong kind. Otherwise it sets
 * the `given` flag, where one exists, and copies members through JsonString and JsonIsTrue, whose
 * fallbacks fill absent members. ParseAccessAnswer and ParseRunResult reach nested values through
 * Member and hand them to ParseReleaseInfo and ParseNameList, which both accept a null pointer.
 */
#include "window/uSetupAnswers.h"

#include "backend/uSetupServerId.h"

namespace korvane {
namespace {

// Returns a pointer into `object`, so the result is valid only while `object` lives. A non-object
// and an absent member both give null, and every caller treats the two the same way.
const Json* Member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The id of `servers` when it holds exactly one server; 0 otherwise.
std::int64_t OnlyServer(const Json& answer) {
    // Any shape other than an array of exactly one element gives 0, so two servers are as
    // undecided as none: `"servers":[{"id":5}]` gives 5, while `[{"id":5},{"id":6}]` gives 0.
    const Json* servers = Member(answer, "servers");
    if (!servers || !servers->is_array() || servers->size() != 1) return 0;
    const Json* id = Member((*servers)[0], "id");
    // A fractional or text id gives 0 rather than a rounded or parsed number.
    if (!id || !id->is_number_integer()) return 0;
    const auto value = id->get<std::int64_t>();
    // Zero and negative ids both collapse to 0, so 0 stays the single "no server" value.
    return value >= 1 ? value : 0;
}

}  // namespace

TNameList ParseNameList(const Json* value) {
    TNameList list;
    // A missing or non-array value leaves `given` false and `names` empty, so callers can tell an
    // absent list from an empty array.
    if (!value || !value->is_array()) return list;
    list.given = true;
    for (const auto& element : *value) {
        if (element.is_string()) {
            list.names.push_back(element.get<std::string>());
        } else {
            // Non-text elements are left out of `names` but clear `allTexts`, so a consumer that
            // needs the exact list, such as SameComponentSet, can refuse it.
            list.allTexts = false;
        }
    }
    return list;
}

TResultChecks ParseResultChecks(const Json* checks) {
    TResultChecks parsed;
    // Without an object the verdict strings stay empty and `given` stays false, which VerdictLines
    // reports as unconfirmed on every line.
    if (!checks || !checks->is_object()) return parsed;
    parsed.given = true;
    parsed.server = JsonString(*checks, "server");
    parsed.database = JsonString(*checks, "database");
    parsed.vps = JsonString(*checks, "vps");
    parsed.lan = JsonString(*checks, "lan");
    parsed.lanDetail = JsonString(*checks, "lan_detail");
    return parsed;
}

TReleaseInfo ParseReleaseInfo(const Json* release) {
    TReleaseInfo parsed;
    if (!release || !release->is_object()) return parsed;
    parsed.given = true;
    parsed.version = JsonString(*release, "version");
    // The "stable" fallback matches the struct's default, so an absent member and an absent
    // `release` object give the same channel.
    parsed.channel = JsonString(*release, "channel", "stable");
    parsed.profile = JsonString(*release, "profile");
    parsed.schoolOffice = JsonIsTrue(*release, "school_office");
    return parsed;
}

TAccessAnswer ParseAccessAnswer(const Json& answer) {
    TAccessAnswer parsed;
    // A non-object answer keeps every default, including ok false, installationMode "recovery" and
    // credentialKind "recovery_code".
    if (!answer.is_object()) return parsed;
    parsed.ok = JsonIsTrue(answer, "ok");
    parsed.code = JsonString(answer, "code");
    parsed.error = JsonString(answer, "error");
    parsed.authenticationMode = JsonString(answer, "authentication_mode");
    parsed.installationMode = JsonString(answer, "installation_mode", "recovery");
    // Records that the key exists, whatever its value, which `schoolName` alone cannot show when
    // the text is empty.
    parsed.hasSchoolName = answer.contains("school_name");
    parsed.schoolName = JsonString(answer, "school_name");
    parsed.rspo = JsonString(answer, "rspo");
    parsed.release = ParseReleaseInfo(Member(answer, "release"));
    // The upgrade fields are read only from an object. Otherwise hasUpgrade stays false and the
    // three fields keep their defaults.
    if (const Json* upgrade = Member(answer, "upgrade"); upgrade && upgrade->is_object()) {
        parsed.hasUpgrade = true;
        parsed.upgradeVersion = JsonString(*upgrade, "version");
        parsed.upgradePending = JsonIsTrue(*upgrade, "pending");
        parsed.returnPointChoiceRequired = JsonIsTrue(*upgrade, "return_point_choice_required");
    }
    parsed.returnPoint = JsonIsTrue(answer, "return_point");
    parsed.restorePending = JsonIsTrue(answer, "restore_pending");
    parsed.localServer = JsonIsTrue(answer, "local_server");
    parsed.upgradeAuthorized = JsonIsTrue(answer, "upgrade_authorized");
    parsed.canRestore = JsonIsTrue(answer, "can_restore");
    parsed.credentialKind = JsonString(answer, "credential_kind", "recovery_code");
    parsed.serverId = SchoolServerId(answer);
    parsed.onlyServer = OnlyServer(answer);
    parsed.components = ParseNameList(Member(answer, "components"));
    return parsed;
}

TRunResult ParseRunResult(const Json& result) {
    TRunResult parsed;
    // A non-object result leaves `given` false and every field at its default.
    if (!result.is_object()) return parsed;
    parsed.given = true;
    parsed.message = JsonString(result, "message");
    parsed.version = JsonString(result, "version");
    parsed.root = JsonString(result, "root");
    parsed.logPath = JsonString(result, "log_path");
    parsed.backupPath = JsonString(result, "backup_path");
    parsed.componentsOnly = JsonIsTrue(result, "components_only");
    parsed.salStationSetup = JsonIsTrue(result, "sal_station_setup");
    parsed.restored = JsonIsTrue(result, "restored");
    parsed.upgraded = JsonIsTrue(result, "upgraded");
    parsed.returnPoint = JsonIsTrue(result, "return_point");
    parsed.installedComponents = ParseNameList(Member(result, "installed_components"));
    parsed.retainedComponents = ParseNameList(Member(result, "retained_components"));
    parsed.deferredComponents = ParseNameList(Member(result, "deferred_components"));
    parsed.components = ParseNameList(Member(result, "components"));
    if (const Json* roots = Member(result, "component_roots"); roots && roots->is_object()) {
        for (const auto& [name, root] : roots->items()) {
            // Roots whose value is not text are skipped without any mark, unlike name lists, which
            // record this in `allTexts`.
            if (root.is_string()) parsed.componentRoots.emplace_back(name, root.get<std::string>());
        }
    }
    if (const Json* checks = Member(result, "checks")) {
        // Present but not an object still counts as given checks for the
        // upgrade's "checks present" rule; the verdicts stay unconfirmed.
        parsed.checks = ParseResultChecks(checks);
        parsed.checksPresent = true;
    }
    parsed.release = ParseReleaseInfo(Member(result, "release"));
    // nextUpgradeVersion stays empty when `upgrade` is absent or not an object.
    if (const Json* upgrade = Member(result, "upgrade"); upgrade && upgrade->is_object()) {
        parsed.nextUpgradeVersion = JsonString(*upgrade, "version");
    }
    return parsed;
}

}  // namespace korvane
