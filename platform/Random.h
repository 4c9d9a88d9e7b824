#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::platform {

// The system's preferred generator (getrandom). Throws SetupError on failure.
void RandomBytes(std::span<std::uint8_t> out);

}  // namespace korvane::platform
