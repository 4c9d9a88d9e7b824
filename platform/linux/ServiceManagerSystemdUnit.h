#pragma once
// Pieces of the unit file that the systemd implementation checks again.
#include "platform/ServiceManager.h"

#include <string>
#include <string_view>

namespace korvane::platform {

// The "ExecStart=" line of the service's unit: the ownership check compares
// the unit's line with this one exactly.
std::string SystemdExecStartLine(const ServiceConfig& config);
// A system account a service may run as ("korvane-db").
bool IsSystemAccountName(std::string_view account);

}  // namespace korvane::platform
