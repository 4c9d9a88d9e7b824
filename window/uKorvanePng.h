#pragma once
// A small PNG decoder for the program pictures: 8-bit grey, grey with
// alpha, RGB, RGBA and palette images without interlacing. Anything else,
// a damaged chunk (CRC), a broken image stream or an image larger than the
// bounds below is refused.
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

inline constexpr std::uint32_t kPngMaxSide = 2048;                 // pixels per side
inline constexpr std::size_t kPngMaxFileBytes = 16u * 1024 * 1024;  // encoded size

// The picture as a QImage in Format_ARGB32. Throws SetupError with the
// message "Nie udało się odczytać obrazu PNG: " + the reason.
QImage DecodePng(std::span<const std::uint8_t> data);

}  // namespace korvane
