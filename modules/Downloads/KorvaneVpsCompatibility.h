#pragma once
// The live compatibility check with the central server ("VPS"): before any
// package may be saved or installed, the central installer API must confirm
// that its database and API fit this release's requirement.
#include "common/Json.h"
#include "modules/Downloads/KorvaneManifest.h"
#include "modules/Downloads/KorvaneNetwork.h"

#include <string_view>

namespace korvane {

// Passes or throws SetupError. A VPS that reports it is not ready yet sets
// "vps_compatibility" = true in the error's data. origin empty: the default
// download origin, whose host also serves the installer API.
void AssertKorvaneVpsCompatibility(KorvaneNetwork& network, const Json& manifest,
                                   std::string_view component = kKorvaneSRV, std::string_view origin = {});

}  // namespace korvane
