#pragma once
// A KorvaneSAL installation in the machine root turned into a classroom
// station: protected station folders, the machine identity written by the
// SAL program itself, and the watchdog service that runs it as LocalSystem.
#include "modules/KorvaneEngine.h"
#include "platform/ServiceManager.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace korvane {

inline constexpr std::string_view kSalWatchdogName = "KorvaneSALWatchdog";

// The station folders: KorvaneSAL and KorvaneSAL/station under ProgramData.
std::filesystem::path GetSetupSalStationFolder(const KorvaneEngine& engine);

// Test-SetupSalServicePackage: the installed SAL's "sal-capabilities.json"
// declares schema 1, machine_identity and windows_watchdog.
bool TestSetupSalServicePackage(const std::filesystem::path& root);

// Get-SetupSalService: the watchdog when it is ours; nothing when there is
// none; a watchdog of another program or account stops.
std::optional<platform::ServiceConfig> GetSetupSalService(KorvaneEngine& engine, const std::filesystem::path& root);

// Stop-SetupSalDesktop: stops our watchdog and every process of exactly the
// machine root's SAL program.
void StopSetupSalDesktop(KorvaneEngine& engine, const std::filesystem::path& root);

struct KorvaneSalStationBounds {
    std::chrono::milliseconds provision{15'000};  // the SAL program's "-provision-station"
    std::chrono::milliseconds serviceStart{15'000};
};

// Set-SetupSalService: folders, identity, watchdog; needs the administrator
// and the machine root.
void SetSetupSalService(KorvaneEngine& engine, const std::filesystem::path& root,
                        const KorvaneSalStationBounds& bounds = {});

}  // namespace korvane
