#pragma once
// Start-up maintenance without any login: the school server's own build
// (only within what the central platform authorised), every installed
// desktop program of both installation roots brought to the school's
// verified release, a school server found on the LAN for the SAL offer, and
// the server program asked whether tablet app updates wait.
#include "common/Json.h"
#include "modules/AutoUpdate/KorvaneSalAutoUpdate.h"
#include "modules/KorvaneEngine.h"
#include "modules/School/KorvaneSchoolUpgrade.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace korvane {

// A school server found on the LAN.
struct KorvaneLanSchool {
    std::string schoolName;
    std::string serverId;
};

struct KorvaneMaintenanceSeams {
    KorvaneWorkstationSteps steps;  // places and the administrator test
    KorvaneSalUpdateSeams sal;
    // The LAN search when SAL is not installed; nothing: none found or the
    // search failed. Unset: no search (it only ever informs).
    std::function<std::optional<KorvaneLanSchool>(KorvaneEngine&)> findSchool;
    std::chrono::milliseconds onyxWait{600'000};
    // The school upgrade that finishes a started one or performs the build
    // update; unset: the engine's own.
    std::function<Json(KorvaneEngine&, KorvaneUpgradeRequest&, const KorvaneUpgradeSteps&)> upgrade;
};

// Invoke-SetupInstalledMaintenance: {messages, upgrade, school_name, rspo,
// sal_school, sal_server, onyx_update}.
Json InvokeSetupInstalledMaintenance(KorvaneEngine& engine, const Json& auth, const std::filesystem::path& logDirectory,
                                     const KorvaneMaintenanceSeams& seams = {});

// Invoke-SetupOnyxUpdate: request {action "check"/"approve", items}; the
// server program's result with school_name.
Json InvokeSetupOnyxUpdate(KorvaneEngine& engine, const Json& request, const KorvaneMaintenanceSeams& seams = {});

}  // namespace korvane
