#pragma once
// The last steps of a school server installation, after the central server
// accepted it. The context's `completed` is written only once they are done:
// a run killed in between finds the installation accepted but not completed,
// and the next run finishes exactly what is missing.
#include "modules/KorvaneEngine.h"
#include "modules/School/KorvaneSchoolRecords.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvane {

// Writes the shortcuts of the installed programs; empty: the engine's own.
using KorvaneSchoolShortcutsStep =
    std::function<void(KorvaneEngine&, const std::filesystem::path& root, const std::vector<std::string>& components)>;

// "shortcuts" for the installed programs, then the context marked completed
// and saved.
void CompleteSetupSchool(KorvaneEngine& engine, const std::filesystem::path& state,
                         const std::filesystem::path& root, KorvaneSchoolContext& context,
                         const std::vector<std::string>& components, const KorvaneSchoolShortcutsStep& shortcuts);

// The central server reports the installation complete while the saved
// context is not: the run that was accepted ended before its last steps.
// When this root's receipt proves the programs of this installation
// installed, their shortcuts are written; then the context is completed.
void CompleteAcceptedSetupSchool(KorvaneEngine& engine, const std::filesystem::path& state,
                                 const std::filesystem::path& root, KorvaneSchoolContext& context,
                                 const KorvaneSchoolShortcutsStep& shortcuts);

}  // namespace korvane
