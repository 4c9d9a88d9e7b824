#pragma once
// The school server's LAN address after the computer moved in its network:
// the server configuration and every profile of this server corrected only
// after the central platform confirmed the new address with a signed
// request, each file replaced whole.
#include "modules/KorvaneEngine.h"
#include "modules/School/KorvaneSchoolLan.h"
#include "modules/School/KorvaneSchoolRecords.h"
#include "platform/Routes.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The machine's network as the repair sees it; empty members: the kernel's.
struct KorvaneLanRepairView {
    std::function<std::vector<platform::InterfaceIpv4Address>()> addresses;  // every address of this computer
    std::optional<KorvaneLanView> lan;  // for the LAN address of a moved server
    int identityWaitSeconds = 30;
};

// Repair-SetupSchoolLan: whether KorvaneSRV.ini changed (the server then
// needs a restart). A changed endpoint is stored in context and in the
// saved school context.
bool RepairSetupSchoolLan(KorvaneEngine& engine, const std::filesystem::path& root, KorvaneSchoolContext& context,
                          const KorvaneLanRepairView& view = {});

// The text with the value of `key=` inside [section] replaced, found with the
// case-insensitive multi-line pattern the files are written for; nothing
// unless it matches exactly once.
std::optional<std::string> ReplaceKorvaneIniValue(std::string_view text, std::string_view section,
                                                  std::string_view key, std::string_view value);

}  // namespace korvane
