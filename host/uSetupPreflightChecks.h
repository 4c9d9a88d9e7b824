#pragma once
// The worker side of the native preflight.
#include "common/Json.h"

namespace korvane {

// Records each step in "stage.txt", the pointer width in "bits.txt";
// returns the worker's exit code.
int RunPreflightChecks(const Json& script);

}  // namespace korvane
