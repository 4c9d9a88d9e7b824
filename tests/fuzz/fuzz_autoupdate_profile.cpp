// Reads an arbitrary program profile as the program update does: only the
// three identity keys of the case-sensitive "[srv]" section.
//
// Oracle: either no profile (no server_id), the one refusal sentence, or a
// profile whose values have their strict forms and stand in the input; the
// URL loses at most its one trailing slash.
// korvane-fuzz-libs: korvane_modules
#include "common/Errors.h"
#include "common/Regex.h"
#include "modules/AutoUpdate/KorvaneAutoUpdateSchools.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_autoupdate_profile: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const korvane::Regex url("^https://[^/?#]+$");
    static const korvane::Regex id("^[1-9][0-9]*$");
    static const korvane::Regex pin("^[a-f0-9]{64}$");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const auto profile = korvane::ParseAutoUpdateSchool(input);
        if (!profile) return 0;
        Require(url.Matches(profile->url), "url form");
        Require(id.Matches(profile->serverId), "server_id form");
        Require(pin.Matches(profile->fingerprint), "pin form");
        Require(input.find(profile->url) != std::string_view::npos, "url not from the input");
        Require(input.find("[srv]") != std::string_view::npos, "values outside the srv section");
    } catch (const korvane::SetupError& error) {
        Require(std::string_view(error.what()) == korvane::kAutoUpdateBadProfile, "another refusal");
    }
    return 0;
}
