#pragma once
// Dispatch of an installation request to its engine operation, in the order
// of the operation selectors.
#include "common/Json.h"
#include "modules/KorvaneEngine.h"

#include <string>

namespace korvane {

// Returns the operation's result; engine failures are SetupError with their
// data map.
Json DispatchInstallOperation(KorvaneEngine& engine, const Json& request, const std::string& expectedVersion);

// The release check lines ("Wydanie: " + version + " / " + channel, then
// one line per program) and the installer update check answer.
std::string ReleaseCheckLines(KorvaneEngine& engine, const std::string& channel);
Json InstallerUpdateCheck(KorvaneEngine& engine, const std::string& channel);

}  // namespace korvane
