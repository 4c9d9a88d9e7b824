// korvane-fuzz-libs: korvane_window_core ZLIB::ZLIB
// libFuzzer target: the PNG decoder of the program pictures. Any input
// either decodes to an image within the size bounds or is refused with a
// SetupError; nothing else may happen.
//
// The first byte is a switch: when odd, the chunk CRCs of the rest are
// recomputed before decoding, so mutations reach the header, palette and
// image-data checks instead of stopping at the first CRC.
#include "common/Errors.h"
#include "window/uKorvanePng.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void FixChunkCrcs(std::vector<std::uint8_t>& png) {
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::size_t length = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                                   (std::size_t{png[at + 2]} << 8) | std::size_t{png[at + 3]};
        if (length > png.size() - at - 12) return;
        const auto crc = crc32(0, &png[at + 4], static_cast<uInt>(length + 4));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<std::uint8_t> png(data + 1, data + size);
    if ((data[0] & 1) != 0) FixChunkCrcs(png);
    try {
        const QImage image = korvane::DecodePng(png);
        if (image.isNull() || image.width() > static_cast<int>(korvane::kPngMaxSide) ||
            image.height() > static_cast<int>(korvane::kPngMaxSide)) {
            std::abort();
        }
    } catch (const korvane::SetupError&) {
    }
    return 0;
}
