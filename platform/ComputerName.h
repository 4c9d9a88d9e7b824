#pragma once
// The name of this computer as other computers of the school network know it.
#include <string>

namespace korvane::platform {

// The NetBIOS-style name: the host name up to its first dot, at most 15
// characters, upper case; empty when the system gives none.
std::string ComputerName();

}  // namespace korvane::platform
