#pragma once
// The answers the setup window acts on, parsed once where they reach the
// window: the access answer of the installer API (or of a local shortcut)
// and the result value of a run. Past the parse the rules read fields.
#include "common/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// An array of program names.
struct TNameList {
    bool given = false;     // the member was an array
    bool allTexts = true;   // every element was a text
    std::vector<std::string> names;  // the text elements, in order
};

// A result's `checks`: each verdict "PASS" or another word.
struct TResultChecks {
    bool given = false;  // `checks` was an object
    std::string server, database, vps, lan, lanDetail;
};

// A `release` object: the school's release and its catalogue fields.
struct TReleaseInfo {
    bool given = false;  // `release` was an object
    std::string version;
    std::string channel = "stable";
    std::string profile;
    bool schoolOffice = false;
};

// The answer of the access resolution: the installer API's key resolution or
// inspection, or a local inspection shortcut; or, when the resolution
// failed, only `error`.
struct TAccessAnswer {
    bool ok = false;
    std::string code, error;
    std::string authenticationMode;
    std::string installationMode = "recovery";  // absent: "recovery"
    bool hasSchoolName = false;
    std::string schoolName, rspo;
    TReleaseInfo release;
    bool hasUpgrade = false;
    std::string upgradeVersion;
    bool upgradePending = false, returnPointChoiceRequired = false;
    bool returnPoint = false, restorePending = false, localServer = false, upgradeAuthorized = false;
    bool canRestore = false;
    std::string credentialKind = "recovery_code";
    std::int64_t serverId = 0;    // the school's server (SchoolServerId)
    std::int64_t onlyServer = 0;  // the id when `servers` holds exactly one server, else 0
    TNameList components;
};

// The value of a run's `result`, with the members the window reads of each
// operation's result.
struct TRunResult {
    bool given = false;  // `result` was an object
    std::string message, version, root, logPath, backupPath;
    bool componentsOnly = false, salStationSetup = false;
    bool restored = false, upgraded = false, returnPoint = false;
    TNameList installedComponents, retainedComponents, deferredComponents, components;
    std::vector<std::pair<std::string, std::string>> componentRoots;  // program -> root
    bool checksPresent = false;  // the result has `checks` at all
    TResultChecks checks;
    TReleaseInfo release;
    std::string nextUpgradeVersion;  // `upgrade`.`version`
};

TNameList ParseNameList(const Json* value);
TResultChecks ParseResultChecks(const Json* checks);
TReleaseInfo ParseReleaseInfo(const Json* release);
TAccessAnswer ParseAccessAnswer(const Json& answer);
TRunResult ParseRunResult(const Json& result);


}  // namespace korvane
