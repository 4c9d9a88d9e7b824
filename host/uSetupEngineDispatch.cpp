#include "host/uSetupEngineDispatch.h"

#include "backend/uSetupOperations.h"
#include "common/Errors.h"
#include "modules/AutoUpdate/KorvaneInstalledMaintenance.h"
#include "modules/AutoUpdate/KorvaneSchoolDiscovery.h"
#include "platform/Environment.h"
#include "platform/KnownFolders.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Profiles/KorvaneSalWindow.h"
#include "modules/Downloads/KorvaneSetupUpdate.h"
#include "modules/Restore/KorvaneSchoolRestore.h"
#include "modules/School/KorvaneSchoolServer.h"
#include "modules/School/KorvaneSchoolUpgrade.h"
#include "modules/Workstation/KorvaneProgramSync.h"
#include "modules/Workstation/KorvaneWorkstationInspection.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"
#include "platform/Process.h"

#include <algorithm>

namespace korvane {
namespace {

// An engine operation that this build does not contain fails plainly; it
// never pretends to have run.
[[noreturn]] void NotInThisBuild(std::string_view operation) {
    throw SetupError("Ta kompilacja instalatora nie zawiera operacji " + std::string(operation) +
                     ". Nie wprowadzono żadnych zmian.")
        .With("setup_retry", "not_started");
}

std::string Text(const Json& request, const char* name) { return JsonString(request, name); }

// The request's key, copied straight from its member (a std::string
// temporary would outlive the request unwiped).
SecretText Code(const Json& request) {
    const auto member = request.find("code");
    if (member == request.end() || !member->is_string()) return {};
    return SecretText::Copy(member->get_ref<const std::string&>());
}

// The window's credentials; absent: as given.
WipedJson Credentials(const Json& request, Json absent) { return WipedJson(request.value("auth", std::move(absent))); }

Json SchoolServer(KorvaneEngine& engine, const Json& request) {
    KorvaneSchoolRequest school;
    school.code = Code(request);
    school.channel = Text(request, "channel");
    if (school.channel.empty()) school.channel = "stable";
    if (const auto replace = request.find("replace_server"); replace != request.end() && replace->is_number_integer()) {
        school.replaceServer = replace->get<std::int64_t>();
    }
    school.logDirectory = Text(request, "log_directory");
    school.auth = Credentials(request, Json());
    return InstallSetupSchool(engine, school);
}

// The program list of a workstation installation: ids separated by commas.
KorvaneProgramList ProgramList(std::string_view components) {
    KorvaneProgramList ids;
    std::size_t start = 0;
    while (start <= components.size()) {
        const std::size_t end = std::min(components.find(',', start), components.size());
        if (end > start) ids.emplace_back(components.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

Json Workstation(KorvaneEngine& engine, const Json& request) {
    KorvaneWorkstationRequest run;
    run.code = Code(request);
    run.auth = Credentials(request, Json::object());
    run.components = ProgramList(Text(request, "components"));
    run.logDirectory = Text(request, "log_directory");
    return InstallSetupWorkstation(engine, run);
}

// The LAN search for the SAL offer broadcasts on the computer's network.
// Under a sandbox system root (tests, the demo) it runs only where the run
// asks for it by KORVANE_LAN_DISCOVERY=1, inside a network namespace of its
// own; otherwise no datagram leaves and nothing is offered.
KorvaneMaintenanceSeams DefaultMaintenanceSeams() {
    KorvaneMaintenanceSeams seams;
    const bool sandbox = !platform::GetKnownFolders().systemRoot.empty();
    if (!sandbox || platform::EnvironmentValue("KORVANE_LAN_DISCOVERY") == std::optional<std::string>("1")) {
        seams.findSchool = [](KorvaneEngine& engine) -> std::optional<KorvaneLanSchool> {
            return FindSetupSchool(engine, SystemDiscoveryNetwork());
        };
    }
    return seams;
}

Json Sync(KorvaneEngine& engine, const Json& request) {
    KorvaneSyncRequest run;
    run.code = Code(request);
    run.auth = Credentials(request, Json::object());
    run.logDirectory = Text(request, "log_directory");
    return SyncSetupPrograms(engine, run);
}

// The key, the credentials and the log folder of an upgrade or a restore.
KorvaneUpgradeRequest SchoolOperation(const Json& request) {
    KorvaneUpgradeRequest run;
    run.code = Code(request);
    run.auth = Credentials(request, Json::object());
    run.logDirectory = Text(request, "log_directory");
    return run;
}

// The station installation serves only the station's own elevated half, which
// started this worker from the stick: its work folder is root's (no user can
// make one), and the profile is the one beside this very executable. A
// request written in a user's folder could name any profile (any server and
// pin), so none is read and such a request is refused.
Json SalWindow(KorvaneEngine& engine) {
    const bool rootsOwnRun = engine.paths.workFiles != nullptr && engine.paths.workFiles->OwnerUid() == 0;
    if (!rootsOwnRun) {
        throw SetupError("Stanowisko SAL instaluje tylko okno instalowania SAL uruchomione z pendrive. Nie wprowadzono "
                         "zmian.")
            .With("setup_retry", "not_started");
    }
    return InstallSetupSalWindow(engine, platform::SelfExecutable().parent_path() / std::string(kSalInstallProfileName));
}

}  // namespace

Json DispatchInstallOperation(KorvaneEngine& engine, const Json& request,
                              const std::string& /*expectedVersion*/) {
    switch (OperationFor(Text(request, "components"))) {
        case Operation::OnyxUpdate: return InvokeSetupOnyxUpdate(engine, request.value("auth", Json::object()));
        case Operation::MaintainInstalled:
            return InvokeSetupInstalledMaintenance(engine, request.value("auth", Json()), Text(request, "log_directory"),
                                                   DefaultMaintenanceSeams());
        case Operation::SalWindow: return SalWindow(engine);
        case Operation::ReturnInfo:
            return GetSetupReturnInfo(engine, Code(request), Credentials(request, Json::object()).value);
        case Operation::Restore: {
            KorvaneRestoreRequest run = SchoolOperation(request);
            return RestoreSetupPrograms(engine, run);
        }
        case Operation::Upgrade: {
            KorvaneUpgradeRequest run = SchoolOperation(request);
            return UpdateSetupSchool(engine, run);
        }
        case Operation::SyncPrograms: return Sync(engine, request);
        case Operation::InspectLocal:
            return GetSetupLocalInspection(engine, Code(request), Credentials(request, Json::object()).value);
        case Operation::InspectResume:
            return GetSetupResumeInspection(engine, Code(request), Credentials(request, Json::object()).value);
        case Operation::Workstation: return Workstation(engine, request);
        case Operation::SchoolServer: return SchoolServer(engine, request);
    }
    NotInThisBuild("?");
}

std::string ReleaseCheckLines(KorvaneEngine& engine, const std::string& channel) {
    const Json manifest = GetKorvaneManifest(engine.network, channel);
    std::string lines = "Wydanie: " + JsonString(manifest, "version") + " / " + JsonString(manifest, "channel");
    if (auto components = manifest.find("components"); components != manifest.end() && components->is_object()) {
        for (const auto& [id, entry] : components->items()) lines += "\r\n" + GetKorvaneProgramName(id);
    }
    return lines + "\r\n";
}

Json InstallerUpdateCheck(KorvaneEngine& engine, const std::string& channel) {
    const KorvaneSetupUpdate update = GetKorvaneSetupUpdate(engine, channel);
    Json answer = Json::object();
    answer["message"] = update.message;
    answer["path"] = update.path.string();
    return answer;
}

}  // namespace korvane
