/*
 * Maps an operation selector to an Operation, builds the JSON request for an installation run and
 * decides whether a run must start elevated. InstallationNeedsElevation dispatches through
 * OperationFor and combines the operation with files on disk. Those files are the school context
 * under ProgramData and the installation receipts of the desktop programs under the 64-bit and
 * plain Program Files folders.
 */
#include "backend/uSetupOperations.h"

#include "common/Errors.h"

#include <array>
#include <filesystem>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Each desktop program keeps this receipt file in its folder; its presence alone counts as
// installed.
constexpr std::string_view kReceipt = ".korvane-installation.json";
constexpr std::array<std::string_view, 8> kDesktopPrograms = {
    "KorvaneADM", "KorvaneTCR", "KorvaneOffice", "KorvaneDIR",
    "KorvaneLIB", "KorvaneBRD", "KorvaneTMS", "KorvaneSAL"};

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The existence of this file is what "school context" means in the elevation rule.
fs::path SchoolContext(const platform::KnownFolders& folders) {
    return folders.programData / "KorvaneSETUP" / "bootstrap" / "school.dpapi";
}

// Falls back to programFiles when programW6432 is empty.
fs::path ProgramRoot64(const platform::KnownFolders& folders) {
    return (folders.programW6432.empty() ? folders.programFiles : folders.programW6432) / "KORVANE";
}

bool AnyDesktopReceipt(const platform::KnownFolders& folders) {
    for (const fs::path& root : {folders.programW6432 / "KORVANE", folders.programFiles / "KORVANE"}) {
        // Joining an empty folder gives the relative path "KORVANE". Skipping it avoids probing
        // relative to the current directory.
        if (root == "KORVANE") continue;  // an empty known folder
        for (auto program : kDesktopPrograms) {
            if (Exists(root / program / kReceipt)) return true;
        }
    }
    return false;
}

}  // namespace

Operation OperationFor(std::string_view components) {
    struct Row { std::string_view selector; Operation operation; };
    static constexpr Row kRows[] = {
        {op::OnyxUpdate, Operation::OnyxUpdate},       {op::MaintainInstalled, Operation::MaintainInstalled},
        {op::SalWindow, Operation::SalWindow},         {op::ReturnInfo, Operation::ReturnInfo},
        {op::Restore, Operation::Restore},             {op::Upgrade, Operation::Upgrade},
        {op::SyncPrograms, Operation::SyncPrograms},   {op::InspectLocal, Operation::InspectLocal},
        {op::InspectResume, Operation::InspectResume},
    };
    for (const auto& row : kRows) {
        if (components == row.selector) return row.operation;
    }
    // Unmatched text: "" gives SchoolServer, while "KorvaneTCR,KorvaneSAL" or "@Upgrade" (letter
    // case differs) gives Workstation.
    return components.empty() ? Operation::SchoolServer : Operation::Workstation;
}

bool IsReleaseChannel(std::string_view channel) { return channel == "beta" || channel == "stable"; }

WipedJson BuildInstallationRequest(const InstallationRequest& run, const fs::path& installerPath) {
    WipedJson wiped(Json::object());
    Json& request = wiped.value;
    SetJsonSecret(request, "code", run.code.View());
    request["channel"] = run.channel;
    request["replace_server"] = run.replaceServer;
    request["components"] = run.components;
    // The log folder comes from the current working directory at call time, not from
    // installerPath.
    request["log_directory"] = (fs::current_path() / "logs").string();
    request["installer_path"] = installerPath.string();
    // auth only has to parse as JSON of any kind, so a bare JSON string is accepted. Only a parse
    // failure throws.
    if (!run.auth.Empty()) {
        auto parsed = TryParseJson(run.auth.View());
        if (!parsed) throw SetupError("Nieprawidłowe dane logowania operacji.");
        request["auth"] = std::move(*parsed);
    }
    return wiped;
}

bool InstallationNeedsElevation(std::string_view components, const Json& request,
                                const platform::KnownFolders& folders) {
    const Operation operation = OperationFor(components);
    // These six operations always elevate, whatever is on disk.
    switch (operation) {
        case Operation::SchoolServer:
        case Operation::ReturnInfo:
        case Operation::Restore:
        case Operation::InspectLocal:
        case Operation::InspectResume:
        case Operation::SalWindow:
            return true;
        default:
            break;
    }
    // Commas are added around the list so that only a whole item matches: "KorvaneTCR,KorvaneSAL"
    // elevates, but "KorvaneSALX" does not.
    if (operation == Operation::Workstation &&
        ("," + std::string(components) + ",").find(",KorvaneSAL,") != std::string::npos) {
        return true;
    }
    // Probed once and reused by the rules below.
    const bool schoolContext = Exists(SchoolContext(folders));
    // Syncing elevates only when KorvaneSAL is installed under the 64-bit program root.
    if (operation == Operation::SyncPrograms &&
        Exists(ProgramRoot64(folders) / "KorvaneSAL" / kReceipt)) {
        return true;
    }
    if (operation == Operation::MaintainInstalled && (schoolContext || AnyDesktopReceipt(folders))) {
        return true;
    }
    if (operation == Operation::OnyxUpdate && schoolContext) return true;
    // Any operation that reaches this point, Upgrade included, elevates for teacher credentials on
    // a machine with the school context. An auth that is not an object is ignored.
    if (auto auth = request.find("auth"); auth != request.end() && auth->is_object() &&
                                          JsonString(*auth, "mode") == "teacher" && schoolContext) {
        return true;
    }
    return false;
}

}  // namespace korvane
