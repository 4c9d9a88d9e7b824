/*
 * Turns the KorvaneSAL program in the machine root into a station for every user of the computer.
 * The capabilities check decides whether the installed package can run as a station at all.
 * GetSetupSalService accepts an existing watchdog only when it runs our exact command line as
 * LocalSystem, and throws otherwise, so callers stop before changing anything. SetSetupSalService
 * then creates protected folders, has the SAL program write the machine identity, and creates or
 * reuses the watchdog, sets its recovery and starts it. StopSetupSalDesktop is meant to run before
 * the program's files are replaced: it stops that watchdog and ends any running SAL process.
 */
#include "modules/Profiles/KorvaneSalStation.h"

#include "common/Errors.h"
#include "common/Utf.h"
#include "modules/Bootstrap/KorvaneSchoolIdentity.h"
#include "modules/Profiles/KorvaneClientProfile.h"
#include "modules/Packages/KorvanePackageTransaction.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The read is capped at 4096 bytes. Any SetupError from the read makes TestSetupSalServicePackage
// answer false. When the read returns no text, the answer is also false.
constexpr std::uintmax_t kMaxCapabilitiesBytes = 4096;
// This is how long each ended SAL process gets to exit. A process still running after this wait
// makes StopSetupSalDesktop throw.
constexpr auto kProcessWait = 10'000ms;
// Service stop wait, plus the poll interval that WaitRunning uses between status checks.
constexpr auto kServiceStopWait = 15'000ms;
constexpr auto kServicePoll = 200ms;

fs::path SalExecutable(const fs::path& root) { return root / "KorvaneSAL" / "KorvaneSAL.exe"; }

// Builds the quoted executable path followed by " -service", so a space in the root stays inside
// one argument. The same text creates the service and is compared, ignoring ASCII case, against an
// existing service's binary path.
std::string WatchdogCommandLine(const fs::path& root) { return "\"" + SalExecutable(root).string() + "\" -service"; }

platform::ServiceManager& Services(KorvaneEngine& engine) {
    return platform::RequireService(engine.services.serviceManager, "serviceManager");
}

// The deadline is taken once from the engine clock, and the status is re-read every 200 ms. With a
// bound of 15'000 ms, that is about 75 polls before the SetupError.
void WaitRunning(KorvaneEngine& engine, std::chrono::milliseconds bound) {
    const auto deadline = engine.clock.Ticks() + bound;
    while (Services(engine).Status(kSalWatchdogName).state != platform::ServiceState::Running) {
        if (engine.clock.Ticks() >= deadline) throw SetupError("Usluga SAL nie uruchomila sie w ciagu 15 sekund.");
        engine.clock.Pause(kServicePoll);
    }
}

}  // namespace

fs::path GetSetupSalStationFolder(const KorvaneEngine& engine) {
    return engine.folders.programData / "KorvaneSAL" / "station";
}

// The package counts as capable only when the file parses as a JSON object whose "schema" is the
// integer 1 and whose machine_identity and windows_watchdog flags are both true. A read error,
// unparsable text or a non-object all give false rather than an exception.
bool TestSetupSalServicePackage(const fs::path& root) {
    try {
        const auto text = platform::ReadFileLimited(root / "KorvaneSAL" / "sal-capabilities.json", kMaxCapabilitiesBytes);
        const std::optional<Json> capabilities = text ? TryParseJson(*text) : std::nullopt;
        if (!capabilities || !capabilities->is_object()) return false;
        const auto schema = capabilities->find("schema");
        // The is_number_integer test comes first, so a schema of 1.0 or "1" is rejected instead of
        // being converted.
        return schema != capabilities->end() && schema->is_number_integer() && schema->get<std::int64_t>() == 1 &&
               JsonIsTrue(*capabilities, "machine_identity") && JsonIsTrue(*capabilities, "windows_watchdog");
    } catch (const SetupError&) {
        return false;
    }
}

// When Query finds no service, the result is nothing, which SetSetupSalService reads as "create
// one".
std::optional<platform::ServiceConfig> GetSetupSalService(KorvaneEngine& engine, const fs::path& root) {
    std::optional<platform::ServiceConfig> service = Services(engine).Query(kSalWatchdogName);
    if (!service) return std::nullopt;
    // A watchdog with a different command line or account is never reused or reconfigured. The
    // throw leaves its configuration as it is, and it aborts the caller before any change.
    if (!EqualsIgnoreAsciiCase(service->binaryPath, WatchdogCommandLine(root)) || service->account != "LocalSystem") {
        throw SetupError("Istniejaca usluga SAL wskazuje inny program lub konto. Zachowano jej konfiguracje.");
    }
    return service;
}

void StopSetupSalDesktop(KorvaneEngine& engine, const fs::path& root) {
    // Only our own watchdog is stopped. A foreign one makes GetSetupSalService throw first.
    if (GetSetupSalService(engine, root)) Services(engine).Stop(kSalWatchdogName, kServiceStopWait);
    // The processes are looked up by the machine root's SAL executable, whatever `root` was
    // passed.
    const fs::path executable = SalExecutable(GetSetupMachineRoot(engine.folders));
    for (platform::Process& process : packages::HoldRunningProgram(engine, executable)) {
        // Each process is ended with exit code 1 and given up to 10 s. The first one still running
        // aborts with its PID, and later processes are left untouched.
        process.Terminate(1);
        process.Wait(kProcessWait);
        if (process.Running()) {
            throw SetupError("Nie zakonczono programu SAL (PID " + std::to_string(process.Pid()) +
                             "). Nie zmieniono instalacji.");
        }
    }
}

void SetSetupSalService(KorvaneEngine& engine, const fs::path& root, const KorvaneSalStationBounds& bounds) {
    // 1. A station is common to every user of the computer.
    if (!TestSetupAdministrator() || root.lexically_normal() != GetSetupMachineRoot(engine.folders).lexically_normal()) {
        throw SetupError("SAL dla wszystkich uzytkownikow instaluje SETUP za zgoda administratora Windows.");
    }
    // The existing service is checked before any folder is created, so a foreign watchdog aborts
    // with nothing changed.
    const std::optional<platform::ServiceConfig> existing = GetSetupSalService(engine, root);

    // 2. Only root writes where the station keeps its identity.
    const fs::path station = GetSetupSalStationFolder(engine);
    // The updates folder holds the automatic update's worker and cache: the
    // update refuses to run without it.
    for (const fs::path& folder : {station.parent_path(), station, station.parent_path() / "updates"}) {
        // The loop goes parent first, then station, then updates, and each folder is protected
        // right after it is created.
        platform::CreateDirectoriesNoLinks(folder);
        platform::ProtectForEveryoneToRead(folder);
    }

    // 3. The SAL program makes the identity itself; a failure keeps the
    //    previous room assignment.
    platform::Process provision = platform::Process::Start(
        {SalExecutable(root), {"-provision-station"}, SalExecutable(root).parent_path()});
    // Wait returns nothing when bounds.provision (15'000 ms by default) runs out. That case is
    // handled separately from a nonzero exit code.
    const std::optional<int> code = provision.Wait(bounds.provision);
    if (!code) {
        // The timed-out provisioning process is ended and waited for again before the throw.
        provision.Terminate(1);
        provision.Wait(-1ms);
        throw SetupError("Nie zakonczono przygotowania tozsamosci komputera SAL.");
    }
    const fs::path deviceId = station / "device-id.txt";
    // An exit code of 0 without the identity file proves nothing.
    if (*code != 0 || platform::IsSymlink(deviceId) || !fs::is_regular_file(deviceId)) {
        throw SetupError("Nie przygotowano tozsamosci SAL. Zachowano dotychczasowe przypisanie; ponow SETUP.");
    }

    // 4. The identity file gets the same owner and rights.
    platform::ProtectForEveryoneToRead(deviceId);

    // 5. The watchdog: automatic start, restarted after failures.
    platform::ServiceManager& services = Services(engine);
    // An existing service was already shown to have our command line and account, so only its
    // start type and recovery are reapplied below.
    if (!existing) {
        platform::ServiceConfig config;
        config.name = std::string(kSalWatchdogName);
        config.binaryPath = WatchdogCommandLine(root);
        config.displayName = "KORVANE SAL - nadzor stanowiska";
        config.startType = platform::ServiceStartType::Automatic;
        config.account = "LocalSystem";
        services.Create(config);
    }
    services.SetStartType(kSalWatchdogName, platform::ServiceStartType::Automatic);
    try {
        // Three restart delays (5'000, 15'000, 30'000) and a reset period of 86'400 go to the
        // service manager. Any failure is replaced with a message about automatic restarting.
        services.SetFailureActions(kSalWatchdogName, {5'000, 15'000, 30'000}, 86'400);
    } catch (const SetupError&) {
        throw SetupError("Nie ustawiono automatycznego wznawiania uslugi SAL.");
    }
    try {
        services.SetFailureActionsOnNonCrash(kSalWatchdogName, true);
    } catch (const SetupError&) {
        throw SetupError("Nie ustawiono odzyskiwania SAL po bledzie uslugi.");
    }
    // The start is confirmed by polling rather than trusted. WaitRunning throws when Running is
    // not reached within bounds.serviceStart.
    services.Start(kSalWatchdogName);
    WaitRunning(engine, bounds.serviceStart);
}

}  // namespace korvane
