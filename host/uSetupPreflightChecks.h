#pragma once
// The worker side of the native preflight.
#include "platform/OwnedFolder.h"

namespace korvane {

// Records each step in "stage.txt", the pointer width in "bits.txt";
// returns the worker's exit code.
int RunPreflightChecks(const platform::OwnedFolder& folder);

}  // namespace korvane
