#pragma once
// Desktop and Start menu shortcuts of the installed desktop programs, as
// freedesktop ".desktop" files: the machine root's in the common folders,
// a per-user root's in the user's own. Only links that point at our own
// executables are ever rewritten or removed.
#include "modules/KorvaneEngine.h"
#include "modules/Profiles/KorvaneSalStation.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Get-SetupShortcutLabel: "KORVANE TCR", ...; an unknown id throws.
std::string GetSetupShortcutLabel(std::string_view app);

// Set-SetupShortcuts: one link per folder and program; a KorvaneSAL with a
// service-capable package is made a classroom station first.
void SetSetupShortcuts(KorvaneEngine& engine, const std::filesystem::path& root,
                       const std::vector<std::string>& components, const KorvaneSalStationBounds& bounds = {});

}  // namespace korvane
