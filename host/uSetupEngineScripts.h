#pragma once
// The two engine scripts the worker host runs: the installation script
// (protected request in, protected answer out) and the release script
// (plain "result.json").
#include "common/Json.h"
#include "modules/KorvaneEngine.h"
#include "platform/OwnedFolder.h"

#include <filesystem>
#include <functional>
#include <string>

namespace korvane {

// The engine operation chosen for a request; production passes the
// dispatch of the operation selectors, tests their own table.
using InstallDispatch =
    std::function<Json(KorvaneEngine& engine, const Json& request, const std::string& expectedVersion)>;

// Both work only through the opened work folder. Root acting for an
// ordinary user runs its own executable as the HTTP worker and writes its
// stage log in the machine-wide log folder, whatever the request says.
int RunInstallScript(const platform::OwnedFolder& folder, const InstallDispatch& dispatch);
int RunInspectScript(const platform::OwnedFolder& folder, const Json& script);


}  // namespace korvane
