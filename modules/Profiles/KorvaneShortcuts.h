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

// The labels earlier installers left in the user's own folders for programs
// of the machine root (one run's worth: the old names that point at our
// executables with plain arguments). Root acting for a user never does this
// itself: SetSetupShortcuts hands it to a process of that user.
void RemoveSetupOldShortcutLabels(KorvaneEngine& engine, const std::filesystem::path& root,
                                  const std::vector<std::string>& components);

}  // namespace korvane
