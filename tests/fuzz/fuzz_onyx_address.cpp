// Typed BOOXDrop addresses: an accepted one is always "http://" + a private
// dotted address without leading zeros + ":" + a port, and stays the same
// when it is normalized again.
// korvane-fuzz-libs: korvane_onyx
#include "common/Errors.h"
#include "common/Regex.h"
#include "onyx/uSetupBooxDrop.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_onyx_address: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string typed(reinterpret_cast<const char*>(data), size);
    std::string address;
    try {
        address = korvane::onyx::NormalizeBooxDropAddress(typed, "https://10.1.5.2:8443");
    } catch (const korvane::SetupError&) {
        return 0;
    }
    static const korvane::Regex shape(
        "^http://(10|127|172\\.(1[6-9]|2[0-9]|3[01])|192\\.168)(\\.(0|[1-9][0-9]{0,2})){2,3}:[1-9][0-9]{0,4}\\z");
    Require(shape.Matches(address), "accepted address of another shape");
    Require(korvane::onyx::NormalizeBooxDropAddress(address, address) == address, "not stable");
    return 0;
}
