#pragma once
// Installing SAL on a classroom computer from a stick prepared in ADM: the
// stick's profile, manifest and package are checked against the school
// server they name (reached over its pinned HTTPS), then the program is
// installed into the machine root and made a station.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"
#include "modules/Profiles/KorvaneSalStation.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

inline constexpr std::string_view kSalInstallProfileName = "KorvaneSAL-install.ini";

// Install-SetupSalWindow: {root, installed_components: [KorvaneSAL], server_id}.
Json InstallSetupSalWindow(KorvaneEngine& engine, const std::filesystem::path& profilePath,
                           const std::vector<std::string>& components = {"KorvaneSAL"},
                           const KorvaneSalStationBounds& bounds = {});

}  // namespace korvane
