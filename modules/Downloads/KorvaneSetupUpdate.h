#pragma once
// The installer's own update: compares the running installer with the one
// published on the channel and prepares a newer one in the user's cache. It
// never runs the downloaded file: its version comes from the resource table.
#include "modules/KorvaneEngine.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

struct KorvaneSetupUpdate {
    std::filesystem::path path;  // empty: nothing to install
    std::string version;         // the published version
    std::string sha256;          // of the prepared installer, empty without one
    std::string message;         // the summary for the person
};

// Get-KorvaneSetupUpdate: the running installer is the engine's installer
// path; a newer one is prepared under the user's local application data. A
// failure while preparing it carries "setup_update_available" = true.
// origin empty: the default origin.
KorvaneSetupUpdate GetKorvaneSetupUpdate(KorvaneEngine& engine, std::string_view channel = "stable",
                                         std::string_view origin = {});

}  // namespace korvane
