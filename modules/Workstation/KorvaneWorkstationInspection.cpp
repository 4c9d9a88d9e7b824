/*
 * Builds the display data the window shows before anything is chosen. GetSetupLocalInspection
 * first returns any pending restore or upgrade recorded in the state folder. Otherwise it resolves
 * the school this computer serves and reports its release, the offered components and the upgrade
 * offer. GetSetupResumeInspection asks the central platform to inspect the key and requires the
 * "resume" mode. It then reads the saved school context or pending installation and checks the
 * platform's answer to a resume request against both, before adding the saved release summary. Id
 * and IsSchoolServer read identifiers as text and match a server id against the inspection's
 * "servers" list.
 */
#include "modules/Workstation/KorvaneWorkstationInspection.h"

#include "common/Errors.h"
#include "modules/Bootstrap/KorvaneSetupRequests.h"
#include "modules/Bootstrap/KorvaneSetupState.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneProgramSets.h"
#include "modules/School/KorvaneSchoolPlan.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "modules/School/KorvaneSchoolRegistration.h"
#include "modules/School/KorvaneSchoolUpgrade.h"
#include "modules/Restore/KorvaneReturnPoint.h"
#include "modules/Workstation/KorvaneWorkstationSchool.h"

#include <algorithm>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A missing member yields an empty string, so an absent id and an empty id look the same to every
// caller; the checks below therefore refuse empty ids explicitly.
std::string Id(const Json& object, const char* name) {
    const auto value = object.find(name);
    return value == object.end() ? std::string() : KorvaneIdText(*value);
}

// Whether `serverId` is one of the servers the inspection lists for the school.
bool IsSchoolServer(const Json& inspection, const std::string& serverId) {
    const auto servers = inspection.find("servers");
    // An empty id never matches, even against a listed server that has no "id" member and so would
    // also read as empty.
    if (serverId.empty() || servers == inspection.end() || !servers->is_array()) return false;
    return std::any_of(servers->begin(), servers->end(),
                       [&](const Json& server) { return server.is_object() && Id(server, "id") == serverId; });
}

}  // namespace

Json GetSetupLocalInspection(KorvaneEngine& engine, const SecretText& code, const Json& auth,
                             const KorvaneWorkstationSteps& steps) {
    const KorvaneWorkstationPlaces places = GetSetupWorkstationPlaces(engine, steps);
    std::error_code ec;
    // A started restore or school upgrade comes first: its server may be
    // stopped, so the school is not asked through it; the run that resumes
    // it checks who may.
    if (Json pending = GetSetupPendingOperation(places.state, places.machineRoot); !pending.is_null()) {
        // Only an administrator gets the pending operation back; anyone else is refused instead of
        // being shown the ordinary school data.
        if (!places.administrator) throw SetupError("Potwierdz zgode Windows na dokonczenie operacji na tym serwerze.");
        return pending;
    }
    const KorvaneWorkstationSchool school =
        GetSetupLocalSchool(engine, {&code, auth, places.state, places.machineRoot, places.administrator});

    Json offered = Json::array();
    for (const std::string& id : GetKorvaneSchoolComponents(school.manifest, KorvanePackageIds(school.manifest))) {
        // These two ids are never offered as choices, whatever the manifest lists.
        if (id != "KorvaneSRV" && id != "KorvaneSETUP") offered.push_back(id);
    }
    Json inspection = Json::object();
    inspection["school_id"] = school.schoolId;
    inspection["school_name"] = school.schoolName;
    inspection["rspo"] = school.rspo;
    inspection["credential_kind"] = "application_key";
    inspection["installation_mode"] = "components";
    inspection["can_restore"] = false;
    inspection["local_server"] = true;
    inspection["release"] = GetSetupReleaseSummary(school.manifest);
    inspection["components"] = std::move(offered);
    // A single-entry list holding the school server resolved for this computer.
    inspection["servers"] = Json::array({Json{{"id", school.serverId}}});
    inspection["upgrade"] = GetSetupUpgradeOffer(engine, school.manifest, places.machineRoot);
    inspection["upgrade_authorized"] = school.upgradeAuthorized;
    // The error_code overload means a failure to read the state folder reports false instead of
    // throwing.
    inspection["return_point"] = fs::exists(places.state / kKorvaneReturnPointRecord, ec);
    inspection["restore_pending"] = false;
    return inspection;
}

Json GetSetupResumeInspection(KorvaneEngine& engine, const SecretText& code, const Json& auth,
                              const KorvaneWorkstationSteps& steps) {
    const KorvaneWorkstationPlaces places = GetSetupWorkstationPlaces(engine, steps);
    Json inspection = InspectSetupSchoolKey(engine, code.View(), auth);
    // The key must still inspect as an interrupted installation; any other mode means the school
    // moved on since the attempt was saved.
    if (JsonString(inspection, "installation_mode") != "resume") {
        throw SetupError("Stan szkoly ulegl zmianie. Sprawdz klucz ponownie.");
    }
    WipedJson saved;
    Json manifest;
    std::string schoolId;
    // A saved school context takes precedence over a pending-installation record; with neither,
    // the resume is refused as coming from another computer.
    if (const std::optional<KorvaneSchoolContext> context = ReadSetupSchoolContext(places.state)) {
        // A context with an empty root is accepted; only one naming a different machine root is
        // refused.
        if (!context->root.empty() && context->root != places.machineRoot) {
            throw SetupError("Nie potwierdzono katalogu instalacji.");
        }
        saved = KorvaneContextToJson(*context);
        manifest = context->manifest;
        schoolId = Id(context->bootstrap, "school_id");
    } else if (const std::optional<KorvanePendingInstallation> pending = ReadSetupPendingInstallation(places.state)) {
        saved = KorvanePendingToJson(*pending);
        manifest = pending->manifest;
        schoolId = pending->schoolId;
    } else {
        throw SetupError("Wznow instalacje na komputerze, na ktorym zostala rozpoczeta.");
    }
    // An empty saved school id is refused even if the inspection's own id is also empty.
    if (schoolId.empty() || schoolId != Id(inspection, "school_id")) {
        throw SetupError("Zapisana instalacja nalezy do innej szkoly.");
    }
    KorvaneResumeOptions options;
    // The resume request gets its own copies of the code and credentials, so the options do not
    // depend on the caller's objects.
    options.code = SecretText::Copy(code.View());
    options.auth = WipedJson(auth);
    const Json reply = SendSetupSchoolRequest(engine, NewSetupResume(engine, saved.value, options));
    // The reply must name a server from the inspection's list and the saved school; for example
    // server_id "7" passes only if "servers" holds an object with id "7".
    if (!IsSchoolServer(inspection, Id(reply, "server_id")) || Id(reply, "school_id") != schoolId) {
        throw SetupError("Serwer centralny nie potwierdzil zapisanej instalacji.");
    }
    // A saved attempt whose manifest is not an object reports a null release.
    inspection["release"] = manifest.is_object() ? GetSetupReleaseSummary(manifest) : Json(nullptr);
    return inspection;
}

}  // namespace korvane
