// Parses arbitrary Retry-After header values (seconds or an HTTP date) from
// a server. Must never crash, and an accepted value is never negative.
// korvane-fuzz-libs: korvane_modules
#include "modules/Downloads/KorvaneRetryAfter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000));
    if (auto wait = korvane::ParseKorvaneRetryAfter(value, now); wait && wait->count() < 0) std::abort();
    return 0;
}
