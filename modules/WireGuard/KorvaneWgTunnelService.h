#pragma once
// The tunnel service "WireGuardTunnel$KorvaneSchool": a headless run of the
// installer under the service manager. It reads the protected configuration
// the engine wrote, runs the user-space tunnel in the foreground, gives it the
// keys and the central peer, puts the school's /32 on the interface, routes
// only the central server's /32 into it, and ends the tunnel when stopped.
#include "modules/WireGuard/KorvaneWireGuard.h"

#include <filesystem>
#include <ostream>

namespace korvane {

// Runs until a stop is requested (0) or the tunnel cannot run or ends on its
// own (1, the reason written to `log`, which is the service's log).
int RunKorvaneWgTunnelService(const std::filesystem::path& config, std::ostream& log,
                              const KorvaneWgToolSource& tools = {});

}  // namespace korvane
