#pragma once
// Restoring chosen programs from the return point, optionally with the
// school's database: a separate, explicitly confirmed choice that loses later
// records and first secures the current state. Journaled and resumable like
// an upgrade; a programs-only restore never changes the school's data.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/KorvaneEngine.h"
#include "modules/School/KorvaneSchoolUpgrade.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The key, the credentials with "restore": {id, components, database,
// confirmed_data_loss}, and the log folder.
using KorvaneRestoreRequest = KorvaneUpgradeRequest;

// What the restore reaches beyond the engine: the upgrade's own seams.
using KorvaneRestoreSteps = KorvaneUpgradeSteps;

// Get-SetupReturnInfo: {id, date, version, pending, programs: [{component, version, build}]}.
Json GetSetupReturnInfo(KorvaneEngine& engine, const SecretText& code, const Json& auth,
                        const KorvaneRestoreSteps& steps = {});

// Assert-SetupReturnCompatibility: whether the choice may be restored over
// what is installed in root now (currentSchema: the live database receipt's
// schema hash, empty when not ready).
void AssertSetupReturnCompatibility(const Json& point, const std::filesystem::path& root,
                                    const std::vector<std::string>& components, bool database,
                                    const std::string& currentSchema);

// Read-SetupRestore: the journal of a started restore of this installation
// (its binding not checked), nothing when there is none; a foreign, linked or
// damaged journal is refused.
std::optional<Json> ReadSetupRestore(const std::filesystem::path& state, const std::filesystem::path& root,
                                     const std::string& installationId);

// Restore-SetupPrograms: {restored, message, installed_components, root, version}.
Json RestoreSetupPrograms(KorvaneEngine& engine, KorvaneRestoreRequest& request, const KorvaneRestoreSteps& steps = {});

}  // namespace korvane
