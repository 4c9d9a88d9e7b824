// Parses arbitrary bytes as JSON and writes the canonical text of whatever
// parses. Oracles: the text parses back to the same value (member order
// aside), is stable, and for values with plain ASCII names and no fractions
// equals nlohmann's own sorted, unescaped dump.
// korvane-fuzz-libs: korvane_sal korvane_net korvane_backend korvane_platform
#include "common/Json.h"
#include "sal/uKorvaneCanonicalJson.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_canonical_json: %s\n", what);
        std::abort();
    }
}

// Names the two writers spell alike, and no floats (their spelling differs).
bool Comparable(const korvane::Json& value) {
    if (value.is_number_float()) return false;
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            for (const char c : name) {
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
            }
            if (!Comparable(member)) return false;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (!Comparable(element)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = korvane::TryParseJsonUnique(text);
    if (!parsed) return 0;
    const std::string canonical = korvane::sal::CanonicalJson(*parsed);
    const auto again = korvane::TryParseJsonUnique(canonical);
    Require(again.has_value(), "canonical text does not parse");
    const nlohmann::json sortedInput(*parsed);
    const nlohmann::json sortedAgain(*again);
    Require(sortedInput == sortedAgain, "canonical text parses to another value");
    Require(korvane::sal::CanonicalJson(*again) == canonical, "canonical text is not stable");
    if (Comparable(*parsed)) {
        Require(sortedInput.dump() == canonical, "canonical text differs from the sorted dump");
    }
    return 0;
}
