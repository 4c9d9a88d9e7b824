#pragma once
// What the window shows before the person chooses: on the school server the
// school this computer serves, its release, the programs offered and a
// newer release; for an interrupted server installation, the state the
// central platform confirms for it.
#include "common/Json.h"
#include "common/SecretText.h"
#include "modules/KorvaneEngine.h"
#include "modules/Workstation/KorvaneWorkstationInstall.h"

namespace korvane {

// Get-SetupLocalInspection: display data only, never a key or a token.
Json GetSetupLocalInspection(KorvaneEngine& engine, const SecretText& code, const Json& auth,
                             const KorvaneWorkstationSteps& steps = {});

// Get-SetupResumeInspection: the "inspect" reply with `release` the summary
// of the saved attempt's release.
Json GetSetupResumeInspection(KorvaneEngine& engine, const SecretText& code, const Json& auth,
                              const KorvaneWorkstationSteps& steps = {});

}  // namespace korvane
