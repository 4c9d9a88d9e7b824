#pragma once
// The broker of an elevated start, run inside a plainly started worker host.
#include "common/Json.h"
#include "platform/OwnedFolder.h"

namespace korvane {

// Starts the real worker elevated, writes the confirmation file atomically
// into the work folder, waits for the worker and returns its exit code.
int RunElevationBroker(const platform::OwnedFolder& folder, const Json& script);

}  // namespace korvane
