/*
 * Runs one check, repair or update of an installed program for the worker host and reports the
 * outcome through files in the work folder. The engine is built from this process's own
 * executable, its HTTP transport, the known folders and the system services. The update scope is
 * derived once, from whether root acts for another user, and is shared by all three branches. A
 * failure of any branch is caught and turned into the files and an exit code of 1.
 */
#include "host/uSetupProgramUpdateScript.h"

#include "common/Errors.h"
#include "modules/AutoUpdate/KorvaneAutoUpdate.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "platform/Clock.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Services.h"

#include <memory>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Gives an empty stage and the kind "std::exception" for any error that is not a SetupError. A
// CurrentSetOf transport failure, for example, gives "stage=vps-manifest; types=" followed by its
// kind.
std::string Diagnostic(const std::exception& error) {
    std::string stage;
    std::string kind = "std::exception";
    if (const auto* setup = dynamic_cast<const SetupError*>(&error)) {
        stage = JsonString(setup->Data(), "update_stage");
        kind = setup->Kind();
    }
    return "stage=" + stage + "; types=" + kind;
}

}  // namespace

// Only the script's "target", "check" and "repair" members are read. "repair" is tested before
// "check", so a script with both set only repairs.
int RunProgramUpdateScript(const platform::OwnedFolder& folder, const Json& script) {
    try {
        const fs::path target = JsonString(script, "target");
        const bool check = JsonIsTrue(script, "check");
        platform::Clock& clock = platform::SystemClock();
        const fs::path installer = platform::SelfExecutable();
        auto transport = NewKorvaneHttpClient(installer, clock);
        KorvaneEngine engine(clock, *transport, platform::GetKnownFolders(),
                             KorvaneEnginePaths{installer, folder.Path(), &folder}, platform::SystemServices());
        // Root updating for a user takes only a program of the machine root
        // and trusts only profiles there.
        const KorvaneAutoUpdateScope scope = GetAutoUpdateScope(engine, platform::ActsForAnotherUser());
        // The last argument true asks the target assertion to settle an open transaction, not
        // merely to check the folder.
        if (JsonIsTrue(script, "repair")) {
            // After a failed or killed update: the folder's transaction is
            // finished or rolled back before the program starts again.
            AssertAutoUpdateTarget(engine, target, scope.roots, true);
            folder.Replace("result.txt", "Naprawiono folder programu.");
        } else if (check) {
            // The check only plans, so nothing is downloaded or installed. Its three fields go out
            // as one JSON object.
            const KorvaneProgramUpdatePlan plan = GetKorvaneProgramUpdatePlan(engine, target, scope);
            Json result = Json::object();
            result["action"] = plan.action;
            result["message"] = plan.message;
            result["notice"] = plan.notice;
            folder.Replace("result.txt", WriteJson(result));
        } else {
            // The update's returned sentence is written as plain text, unlike the check's JSON.
            folder.Replace("result.txt", InvokeKorvaneProgramUpdate(engine, target, scope));
        }
        return 0;
    } catch (const std::exception& error) {
        // Both writes share one guard, so if "result.txt" cannot be written, "diagnostic.txt" is
        // not attempted. The exit code is 1 either way.
        try {
            folder.Replace("result.txt", error.what());
            folder.Replace("diagnostic.txt", Diagnostic(error));
        } catch (...) {
        }
        return 1;
    }
}

}  // namespace korvane
