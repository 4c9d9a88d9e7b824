// The tablet app's Android version code from hostile release versions and
// codes: never wraps, and a build read back from a code gives that code again.
// korvane-fuzz-libs: korvane_onyx
#include "onyx/uOnyxRelease.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_onyx_version_code: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::onyx;
    if (size < 8) return 0;
    std::int64_t number = 0;
    std::memcpy(&number, data, 8);
    const std::string_view version(reinterpret_cast<const char*>(data + 8), size - 8);

    const std::int64_t build = OnyxBuildFromVersionCode(version, number);
    Require(build >= 0 && build <= 9999, "build out of range");
    if (build > 0) Require(OnyxVersionCode(version, build) == number, "build does not give its code back");

    const std::int64_t asked = number % 10'001;
    if (const auto code = OnyxVersionCode(version, asked)) {
        Require(asked >= 1 && asked <= 9999, "code for a build out of range");
        Require(*code > 0, "code not positive");
        Require(*code % 10'000 == asked, "code does not end in the build");
        if (*code <= kOnyxMaxVersionCode) Require(OnyxBuildFromVersionCode(version, *code) == asked, "no round trip");
    }
    return 0;
}
