#pragma once
// The platform's way back to a school server: through the tunnel to the
// server's own address and port, with the gateway key the platform gave it.
// "activate" and "complete" succeed only when this reaches the server.
#include "tools/central/CentralModel.h"

#include <chrono>
#include <optional>
#include <string>

namespace korvane::central {

// Nothing when the school server answered as itself on its gateway
// endpoint; otherwise why it did not (a sentence for the refusal).
std::optional<std::string> ReachSchoolServer(const Installation& installation,
                                             std::chrono::seconds timeout = std::chrono::seconds(5));

}  // namespace korvane::central
