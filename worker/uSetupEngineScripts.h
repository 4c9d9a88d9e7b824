#pragma once
// The two engine scripts the worker host runs: the installation script
// (protected request in, protected answer out) and the release script
// (plain "result.json").
#include "common/Json.h"

#include <filesystem>

namespace korvane {

int RunInstallScript(const std::filesystem::path& folder);
int RunInspectScript(const Json& script);

}  // namespace korvane
