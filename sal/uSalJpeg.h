#pragma once
// Decoding of a camera frame: the JPEG of an outside server is bounded in
// size and dimensions before any pixel is decoded, and a damaged frame ends
// as a refusal, never as the end of the process.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvane::sal {

inline constexpr std::size_t kMaxJpegBytes = 4 * 1024 * 1024;
inline constexpr unsigned kMaxJpegSide = 4096;
inline constexpr std::uint64_t kMaxJpegPixels = 4096ull * 3072ull;

struct TRgbImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3, rows top down
};

// The picture, or the reason it was refused (for the log; the window shows
// its own sentence).
std::variant<TRgbImage, std::string> DecodeJpeg(std::span<const std::uint8_t> data);

}  // namespace korvane::sal
