#pragma once
// GUIDs from the system's random generator (version 4).
#include <array>
#include <cstdint>
#include <string>

namespace korvane {

struct Guid {
    std::array<std::uint8_t, 16> bytes{};

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, 38 characters.
    std::string Braced() const;
    // 32 lower-case hexadecimal digits without separators.
    std::string Hex32() const;
};

Guid NewGuid();

}  // namespace korvane
