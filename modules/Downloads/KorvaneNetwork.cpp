/*
 * Returns a retry jitter of 0 to 499 ms: two random bytes as 0..65535, modulo 500.
 */
#include "modules/Downloads/KorvaneNetwork.h"

#include "platform/Random.h"

#include <array>
#include <cstdint>

namespace korvane {

std::chrono::milliseconds KorvaneRandomJitter() {
    std::array<std::uint8_t, 2> bytes{};
    platform::RandomBytes(bytes);
    return std::chrono::milliseconds((bytes[0] << 8 | bytes[1]) % 500);
}

}  // namespace korvane
