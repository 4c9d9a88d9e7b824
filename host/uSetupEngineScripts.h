#pragma once
// The two engine scripts the worker host runs: the installation script
// (protected request in, protected answer out) and the release script
// (plain "result.json").
#include "common/Json.h"
#include "modules/KorvaneEngine.h"

#include <filesystem>
#include <functional>
#include <string>

namespace korvane {

// The engine operation chosen for a request; production passes the
// dispatch of the operation selectors, tests their own table.
using InstallDispatch =
    std::function<Json(KorvaneEngine& engine, const Json& request, const std::string& expectedVersion)>;

int RunInstallScript(const std::filesystem::path& folder, const InstallDispatch& dispatch);
int RunInspectScript(const Json& script);

}  // namespace korvane
