#include "host/uSetupEngineDispatch.h"

#include "backend/uSetupOperations.h"
#include "common/Errors.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Profiles/KorvaneSalWindow.h"
#include "modules/Downloads/KorvaneSetupUpdate.h"
#include "modules/School/KorvaneSchoolServer.h"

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

Json SchoolServer(KorvaneEngine& engine, const Json& request) {
    KorvaneSchoolRequest school;
    school.code = SecretText::Copy(Text(request, "code"));
    school.channel = Text(request, "channel");
    if (school.channel.empty()) school.channel = "stable";
    if (const auto replace = request.find("replace_server"); replace != request.end() && replace->is_number_integer()) {
        school.replaceServer = replace->get<std::int64_t>();
    }
    school.logDirectory = Text(request, "log_directory");
    WipedJson auth;
    auth.value = request.value("auth", Json());
    school.auth = auth.value;
    try {
        Json result = InstallSetupSchool(engine, school);
        CleanseJson(school.auth);
        return result;
    } catch (...) {
        CleanseJson(school.auth);
        throw;
    }
}

}  // namespace

Json DispatchInstallOperation(KorvaneEngine& engine, const Json& request,
                              const std::string& /*expectedVersion*/) {
    switch (OperationFor(Text(request, "components"))) {
        case Operation::OnyxUpdate: NotInThisBuild("InvokeSetupOnyxUpdate");
        case Operation::MaintainInstalled: NotInThisBuild("InvokeSetupInstalledMaintenance");
        case Operation::SalWindow: {
            // The station window's own request rides where credentials would.
            const auto auth = request.find("auth");
            const std::string profile = auth != request.end() && auth->is_object() ? Text(*auth, "profile_path") : "";
            return InstallSetupSalWindow(engine, profile);
        }
        case Operation::ReturnInfo: NotInThisBuild("GetSetupReturnInfo");
        case Operation::Restore: NotInThisBuild("RestoreSetupPrograms");
        case Operation::Upgrade: NotInThisBuild("UpdateSetupSchool");
        case Operation::SyncPrograms: NotInThisBuild("SyncSetupPrograms");
        case Operation::InspectLocal: NotInThisBuild("GetSetupLocalInspection");
        case Operation::InspectResume: NotInThisBuild("GetSetupResumeInspection");
        case Operation::Workstation: NotInThisBuild("InstallSetupWorkstation");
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
