#pragma once
#include "common/Guid.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::platform {

// The system's preferred generator (getrandom). Throws SetupError on failure.
void RandomBytes(std::span<std::uint8_t> out);

}  // namespace korvane::platform

namespace korvane {

// A version 4 GUID from the system's generator.
Guid NewGuid();

}  // namespace korvane
