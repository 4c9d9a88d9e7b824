// Decodes arbitrary bytes as a camera frame. Oracles: no crash or leak on
// any input (the library's errors come back as refusals), and a decoded
// picture stays within the bounds with exactly width * height * 3 bytes.
// korvane-fuzz-libs: korvane_sal korvane_net korvane_backend korvane_platform
#include "sal/uSalJpeg.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = korvane::sal::DecodeJpeg({data, size});
    if (const auto* image = std::get_if<korvane::sal::TRgbImage>(&result)) {
        const bool bounded = image->width > 0 && image->height > 0 && image->width <= korvane::sal::kMaxJpegSide &&
                             image->height <= korvane::sal::kMaxJpegSide &&
                             image->rgb.size() == static_cast<std::size_t>(image->width) * image->height * 3;
        if (!bounded) {
            std::fprintf(stderr, "fuzz_sal_jpeg: picture out of bounds\n");
            std::abort();
        }
    }
    return 0;
}
