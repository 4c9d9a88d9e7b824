#pragma once
// Version 4 GUIDs and their two text forms; the random bytes come from the
// platform (platform/Random.h: NewGuid).
#include <array>
#include <cstdint>
#include <string>

namespace korvane {

struct Guid {
    std::array<std::uint8_t, 16> bytes{};

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, 38 characters.
    std::string Braced() const;
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, 36 characters.
    std::string Dashed() const;
    // 32 lower-case hexadecimal digits without separators.
    std::string Hex32() const;
};

// Sets the version and variant bits of 16 random bytes.
Guid GuidFromRandom(std::array<std::uint8_t, 16> random);

}  // namespace korvane
