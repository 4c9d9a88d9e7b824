#pragma once
// The broker of an elevated start, run inside a plainly started worker host.
#include "common/Json.h"

namespace korvane {

// Starts the real worker elevated, writes the confirmation file atomically,
// waits for the worker and returns its exit code.
int RunElevationBroker(const Json& script);

}  // namespace korvane
