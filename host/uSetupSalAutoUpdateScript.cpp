/*
 * Runs the automatic SAL update for the executable named in the script and writes a timestamped
 * one-line outcome to "update.txt". That file lives in the SAL updates folder of the known
 * folders, not in the work folder. The work folder is only handed to the engine. Success and
 * failure both go through WriteResult.
 */
#include "host/uSetupSalAutoUpdateScript.h"

#include "common/Errors.h"
#include "modules/AutoUpdate/KorvaneSalAutoUpdate.h"
#include "modules/AutoUpdate/KorvaneSalGate.h"
#include "modules/Downloads/KorvaneNativeTransport.h"
#include "modules/SetupLog/KorvaneLogTime.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/Services.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// "yyyy-MM-ddTHH:mm:ss " + text, replaced whole so a reader never sees half.
void WriteResult(platform::Clock& clock, std::string_view text) {
    // The first 19 characters of the formatted log time are the date and time down to seconds.
    // Anything the formatter adds after them is cut off.
    const std::string stamp = FormatKorvaneLogTime(clock.Now()).substr(0, 19);
    platform::WriteFileAtomic(KorvaneSalUpdatesFolder(platform::GetKnownFolders()) / "update.txt",
                              stamp + " " + std::string(text));
}

}  // namespace

int RunSalAutoUpdateScript(const platform::OwnedFolder& folder, const Json& script) {
    platform::Clock& clock = platform::SystemClock();
    try {
        const fs::path installer = platform::SelfExecutable();
        auto transport = NewKorvaneHttpClient(installer, clock);
        KorvaneEngine engine(clock, *transport, platform::GetKnownFolders(),
                             KorvaneEnginePaths{installer, folder.Path(), &folder}, platform::SystemServices());
        // The exit code is 0 only when the update call returns a sentence. Any exception takes the
        // failure path.
        WriteResult(clock, InvokeSetupAutomaticSalUpdate(engine, JsonString(script, "executable")));
        return 0;
    } catch (const std::exception& error) {
        try {
            // A failure overwrites the previous outcome with the error message. If even that write
            // throws, the exit code stays 1.
            WriteResult(clock, error.what());
        } catch (...) {
        }
        return 1;
    }
}

}  // namespace korvane
