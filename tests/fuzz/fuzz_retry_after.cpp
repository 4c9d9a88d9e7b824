// Parses arbitrary Retry-After header values (seconds or an HTTP date) from
// a server. Must never crash or overflow (any four-digit year is a valid
// date), an accepted value is valid UTF-8 and its wait lies between nothing
// and the cap, and a plain number of seconds is taken as it stands up to the
// cap.
// korvane-fuzz-libs: korvane_modules
#include "common/Utf.h"
#include "modules/Downloads/KorvaneRetryAfter.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_retry_after: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono;
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto now = system_clock::time_point(seconds(1'780'000'000));
    const auto wait = korvane::ParseKorvaneRetryAfter(value, now);
    if (!wait) return 0;
    Require(*wait >= milliseconds(0), "negative wait");
    Require(*wait <= seconds(1'000'000'000), "wait above the cap");
    Require(korvane::IsValidUtf8(value), "accepted invalid UTF-8");

    // Digits alone (blanks around them aside) are seconds.
    const std::string_view trimmed = korvane::Trim(value);
    if (!trimmed.empty() && trimmed.size() <= 9 &&
        std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        Require(*wait == seconds(std::stoll(std::string(trimmed))), "seconds not taken as they stand");
    }
    return 0;
}
