#include "common/Guid.h"

#include "common/Encoding.h"

namespace korvane {

// Bytes are kept in the order they are written, so Braced() and Hex32() show
// the same digits and the version nibble leads the third group.
std::string Guid::Braced() const {
    const std::string hex = HexUpper(bytes);
    return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12) + "}";
}

std::string Guid::Dashed() const {
    const std::string hex = HexLower(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::string Guid::Hex32() const { return HexLower(bytes); }

Guid GuidFromRandom(std::array<std::uint8_t, 16> random) {
    Guid guid{random};
    guid.bytes[6] = static_cast<std::uint8_t>((guid.bytes[6] & 0x0F) | 0x40);  // version 4
    guid.bytes[8] = static_cast<std::uint8_t>((guid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return guid;
}

}  // namespace korvane
