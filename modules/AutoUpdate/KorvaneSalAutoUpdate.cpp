/*
 * Brings the shared SAL station program to the release that the school's update plan publishes.
 * UpdateSetupInstalledSal holds a global mutex, downloads the package into a fresh "prepared-"
 * folder in the cache, and re-reads the plan to confirm the release did not move. It then installs
 * through InstallSetupSalAutomatically or the shared-program install, and removes the folder
 * whether or not that succeeds. InstallSetupSalAutomatically hands the package transaction a hook
 * that checks the staged package, takes the maintenance gate, stops the watchdog and asks the
 * desktop to close. A refusal defers the update, and the watchdog is restarted whenever it was
 * stopped.
 */
#include "modules/AutoUpdate/KorvaneSalAutoUpdate.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/AutoUpdate/KorvaneSalGate.h"
#include "modules/Downloads/KorvaneDownloads.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneVpsCompatibility.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "modules/Packages/KorvanePackages.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Profiles/KorvaneSalStation.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"
#include "platform/Elevation.h"
#include "platform/Files.h"
#include "platform/MaintenanceGate.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/Random.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The capabilities file is read with this byte limit; anything that does not come back as a JSON
// object rejects the package.
constexpr std::uintmax_t kMaxCapabilitiesBytes = 4096;
// After this limit the close process is terminated and reports 3, which the caller treats like a
// refusal.
constexpr auto kCloseLimit = std::chrono::minutes(10);

// The desktop program did not agree to close: the transaction is abandoned.
class ESalUpdateDeferred : public SetupErrorKind<ESalUpdateDeferred> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "ESalUpdateDeferred"; }
};

// Points into the manifest's "components" object, so the pointer lives only as long as the
// manifest. It is null when components is missing or not an object, or when the app's entry is not
// an object.
const Json* EntryOf(const Json& manifest, std::string_view app) {
    const auto components = manifest.find("components");
    if (components == manifest.end() || !components->is_object()) return nullptr;
    const auto entry = components->find(app);
    return entry != components->end() && entry->is_object() ? &*entry : nullptr;
}

// The package keeps the automatic mechanism: an old-format package never
// replaces a station that updates itself.
void AssertAutomaticPackage(const fs::path& destination) {
    // A SetupError while reading only leaves this empty, so a missing, oversized or unparsable
    // file ends in the same invalid-package error as a non-object.
    std::optional<Json> capabilities;
    try {
        const auto text =
            platform::ReadFileLimited(packages::StagingFolder(destination) / "sal-capabilities.json", kMaxCapabilitiesBytes);
        if (text) capabilities = TryParseJson(*text);
    } catch (const SetupError&) {
    }
    if (!capabilities || !capabilities->is_object()) throw SetupError("Nieprawidlowy pakiet SAL.");
    // schema must equal the integer 1; for example a string "1" fails, because Json("1") differs
    // from Json(1).
    if (capabilities->value("schema", Json()) != Json(1) || !JsonIsTrue(*capabilities, "windows_watchdog") ||
        !JsonIsTrue(*capabilities, "machine_identity") || !JsonIsTrue(*capabilities, "automatic_updates")) {
        throw SetupError("Pakiet nie obsluguje automatycznych aktualizacji SAL.");
    }
}

// Exit code 0 means the desktop agreed to close; any other code, including the 3 returned on
// timeout, makes beforeReplace throw ESalUpdateDeferred.
int CloseThroughInstaller(const fs::path& installer, const fs::path& executable) {
    platform::ProcessStart start;
    start.program = installer;
    start.args = {"--sal-update-close", executable.string()};
    platform::Process close = platform::Process::Start(start);
    const std::optional<int> code = close.Wait(kCloseLimit);
    if (code) return *code;
    close.Terminate(3);
    return 3;
}

// Polls the engine clock every 250 ms until the service reports Running. With the default 20000
// ms, the error names "20 s".
void StartWatchdog(KorvaneEngine& engine, std::chrono::milliseconds wait) {
    platform::ServiceManager& services = platform::RequireService(engine.services.serviceManager, "serviceManager");
    services.Start(kSalWatchdogName);
    const auto started = engine.clock.Ticks();
    while (services.Status(kSalWatchdogName).state != platform::ServiceState::Running) {
        if (engine.clock.Ticks() - started >= wait) {
            throw SetupError("Usluga nadzoru SAL nie uruchomila sie ponownie w ciagu " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s.");
        }
        engine.clock.Pause(250ms);
    }
}

// The prepared folder of one run: removed only when it is exactly that,
// directly in the cache, with nothing linked inside.
void RemovePrepared(const fs::path& cache, const fs::path& folder) {
    // Only a name of "prepared-" plus 32 lowercase hex characters, directly under the cache, can
    // be deleted here.
    static const Regex name("^prepared-[0-9a-f]{32}$");
    if (folder.parent_path() != cache || !name.Matches(folder.filename().string()) || platform::IsSymlink(folder)) return;
    std::error_code ec;
    // A symlink found anywhere inside leaves the whole folder in place.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink(ec)) return;
    }
    // The error_code overload keeps a failed removal from throwing, which matters because this
    // also runs inside the catch path.
    fs::remove_all(folder, ec);
}

}  // namespace

std::optional<Json> InstallSetupSalAutomatically(KorvaneEngine& engine, const Json& manifest, const fs::path& archive,
                                                 const fs::path& root, const KorvaneSalUpdateSeams& seams) {
    // Checked before any state changes, so an incompatible manifest leaves the running station
    // untouched.
    AssertKorvaneVpsCompatibility(engine.network, manifest, kKorvaneSAL);
    if (!GetSetupSalService(engine, root)) throw SetupError("Brak uslugi nadzoru SAL.");
    const fs::path destination = root / std::string(kKorvaneSAL);
    const fs::path executable = destination / "KorvaneSAL.exe";
    // Shared by reference with beforeReplace, so the cleanup below knows what the hook already
    // did.
    std::optional<platform::MaintenanceGate> gate;
    bool stopped = false;
    bool deferred = false;
    // Everything before this moment runs while the old SAL keeps receiving alarms.
    const auto beforeReplace = [&] {
        // Order matters: if the gate is busy, the hook throws before the watchdog is stopped, so
        // stopped stays false and no restart is attempted.
        AssertAutomaticPackage(destination);
        gate = platform::MaintenanceGate::Create(KorvaneSalGateFolder(engine.folders), kKorvaneSalGateName);
        if (!gate) throw SetupError("Trwa inna aktualizacja SAL.");
        platform::RequireService(engine.services.serviceManager, "serviceManager").Stop(kSalWatchdogName, 20s);
        stopped = true;
        const int code = seams.closeDesktops ? seams.closeDesktops(executable)
                                             : CloseThroughInstaller(engine.paths.installer, executable);
        if (code != 0) throw ESalUpdateDeferred("Program SAL nie zgodzil sie na zamkniecie.");
    };
    // Errors are held rather than propagated, so the gate release and the watchdog restart run on
    // every outcome.
    std::exception_ptr failure;
    std::optional<Json> installed;
    try {
        installed = InstallKorvanePackage(engine, manifest, kKorvaneSAL, archive, destination, beforeReplace);
    } catch (const ESalUpdateDeferred&) {
        deferred = true;  // the transaction was rolled back; the old SAL stays
    } catch (...) {
        failure = std::current_exception();
    }
    // The gate is released before the watchdog starts again.
    gate.reset();
    if (stopped) {
        try {
            StartWatchdog(engine, seams.watchdogStart);
        } catch (...) {
            // An installation error outranks a restart error; only the first one is rethrown.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (deferred) return std::nullopt;
    return installed;
}

std::string UpdateSetupInstalledSal(KorvaneEngine& engine, const fs::path& executable, const fs::path& root,
                                    const fs::path& cache, bool automatic, const KorvaneSalUpdateSeams& seams) {
    // Held until the function returns; a second run fails at once instead of waiting.
    std::optional<platform::NamedMutex> mutex = platform::NamedMutex::TryTake("Global\\KorvaneSETUP-Bootstrap");
    if (!mutex) throw SetupError("Trwa inna instalacja KORVANE.");
    const KorvaneAutoUpdateScope scope{{root}, cache};
    const KorvaneProgramUpdatePlan plan = GetKorvaneProgramUpdatePlan(engine, executable, scope);
    // Any plan action other than "update" returns the plan's message without touching the cache.
    if (plan.action != "update") return plan.message;

    platform::CreateDirectoriesNoLinks(cache, 0700);
    const fs::path prepared = cache / ("prepared-" + NewGuid().Hex32());
    // The exclusive create fails if the folder already exists, so each run gets a folder of its
    // own.
    if (!platform::CreateFolderExclusive(prepared, 0700)) {
        throw SetupError("Nie utworzono folderu pobierania " + prepared.string() + ".");
    }
    // Stays true on the shared-program path; only a deferred automatic install sets it false.
    bool installed = true;
    try {
        const fs::path archive = SaveKorvaneArtifact(engine.network, plan.manifest, kKorvaneSAL, prepared);
        // The plan is asked again after the download. Unless it still says "update" with the same
        // version and the same sha256 for SAL, the run throws, and the downloaded archive is
        // discarded with the folder.
        const KorvaneProgramUpdatePlan again = GetKorvaneProgramUpdatePlan(engine, executable, scope);
        const Json* before = EntryOf(plan.manifest, kKorvaneSAL);
        const Json* after = again.action == "update" ? EntryOf(again.manifest, kKorvaneSAL) : nullptr;
        if (!after || JsonString(again.manifest, "version") != JsonString(plan.manifest, "version") ||
            JsonString(*after, "sha256") != JsonString(*before, "sha256")) {
            throw SetupError("Wydanie szkoly zmienilo sie. Ponow aktualizacje.");
        }
        // A running station is only ever replaced with its desktop's consent.
        if (automatic || GetSetupSalService(engine, root)) {
            installed = InstallSetupSalAutomatically(engine, plan.manifest, archive, root, seams).has_value();
        } else {
            InstallSetupSharedProgramChecked(engine, plan.manifest, std::string(kKorvaneSAL), archive, root);
        }
    } catch (...) {
        // Cleanup runs on failure and again after success, so no prepared folder is left behind
        // either way.
        RemovePrepared(cache, prepared);
        throw;
    }
    RemovePrepared(cache, prepared);
    // The summary is built from the first plan, which the check above proved equal to the second.
    const std::string summary = GetKorvaneProgramVersionSummary(plan.target.path, &plan.published, kKorvaneSAL);
    if (!installed) {
        return summary + " Aktualizacja SAL odlozona: alarm, praca uzytkownika lub niepotwierdzone polaczenie. "
                         "Kolejna proba automatycznie.";
    }
    return summary + " Aktualizacja zakonczona.";
}

std::string InvokeSetupAutomaticSalUpdate(KorvaneEngine& engine, const fs::path& executable,
                                          const KorvaneSalUpdateSeams& seams) {
    // The automatic mode runs only as LocalSystem.
    if (!platform::IsLocalSystem()) throw SetupError("Automatyczna aktualizacja SAL wymaga uslugi stanowiska.");
    const fs::path root = GetSetupMachineRoot(engine.folders);
    // The caller's path must normalize to exactly root/KorvaneSAL/KorvaneSAL.exe; the call below
    // rebuilds that path from root rather than passing the caller's.
    if (fs::absolute(executable).lexically_normal() != root / "KorvaneSAL" / "KorvaneSAL.exe") {
        throw SetupError("Nie potwierdzono instalacji wspolnego SAL.");
    }
    if (!GetSetupSalService(engine, root)) throw SetupError("Brak uslugi nadzoru SAL.");
    // automatic=true always takes the consent-based install path.
    return UpdateSetupInstalledSal(engine, root / "KorvaneSAL" / "KorvaneSAL.exe", root,
                                   KorvaneSalUpdatesFolder(engine.folders), true, seams);
}

}  // namespace korvane
